/*
 * Builds text messages and sends them, along with shares, through the connected client. SendText
 * and SendShare follow the same path: get the client, parse the chat, build the message, then hand
 * it to send. For text, textMessage must run before withLinkPreview, because it clears the message
 * and the preview is added to what it built. A failure at any step returns before anything is
 * sent.
 */
#include "services/wa/sendtext.hpp"

#include "common/utf8.hpp"
#include "services/wa/address.hpp"
#include "services/wa/sendshare.hpp"
#include "services/wa/waclient.hpp"
#include "tandri/client.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"

#include <algorithm>

namespace pv::wa {

using tandri::JID;

namespace {

// The first `n` code points of s (an invalid byte counts as one).
std::string firstChars(const std::string& s, size_t n) {
  // Advances by whole code points, so the cut never splits a character: for "héllo" and n = 2, pos
  // is 1 + 2 = 3 bytes.
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); i++) pos += pv::utf8::decode(s, pos).len;
  return s.substr(0, pos);
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

pv::Status textMessage(const JID& to, const JID& self, const std::string& text, const std::optional<Ref>& reply,
                       const std::vector<std::string>& mentions, bool mentionAll, WAWebProtobufsE2E::Message& out) {
  bool group = to.Server == tandri::GroupServer;
  if (mentionAll && !group) return pv::fail(errBadRequest);
  // Stays empty unless a reply, a mention or mentionAll needs it; that decides the form of the
  // message at the end.
  std::optional<WAWebProtobufsE2E::ContextInfo> ctx;
  if (reply && !reply->id.empty()) {
    // The quoted sender is settled in order: our own address for fromMe, else the given sender,
    // else the other side of a direct chat. A group has no such fallback, so an empty sender fails
    // there.
    std::string participant = reply->sender;
    if (reply->fromMe) participant = self.ToNonAD().toString();
    if (participant.empty() && !group) participant = to.ToNonAD().toString();
    if (participant.empty()) return pv::fail(badRequest("replyTo.sender: a reply in a group names the quoted sender"));
    // Only an address that came from the caller needs parsing; the derived ones come from parsed
    // JIDs.
    if (participant == reply->sender) {
      if (auto p = parsePerson(participant, "replyTo.sender"); !p) return pv::fail(p.error());
    }
    ctx.emplace();
    ctx->set_stanzaid(reply->id);
    ctx->set_participant(participant);
    ctx->mutable_quotedmessage()->set_conversation(firstChars(reply->text, maxQuotedChars));
  }
  // Counted before duplicates are dropped, so repeats use up the limit.
  if (mentions.size() > maxSendMentions) return pv::fail(errBadRequest);
  std::vector<std::string> list;
  for (const std::string& m : mentions) {
    auto j = parsePerson(m, "mentions");
    if (!j) return pv::fail(j.error());
    if (j->Server == tandri::BotServer) return pv::fail(badRequest("mentions: not a user or LID address"));
    // Compared after ToNonAD, so two devices of one user give a single mention, in the order first
    // seen.
    std::string t = j->ToNonAD().toString();
    if (std::find(list.begin(), list.end(), t) == list.end()) list.push_back(std::move(t));
  }
  if (!list.empty()) {
    if (!ctx) ctx.emplace();
    for (auto& t : list) ctx->add_mentionedjid(t);
  }
  if (mentionAll) {
    if (!ctx) ctx.emplace();
    ctx->set_nonjidmentions(nonJIDMentionAll);
  }
  // Cleared only once all checks have passed, so a refusal leaves `out` as it was.
  out.Clear();
  if (ctx) {
    out.mutable_extendedtextmessage()->set_text(text);
    *out.mutable_extendedtextmessage()->mutable_contextinfo() = std::move(*ctx);
  } else {
    out.set_conversation(text);
  }
  return {};
}

pv::Status withLinkPreview(WAWebProtobufsE2E::Message& msg, const std::string& text,
                           const std::optional<LinkPreview>& preview) {
  if (!preview) return {};
  const LinkPreview& p = *preview;
  if (p.url.empty() || p.url.size() > linkURLMax || p.title.size() > 4 * linkTitleMax ||
      p.description.size() > 4 * linkDescriptionMax || p.thumb.size() > linkThumbMax)
    return pv::fail(errBadRequest);
  // FF D8 FF is how a JPEG starts; at least one more byte must follow.
  if (!p.thumb.empty() && (p.thumb.size() < 4 || !startsWith(p.thumb, "\xFF\xD8\xFF"))) return pv::fail(errBadRequest);
  std::string matched = p.url;
  if (text.find(p.url) == std::string::npos) {
    std::string_view rest = p.url;
    if (startsWith(rest, "https://")) rest.remove_prefix(8);
    if (startsWith(rest, "http://")) rest.remove_prefix(7);
    if (text.find(rest) == std::string::npos) return pv::fail(errBadRequest);
    matched = std::string(rest);
  }
  // A plain conversation cannot carry a preview, so it is rebuilt as extended text. A message
  // already in that form is kept, with its quote and mentions.
  if (!msg.has_extendedtextmessage()) {
    msg.Clear();
    msg.mutable_extendedtextmessage()->set_text(text);
  }
  auto* ext = msg.mutable_extendedtextmessage();
  ext->set_matchedtext(matched);
  if (!p.title.empty()) ext->set_title(p.title);
  if (!p.description.empty()) ext->set_description(p.description);
  ext->set_previewtype(WAWebProtobufsE2E::ExtendedTextMessage::NONE);
  if (!p.thumb.empty()) {
    ext->set_jpegthumbnail(p.thumb);
    // One dimension without the other is dropped.
    if (p.width && p.height) {
      ext->set_thumbnailwidth(p.width);
      ext->set_thumbnailheight(p.height);
    }
  }
  return {};
}

// --- the actions -----------------------------------------------------------------------------

pv::Result<std::shared_ptr<tandri::Client>> waClient::sender() {
  if (auto st = ready(); !st) return pv::fail(st.error());
  auto c = link_->client();
  if (!c) return pv::fail(errNotConnected);
  return c;
}

pv::Result<TimePoint> waClient::send(const Context& ctx, const std::shared_ptr<tandri::Client>& c, const JID& to,
                                     WAWebProtobufsE2E::Message& msg, const std::string& id) {
  // An empty id adds no extra at all, rather than one with a blank ID.
  std::vector<tandri::SendRequestExtra> extra;
  if (!id.empty()) {
    extra.emplace_back();
    extra.back().ID = id;
  }
  auto resp = c->SendMessage(ctx, to, msg, extra);
  if (!resp) return pv::fail(settle(resp.error()));
  return resp->Timestamp;
}

pv::Result<TimePoint> waClient::SendText(const Context& ctx, const std::string& chat, const std::string& id,
                                         const std::string& text, const std::optional<Ref>& reply,
                                         const std::vector<std::string>& mentions, bool mentionAll,
                                         const std::optional<LinkPreview>& preview) {
  auto c = sender();
  if (!c) return pv::fail(c.error());
  auto to = parseChat(chat, ChatUse::message);
  if (!to) return pv::fail(to.error());
  JID self;
  if (auto me = tandri::ParseJID(link_->me())) self = me->ToNonAD();
  WAWebProtobufsE2E::Message msg;
  if (auto st = textMessage(*to, self, text, reply, mentions, mentionAll, msg); !st) return pv::fail(st.error());
  if (auto st = withLinkPreview(msg, text, preview); !st) return pv::fail(st.error());
  return send(ctx, *c, *to, msg, id);
}

pv::Result<TimePoint> waClient::SendShare(const Context& ctx, const std::string& chat, const std::string& id,
                                          const Share& share) {
  auto c = sender();
  if (!c) return pv::fail(c.error());
  auto to = parseChat(chat, ChatUse::message);
  if (!to) return pv::fail(to.error());
  WAWebProtobufsE2E::Message msg;
  // Repeats the route's check, so callers that come another way are held to the same rules.
  if (auto st = shareMessage(share, msg); !st) return pv::fail(st.error());
  return send(ctx, *c, *to, msg, id);
}

}  // namespace pv::wa
