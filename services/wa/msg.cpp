/*
 * Turns a Msg into the JSON text that stream records embed. encode opens the outer object and
 * walks the fields; record and list add the sub-records, each through its own write overload, and
 * all of them append to the one writer inside Out. The order of the calls is therefore the order
 * of the keys. take comes last, once the outermost object is closed.
 */
#include "services/wa/msg.hpp"

#include "common/encoding.hpp"

#include <cmath>

namespace pv::wa {

namespace {

// Fixed records are streamed straight into the writer: no tree, keys in field order, optional
// fields left out when empty.
class Out {
 public:
  Out() : w_(pv::json::WriteOptions{.escapeHtml = true, .escapeLineSeparators = true}) {}
  Out& text(const char* k, const std::string& v) {
    if (!v.empty()) w_.key(k).string(v);
    return *this;
  }
  // Writes empty text as "", where text would drop the key.
  Out& always(const char* k, const std::string& v) {
    w_.key(k).string(v);
    return *this;
  }
  // A missing key stands for false; boolean is for keys that have to appear either way.
  Out& flag(const char* k, bool v) {
    if (v) w_.key(k).boolean(true);
    return *this;
  }
  Out& boolean(const char* k, bool v) {
    w_.key(k).boolean(v);
    return *this;
  }
  // Zero counts as absent. Values whose zero has a meaning, such as a time or a coordinate, go to
  // the writer directly, so a ts of 0 still comes out as "ts":0.
  template <class N>
  Out& number(const char* k, N v) {
    if (v != 0) w_.key(k).number(v);
    return *this;
  }
  // Raw bytes are rarely valid UTF-8 and would be altered if written as text. As Base64 the bytes
  // FF D8 FF become "/9j/".
  Out& bytes(const char* k, const std::string& v) {
    if (!v.empty()) w_.key(k).string(pv::base64Encode(v));
    return *this;
  }
  // For braces, arrays and values the helpers do not cover; the caller has to pair each begin with
  // its end.
  pv::json::Writer& w() { return w_; }
  std::string take() { return w_.take(); }

 private:
  pv::json::Writer w_;
};

void write(Out& o, const Media& m) {
  o.w().beginObject();
  o.always("kind", m.kind).always("mime", m.mime).text("name", m.name).number("bytes", m.bytes);
  o.number("seconds", uint64_t{m.seconds}).number("width", uint64_t{m.width}).number("height", uint64_t{m.height});
  o.flag("gif", m.gif).bytes("thumb", m.thumb);
  o.w().endObject();
}

void write(Out& o, const Ref& r) {
  o.w().beginObject();
  o.always("id", r.id).text("sender", r.sender).flag("fromMe", r.fromMe).text("text", r.text);
  o.w().endObject();
}

void write(Out& o, const Quote& q) {
  o.w().beginObject();
  o.always("id", q.id).text("sender", q.sender).text("alt", q.alt).text("name", q.name).flag("me", q.me);
  o.text("kind", q.kind).text("text", q.text).text("fileName", q.fileName);
  o.w().endObject();
}

void write(Out& o, const Mention& m) {
  o.w().beginObject();
  o.always("jid", m.jid).text("alt", m.alt).text("name", m.name).flag("me", m.me);
  o.w().endObject();
}

void write(Out& o, const Reaction& r) {
  o.w().beginObject();
  o.text("sender", r.sender).text("alt", r.alt).text("name", r.name).flag("fromMe", r.fromMe);
  o.always("emoji", r.emoji);
  o.w().key("ts").number(r.ts);
  o.w().endObject();
}

void write(Out& o, const Location& l) {
  o.w().beginObject();
  // Any peer can send a coordinate that is not a number (NaN, an infinity), which JSON has no
  // form for: such a location is written without its coordinates, never as null.
  if (std::isfinite(l.lat) && std::isfinite(l.lng)) o.w().key("lat").number(l.lat).key("lng").number(l.lng);
  // The label does not depend on the coordinates: without them the location is {"label":"x"}, or
  // {} when the label is empty too.
  o.text("label", l.label);
  o.w().endObject();
}

void write(Out& o, const Contact& c) {
  o.w().beginObject();
  o.always("name", c.name).text("vcard", c.vcard);
  o.w().endObject();
}

void write(Out& o, const Poll& p) {
  o.w().beginObject();
  o.always("question", p.question);
  // The array is written even when it has no options, unlike the arrays that go through list.
  o.w().key("options").beginArray();
  for (const auto& opt : p.options) o.w().string(opt);
  o.w().endArray().endObject();
}

void write(Out& o, const LinkPreview& p) {
  o.w().beginObject();
  o.always("url", p.url).text("title", p.title).text("description", p.description).bytes("thumb", p.thumb);
  o.number("width", uint64_t{p.width}).number("height", uint64_t{p.height});
  o.w().endObject();
}

// The check comes before the key, because a key with no value after it would break the JSON.
template <class T>
void record(Out& o, const char* k, const std::optional<T>& r) {
  if (!r) return;
  o.w().key(k);
  write(o, *r);
}

template <class T>
void list(Out& o, const char* k, const std::vector<T>& items) {
  if (items.empty()) return;
  o.w().key(k).beginArray();
  for (const auto& i : items) write(o, i);
  o.w().endArray();
}

}  // namespace

std::string encode(const Msg& m) {
  Out o;
  o.w().beginObject();
  // A new field belongs at the place its member has in Msg, and needs always or boolean if readers
  // must find it when it is empty or false.
  o.always("id", m.ID).always("chat", m.Chat).text("chatAlt", m.ChatAlt).always("sender", m.Sender);
  o.text("senderAlt", m.SenderAlt).boolean("fromMe", m.FromMe).boolean("isGroup", m.IsGroup);
  o.w().key("ts").number(m.TS);
  o.text("pushName", m.PushName).always("kind", m.Kind).text("text", m.Text);
  record(o, "media", m.Media);
  record(o, "replyTo", m.ReplyTo);
  record(o, "quote", m.Quote);
  record(o, "target", m.Target);
  o.text("emoji", m.Emoji);
  record(o, "location", m.Location);
  record(o, "contact", m.Contact);
  record(o, "poll", m.Poll);
  o.text("status", m.Status);
  list(o, "reactions", m.Reactions);
  o.flag("forwarded", m.Forwarded);
  list(o, "mentions", m.Mentions);
  o.flag("mentionsAll", m.MentionsAll).flag("viewOnce", m.ViewOnce);
  record(o, "preview", m.Preview);
  o.w().endObject();
  return o.take();
}

}  // namespace pv::wa
