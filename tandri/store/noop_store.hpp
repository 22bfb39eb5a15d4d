// NoopStore: every store interface answered with one fixed error and zero results. A deleted
// device gets one (with ErrDeviceDeleted), so every later use of its stores fails clearly.
// Exceptions that succeed: the event-buffer operations give nothing and no error, and
// doDecryptionTxn runs its function without a transaction.
#pragma once

#include "tandri/store/stores.hpp"

namespace tandri::store {

class NoopStore final : public AllSessionSpecificStores, public LIDStore, public DeviceContainer {
 public:
  explicit NoopStore(pv::Error error) : Error(std::move(error)) {}
  pv::Error Error;

  pv::Status deleteAllIdentities(Ctx, const std::string&) override { return pv::fail(Error); }
  pv::Status deleteIdentity(Ctx, const std::string&) override { return pv::fail(Error); }
  pv::Result<bool> isTrustedIdentity(Ctx, const std::string&, const Key32&) override { return pv::fail(Error); }
  pv::Status putIdentity(Ctx, const std::string&, const Key32&) override { return pv::fail(Error); }

  pv::Status deleteAllSessions(Ctx, const std::string&) override { return pv::fail(Error); }
  pv::Status deleteSession(Ctx, const std::string&) override { return pv::fail(Error); }
  pv::Result<std::map<std::string, pv::Bytes>> getManySessions(Ctx, const std::vector<std::string>&) override {
    return pv::fail(Error);
  }
  pv::Result<pv::Bytes> getSession(Ctx, const std::string&) override { return pv::fail(Error); }
  pv::Result<bool> hasSession(Ctx, const std::string&) override { return pv::fail(Error); }
  pv::Status migratePNToLID(Ctx, const JID&, const JID&) override { return pv::fail(Error); }
  pv::Status putManySessions(Ctx, const std::map<std::string, pv::Bytes>&) override { return pv::fail(Error); }
  pv::Status putSession(Ctx, const std::string&, pv::ByteView) override { return pv::fail(Error); }

  pv::Result<PreKey> genOnePreKey(Ctx) override { return pv::fail(Error); }
  pv::Result<std::vector<PreKey>> getOrGenPreKeys(Ctx, uint32_t) override { return pv::fail(Error); }
  pv::Result<std::optional<PreKey>> getPreKey(Ctx, uint32_t) override { return pv::fail(Error); }
  pv::Status markPreKeysAsUploaded(Ctx, uint32_t) override { return pv::fail(Error); }
  pv::Status removePreKey(Ctx, uint32_t) override { return pv::fail(Error); }
  pv::Result<int> uploadedPreKeyCount(Ctx) override { return pv::fail(Error); }

  pv::Result<pv::Bytes> getSenderKey(Ctx, const std::string&, const std::string&) override { return pv::fail(Error); }
  pv::Status putSenderKey(Ctx, const std::string&, const std::string&, pv::ByteView) override { return pv::fail(Error); }

  pv::Result<std::vector<AppStateSyncKey>> getAllAppStateSyncKeys(Ctx) override { return pv::fail(Error); }
  pv::Result<std::optional<AppStateSyncKey>> getAppStateSyncKey(Ctx, pv::ByteView) override { return pv::fail(Error); }
  pv::Result<pv::Bytes> getLatestAppStateSyncKeyID(Ctx) override { return pv::fail(Error); }
  pv::Status putAppStateSyncKey(Ctx, pv::ByteView, const AppStateSyncKey&) override { return pv::fail(Error); }

  pv::Status deleteAppStateMutationMACs(Ctx, const std::string&, const std::vector<pv::Bytes>&) override {
    return pv::fail(Error);
  }
  pv::Status deleteAppStateVersion(Ctx, const std::string&) override { return pv::fail(Error); }
  pv::Result<pv::Bytes> getAppStateMutationMAC(Ctx, const std::string&, pv::ByteView) override { return pv::fail(Error); }
  pv::Result<AppStateVersion> getAppStateVersion(Ctx, const std::string&) override { return pv::fail(Error); }
  pv::Status putAppStateMutationMACs(Ctx, const std::string&, uint64_t, const std::vector<AppStateMutationMAC>&) override {
    return pv::fail(Error);
  }
  pv::Status putAppStateVersion(Ctx, const std::string&, uint64_t, pv::ByteView) override { return pv::fail(Error); }

