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
#include "tandri/types/user.hpp"  // ContactInfo
#include "tandri/util/clock.hpp"
#include "tandri/util/context.hpp"
#include "tandri/util/keys.hpp"

namespace tandri::store {

class Device;

// "invalid use of deleted device"
extern const pv::Error ErrDeviceDeleted;

// A mute without end (stored as -1): 9999-12-31 23:59:59.999999999 UTC, represented by TimePoint::max()
// because a nanosecond TimePoint ends in 2262.
TimePoint MutedForever();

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
  virtual pv::Status DeleteAllIdentities(Ctx, const std::string& phone) = 0;
  virtual pv::Status DeleteIdentity(Ctx, const std::string& address) = 0;
  // True when no key is stored for the address or the stored key equals `key` (trust on first use).
  virtual pv::Result<bool> IsTrustedIdentity(Ctx, const std::string& address, const Key32& key) = 0;
  virtual pv::Status PutIdentity(Ctx, const std::string& address, const Key32& key) = 0;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual pv::Status DeleteAllSessions(Ctx, const std::string& phone) = 0;
  virtual pv::Status DeleteSession(Ctx, const std::string& address) = 0;
  // One entry per requested address, empty bytes where none is stored.
  virtual pv::Result<std::map<std::string, pv::Bytes>> GetManySessions(Ctx, const std::vector<std::string>& addresses) = 0;
  virtual pv::Result<pv::Bytes> GetSession(Ctx, const std::string& address) = 0;
  virtual pv::Result<bool> HasSession(Ctx, const std::string& address) = 0;
  // Moves the Signal state stored under the phone-number user to the LID user, once per process.
  virtual pv::Status MigratePNToLID(Ctx, const JID& pn, const JID& lid) = 0;
  // All or none.
  virtual pv::Status PutManySessions(Ctx, const std::map<std::string, pv::Bytes>& sessions) = 0;
  virtual pv::Status PutSession(Ctx, const std::string& address, pv::ByteView session) = 0;
};

class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  // One new pre-key with the next free id, stored as already uploaded.
  virtual pv::Result<PreKey> GenOnePreKey(Ctx) = 0;
  // Up to `count` pre-keys not yet uploaded, lowest ids first, topped up with new ones.
  virtual pv::Result<std::vector<PreKey>> GetOrGenPreKeys(Ctx, uint32_t count) = 0;
  virtual pv::Result<std::optional<PreKey>> GetPreKey(Ctx, uint32_t id) = 0;
  virtual pv::Status MarkPreKeysAsUploaded(Ctx, uint32_t upToID) = 0;
  virtual pv::Status RemovePreKey(Ctx, uint32_t id) = 0;
  virtual pv::Result<int> UploadedPreKeyCount(Ctx) = 0;
};

class SenderKeyStore {
 public:
  virtual ~SenderKeyStore() = default;
  virtual pv::Result<pv::Bytes> GetSenderKey(Ctx, const std::string& group, const std::string& user) = 0;
  virtual pv::Status PutSenderKey(Ctx, const std::string& group, const std::string& user, pv::ByteView key) = 0;
};

class AppStateSyncKeyStore {
 public:
  virtual ~AppStateSyncKeyStore() = default;
  virtual pv::Result<std::vector<AppStateSyncKey>> GetAllAppStateSyncKeys(Ctx) = 0;
  virtual pv::Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(Ctx, pv::ByteView id) = 0;
  virtual pv::Result<pv::Bytes> GetLatestAppStateSyncKeyID(Ctx) = 0;
  // An existing key of the same id is replaced only by one with a later timestamp.
  virtual pv::Status PutAppStateSyncKey(Ctx, pv::ByteView id, const AppStateSyncKey& key) = 0;
};

class AppStateStore {
 public:
  virtual ~AppStateStore() = default;
  virtual pv::Status DeleteAppStateMutationMACs(Ctx, const std::string& name, const std::vector<pv::Bytes>& indexMACs) = 0;
  virtual pv::Status DeleteAppStateVersion(Ctx, const std::string& name) = 0;
  virtual pv::Result<pv::Bytes> GetAppStateMutationMAC(Ctx, const std::string& name, pv::ByteView indexMAC) = 0;
  virtual pv::Result<AppStateVersion> GetAppStateVersion(Ctx, const std::string& name) = 0;
  virtual pv::Status PutAppStateMutationMACs(Ctx, const std::string& name, uint64_t version,
                                             const std::vector<AppStateMutationMAC>& macs) = 0;
  virtual pv::Status PutAppStateVersion(Ctx, const std::string& name, uint64_t version, pv::ByteView hash) = 0;
};

class ContactStore {
 public:
  virtual ~ContactStore() = default;
  virtual pv::Result<std::unordered_map<JID, ContactInfo>> GetAllContacts(Ctx) = 0;
  virtual pv::Result<ContactInfo> GetContact(Ctx, const JID& user) = 0;
  virtual pv::Status PutAllContactNames(Ctx, std::vector<ContactEntry> contacts) = 0;
  virtual pv::Result<NameChange> PutBusinessName(Ctx, const JID& user, const std::string& name) = 0;
  virtual pv::Status PutContactName(Ctx, const JID& user, const std::string& firstName, const std::string& fullName) = 0;
  virtual pv::Status PutManyRedactedPhones(Ctx, std::vector<RedactedPhoneEntry> entries) = 0;
  virtual pv::Result<NameChange> PutPushName(Ctx, const JID& user, const std::string& name) = 0;
};

