// Device: the linked companion device — its long-term keys, Signal registration id, the addresses
// and account identity given at pairing, a few names, and its fourteen store handles.
//
// The first twelve handles always point at one object (SetAllStores); LIDs and Container are
// shared by all devices of one container. ID and Account are set together at pairing. A device
// fresh from the container's newDevice has keys but no ID, no Account and no session-specific
// stores; its first PutDevice binds them. Device has no lock of its own: its handles are set while
// one task owns it (creation, loading, first PutDevice, Delete), and the stores behind them
// guard their own state.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "tandri/proto/waAdv/WAAdv.pb.h"
#include "tandri/store/appstate_pending.hpp"
#include "tandri/store/history_pending.hpp"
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
  std::shared_ptr<store::EventBuffer> EventBuffer;
  std::shared_ptr<LIDStore> LIDs;
  std::shared_ptr<DeviceContainer> Container;
  // History-sync notifications not yet handled; bound with the other stores, may be null.
  std::shared_ptr<HistorySyncPendingStore> PendingHistory;
  // App-state mutations whose events were not taken yet; bound like PendingHistory, may be null.
  std::shared_ptr<AppStatePendingStore> PendingAppState;

  // ErrDeviceDeleted when deleted; otherwise the container's PutDevice.
  [[nodiscard]] pv::Status Save(Ctx ctx);
  // ID, or the empty JID while unpaired.
  JID GetJID() const { return ID.value_or(JID{}); }
  JID GetLID() const { return LID; }
  void SetAllStores(const std::shared_ptr<AllSessionSpecificStores>& stores);
  // Deletes the device's row (and through the schema all its rows), then clears ID and LID, marks
  // it deleted and replaces its twelve stores with a NoopStore failing with ErrDeviceDeleted. A
  // deleted device gives no error and nothing happens; a failed delete leaves it unchanged.
  [[nodiscard]] pv::Status Delete(Ctx ctx);
  // The other address of the same user and device: the LID for a phone-number address, the phone
  // number for a LID, the empty JID for anything else.
  [[nodiscard]] pv::Result<JID> GetAltJID(Ctx ctx, const JID& jid) const;
  // The registration payload while unpaired, the login payload once paired. An ID that is present
  // but empty is a fault: "GetClientPayload called with empty JID".
  [[nodiscard]] pv::Result<ClientPayload> GetClientPayload() const;

  // The session cache (session_cache.hpp). WithCachedSessions prefetches every address with one
  // query and gives, for each address whose session could be read, whether one is stored, and a
  // context carrying the cache (an empty list: no map and the context unchanged). A stored session
  // that cannot be decoded is logged and left out. PutCachedSessions writes every changed session
  // with one PutManySessions and empties the cache; without a cache it does nothing.
  struct CachedSessions {
    std::map<std::string, bool> found;
    Context ctx;
  };
  [[nodiscard]] pv::Result<CachedSessions> WithCachedSessions(Ctx ctx, const std::vector<std::string>& addresses);
  [[nodiscard]] pv::Status PutCachedSessions(Ctx ctx);
};

// Null-safe forms for callers that may hold no device.
inline JID GetJID(const Device* d) { return d ? d->GetJID() : JID{}; }
inline JID GetLID(const Device* d) { return d ? d->GetLID() : JID{}; }

}  // namespace tandri::store
