// The fourteen store interfaces through which the protocol client reaches every piece of a
// companion device's stored state, and the plain records that cross them.
//
// Every method takes the call context first. The store relies on two of its values: the open
// database transaction (a method called with a context that carries one runs inside it) and the
// Signal session cache (signal_store.hpp). Addresses are Signal address texts: the
// signalAddressUser of a JID, ":" and the device number ("12345:3", "98765_1:0"). The caller owns
// what it passes; the callee owns what it returns. Missing rows are not errors: lookups give empty
// bytes, false, nullopt or a record with Found false.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/types/jid.hpp"
#include "tandri/util/clock.hpp"
#include "tandri/util/context.hpp"
#include "tandri/util/keys.hpp"

namespace tandri::store {

class Device;

// "invalid use of deleted device"
extern const pv::Error ErrDeviceDeleted;

// 9999-12-31 23:59:59.999999999 UTC: a mute without end (stored as -1).
TimePoint mutedForever();

struct AppStateSyncKey {
  pv::Bytes Data;
  pv::Bytes Fingerprint;
  int64_t Timestamp = 0;
};

struct AppStateMutationMAC {
  pv::Bytes IndexMAC;  // 32 bytes
  pv::Bytes ValueMAC;  // 32 bytes
};

struct ContactEntry {
  tandri::JID JID;
  std::string FirstName;
  std::string FullName;
};

struct RedactedPhoneEntry {
  tandri::JID JID;
  std::string RedactedPhone;
};

struct MessageSecretInsert {
  JID Chat;
  JID Sender;
  std::string ID;
  pv::Bytes Secret;
};

struct PrivacyToken {
  JID User;
  pv::Bytes Token;
  TimePoint Timestamp{};
  TimePoint SenderTimestamp{};  // the zero time when absent
};

struct BufferedEvent {
  pv::Bytes Plaintext;  // empty once cleared
  TimePoint InsertTime{};
  TimePoint ServerTime{};
};

struct LIDMapping {
  JID LID;
  JID PN;
};

struct ContactInfo {
  bool Found = false;
  std::string FirstName;
  std::string FullName;
  std::string PushName;
  std::string BusinessName;
  std::string RedactedPhone;
  bool operator==(const ContactInfo&) const = default;
};

struct LocalChatSettings {
  bool Found = false;
  TimePoint MutedUntil{};
  bool Pinned = false;
  bool Archived = false;
};

// Result of the name writers: whether the name changed and the previous one.
struct NameChange {
  bool changed = false;
  std::string previous;
};

struct AppStateVersion {
  uint64_t version = 0;
  pv::Bytes hash;  // 128 bytes
};

struct OutgoingEvent {
  std::string format;
  pv::Bytes plaintext;
};

struct MessageSecret {
  pv::Bytes secret;
  JID sender;  // the address under which it was found
};

using Ctx = const Context&;

class IdentityStore {
 public:
  virtual ~IdentityStore() = default;
  // Deletes the keys of every device of the user: addresses that begin with phone + ":".
  virtual pv::Status deleteAllIdentities(Ctx, const std::string& phone) = 0;
  virtual pv::Status deleteIdentity(Ctx, const std::string& address) = 0;
  // True when no key is stored for the address or the stored key equals `key` (trust on first use).
  virtual pv::Result<bool> isTrustedIdentity(Ctx, const std::string& address, const Key32& key) = 0;
  virtual pv::Status putIdentity(Ctx, const std::string& address, const Key32& key) = 0;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual pv::Status deleteAllSessions(Ctx, const std::string& phone) = 0;
  virtual pv::Status deleteSession(Ctx, const std::string& address) = 0;
  // One entry per requested address, empty bytes where none is stored.
  virtual pv::Result<std::map<std::string, pv::Bytes>> getManySessions(Ctx, const std::vector<std::string>& addresses) = 0;
  virtual pv::Result<pv::Bytes> getSession(Ctx, const std::string& address) = 0;
  virtual pv::Result<bool> hasSession(Ctx, const std::string& address) = 0;
  // Moves the Signal state stored under the phone-number user to the LID user, once per process.
  virtual pv::Status migratePNToLID(Ctx, const JID& pn, const JID& lid) = 0;
  // All or none.
  virtual pv::Status putManySessions(Ctx, const std::map<std::string, pv::Bytes>& sessions) = 0;
  virtual pv::Status putSession(Ctx, const std::string& address, pv::ByteView session) = 0;
};

class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  // One new pre-key with the next free id, stored as already uploaded.
  virtual pv::Result<PreKey> genOnePreKey(Ctx) = 0;
  // Up to `count` pre-keys not yet uploaded, lowest ids first, topped up with new ones.
  virtual pv::Result<std::vector<PreKey>> getOrGenPreKeys(Ctx, uint32_t count) = 0;
  virtual pv::Result<std::optional<PreKey>> getPreKey(Ctx, uint32_t id) = 0;
  virtual pv::Status markPreKeysAsUploaded(Ctx, uint32_t upToID) = 0;
  virtual pv::Status removePreKey(Ctx, uint32_t id) = 0;
  virtual pv::Result<int> uploadedPreKeyCount(Ctx) = 0;
};

