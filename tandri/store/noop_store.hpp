// NoopStore: every store interface answered with one fixed error and zero results. A deleted
// device gets one (with ErrDeviceDeleted), so every later use of its stores fails clearly.
// Exceptions that succeed: the event-buffer operations give nothing and no error, and
// DoDecryptionTxn runs its function without a transaction.
#pragma once

#include "tandri/store/stores.hpp"

namespace tandri::store {

// Stands in wherever a real store is expected, with no storage behind it. The arguments are
// unnamed because the answers do not depend on them, apart from DoDecryptionTxn, which uses both
// of its own. An override added here has to choose between the fixed error and an empty success,
// and the choice decides whether callers see a dead store or just an absent record.
class NoopStore final : public AllSessionSpecificStores, public LIDStore, public DeviceContainer {
 public:
  // Takes the error by value and moves it into the member. Being explicit, it keeps a plain
  // pv::Error from turning into a store by accident.
  explicit NoopStore(pv::Error error) : Error(std::move(error)) {}
  // The only state of the object. It is public and not const, so changing it changes the answer of
  // every failing method from then on.
  pv::Error Error;

  pv::Status DeleteAllIdentities(Ctx, const std::string&) override { return pv::fail(Error); }
  pv::Status DeleteIdentity(Ctx, const std::string&) override { return pv::fail(Error); }
  // Fails instead of answering false, so a caller can tell an identity that is not trusted from a
  // store that cannot say.
  pv::Result<bool> IsTrustedIdentity(Ctx, const std::string&, const Key32&) override { return pv::fail(Error); }
  pv::Status PutIdentity(Ctx, const std::string&, const Key32&) override { return pv::fail(Error); }

  pv::Status DeleteAllSessions(Ctx, const std::string&) override { return pv::fail(Error); }
  pv::Status DeleteSession(Ctx, const std::string&) override { return pv::fail(Error); }
  // The request fails as a whole. An empty map would read as none of the addresses having a
  // session.
  pv::Result<std::map<std::string, pv::Bytes>> GetManySessions(Ctx, const std::vector<std::string>&) override {
    return pv::fail(Error);
  }
  pv::Result<pv::Bytes> GetSession(Ctx, const std::string&) override { return pv::fail(Error); }
  // An error and not false, since false would be a valid answer that the session does not exist.
  pv::Result<bool> HasSession(Ctx, const std::string&) override { return pv::fail(Error); }
  pv::Status MigratePNToLID(Ctx, const JID&, const JID&) override { return pv::fail(Error); }
  pv::Status PutManySessions(Ctx, const std::map<std::string, pv::Bytes>&) override { return pv::fail(Error); }
  pv::Status PutSession(Ctx, const std::string&, pv::ByteView) override { return pv::fail(Error); }

  pv::Result<PreKey> GenOnePreKey(Ctx) override { return pv::fail(Error); }
  pv::Result<std::vector<PreKey>> GetOrGenPreKeys(Ctx, uint32_t) override { return pv::fail(Error); }
  // An empty optional would be a successful lookup that found no key, so the error is returned in
  // the outer Result. The other optional lookups that fail here follow the same rule.
  pv::Result<std::optional<PreKey>> GetPreKey(Ctx, uint32_t) override { return pv::fail(Error); }
  pv::Status MarkPreKeysAsUploaded(Ctx, uint32_t) override { return pv::fail(Error); }
  pv::Status RemovePreKey(Ctx, uint32_t) override { return pv::fail(Error); }
  // A count of 0 would be a believable answer, and a caller could act on it as if no keys had been
  // uploaded.
  pv::Result<int> UploadedPreKeyCount(Ctx) override { return pv::fail(Error); }

  pv::Result<pv::Bytes> GetSenderKey(Ctx, const std::string&, const std::string&) override { return pv::fail(Error); }
  pv::Status PutSenderKey(Ctx, const std::string&, const std::string&, pv::ByteView) override { return pv::fail(Error); }

  pv::Result<std::vector<AppStateSyncKey>> GetAllAppStateSyncKeys(Ctx) override { return pv::fail(Error); }
  pv::Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(Ctx, pv::ByteView) override { return pv::fail(Error); }
  pv::Result<pv::Bytes> GetLatestAppStateSyncKeyID(Ctx) override { return pv::fail(Error); }
  pv::Status PutAppStateSyncKey(Ctx, pv::ByteView, const AppStateSyncKey&) override { return pv::fail(Error); }

  pv::Status DeleteAppStateMutationMACs(Ctx, const std::string&, const std::vector<pv::Bytes>&) override {
    return pv::fail(Error);
  }
  pv::Status DeleteAppStateVersion(Ctx, const std::string&) override { return pv::fail(Error); }
  pv::Result<pv::Bytes> GetAppStateMutationMAC(Ctx, const std::string&, pv::ByteView) override { return pv::fail(Error); }
  // Gives no default version, which a caller could mistake for a state that has simply not been
  // synced yet.
  pv::Result<AppStateVersion> GetAppStateVersion(Ctx, const std::string&) override { return pv::fail(Error); }
  pv::Status PutAppStateMutationMACs(Ctx, const std::string&, uint64_t, const std::vector<AppStateMutationMAC>&) override {
    return pv::fail(Error);
  }
  pv::Status PutAppStateVersion(Ctx, const std::string&, uint64_t, pv::ByteView) override { return pv::fail(Error); }