  pv::Result<std::unordered_map<JID, ContactInfo>> getAllContacts(Ctx) override { return pv::fail(Error); }
  pv::Result<ContactInfo> getContact(Ctx, const JID&) override { return pv::fail(Error); }
  pv::Status putAllContactNames(Ctx, std::vector<ContactEntry>) override { return pv::fail(Error); }
  pv::Result<NameChange> putBusinessName(Ctx, const JID&, const std::string&) override { return pv::fail(Error); }
  pv::Status putContactName(Ctx, const JID&, const std::string&, const std::string&) override { return pv::fail(Error); }
  pv::Status putManyRedactedPhones(Ctx, std::vector<RedactedPhoneEntry>) override { return pv::fail(Error); }
  pv::Result<NameChange> putPushName(Ctx, const JID&, const std::string&) override { return pv::fail(Error); }

  pv::Result<LocalChatSettings> getChatSettings(Ctx, const JID&) override { return pv::fail(Error); }
  pv::Result<std::string> getWASARootSecretID(Ctx, const JID&) override { return pv::fail(Error); }
  pv::Status putArchived(Ctx, const JID&, bool) override { return pv::fail(Error); }
  pv::Status putMutedUntil(Ctx, const JID&, TimePoint) override { return pv::fail(Error); }
  pv::Status putPinned(Ctx, const JID&, bool) override { return pv::fail(Error); }
  pv::Status putWASARootSecretID(Ctx, const JID&, const std::string&) override { return pv::fail(Error); }

  pv::Result<MessageSecret> getMessageSecret(Ctx, const JID&, const JID&, const std::string&) override {
    return pv::fail(Error);
  }
  pv::Status putMessageSecret(Ctx, const JID&, const JID&, const std::string&, pv::ByteView) override {
    return pv::fail(Error);
  }
  pv::Status putMessageSecrets(Ctx, const std::vector<MessageSecretInsert>&) override { return pv::fail(Error); }

  pv::Result<int64_t> deleteExpiredPrivacyTokens(Ctx, TimePoint) override { return pv::fail(Error); }
  pv::Result<std::optional<PrivacyToken>> getPrivacyToken(Ctx, const JID&) override { return pv::fail(Error); }
  pv::Status putPrivacyTokens(Ctx, const std::vector<PrivacyToken>&) override { return pv::fail(Error); }

  pv::Status deleteNCTSalt(Ctx) override { return pv::fail(Error); }
  pv::Result<pv::Bytes> getNCTSalt(Ctx) override { return pv::fail(Error); }
  pv::Status putNCTSalt(Ctx, pv::ByteView) override { return pv::fail(Error); }

  pv::Status addOutgoingEvent(Ctx, const JID&, const std::string&, const std::string&, pv::ByteView) override { return {}; }
  pv::Status clearBufferedEventPlaintext(Ctx, pv::ByteView) override { return {}; }
  pv::Status deleteOldBufferedHashes(Ctx) override { return {}; }
  pv::Status deleteOldOutgoingEvents(Ctx) override { return {}; }
  pv::Status doDecryptionTxn(Ctx ctx, const TxnFn& fn) override { return fn(ctx); }
  pv::Result<std::optional<BufferedEvent>> getBufferedEvent(Ctx, pv::ByteView) override { return std::nullopt; }
  pv::Result<OutgoingEvent> getOutgoingEvent(Ctx, const JID&, const JID&, const std::string&) override {
    return OutgoingEvent{};
  }
  pv::Status putBufferedEvent(Ctx, pv::ByteView, pv::ByteView, TimePoint) override { return {}; }

  pv::Result<JID> getLIDForPN(Ctx, const JID&) override { return pv::fail(Error); }
  pv::Result<std::unordered_map<JID, JID>> getManyLIDsForPNs(Ctx, const std::vector<JID>&) override {
    return pv::fail(Error);
  }
  pv::Result<JID> getPNForLID(Ctx, const JID&) override { return pv::fail(Error); }
  pv::Status putLIDMapping(Ctx, const JID&, const JID&) override { return pv::fail(Error); }
  pv::Status putManyLIDMappings(Ctx, const std::vector<LIDMapping>&) override { return pv::fail(Error); }

  pv::Status deleteDevice(Ctx, Device&) override { return pv::fail(Error); }
  pv::Status putDevice(Ctx, Device&) override { return pv::fail(Error); }
};

}  // namespace tandri::store
