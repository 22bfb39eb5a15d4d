// SQLStore: the SQL implementation of the twelve session-specific store interfaces of one
// companion device. Every statement filters on the device's own JID text (the owner column), with
// the one exception of DeleteOldBufferedHashes, which prunes every device's old buffered events.
//
// A context that carries a transaction runs the statements inside it; operations said to be
// atomic run in one transaction of their own otherwise (joining the caller's when there is one).
// Parameters are numbered ("?1" is the device JID). Text that comes from outside never becomes
// SQL: prefixes of Signal addresses are matched as ranges, never with LIKE.
//
// Locks: preKeyLock serialises pre-key generation; contactCacheLock guards the contact cache
// (whose remembered misses are bounded, miss_bound.hpp);
// migratedMu guards the set of users whose Signal state was moved to their LID. All three come
// after the database's write lock: a call that writes begins its transaction (or joins the
// caller's) before it takes one of them, and none is held while waiting for the write lock or for
// another store lock. A receive batch holds the write lock and may take any of them. A contact
// write outside a transaction waits for its turn behind the ones called before it
// (cache_writes.hpp) with no lock held, as it then waits for the write lock.
//
// In-memory state follows the transaction: the contact cache and the migrated set change only
// once the outermost transaction has committed, and reads inside a transaction never fill them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "tandri/store/sqldb/sqldb.hpp"
#include "tandri/store/sqlstore/cache_writes.hpp"
#include "tandri/store/sqlstore/miss_bound.hpp"
#include "tandri/store/stores.hpp"
#include "tandri/util/clock.hpp"
#include "tandri/util/log.hpp"

namespace tandri::store {

// "database returned byte array with illegal length"
extern const pv::Error ErrInvalidLength;

// What the store needs of its container.
struct SQLStoreEnv {
  std::shared_ptr<sqldb::DB> db;
  LoggerPtr log;
  Clock* clock = &Clock::real();
  MissLimits contactMisses;  // contacts without a row that the contact cache remembers
};

class SQLStore final : public AllSessionSpecificStores {
 public:
  SQLStore(SQLStoreEnv env, const JID& jid)
      : env_(std::move(env)), JID_(jid.toString()), contactMisses_(env_.contactMisses) {}

  const std::string& JIDText() const { return JID_; }

  // IdentityStore
  pv::Status DeleteAllIdentities(Ctx, const std::string& phone) override;
  pv::Status DeleteIdentity(Ctx, const std::string& address) override;
  pv::Result<bool> IsTrustedIdentity(Ctx, const std::string& address, const Key32& key) override;
  pv::Status PutIdentity(Ctx, const std::string& address, const Key32& key) override;
  // SessionStore
  pv::Status DeleteAllSessions(Ctx, const std::string& phone) override;
  pv::Status DeleteSession(Ctx, const std::string& address) override;
  pv::Result<std::map<std::string, pv::Bytes>> GetManySessions(Ctx, const std::vector<std::string>& addresses) override;
  pv::Result<pv::Bytes> GetSession(Ctx, const std::string& address) override;
  pv::Result<bool> HasSession(Ctx, const std::string& address) override;
  pv::Status MigratePNToLID(Ctx, const JID& pn, const JID& lid) override;
  pv::Status PutManySessions(Ctx, const std::map<std::string, pv::Bytes>& sessions) override;
  pv::Status PutSession(Ctx, const std::string& address, pv::ByteView session) override;
  // PreKeyStore
  pv::Result<PreKey> GenOnePreKey(Ctx) override;
  pv::Result<std::vector<PreKey>> GetOrGenPreKeys(Ctx, uint32_t count) override;
  pv::Result<std::optional<PreKey>> GetPreKey(Ctx, uint32_t id) override;
  pv::Status MarkPreKeysAsUploaded(Ctx, uint32_t upToID) override;
  pv::Status RemovePreKey(Ctx, uint32_t id) override;
  pv::Result<int> UploadedPreKeyCount(Ctx) override;
  // SenderKeyStore
  pv::Result<pv::Bytes> GetSenderKey(Ctx, const std::string& group, const std::string& user) override;
  pv::Status PutSenderKey(Ctx, const std::string& group, const std::string& user, pv::ByteView key) override;
  // AppStateSyncKeyStore
  pv::Result<std::vector<AppStateSyncKey>> GetAllAppStateSyncKeys(Ctx) override;
  pv::Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(Ctx, pv::ByteView id) override;
  pv::Result<pv::Bytes> GetLatestAppStateSyncKeyID(Ctx) override;
  pv::Status PutAppStateSyncKey(Ctx, pv::ByteView id, const AppStateSyncKey& key) override;
  // AppStateStore
  pv::Status DeleteAppStateMutationMACs(Ctx, const std::string& name, const std::vector<pv::Bytes>& indexMACs) override;
  pv::Status DeleteAppStateVersion(Ctx, const std::string& name) override;
  pv::Result<pv::Bytes> GetAppStateMutationMAC(Ctx, const std::string& name, pv::ByteView indexMAC) override;
  pv::Result<AppStateVersion> GetAppStateVersion(Ctx, const std::string& name) override;
  pv::Status PutAppStateMutationMACs(Ctx, const std::string& name, uint64_t version,
                                     const std::vector<AppStateMutationMAC>& macs) override;
  pv::Status PutAppStateVersion(Ctx, const std::string& name, uint64_t version, pv::ByteView hash) override;
  // ContactStore
  pv::Result<std::unordered_map<JID, ContactInfo>> GetAllContacts(Ctx) override;
  pv::Result<ContactInfo> GetContact(Ctx, const JID& user) override;
  pv::Status PutAllContactNames(Ctx, std::vector<ContactEntry> contacts) override;
  pv::Result<NameChange> PutBusinessName(Ctx, const JID& user, const std::string& name) override;
  pv::Status PutContactName(Ctx, const JID& user, const std::string& firstName, const std::string& fullName) override;
  pv::Status PutManyRedactedPhones(Ctx, std::vector<RedactedPhoneEntry> entries) override;
  pv::Result<NameChange> PutPushName(Ctx, const JID& user, const std::string& name) override;
  // ChatSettingsStore
  pv::Result<LocalChatSettings> GetChatSettings(Ctx, const JID& chat) override;
  pv::Result<std::string> GetWASARootSecretID(Ctx, const JID& chat) override;
  pv::Status PutArchived(Ctx, const JID& chat, bool archived) override;
  pv::Status PutMutedUntil(Ctx, const JID& chat, TimePoint mutedUntil) override;
  pv::Status PutPinned(Ctx, const JID& chat, bool pinned) override;
  pv::Status PutWASARootSecretID(Ctx, const JID& chat, const std::string& id) override;
  // MsgSecretStore
  pv::Result<MessageSecret> GetMessageSecret(Ctx, const JID& chat, const JID& sender, const std::string& id) override;
  pv::Status PutMessageSecret(Ctx, const JID& chat, const JID& sender, const std::string& id, pv::ByteView secret) override;
  pv::Status PutMessageSecrets(Ctx, const std::vector<MessageSecretInsert>& secrets) override;
  // PrivacyTokenStore
  pv::Result<int64_t> DeleteExpiredPrivacyTokens(Ctx, TimePoint cutoff) override;
  pv::Result<std::optional<PrivacyToken>> GetPrivacyToken(Ctx, const JID& user) override;
  pv::Status PutPrivacyTokens(Ctx, const std::vector<PrivacyToken>& tokens) override;
  // NCTSaltStore
  pv::Status DeleteNCTSalt(Ctx) override;
  pv::Result<pv::Bytes> GetNCTSalt(Ctx) override;
  pv::Status PutNCTSalt(Ctx, pv::ByteView salt) override;
  // EventBuffer
  pv::Status AddOutgoingEvent(Ctx, const JID& chat, const std::string& id, const std::string& format,
                              pv::ByteView plaintext) override;
  pv::Status ClearBufferedEventPlaintext(Ctx, pv::ByteView ciphertextHash) override;
  pv::Status DeleteOldBufferedHashes(Ctx) override;
  pv::Status DeleteOldOutgoingEvents(Ctx) override;
  pv::Status DoDecryptionTxn(Ctx, const TxnFn& fn) override;
  pv::Result<std::optional<BufferedEvent>> GetBufferedEvent(Ctx, pv::ByteView ciphertextHash) override;
  pv::Result<OutgoingEvent> GetOutgoingEvent(Ctx, const JID& chat, const JID& altChat, const std::string& id) override;
  pv::Status PutBufferedEvent(Ctx, pv::ByteView ciphertextHash, pv::ByteView plaintext, TimePoint serverTime) override;

