/*
 * Turns a chat's state change, or a deletion on the own devices, into app-state patches and
 * uploads them. The two builders only compute patches from their arguments; the waClient methods
 * around them fetch the client, check the addresses and send. Since these checks come before the
 * first upload, a bad chat or sender changes nothing.
 */
#include "services/wa/chatstate.hpp"

#include "services/wa/address.hpp"
#include "services/wa/waclient.hpp"
#include "tandri/client.hpp"

namespace pv::wa {

using tandri::JID;
namespace ap = tandri::appstate;

// Archive, mute and read are optional and each set one adds a patch; with none set the result is
// empty and SetChatState succeeds without sending.
std::vector<ap::PatchInfo> chatStatePatches(const JID& chat, const ChatState& st, tandri::TimePoint now) {
  // The route refuses a time past what a time point holds; another caller's is the last one.
  const tandri::TimePoint last =
      st.lastAt > 0 ? timeFromUnixMillis(st.lastAt).value_or(tandri::TimePoint::max()) : tandri::TimePoint{};
  // Stays empty unless the last message has an id; archive and read then go out with the time
  // alone.
  std::optional<WACommon::MessageKey> key;
  if (st.last && !st.last->id.empty()) {
    key.emplace();
    key->set_remotejid(chat.toString());
    key->set_fromme(st.last->fromMe);
    key->set_id(st.last->id);
    // The author is named only for another member's message in a group; for an own message or a
    // one-to-one chat the participant stays unset.
    if (!st.last->fromMe && !st.last->sender.empty() && chat.Server == tandri::GroupServer) {
      key->set_participant(st.last->sender);
    }
  }
  std::vector<ap::PatchInfo> out;
  if (st.archive) out.push_back(ap::BuildArchive(chat, *st.archive, last, key, now));
  if (st.mute) out.push_back(ap::BuildMuteAbs(chat, *st.mute, std::nullopt));
  if (st.read) out.push_back(ap::BuildMarkChatAsRead(chat, *st.read, last, key, now));
  return out;
}

ap::PatchInfo deleteForMePatch(const JID& chat, const Ref& target, int64_t sentAt) {
  std::string participant = "0";
  if (!target.fromMe && chat.Server == tandri::GroupServer && !target.sender.empty()) {
    auto sender = tandri::ParseJID(target.sender);
    if (sender && !sender->Server.empty()) participant = sender->ToNonAD().toString();
  }
  ap::MutationInfo m{{"deleteMessageForMe", chat.toString(), target.id, target.fromMe ? "1" : "0", participant}, 3, {}};
  auto* action = m.Value.mutable_deletemessageformeaction();
  action->set_deletemedia(false);
  // Integer division drops the milliseconds: 1700000000999 becomes 1700000000. With zero or less
  // the field stays unset.
  if (sentAt > 0) action->set_messagetimestamp(sentAt / 1000);
  return {tandri::TimePoint{}, tandri::WAPatchRegularHigh, {std::move(m)}};
}

pv::Status waClient::SetChatState(const Context& ctx, const std::string& chat, const ChatState& st) {
  auto c = sender();
  if (!c) return pv::fail(c.error());
  auto to = parseChat(chat, ChatUse::conversation);
  if (!to) return pv::fail(to.error());
  // The key's participant is written as given: a sender is checked like a chat.
  if (st.last && !st.last->sender.empty()) {
    if (auto s = parsePerson(st.last->sender, "last.sender"); !s) return pv::fail(s.error());
  }
  // The clock is read once, so the patches of one call share the same `now`.
  for (auto& patch : chatStatePatches(*to, st, clock_.now())) {
    if (auto sent = (*c)->SendAppState(ctx, std::move(patch)); !sent) return pv::fail(settle(sent.error()));
  }
  return {};
}

pv::Status waClient::DeleteForMe(const Context& ctx, const std::string& chat, const Ref& target, int64_t sentAt) {
  auto c = sender();
  if (!c) return pv::fail(c.error());
  auto to = parseChat(chat, ChatUse::conversation);
  if (!to) return pv::fail(to.error());
  // An empty sender is allowed and skips the check; in a group the patch then carries "0" as
  // participant.
  if (!target.sender.empty()) {
    if (auto s = parsePerson(target.sender, "target.sender"); !s) return pv::fail(s.error());
  }
  if (auto sent = (*c)->SendAppState(ctx, deleteForMePatch(*to, target, sentAt)); !sent) {
    return pv::fail(settle(sent.error()));
  }
  return {};
}

}  // namespace pv::wa
