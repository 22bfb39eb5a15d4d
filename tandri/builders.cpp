/*
 * Fills in protocol messages that point at an earlier message. Revokes, reactions and resend
 * requests share BuildMessageKey, which works out from the client's stored identities whose
 * message is meant. An edit writes its own key, and a history request copies its anchor from the
 * last known message, so neither consults those identities. Reactions and edits are stamped from
 * the client's clock.
 */
#include "tandri/builders.hpp"

#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace tandri {

namespace {
int64_t unixMilli(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
}  // namespace

WACommon::MessageKey BuildMessageKey(const Client& cli, const JID& chat, const JID& sender, const std::string& id) {
  WACommon::MessageKey key;
  key.set_remotejid(chat.toString());
  std::string ownUser = store::GetJID(cli.Store.get()).User, ownLIDUser = store::GetLID(cli.Store.get()).User;
  // Only user parts are compared, so a sender JID of any device of the own account counts as own,
  // under either the phone number or the LID.
  bool fromMe = sender.isEmpty() || sender.User == ownUser || sender.User == ownLIDUser;
  key.set_fromme(fromMe);
  key.set_id(id);
  if (!fromMe && chat.Server != DefaultUserServer && chat.Server != HiddenUserServer && chat.Server != MessengerServer)
    key.set_participant(sender.ToNonAD().toString());
  return key;
}

// The sender decides whose message the key names: empty for an own one, the author's JID for
// someone else's.
E2EMessage BuildRevoke(const Client& cli, const JID& chat, const JID& sender, const std::string& id) {
  E2EMessage m;
  auto* pm = m.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::REVOKE);
  *pm->mutable_key() = BuildMessageKey(cli, chat, sender, id);
  return m;
}

E2EMessage BuildReaction(const Client& cli, const JID& chat, const JID& sender, const std::string& id,
                         const std::string& reaction) {
  E2EMessage m;
  auto* r = m.mutable_reactionmessage();
  *r->mutable_key() = BuildMessageKey(cli, chat, sender, id);
  r->set_text(reaction);
  // Read from the client's injected clock rather than the system time, so a test's clock controls
  // the stamp.
  r->set_sendertimestampms(unixMilli(cli.clock().now()));
  return m;
}

// Takes no sender because the key is always marked as from the own account; for the same reason it
// never carries a participant.
E2EMessage BuildEdit(const Client& cli, const JID& chat, const std::string& id, const E2EMessage& newContent) {
  E2EMessage m;
  // Each mutable_ call creates the nested record if needed, so the protocol message ends up inside
  // an editedMessage wrapper instead of at the top level as in a revoke.
  auto* pm = m.mutable_editedmessage()->mutable_message()->mutable_protocolmessage();
  auto* key = pm->mutable_key();
  key->set_fromme(true);
  key->set_id(id);
  key->set_remotejid(chat.toString());
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT);
  *pm->mutable_editedmessage() = newContent;
  pm->set_timestampms(unixMilli(cli.clock().now()));
  return m;
}

E2EMessage BuildUnavailableMessageRequest(const Client& cli, const JID& chat, const JID& sender, const std::string& id) {
  E2EMessage m;
  auto* pm = m.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  auto* req = pm->mutable_peerdataoperationrequestmessage();
  // The request type and the record filled in below must match; the history request pairs its own
  // type with a different record.
  req->set_peerdataoperationrequesttype(WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND);
  *req->add_placeholdermessageresendrequest()->mutable_messagekey() = BuildMessageKey(cli, chat, sender, id);
  return m;
}

E2EMessage BuildHistorySyncRequest(const MessageInfo& lastKnown, int64_t count) {
  E2EMessage m;
  auto* pm = m.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  auto* req = pm->mutable_peerdataoperationrequestmessage();
  req->set_peerdataoperationrequesttype(WAWebProtobufsE2E::HISTORY_SYNC_ON_DEMAND);
  auto* h = req->mutable_historysyncondemandrequest();
  h->set_chatjid(lastKnown.Chat.toString());
  h->set_oldestmsgid(lastKnown.ID);
  h->set_oldestmsgfromme(lastKnown.IsFromMe);
  // Keeps the low 32 bits without a range check: 4294967301 (2^32 + 5) becomes 5, and -1 stays -1.
  h->set_ondemandmsgcount(static_cast<int32_t>(static_cast<uint32_t>(count)));
  h->set_oldestmsgtimestampms(std::chrono::duration_cast<std::chrono::seconds>(lastKnown.Timestamp.time_since_epoch()).count());
  return m;
}

}  // namespace tandri