  // The error keeps an unusable store distinct from a device that has no contacts.
  pv::Result<std::unordered_map<JID, ContactInfo>> GetAllContacts(Ctx) override { return pv::fail(Error); }
  pv::Result<ContactInfo> GetContact(Ctx, const JID&) override { return pv::fail(Error); }
  pv::Status PutAllContactNames(Ctx, std::vector<ContactEntry>) override { return pv::fail(Error); }
  pv::Result<NameChange> PutBusinessName(Ctx, const JID&, const std::string&) override { return pv::fail(Error); }
  pv::Status PutContactName(Ctx, const JID&, const std::string&, const std::string&) override { return pv::fail(Error); }
  pv::Status PutManyRedactedPhones(Ctx, std::vector<RedactedPhoneEntry>) override { return pv::fail(Error); }
  pv::Result<NameChange> PutPushName(Ctx, const JID&, const std::string&) override { return pv::fail(Error); }

  pv::Result<LocalChatSettings> GetChatSettings(Ctx, const JID&) override { return pv::fail(Error); }
  pv::Result<std::string> GetWASARootSecretID(Ctx, const JID&) override { return pv::fail(Error); }
  pv::Status PutArchived(Ctx, const JID&, bool) override { return pv::fail(Error); }
  pv::Status PutMutedUntil(Ctx, const JID&, TimePoint) override { return pv::fail(Error); }
  pv::Status PutPinned(Ctx, const JID&, bool) override { return pv::fail(Error); }
  pv::Status PutWASARootSecretID(Ctx, const JID&, const std::string&) override { return pv::fail(Error); }

  pv::Result<MessageSecret> GetMessageSecret(Ctx, const JID&, const JID&, const std::string&) override {
    return pv::fail(Error);
  }
  pv::Status PutMessageSecret(Ctx, const JID&, const JID&, const std::string&, pv::ByteView) override {
    return pv::fail(Error);
  }
  pv::Status PutMessageSecrets(Ctx, const std::vector<MessageSecretInsert>&) override { return pv::fail(Error); }

  // The number of deleted rows is replaced by the error; 0 would mean that the clean-up ran and
  // found nothing expired.
  pv::Result<int64_t> DeleteExpiredPrivacyTokens(Ctx, TimePoint) override { return pv::fail(Error); }
  pv::Result<std::optional<PrivacyToken>> GetPrivacyToken(Ctx, const JID&) override { return pv::fail(Error); }
  pv::Status PutPrivacyTokens(Ctx, const std::vector<PrivacyToken>&) override { return pv::fail(Error); }

  pv::Status DeleteNCTSalt(Ctx) override { return pv::fail(Error); }
  pv::Result<pv::Bytes> GetNCTSalt(Ctx) override { return pv::fail(Error); }
  pv::Status PutNCTSalt(Ctx, pv::ByteView) override { return pv::fail(Error); }

  // The empty Status is success, so the event is accepted and dropped. A later GetOutgoingEvent
  // does not find it and returns an empty record.
  pv::Status AddOutgoingEvent(Ctx, const JID&, const std::string&, const std::string&, pv::ByteView) override { return {}; }
  pv::Status ClearBufferedEventPlaintext(Ctx, pv::ByteView) override { return {}; }
  pv::Status DeleteOldBufferedHashes(Ctx) override { return {}; }
  pv::Status DeleteOldOutgoingEvents(Ctx) override { return {}; }
  // Passes the caller's context on unchanged and returns the function's own status, so a failure
  // inside still reaches the caller. Nothing is rolled back, and calls the function makes to this
  // store's failing methods keep failing.
  pv::Status DoDecryptionTxn(Ctx ctx, const TxnFn& fn) override { return fn(ctx); }
  // Success with no event, which tells the caller that this ciphertext has not been seen before.
  // It holds even after a PutBufferedEvent, because that call keeps nothing.
  pv::Result<std::optional<BufferedEvent>> GetBufferedEvent(Ctx, pv::ByteView) override { return std::nullopt; }
  // There is no optional in this result, so absence shows only as a default-constructed event.
  // Callers have to look at its content and not just at the success.
  pv::Result<OutgoingEvent> GetOutgoingEvent(Ctx, const JID&, const JID&, const std::string&) override {
    return OutgoingEvent{};
  }
  pv::Status PutBufferedEvent(Ctx, pv::ByteView, pv::ByteView, TimePoint) override { return {}; }

  pv::Result<JID> GetLIDForPN(Ctx, const JID&) override { return pv::fail(Error); }
  // This result type carries its error beside the mappings and is not a pv::Result, so the pair is
  // built by hand: no mappings, then the fixed error. A caller must check the error before it
  // reads the empty first part as an answer.
  LIDsForPNs GetManyLIDsForPNs(Ctx, const std::vector<JID>&) override { return {{}, Error}; }
  pv::Result<JID> GetPNForLID(Ctx, const JID&) override { return pv::fail(Error); }
  pv::Status PutLIDMapping(Ctx, const JID&, const JID&) override { return pv::fail(Error); }
  pv::Status PutManyLIDMappings(Ctx, const std::vector<LIDMapping>&) override { return pv::fail(Error); }

  // The device is passed by reference but left untouched here, as in PutDevice, so a failed call
  // changes nothing in the caller's object.
  pv::Status DeleteDevice(Ctx, Device&) override { return pv::fail(Error); }
  pv::Status PutDevice(Ctx, Device&) override { return pv::fail(Error); }
};

}  // namespace tandri::store