class SenderKeyStore {
 public:
  virtual ~SenderKeyStore() = default;
  virtual pv::Result<pv::Bytes> getSenderKey(Ctx, const std::string& group, const std::string& user) = 0;
  virtual pv::Status putSenderKey(Ctx, const std::string& group, const std::string& user, pv::ByteView key) = 0;
};

class AppStateSyncKeyStore {
 public:
  virtual ~AppStateSyncKeyStore() = default;
  virtual pv::Result<std::vector<AppStateSyncKey>> getAllAppStateSyncKeys(Ctx) = 0;
  virtual pv::Result<std::optional<AppStateSyncKey>> getAppStateSyncKey(Ctx, pv::ByteView id) = 0;
  virtual pv::Result<pv::Bytes> getLatestAppStateSyncKeyID(Ctx) = 0;
  // An existing key of the same id is replaced only by one with a later timestamp.
  virtual pv::Status putAppStateSyncKey(Ctx, pv::ByteView id, const AppStateSyncKey& key) = 0;
};

class AppStateStore {
 public:
  virtual ~AppStateStore() = default;
  virtual pv::Status deleteAppStateMutationMACs(Ctx, const std::string& name, const std::vector<pv::Bytes>& indexMACs) = 0;
  virtual pv::Status deleteAppStateVersion(Ctx, const std::string& name) = 0;
  virtual pv::Result<pv::Bytes> getAppStateMutationMAC(Ctx, const std::string& name, pv::ByteView indexMAC) = 0;
  virtual pv::Result<AppStateVersion> getAppStateVersion(Ctx, const std::string& name) = 0;
  virtual pv::Status putAppStateMutationMACs(Ctx, const std::string& name, uint64_t version,
                                             const std::vector<AppStateMutationMAC>& macs) = 0;
  virtual pv::Status putAppStateVersion(Ctx, const std::string& name, uint64_t version, pv::ByteView hash) = 0;
};

class ContactStore {
 public:
  virtual ~ContactStore() = default;
  virtual pv::Result<std::unordered_map<JID, ContactInfo>> getAllContacts(Ctx) = 0;
  virtual pv::Result<ContactInfo> getContact(Ctx, const JID& user) = 0;
  virtual pv::Status putAllContactNames(Ctx, std::vector<ContactEntry> contacts) = 0;
  virtual pv::Result<NameChange> putBusinessName(Ctx, const JID& user, const std::string& name) = 0;
  virtual pv::Status putContactName(Ctx, const JID& user, const std::string& firstName, const std::string& fullName) = 0;
  virtual pv::Status putManyRedactedPhones(Ctx, std::vector<RedactedPhoneEntry> entries) = 0;
  virtual pv::Result<NameChange> putPushName(Ctx, const JID& user, const std::string& name) = 0;
};

class ChatSettingsStore {
 public:
  virtual ~ChatSettingsStore() = default;
  virtual pv::Result<LocalChatSettings> getChatSettings(Ctx, const JID& chat) = 0;
  virtual pv::Result<std::string> getWASARootSecretID(Ctx, const JID& chat) = 0;
  virtual pv::Status putArchived(Ctx, const JID& chat, bool archived) = 0;
  // mutedForever() for ever, the zero time for not muted.
  virtual pv::Status putMutedUntil(Ctx, const JID& chat, TimePoint mutedUntil) = 0;
  virtual pv::Status putPinned(Ctx, const JID& chat, bool pinned) = 0;
  virtual pv::Status putWASARootSecretID(Ctx, const JID& chat, const std::string& id) = 0;
};

