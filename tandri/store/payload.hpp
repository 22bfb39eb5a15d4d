// The client payload of the Noise handshake: the web-client version this module claims, the
// process-wide default payload and device properties, and the two payload forms built from them.
//
// The defaults are written only at start-up (SetOSInfo and the service's changes), before any
// connection starts, and read by every handshake; each payload is a deep copy, so a payload in
// flight never shares state with the defaults or with another payload.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "tandri/proto/waCompanionReg/WACompanionReg.pb.h"
#include "tandri/proto/waWa6/WAWebProtobufsWa6.pb.h"

namespace tandri::store {

using ClientPayload = WAWebProtobufsWa6::ClientPayload;

struct WAVersionContainer {
  uint32_t Primary = 0, Secondary = 0, Tertiary = 0;

  // "2.3000.1054751086"
  std::string String() const;
  // MD5 of String().
  std::array<uint8_t, 16> Hash() const;
  ClientPayload::UserAgent::AppVersion ProtoAppVersion() const;
};

// The version in use and its hash (computed once).
const WAVersionContainer& waVersion();
const std::array<uint8_t, 16>& waVersionHash();

// The process-wide defaults. Mutable only before the first connection.
ClientPayload& BaseClientPayload();
WACompanionReg::DeviceProps& DeviceProps();

// Names the operating system: DeviceProps' os and version, and the default user agent's
// osVersion and osBuildNumber as "%d.%d.%d".
void SetOSInfo(std::string_view name, std::array<uint32_t, 3> version);

// What the registration payload carries of an unpaired device.
struct RegistrationKeys {
  uint32_t registrationID = 0;
  pv::ByteView identityPublic;   // 32 bytes
  uint32_t signedPreKeyID = 0;   // below 2^24; its low three bytes are sent
  pv::ByteView signedPreKeyPublic;  // 32 bytes
  pv::ByteView signedPreKeySignature;  // 64 bytes
};

ClientPayload registrationPayload(const RegistrationKeys& keys);
// username: the device ID's user part as a number (0 when it is not one); device: its device number.
ClientPayload loginPayload(uint64_t username, uint32_t device);

// The QR code's client-type code derived from the defaults ("9" with the service's settings).
std::string qrClientTypeFromDefaults();

}  // namespace tandri::store
