#include "services/wa/msg.hpp"

#include "common/encoding.hpp"

namespace pv::wa {

using V = pv::json::Value;

namespace {

const pv::json::WriteOptions kFixed{.escapeHtml = true, .escapeLineSeparators = true};

void text(V& o, const char* k, const std::string& v) {
  if (!v.empty()) o.set(k, v);
}
void flag(V& o, const char* k, bool v) {
  if (v) o.set(k, true);
}
template <class N>
void number(V& o, const char* k, N v) {
  if (v != 0) o.set(k, v);
}
void bytes(V& o, const char* k, const std::string& v) {
  if (!v.empty()) o.set(k, pv::base64Encode(v));
}
template <class T>
void list(V& o, const char* k, const std::vector<T>& items) {
  if (items.empty()) return;
  V a = V::array();
  for (const auto& i : items) a.push(toJson(i));
  o.set(k, std::move(a));
}
template <class T>
void record(V& o, const char* k, const std::optional<T>& r) {
  if (r) o.set(k, toJson(*r));
}

}  // namespace

V toJson(const Media& m) {
  V o = V::object().set("kind", m.kind).set("mime", m.mime);
  text(o, "name", m.name);
  number(o, "bytes", m.bytes);
  number(o, "seconds", uint64_t{m.seconds});
  number(o, "width", uint64_t{m.width});
  number(o, "height", uint64_t{m.height});
  flag(o, "gif", m.gif);
  bytes(o, "thumb", m.thumb);
  return o;
}

V toJson(const Quote& q) {
  V o = V::object().set("id", q.id);
  text(o, "sender", q.sender);
  text(o, "alt", q.alt);
  text(o, "name", q.name);
  flag(o, "me", q.me);
  text(o, "kind", q.kind);
  text(o, "text", q.text);
  text(o, "fileName", q.fileName);
  return o;
}

V toJson(const Mention& m) {
  V o = V::object().set("jid", m.jid);
  text(o, "alt", m.alt);
  text(o, "name", m.name);
  flag(o, "me", m.me);
  return o;
}

V toJson(const Reaction& r) {
  V o = V::object();
  text(o, "sender", r.sender);
  text(o, "alt", r.alt);
  text(o, "name", r.name);
  flag(o, "fromMe", r.fromMe);
  return o.set("emoji", r.emoji).set("ts", r.ts);
}

V toJson(const Location& l) {
  V o = V::object().set("lat", l.lat).set("lng", l.lng);
  text(o, "label", l.label);
  return o;
}

V toJson(const Contact& c) {
  V o = V::object().set("name", c.name);
  text(o, "vcard", c.vcard);
  return o;
}

V toJson(const Poll& p) {
  V options = V::array();
  for (const auto& opt : p.options) options.push(opt);
  return V::object().set("question", p.question).set("options", std::move(options));
}

V previewJson(const LinkPreview& p) {
  V o = V::object().set("url", p.url);
  text(o, "title", p.title);
  text(o, "description", p.description);
  bytes(o, "thumb", p.thumb);
  number(o, "width", uint64_t{p.width});
  number(o, "height", uint64_t{p.height});
  return o;
}

V toJson(const Msg& m) {
  V o = V::object().set("id", m.ID).set("chat", m.Chat);
  text(o, "chatAlt", m.ChatAlt);
  o.set("sender", m.Sender);
  text(o, "senderAlt", m.SenderAlt);
  o.set("fromMe", m.FromMe).set("isGroup", m.IsGroup).set("ts", m.TS);
  text(o, "pushName", m.PushName);
  o.set("kind", m.Kind);
  text(o, "text", m.Text);
  record(o, "media", m.Media);
  record(o, "replyTo", m.ReplyTo);
  record(o, "quote", m.Quote);
  record(o, "target", m.Target);
  text(o, "emoji", m.Emoji);
  record(o, "location", m.Location);
  record(o, "contact", m.Contact);
  record(o, "poll", m.Poll);
  text(o, "status", m.Status);
  list(o, "reactions", m.Reactions);
  flag(o, "forwarded", m.Forwarded);
  list(o, "mentions", m.Mentions);
  flag(o, "mentionsAll", m.MentionsAll);
  flag(o, "viewOnce", m.ViewOnce);
  if (m.Preview) o.set("preview", previewJson(*m.Preview));
  return o;
}

std::string encode(const Msg& m) { return pv::json::write(toJson(m), kFixed); }

}  // namespace pv::wa
