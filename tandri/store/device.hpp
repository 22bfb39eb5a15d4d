// Device: the linked companion device — its long-term keys, Signal registration id, the addresses
// and account identity given at pairing, a few names, and its fourteen store handles.
//
// The first twelve handles always point at one object (setAllStores); LIDs and Container are
// shared by all devices of one container. ID and Account are set together at pairing. A device
// fresh from the container's newDevice has keys but no ID, no Account and no session-specific
// stores; its first putDevice binds them. Device has no lock of its own: its handles are set while
// one task owns it (creation, loading, first putDevice, deleteDevice), and the stores behind them
// guard their own state.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "tandri/proto/waAdv/WAAdv.pb.h"
#include "tandri/store/payload.hpp"
#include "tandri/store/stores.hpp"
#include "tandri/util/log.hpp"

namespace tandri::store {

using UUID = std::array<uint8_t, 16>;

class Device {
 public:
  LoggerPtr Log;

  KeyPair NoiseKey;
  KeyPair IdentityKey;
  PreKey SignedPreKey;
  uint32_t RegistrationID = 0;
  pv::SecureBytes AdvSecretKey;  // 32 bytes

  std::optional<JID> ID;
  JID LID;
  std::optional<WAAdv::ADVSignedDeviceIdentity> Account;
  std::string Platform;
  std::string BusinessName;
  std::string PushName;
  int64_t LIDMigrationTimestamp = 0;
  std::string CompanionMetaNonce;
  UUID FacebookUUID{};  // all zero: none

  bool Initialized = false;
  bool Deleted = false;

  std::shared_ptr<IdentityStore> Identities;
  std::shared_ptr<SessionStore> Sessions;
  std::shared_ptr<PreKeyStore> PreKeys;
  std::shared_ptr<SenderKeyStore> SenderKeys;
  std::shared_ptr<AppStateSyncKeyStore> AppStateKeys;
  std::shared_ptr<AppStateStore> AppState;
  std::shared_ptr<ContactStore> Contacts;
  std::shared_ptr<ChatSettingsStore> ChatSettings;
  std::shared_ptr<MsgSecretStore> MsgSecrets;
  std::shared_ptr<PrivacyTokenStore> PrivacyTokens;
  std::shared_ptr<NCTSaltStore> NCTSalt;
  std::shared_ptr<EventBuffer> EventBuffer;
  std::shared_ptr<LIDStore> LIDs;
  std::shared_ptr<DeviceContainer> Container;

  // ErrDeviceDeleted when deleted; otherwise the container's putDevice.
  [[nodiscard]] pv::Status save(Ctx ctx);
  // ID, or the empty JID while unpaired.
  JID getJID() const { return ID.value_or(JID{}); }
  JID getLID() const { return LID; }
  void setAllStores(const std::shared_ptr<AllSessionSpecificStores>& stores);
  // Deletes the device's row (and through the schema all its rows), then clears ID and LID, marks
  // it deleted and replaces its twelve stores with a NoopStore failing with ErrDeviceDeleted. A
  // deleted device gives no error and nothing happens; a failed delete leaves it unchanged.
  [[nodiscard]] pv::Status deleteDevice(Ctx ctx);
  // The other address of the same user and device: the LID for a phone-number address, the phone
  // number for a LID, the empty JID for anything else.
  [[nodiscard]] pv::Result<JID> getAltJID(Ctx ctx, const JID& jid) const;
  // The registration payload while unpaired, the login payload once paired. An ID that is present
  // but empty is a fault: "GetClientPayload called with empty JID".
  [[nodiscard]] pv::Result<ClientPayload> getClientPayload() const;

  // The session cache (session_cache.hpp). withCachedSessions prefetches every address with one
  // query and gives, for each address whose session could be read, whether one is stored, and a
  // context carrying the cache (an empty list: no map and the context unchanged). A stored session
  // that cannot be decoded is logged and left out. putCachedSessions writes every changed session
  // with one putManySessions and empties the cache; without a cache it does nothing.
  struct CachedSessions {
    std::map<std::string, bool> found;
    Context ctx;
  };
  [[nodiscard]] pv::Result<CachedSessions> withCachedSessions(Ctx ctx, const std::vector<std::string>& addresses);
  [[nodiscard]] pv::Status putCachedSessions(Ctx ctx);
};

// Null-safe forms for callers that may hold no device.
inline JID getJID(const Device* d) { return d ? d->getJID() : JID{}; }
inline JID getLID(const Device* d) { return d ? d->getLID() : JID{}; }

}  // namespace tandri::store
