/*
 * Sends changes to messages that already exist: a new text, a withdrawal, a reaction or a read
 * mark. Each call gets the client from sender(), parses its addresses and returns the first error
 * before anything goes out. Edit, Revoke and React build a message and hand it to send together
 * with the client that built it, while MarkRead calls the client directly. Only Edit and Revoke
 * test ready() and the time window, and they do so first.
 */
#include "services/wa/edit.hpp"

#include "services/wa/address.hpp"
#include "services/wa/waclient.hpp"
#include "tandri/builders.hpp"
#include "tandri/client.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"

namespace pv::wa {

using tandri::JID;

// The limit itself still counts as inside. For an edit it is (900 + 60) s = 960000 ms: a message
// sent 960000 ms ago passes, one sent 960001 ms ago does not.
bool withinWindow(int64_t sentAtMs, tandri::Duration window, TimePoint now) {
  if (sentAtMs <= 0) return true;
  // In milliseconds: a send time past what a time point holds (from about the year 2262) is a
  // future time like any other, and 0 < sentAtMs < nowMs leaves no room for an overflow.
  using std::chrono::milliseconds;
  int64_t nowMs = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
  if (sentAtMs >= nowMs) return true;
  return nowMs - sentAtMs <= std::chrono::duration_cast<milliseconds>(window + windowGrace).count();
}

// fromMe is tested first, so a sender given along with an own message is ignored and not even
// parsed.
pv::Result<JID> reactionSender(const Ref& target) {
  if (target.fromMe) return JID{};
  if (!target.sender.empty()) return parsePerson(target.sender, "target.sender");
  return pv::fail(errBadRequest);
}

pv::Status waClient::Edit(const Context& ctx, const std::string& chat, const std::string& id, const std::string& text,
                          int64_t sentAt) {
  if (auto st = ready(); !st) return st;
  if (!withinWindow(sentAt, editWindow, clock_.now())) return pv::fail(errWindowExpired);
  auto c = sender();
  if (!c) return pv::fail(c.error());
  auto to = parseChat(chat, ChatUse::message);
  if (!to) return pv::fail(to.error());
  WAWebProtobufsE2E::Message content;
  content.set_conversation(text);
  WAWebProtobufsE2E::Message msg = tandri::BuildEdit(**c, *to, id, content);
  auto sent = send(ctx, *c, *to, msg, "");
  if (!sent) return pv::fail(sent.error());
  return {};
}

pv::Status waClient::Revoke(const Context& ctx, const std::string& chat, const std::string& id, int64_t sentAt) {
  if (auto st = ready(); !st) return st;
  if (!withinWindow(sentAt, revokeWindow, clock_.now())) return pv::fail(errWindowExpired);
  auto c = sender();
  if (!c) return pv::fail(c.error());
  auto to = parseChat(chat, ChatUse::message);
  if (!to) return pv::fail(to.error());
  // The sender is left empty, as Revoke takes no parameter that could name another person as the
  // message's author.
  WAWebProtobufsE2E::Message msg = tandri::BuildRevoke(**c, *to, JID{}, id);
  auto sent = send(ctx, *c, *to, msg, "");
  if (!sent) return pv::fail(sent.error());
  return {};
}

pv::Status waClient::React(const Context& ctx, const std::string& chat, const Ref& target, const std::string& emoji) {
  auto c = sender();
  if (!c) return pv::fail(c.error());
  auto to = parseChat(chat, ChatUse::message);
  if (!to) return pv::fail(to.error());
  auto from = reactionSender(target);
  if (!from) return pv::fail(from.error());
  WAWebProtobufsE2E::Message msg = tandri::BuildReaction(**c, *to, *from, target.id, emoji);
  auto sent = send(ctx, *c, *to, msg, "");
  if (!sent) return pv::fail(sent.error());
  return {};
}

pv::Status waClient::MarkRead(const Context& ctx, const std::string& chat, const std::string& senderText,
                              const std::vector<std::string>& ids, TimePoint at) {
  auto c = sender();
  if (!c) return pv::fail(c.error());
  auto to = parseChat(chat, ChatUse::conversation);
  if (!to) return pv::fail(to.error());
  // Stays empty when no sender is given; a sender that is given but does not parse fails the call.
  // This one sender and one time go with the whole list of ids.
  JID from;
  if (!senderText.empty()) {
    auto s = parsePerson(senderText, "sender");
    if (!s) return pv::fail(s.error());
    from = *s;
  }
  // This call bypasses send, so its error goes through settle here.
  if (auto st = (*c)->MarkRead(ctx, ids, at, *to, from); !st) return pv::fail(settle(st.error()));
  return {};
}

}  // namespace pv::wa