  const CacheWrites& contactWritesForTesting() const { return contactWrites_; }
  struct ContactCacheSize {
    size_t entries, missesListed, missBytes;
  };
  ContactCacheSize contactCacheSizeForTesting();

 private:
  sqldb::DB& db() const { return *env_.db; }
  pv::Status deletePrefix(Ctx ctx, const char* table, const std::string& phone);
  pv::Result<uint32_t> nextPreKeyID(Ctx ctx);
  pv::Result<PreKey> genPreKey(Ctx ctx, uint32_t id, bool uploaded);
  using ContactCache = std::unordered_map<JID, std::shared_ptr<ContactInfo>>;
  // The contact's row, read without the cache.
  pv::Result<std::shared_ptr<ContactInfo>> readContact(Ctx ctx, const JID& user);
  // The cached record; on a miss read without contactCacheLock and cached unless a commit changed
  // the cache meanwhile (no transaction).
  pv::Result<std::shared_ptr<ContactInfo>> cachedContact(Ctx ctx, const JID& user);
  // Runs `write` on the user's row in a transaction, given the row as it was, unless the row
  // already is as wanted (`same`); true when it wrote. Writes of one contact are stored in call
  // order (contacts.cpp).
  pv::Result<bool> changeContact(Ctx ctx, const JID& user, const std::function<bool(const ContactInfo&)>& same,
                                 const std::function<pv::Status(Ctx, const ContactInfo&)>& write);
  // Runs `change` on the cache, under its lock, once ctx's outermost transaction has committed;
  // `change` only drops entries.
  void changeContactsAfterCommit(Ctx ctx, std::function<void(ContactCache&)> change);
  pv::Result<NameChange> putName(Ctx ctx, const JID& user, const std::string& name, bool business);
  pv::Status putChatSetting(Ctx ctx, const char* sql, const JID& chat, sqldb::Arg value);

  SQLStoreEnv env_;
  std::string JID_;
  std::mutex preKeyLock_;
  std::mutex contactCacheLock_;
  ContactCache contactCache_;
  MissBound<JID> contactMisses_;  // the cached records with Found false
  CacheWrites contactWrites_;  // keyed by the contact's JID text
  std::mutex migratedMu_;
  std::set<std::string> migratedPNSessionsCache_;
};

}  // namespace tandri::store
