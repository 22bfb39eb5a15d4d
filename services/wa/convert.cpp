// The message record's kinds and keep rules, and the readers of text, context, mentions, quotes
// and message keys. Media, polls and link previews are read in convert_media.cpp, AI rich
// responses in convert_rich.cpp.
#include "services/wa/convert.hpp"

#include "services/wa/textcut.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/types/events/events.hpp"

#include <unordered_set>

namespace pv::wa {

namespace {

using E2E = WAWebProtobufsE2E::Message;
using Proto = WAWebProtobufsE2E::ProtocolMessage;

// Drops the device part, so that messages from several devices of one account carry the same
// address.
std::string nonAD(const tandri::JID& j) { return j.ToNonAD().toString(); }

bool droppedServer(const std::string& server) {
  return server == tandri::BroadcastServer || server == tandri::NewsletterServer;
}

// The protocol message's kinds that make records.
void convertProtocol(const tandri::MessageInfo& info, const Proto& pm, Converted& out) {
  Msg& m = out.msg;
  // Empty when the key is missing or has no id. A revoke or an edit without it has nothing to
  // point at and isn't kept.
  auto ref = refFromKey(pm.has_key() ? &pm.key() : nullptr);
  const E2E* edited = pm.has_editedmessage() ? &pm.editedmessage() : nullptr;
  switch (pm.type()) {
    case Proto::REVOKE:
      m.Kind = "revoke";
      m.Target = ref;
      out.keep = ref.has_value();
      return;
    case Proto::MESSAGE_EDIT:
      if (info.Sender.IsBot() && !info.IsFromMe) {
        // A bot replaces its own answer: the record is the answer's new text under its id.
        if (!ref) return;
        m.ID = ref->id;
        m.Kind = "text";
        m.Text = textOf(edited);
        m.Mentions = mentionsOf(edited);
        // An edit that leaves no text isn't kept, so it can't replace the answer with an empty
        // one.
        out.keep = !m.Text.empty();
        return;
      }
      m.Kind = "edit";
      m.Target = ref;
      m.Text = textOf(edited);
      m.Mentions = mentionsOf(edited);
      m.MentionsAll = mentionsAll(edited);
      // The edit's own time, already in milliseconds, replaces the message time set in convert;
      // without one that earlier time stays.
      if (pm.timestampms() > 0) m.TS = pm.timestampms();
      out.keep = ref.has_value();
      return;
    default:
      return;
  }
}

// Joins the parts that aren't blank: "Cafe" and "Main St 1" give "Cafe, Main St 1", and a blank
// name gives the address alone without a leading comma.
std::string locationLabel(const WAWebProtobufsE2E::LocationMessage& l) {
  std::string label;
  for (const std::string* part : {&l.name(), &l.address()}) {
    if (!hasNonSpace(*part)) continue;
    if (!label.empty()) label += ", ";
    label += *part;
  }
  return trimSpace(label);
}

Contact contactOf(const WAWebProtobufsE2E::ContactMessage& c) { return Contact{c.displayname(), c.vcard()}; }

// Everything that is neither a protocol message nor a reaction.
void convertContent(const E2E& content, const std::shared_ptr<const E2E>& owned, Converted& out) {
  Msg& m = out.msg;
  if (const auto* ctx = contextOf(&content)) {
    // The context may be there without a reply, for instance on a forwarded message, so the stanza
    // id decides whether there is a quote.
    if (!ctx->stanzaid().empty()) {
      m.ReplyTo = Ref{ctx->stanzaid(), ctx->participant(), false, ""};
      m.Quote = quoteOf(*ctx);
    }
    m.Forwarded = ctx->isforwarded();
  }
  m.Text = textOf(&content);
  if (!m.Text.empty()) {
    m.Mentions = mentionsOf(&content);
    m.MentionsAll = mentionsAll(&content);
  }
  // Media is tested before text, so a picture with a caption becomes a media record whose Text is
  // the caption. It is kept without a caption too, unlike a text message, which needs text.
  if (auto media = mediaOf(content)) {
    m.Kind = media->kind;
    m.Media = std::move(media);
    // The record gets the shared pointer to the whole message, not just the fields copied into
    // Media.
    m.media = owned;
    out.keep = true;
  } else if (content.has_conversation() || content.has_extendedtextmessage() || content.has_richresponsemessage()) {
    m.Kind = "text";
    m.Preview = linkPreviewOf(content);
    out.keep = !m.Text.empty();
  } else if (content.has_locationmessage()) {
    const auto& l = content.locationmessage();
    m.Kind = "location";
    m.Location = Location{l.degreeslatitude(), l.degreeslongitude(), locationLabel(l)};
    out.keep = true;
  } else if (content.has_livelocationmessage()) {
    const auto& l = content.livelocationmessage();
    m.Kind = "location";
    m.Location = Location{l.degreeslatitude(), l.degreeslongitude(), "Live location"};
    out.keep = true;
  } else if (content.has_contactmessage()) {
    m.Kind = "contact";
    m.Contact = contactOf(content.contactmessage());
    out.keep = true;
  } else if (content.has_contactsarraymessage()) {
    const auto& arr = content.contactsarraymessage();
    // An empty contact list leaves the kind unset and the record not kept; from a longer list only
    // the first contact is taken.
    if (arr.contacts_size() == 0) return;
    m.Kind = "contact";
    m.Contact = contactOf(arr.contacts(0));
    out.keep = true;
  } else if (auto poll = pollOf(&content)) {
    m.Kind = "poll";
    m.Poll = std::move(poll);
    out.keep = true;
  }
}

}  // namespace

// Fills the addresses, id and time first, so that a record that isn't kept still says which
// message it was. The content readers run afterwards because they may replace these values: a
// bot's edit sets the ID, a reaction its own time.
Converted convert(const tandri::events::Message& evt) {
  const tandri::MessageInfo& info = evt.Info;
  Converted out;
  Msg& m = out.msg;
  m.ID = info.ID;
  m.Chat = nonAD(info.Chat);
  m.Sender = nonAD(info.Sender);
  m.FromMe = info.IsFromMe;
  m.IsGroup = info.IsGroup;
  m.TS = unixMs(info.Timestamp);
  m.PushName = info.PushName;
  m.ViewOnce = evt.IsViewOnce;
  const auto& bot = info.MsgBotInfo;
  if ((bot.EditType == tandri::EditTypeInner || bot.EditType == tandri::EditTypeLast) && !bot.EditTargetID.empty())
    m.ID = bot.EditTargetID;  // every part of a streamed answer carries the answer's first id
  if (!info.SenderAlt.Server.empty()) m.SenderAlt = nonAD(info.SenderAlt);
  // ChatAlt is the other side's second address in a one-to-one chat: the recipient's for an own
  // message, otherwise the sender's, which must therefore be set above. Groups get none.
  if (!info.IsGroup) {
    if (info.IsFromMe) {
      if (!info.RecipientAlt.Server.empty()) m.ChatAlt = nonAD(info.RecipientAlt);
    } else {
      m.ChatAlt = m.SenderAlt;
    }
  }

  if (!evt.Msg || droppedServer(info.Chat.Server)) return out;
  const E2E& content = *evt.Msg;
  if (content.has_protocolmessage()) {
    convertProtocol(info, content.protocolmessage(), out);
  } else if (content.has_reactionmessage()) {
    const auto& r = content.reactionmessage();
    m.Kind = "reaction";
    m.Target = refFromKey(r.has_key() ? &r.key() : nullptr);
    // An empty text means on WhatsApp that the reaction was withdrawn. Such a record is kept as
    // well, since only the target decides.
    m.Emoji = r.text();
    if (r.sendertimestampms() > 0) m.TS = r.sendertimestampms();
    out.keep = m.Target.has_value();
  } else {
    convertContent(content, evt.Msg, out);
  }
  return out;
}

Converted deleteForMe(const tandri::events::DeleteForMe& evt) {
  Converted out;
  // Without a message id or a chat there is nothing to delete, and the record goes back empty.
  if (evt.MessageID.empty() || evt.ChatJID.Server.empty()) return out;
  Msg& m = out.msg;
  m.ID = evt.MessageID;
  m.Chat = nonAD(evt.ChatJID);
  m.FromMe = evt.IsFromMe;
  m.IsGroup = evt.ChatJID.Server == tandri::GroupServer;
  m.TS = unixMs(evt.Timestamp);
  m.Kind = "delete_me";
  // The record's own id and its target are the same message. When the event names no sender, both
  // sender fields stay empty.
  m.Target = Ref{evt.MessageID, "", evt.IsFromMe, ""};
  if (!evt.SenderJID.Server.empty()) {
    m.Sender = nonAD(evt.SenderJID);
    m.Target->sender = m.Sender;
  }
  out.keep = true;
  return out;
}

// The first field present decides, even when its text is empty: an image without a caption gives
// "" and the later fields aren't tried. Other kinds, such as polls and locations, have no text
// here.
std::string textOf(const Content* c) {
  if (!c) return {};
  if (c->has_conversation()) return c->conversation();
  if (c->has_extendedtextmessage()) return c->extendedtextmessage().text();
  if (c->has_imagemessage()) return c->imagemessage().caption();
  if (c->has_videomessage()) return c->videomessage().caption();
  if (c->has_documentmessage()) return c->documentmessage().caption();
  if (c->has_richresponsemessage()) return richText(c->richresponsemessage());
  return {};
}

const WAWebProtobufsE2E::ContextInfo* contextOf(const Content* c) {
  if (!c) return nullptr;
  // Asks has_contextinfo first because a protobuf getter returns a default object for an unset
  // field; null lets callers tell a missing context from an empty one. The pointer leads into the
  // message and is valid only as long as that lives.
  auto of = [](const auto& sub) { return sub.has_contextinfo() ? &sub.contextinfo() : nullptr; };
  if (c->has_extendedtextmessage()) return of(c->extendedtextmessage());
  if (c->has_imagemessage()) return of(c->imagemessage());
  if (c->has_videomessage()) return of(c->videomessage());
  if (c->has_audiomessage()) return of(c->audiomessage());
  if (c->has_documentmessage()) return of(c->documentmessage());
  if (c->has_stickermessage()) return of(c->stickermessage());
  if (c->has_ptvmessage()) return of(c->ptvmessage());
  if (c->has_locationmessage()) return of(c->locationmessage());
  if (c->has_contactmessage()) return of(c->contactmessage());
  if (c->has_richresponsemessage()) return of(c->richresponsemessage());
  return nullptr;
}

bool mentionsAll(const Content* c) {
  const auto* ctx = contextOf(c);
  // Tests a single bit, so other bits set in the same field make no difference.
  return ctx && (ctx->nonjidmentions() & nonJIDMentionAll) != 0;
}

std::vector<Mention> mentionsOf(const Content* c) {
  std::vector<Mention> out;
  const auto* ctx = contextOf(c);
  if (!ctx) return out;
  std::unordered_set<std::string> seen;
  for (const auto& text : ctx->mentionedjid()) {
    auto j = tandri::ParseJID(text);
    if (!j || j->User.empty()) continue;
    // Only user addresses, by phone number or LID, count as mentions; groups and other servers are
    // skipped.
    if (j->Server != tandri::DefaultUserServer && j->Server != tandri::HiddenUserServer) continue;
    std::string key = nonAD(*j);
    if (seen.insert(key).second) out.push_back(Mention{key, "", "", false});
  }
  return out;
}

Quote quoteOf(const WAWebProtobufsE2E::ContextInfo& ctx) {
  Quote q;
  q.id = ctx.stanzaid();
  // An unreadable participant leaves the sender empty, but the quote is still returned with its
  // id.
  if (auto p = tandri::ParseJID(ctx.participant()); p && !p->User.empty()) q.sender = nonAD(*p);
  if (!ctx.has_quotedmessage()) return q;
  const E2E& quoted = ctx.quotedmessage();
  // Trimming comes before the cut, so leading blanks don't use up the allowed length.
  q.text = cutRunes(trimSpace(textOf(&quoted)), quoteTextMax);
  if (auto media = mediaOf(quoted)) {
    q.kind = media->kind;
    if (q.kind == "file") q.fileName = media->name;
  } else if (quoted.has_conversation() || quoted.has_extendedtextmessage()) {
    // A blank quoted text leaves the kind unset.
    if (!q.text.empty()) q.kind = "text";
  } else if (quoted.has_locationmessage() || quoted.has_livelocationmessage()) {
    q.kind = "location";
  } else if (quoted.has_contactmessage() || quoted.has_contactsarraymessage()) {
    q.kind = "contact";
  } else if (auto poll = pollOf(&quoted)) {
    q.kind = "poll";
    // textOf knows no polls, so the question is filled in here, under the same length limit.
    q.text = cutRunes(poll->question, quoteTextMax);
  }
  return q;
}

std::optional<Ref> refFromKey(const WACommon::MessageKey* key) {
  if (!key || key->id().empty()) return std::nullopt;
  return Ref{key->id(), key->participant(), key->fromme(), ""};
}

}  // namespace pv::wa