class MsgSecretStore {
 public:
  virtual ~MsgSecretStore() = default;
  // Also found under the chat's or sender's other address (LID or phone number).
  virtual pv::Result<MessageSecret> getMessageSecret(Ctx, const JID& chat, const JID& sender, const std::string& id) = 0;
  // The first secret stored for a message stays.
  virtual pv::Status putMessageSecret(Ctx, const JID& chat, const JID& sender, const std::string& id,
                                      pv::ByteView secret) = 0;
  virtual pv::Status putMessageSecrets(Ctx, const std::vector<MessageSecretInsert>& secrets) = 0;
};

class PrivacyTokenStore {
 public:
  virtual ~PrivacyTokenStore() = default;
  virtual pv::Result<int64_t> deleteExpiredPrivacyTokens(Ctx, TimePoint cutoff) = 0;
  virtual pv::Result<std::optional<PrivacyToken>> getPrivacyToken(Ctx, const JID& user) = 0;
  // A stored token is not replaced by one with an older timestamp.
  virtual pv::Status putPrivacyTokens(Ctx, const std::vector<PrivacyToken>& tokens) = 0;
};

class NCTSaltStore {
 public:
  virtual ~NCTSaltStore() = default;
  virtual pv::Status deleteNCTSalt(Ctx) = 0;
  virtual pv::Result<pv::Bytes> getNCTSalt(Ctx) = 0;
  virtual pv::Status putNCTSalt(Ctx, pv::ByteView salt) = 0;
};

using TxnFn = std::function<pv::Status(Ctx)>;

class EventBuffer {
 public:
  virtual ~EventBuffer() = default;
  virtual pv::Status addOutgoingEvent(Ctx, const JID& chat, const std::string& id, const std::string& format,
                                      pv::ByteView plaintext) = 0;
  virtual pv::Status clearBufferedEventPlaintext(Ctx, pv::ByteView ciphertextHash) = 0;
  virtual pv::Status deleteOldBufferedHashes(Ctx) = 0;
  virtual pv::Status deleteOldOutgoingEvents(Ctx) = 0;
  // Runs fn in one transaction carried by the context fn receives; fn's error rolls it all back.
  virtual pv::Status doDecryptionTxn(Ctx, const TxnFn& fn) = 0;
  virtual pv::Result<std::optional<BufferedEvent>> getBufferedEvent(Ctx, pv::ByteView ciphertextHash) = 0;
  // Nothing kept under either address: the storage's no-rows error (ErrNoRows).
  virtual pv::Result<OutgoingEvent> getOutgoingEvent(Ctx, const JID& chat, const JID& altChat, const std::string& id) = 0;
  virtual pv::Status putBufferedEvent(Ctx, pv::ByteView ciphertextHash, pv::ByteView plaintext, TimePoint serverTime) = 0;
};

class LIDStore {
 public:
  virtual ~LIDStore() = default;
  virtual pv::Result<JID> getLIDForPN(Ctx, const JID& pn) = 0;
  // The known ones only, keyed by the input address.
  virtual pv::Result<std::unordered_map<JID, JID>> getManyLIDsForPNs(Ctx, const std::vector<JID>& pns) = 0;
  virtual pv::Result<JID> getPNForLID(Ctx, const JID& lid) = 0;
  virtual pv::Status putLIDMapping(Ctx, const JID& lid, const JID& pn) = 0;
  virtual pv::Status putManyLIDMappings(Ctx, const std::vector<LIDMapping>& mappings) = 0;
};

class DeviceContainer {
 public:
  virtual ~DeviceContainer() = default;
  virtual pv::Status deleteDevice(Ctx, Device& device) = 0;
  virtual pv::Status putDevice(Ctx, Device& device) = 0;
};

// The twelve session-specific interfaces, implemented by one object per device.
class AllSessionSpecificStores : public IdentityStore,
                                 public SessionStore,
                                 public PreKeyStore,
                                 public SenderKeyStore,
                                 public AppStateSyncKeyStore,
                                 public AppStateStore,
                                 public ContactStore,
                                 public ChatSettingsStore,
                                 public MsgSecretStore,
                                 public PrivacyTokenStore,
                                 public NCTSaltStore,
                                 public EventBuffer {};

// "sql: no rows in result set": what getOutgoingEvent gives when nothing matches.
extern const pv::Error ErrNoRows;

}  // namespace tandri::store