class ChatSettingsStore {
 public:
  virtual ~ChatSettingsStore() = default;
  virtual pv::Result<LocalChatSettings> GetChatSettings(Ctx, const JID& chat) = 0;
  virtual pv::Result<std::string> GetWASARootSecretID(Ctx, const JID& chat) = 0;
  virtual pv::Status PutArchived(Ctx, const JID& chat, bool archived) = 0;
  // MutedForever() for ever, the zero time for not muted.
  virtual pv::Status PutMutedUntil(Ctx, const JID& chat, TimePoint mutedUntil) = 0;
  virtual pv::Status PutPinned(Ctx, const JID& chat, bool pinned) = 0;
  virtual pv::Status PutWASARootSecretID(Ctx, const JID& chat, const std::string& id) = 0;
};

class MsgSecretStore {
 public:
  virtual ~MsgSecretStore() = default;
  // Also found under the chat's or sender's other address (LID or phone number).
  virtual pv::Result<MessageSecret> GetMessageSecret(Ctx, const JID& chat, const JID& sender, const std::string& id) = 0;
  // The first secret stored for a message stays.
  virtual pv::Status PutMessageSecret(Ctx, const JID& chat, const JID& sender, const std::string& id,
                                      pv::ByteView secret) = 0;
  virtual pv::Status PutMessageSecrets(Ctx, const std::vector<MessageSecretInsert>& secrets) = 0;
};

class PrivacyTokenStore {
 public:
  virtual ~PrivacyTokenStore() = default;
  virtual pv::Result<int64_t> DeleteExpiredPrivacyTokens(Ctx, TimePoint cutoff) = 0;
  virtual pv::Result<std::optional<PrivacyToken>> GetPrivacyToken(Ctx, const JID& user) = 0;
  // A stored token is not replaced by one with an older timestamp.
  virtual pv::Status PutPrivacyTokens(Ctx, const std::vector<PrivacyToken>& tokens) = 0;
};

class NCTSaltStore {
 public:
  virtual ~NCTSaltStore() = default;
  virtual pv::Status DeleteNCTSalt(Ctx) = 0;
  virtual pv::Result<pv::Bytes> GetNCTSalt(Ctx) = 0;
  virtual pv::Status PutNCTSalt(Ctx, pv::ByteView salt) = 0;
};

using TxnFn = std::function<pv::Status(Ctx)>;

class EventBuffer {
 public:
  virtual ~EventBuffer() = default;
  virtual pv::Status AddOutgoingEvent(Ctx, const JID& chat, const std::string& id, const std::string& format,
                                      pv::ByteView plaintext) = 0;
  virtual pv::Status ClearBufferedEventPlaintext(Ctx, pv::ByteView ciphertextHash) = 0;
  virtual pv::Status DeleteOldBufferedHashes(Ctx) = 0;
  virtual pv::Status DeleteOldOutgoingEvents(Ctx) = 0;
  // Runs fn in one transaction carried by the context fn receives; fn's error rolls it all back.
  virtual pv::Status DoDecryptionTxn(Ctx, const TxnFn& fn) = 0;
  virtual pv::Result<std::optional<BufferedEvent>> GetBufferedEvent(Ctx, pv::ByteView ciphertextHash) = 0;
  // Nothing kept under either address: the storage's no-rows error (ErrNoRows).
  virtual pv::Result<OutgoingEvent> GetOutgoingEvent(Ctx, const JID& chat, const JID& altChat, const std::string& id) = 0;
  virtual pv::Status PutBufferedEvent(Ctx, pv::ByteView ciphertextHash, pv::ByteView plaintext, TimePoint serverTime) = 0;
};

// What a batch lookup of LIDs found, keyed by the input address (the known ones only), and the
// error that ended it early. The entries found before the error are kept, so a caller can use
// them and still see that the answer may be incomplete.
struct LIDsForPNs {
  std::unordered_map<JID, JID> LIDs;
  pv::Error Err;
};

class LIDStore {
 public:
  virtual ~LIDStore() = default;
  virtual pv::Result<JID> GetLIDForPN(Ctx, const JID& pn) = 0;
  virtual LIDsForPNs GetManyLIDsForPNs(Ctx, const std::vector<JID>& pns) = 0;
  virtual pv::Result<JID> GetPNForLID(Ctx, const JID& lid) = 0;
  virtual pv::Status PutLIDMapping(Ctx, const JID& lid, const JID& pn) = 0;
  virtual pv::Status PutManyLIDMappings(Ctx, const std::vector<LIDMapping>& mappings) = 0;
};

class DeviceContainer {
 public:
  virtual ~DeviceContainer() = default;
  virtual pv::Status DeleteDevice(Ctx, Device& device) = 0;
  virtual pv::Status PutDevice(Ctx, Device& device) = 0;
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

// "sql: no rows in result set": what GetOutgoingEvent gives when nothing matches.
extern const pv::Error ErrNoRows;

}  // namespace tandri::store
