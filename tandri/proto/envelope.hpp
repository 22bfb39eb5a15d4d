// The Messenger and Instagram interoperability envelopes: version constants, the decoders of the
// transport envelope's payload, the franking tag and the envelope of a resent message.
//
// Layers: an "enc" element with v=3 holds a WAMsgTransport.MessageTransport; its payload's
// applicationPayload is a sub-protocol holding a WAMsgApplication.MessageApplication at version 2
// (Messenger side) or an InstamadilloTransportPayload.TransportPayload at version 3 (Instagram
// side); a message application's sub-protocol choice holds a consumer, Armadillo or multi-device
// application at version 1.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/proto/instamadilloTransportPayload/InstamadilloTransportPayload.pb.h"
#include "tandri/proto/waMsgApplication/WAMsgApplication.pb.h"
#include "tandri/proto/waMsgTransport/WAMsgTransport.pb.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tandri::proto {

// Version of applicationPayload when it holds a Messenger-side MessageApplication.
inline constexpr int32_t FBMessageApplicationVersion = 2;
// Version of applicationPayload when it holds an Instagram-side TransportPayload.
inline constexpr int32_t IGMessageApplicationVersion = 3;
// "v" attribute of the "enc" element that carries a MessageTransport.
inline constexpr int32_t FBMessageVersion = 3;

// Versions of the sub-protocols of a message application.
inline constexpr int32_t ConsumerApplicationVersion = 1;
inline constexpr int32_t ArmadilloApplicationVersion = 1;
inline constexpr int32_t MultiDeviceApplicationVersion = 1;
inline constexpr int32_t FBConsumerMessageVersion = ConsumerApplicationVersion;
inline constexpr int32_t FBArmadilloMessageVersion = ArmadilloApplicationVersion;

// Versions of the media transports inside consumer and Armadillo content.
inline constexpr int32_t ImageTransportVersion = 1;
inline constexpr int32_t VideoTransportVersion = 1;
inline constexpr int32_t AudioTransportVersion = 1;
inline constexpr int32_t DocumentTransportVersion = 1;
inline constexpr int32_t StickerTransportVersion = 1;
inline constexpr int32_t ContactTransportVersion = 1;
inline constexpr int32_t RavenImageTransportVersion = 1;
inline constexpr int32_t RavenVideoTransportVersion = 1;

// The Messenger application of an envelope payload (`payload` may be null, read as version 0).
pv::Result<WAMsgApplication::MessageApplication> DecodeFB(const WAMsgTransport::MessageTransport::Payload* payload);
// The Instagram transport payload of an envelope payload.
pv::Result<InstamadilloTransportPayload::TransportPayload> DecodeIG(
    const WAMsgTransport::MessageTransport::Payload* payload);

// A message application encoded for sending, with its franking tag: HMAC-SHA256 keyed with
// metadata.frankingKey (an empty key when the metadata or the key is absent) over exactly `encoded`.
struct FrankedApplication {
  pv::Bytes encoded;
  pv::Bytes frankingTag;  // 32 bytes
};
pv::Result<FrankedApplication> encodeFranked(const WAMsgApplication::MessageApplication& app);

// What the envelope of a Messenger-side message sent again on a retry receipt depends on.
struct ResendEnvelope {
  pv::Bytes application;  // the encoded MessageApplication (FrankedApplication::encoded)
  std::string chat;       // the chat's address text
  bool groupChat = false;
  // One-to-one chat and the retry receipt came from one of the account's own devices: the
  // envelope names the chat in a device-sent record.
  bool fromOwnDevice = false;
  // Group chat: the serialised sender-key distribution message of the account's own sender key,
  // when one could be made.
  std::optional<pv::Bytes> senderKeyDistribution;
  // One byte from a secure random source; its low four bits give the padding length (15 when 0).
  uint8_t paddingRandom = 0;
};

// The transport envelope: the application as sub-protocol version 2 with futureProof PLACEHOLDER
// set; 1 to 15 padding bytes each equal to the count; the device-sent record in a one-to-one chat
// answered for an own device; an ancillary part that is always present and holds the sender-key
// distribution in a group chat. Nothing else is set; the caller encrypts the encoding with no
// further padding.
WAMsgTransport::MessageTransport buildResendEnvelope(const ResendEnvelope& in);

}  // namespace tandri::proto
