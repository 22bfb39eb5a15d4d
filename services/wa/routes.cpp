// The JSON routes: decode the body, check what the route itself guards (any failure is 400
// "bad_request" and calls nothing), call one WA operation with the request's context, answer.
#include "common/format.hpp"
#include "services/wa/address.hpp"
#include "services/wa/sendshare.hpp"
#include "services/wa/server.hpp"
#include "services/wa/version.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace pv::wa {

using V = pv::json::Value;

namespace {

// Empty input passes, since no character fails. Callers that need content set their own length
// rule: queryUint32 tests for an empty string and the patterns further down carry minimum sizes,
// while routePicture lets an empty `known` through on purpose of this result.
bool allOf(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool digit(char c) { return c >= '0' && c <= '9'; }
// Lower case is refused: "3EB0" passes, "3eb0" does not. The message id pattern rests on this.
bool upperHex(char c) { return digit(c) || (c >= 'A' && c <= 'F'); }
bool pictureIDChar(char c) {
  return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}
bool notSpace(char c) { return !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'); }

// Has at least one character that is not Unicode white space (ASCII spaces, NBSP and the
// U+2000-U+200A, U+2028/2029, U+202F, U+205F, U+3000, U+1680, U+0085 spaces).
bool hasNonSpace(std::string_view s) {
  // Walks code points rather than bytes, because the spaces outside ASCII take two or three bytes
  // each. An empty string has nothing to find and gives false.
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (notSpace(static_cast<char>(c))) return true;
      i++;
      continue;
    }
    uint32_t cp = 0;
    // The lead byte gives the length: four bytes from 0xF0, three from 0xE0, two for anything
    // lower. A stray continuation byte is measured as a two-byte lead too, so broken input needs
    // no error path.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // A sequence cut short by the end of the text counts as content. The test also keeps the loop
    // below from reading past the end.
    if (i + n > s.size()) return true;
    // Keeps the payload bits of the lead byte; the loop then shifts in six bits from each
    // following byte. For E3 80 80, n is 3, the mask 0x0F leaves 3, and two shifts give 0x3000,
    // which is a space.
    cp = c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                 cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
    if (!space) return true;
    i += n;
  }
  return false;
}

// The plain refusal, which names no field. Where the answer should tell the caller what was wrong,
// the routes use notA, checkMessageID or badRequest instead.
pv::Result<V> bad() { return pv::fail(errBadRequest); }

// Anything finer than a millisecond is cut off, not rounded.
int64_t toMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
// The answer for a time that timeFromUnixMillis cannot turn into a TimePoint.
pv::Result<V> tooLate(const char* field) {
  return pv::fail(badRequest(std::string(field) + ": past the last time this service can hold (year 2262)"));
}

// Keys in byte order, as every small answer of the API has them.
V SendResult(const std::string& id, TimePoint ts, const std::string& as = "") {
  V o = V::object();
  // An empty `as` leaves the key out altogether; only the media route passes one. It is set first
  // because "as", "id", "ts" is the byte order.
  if (!as.empty()) o.set("as", as);
  return o.set("id", id).set("ts", toMillis(ts));
}

// Joins the path of a field and the expected type: "target.id" and "a string" give "target.id: not
// a string".
pv::Error notA(std::string_view field, std::string_view type) {
  return badRequest(std::string(field) + ": not " + std::string(type));
}

// The Ref at `key`, each of its values of the right type; its id is the caller's to check.
pv::Status readRef(const JsonObject& o, std::string_view key, std::optional<Ref>& out) {
  const std::string k(key);
  std::optional<JsonObject> r;
  // A false return means a value of the wrong type. A true return with `r` still empty means there
  // is no object to read, which is a success that leaves `out` untouched.
  if (!o.getObject(key, r)) return pv::fail(notA(k, "an object"));
  if (!r) return {};
  Ref ref;
  if (!r->GetString("id", ref.id)) return pv::fail(notA(k + ".id", "a string"));
  if (!r->GetString("sender", ref.sender)) return pv::fail(notA(k + ".sender", "a string"));
  if (!r->GetBool("fromMe", ref.fromMe)) return pv::fail(notA(k + ".fromMe", "a boolean"));
  if (!r->GetString("text", ref.text)) return pv::fail(notA(k + ".text", "a string"));
  // Assigned only after each value has passed, so a failed read never leaves a half-filled Ref
  // with the caller.
  out = std::move(ref);
  return {};
}

// A Ref that names a message: present, with an id that checkMessageID takes.
pv::Status readTarget(const JsonObject& o, std::string_view key, Ref& out) {
  std::optional<Ref> r;
  if (auto st = readRef(o, key, r); !st) return st;
  // An absent Ref becomes one with an empty id, so the single check below refuses both a missing
  // target and a bad id, with the same field name in the error.
  out = r.value_or(Ref{});
  return checkMessageID(out.id, std::string(key) + ".id");
}

// A Ref that may be left out (a reply's quote, a chat state's last message): its id is checked
// when it has one; without one it names nothing, as before.
pv::Status readOptionalRef(const JsonObject& o, std::string_view key, std::optional<Ref>& out) {
  if (auto st = readRef(o, key, out); !st) return st;
  // An empty id passes here because textMessage skips a reply whose id is empty.
  if (!out || out->id.empty()) return {};
  return checkMessageID(out->id, std::string(key) + ".id");
}

// Query numbers: unsigned 32-bit decimal, anything else reads as 0.
uint32_t queryUint32(const Request& r, std::string_view name) {
  std::string s = r.queryParam(name);
  // Ten digits is the length of 4294967295, the largest value that fits. Longer input stops here,
  // leading zeros included, so strtoull cannot overflow; "4294967296" gets through and is turned
  // into 0 by the range test below.
  if (s.empty() || !allOf(s, digit) || s.size() > 10) return 0;
  unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
  return v > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(v);
}

// The send-media body as the upload reads it: 1 to MaxSendMedia bytes. It keeps the answer its
// own failure calls for (413 "too_large" past the limit, 400 for an empty or broken body), so the
// route gives that answer however the upload wrapped the error.
class SendMediaBody final : public MediaBody {
 public:
  explicit SendMediaBody(const Request& r) : r_(r) {}
  std::optional<uint64_t> length() const override { return r_.bodyLength(); }
  pv::Status read(const Sink& sink) override {
    // Tells a refusal by the sink from a failure of the body itself. Both end readBodyTo with an
    // error, but only the second is the sender's fault and decides the route's answer.
    bool sinkFailed = false;
    auto st = r_.readBodyTo(MaxSendMedia, [&](std::string_view piece) -> pv::Status {
      // Counted before the sink sees the piece, so the size covers the bytes received, even those
      // of a piece the sink then refuses.
      size_ += piece.size();
      auto s = sink(pv::view(piece));
      sinkFailed = !s;
      return s;
    });
    if (!st && !sinkFailed) failure_ = pv::is(st.error(), errBodyTooLarge) ? errTooLarge : errBadRequest;
    // A read that succeeds without delivering a byte is an empty body. With no declared length
    // this is the first place where that can be noticed.
    if (st && size_ == 0) failure_ = errBadRequest;
    // The kept failure replaces the status of the read, so the uploader sees the same error that
    // the route will answer with.
    if (failure_) return pv::fail(*failure_);
    return st;
  }
  const std::optional<pv::Error>& failure() const { return failure_; }
  // Complete only once read has finished; the route uses it after the upload to work out the `as`
  // of its answer.
  uint64_t size() const { return size_; }

 private:
  // Held by reference, so the request must outlive this body.
  const Request& r_;
  uint64_t size_ = 0;
  std::optional<pv::Error> failure_;
};

}  // namespace

// 16 to 64 characters, upper-case hexadecimal only.
const Pattern messageIDRe{[](std::string_view s) { return s.size() >= 16 && s.size() <= 64 && allOf(s, upperHex); }};
// The length includes the plus sign, so 7 to 15 digits follow it, the first of them not 0. The
// size is tested first, which is what allows s[0] and s[1] to be read.
const Pattern phoneRe{[](std::string_view s) {
  return s.size() >= 8 && s.size() <= 16 && s[0] == '+' && s[1] >= '1' && s[1] <= '9' && allOf(s.substr(1), digit);
}};
// Bare digits without a plus sign, unlike phoneRe.
const Pattern userRe{[](std::string_view s) { return s.size() >= 5 && s.size() <= 20 && allOf(s, digit); }};

// Both failures name the key, whereas a route that tests messageIDRe itself answers with the plain
// refusal.
pv::Status readMessageID(const JsonObject& o, std::string_view key, std::string& out) {
  if (!o.GetString(key, out)) return pv::fail(notA(key, "a string"));
  return checkMessageID(out, key);
}

// Success means `out` holds an object, so the routes dereference it without a further test. They
// must therefore return on failure before they read a field.
pv::Status decode(const Request& r, std::optional<JsonObject>& out) {
  auto body = r.readBody(MaxJSONBody);
  if (!body) {
    // The size limit of a JSON body is reported as a bad request that states the limit, unlike the
    // media route, which answers with errTooLarge.
    if (pv::is(body.error(), errBodyTooLarge)) return pv::fail(badRequest(pv::format("body: over %d bytes", MaxJSONBody)));
    return pv::fail(badRequest("body: cannot be read whole (" + body.error().message() + ")"));
  }
  if (body->empty()) return pv::fail(badRequest("body: empty"));
  std::string why;
  out = JsonObject::parseFirst(*body, &why);
  if (!out) return pv::fail(badRequest("body: " + why));
  return {};
}

// Three sources make up the answer: the client's own status, the count of pending events from the
// queue, and the version of this build. The last two overwrite whatever the client put in those
// fields.
pv::Result<V> Server::routeStatus(const Request&) {
  Status s = wa_.Status();
  s.Pending = q_.Pending();
  s.Version = Version;
  return toJson(s);
}

pv::Result<V> Server::routePair(const Request& r) {
  // Pairing outlives its request: the QR codes keep coming after the answer.
  if (auto st = wa_.Pair(r.ctx.withoutCancel()); !st) return pv::fail(st.error());
  return V::object();
}

// Runs under the request's own context, not the detached one that pairing needs.
pv::Result<V> Server::routeLogout(const Request& r) {
  if (auto st = wa_.Logout(r.ctx); !st) return pv::fail(st.error());
  return V::object();
}

pv::Result<V> Server::routeAck(const Request& r) {
  std::optional<JsonObject> o;
  int64_t seq = 0;
  if (auto st = decode(r, o); !st) return pv::fail(st.error());
  // Zero is accepted; only a negative number or a value that getInt refuses is turned away before
  // the queue is touched.
  if (!o->getInt("seq", seq) || seq < 0) return bad();
  if (auto st = q_.Ack(seq); !st) return pv::fail(st.error());
  return V::object();
}

pv::Result<V> Server::routeSend(const Request& r) {
  std::optional<JsonObject> o;
  std::string chat, id, text;
  std::optional<Ref> reply;
  std::vector<std::string> mentions;
  bool mentionAll = false;
  std::optional<JsonObject> p;
  if (auto st = decode(r, o); !st) return pv::fail(st.error());
  if (!o->GetString("chat", chat) || !o->GetString("id", id) || !o->GetString("text", text) ||
      !o->getStrings("mentions", mentions) || !o->GetBool("mentionAll", mentionAll) || !o->getObject("preview", p)) {
    return bad();
  }
  // Read apart from the fields above because its errors name the part that failed, such as
  // "replyTo.id".
  if (auto st = readOptionalRef(*o, "replyTo", reply); !st) return pv::fail(st.error());
  std::optional<LinkPreview> preview;
  if (p) {
    LinkPreview lp;
    // Only the types are judged here. Sizes, the start of the thumbnail and whether the url occurs
    // in the text are left to withLinkPreview, which runs during SendText.
    if (!p->GetString("url", lp.url) || !p->GetString("title", lp.title) ||
        !p->GetString("description", lp.description) || !p->getBytes("thumb", lp.thumb) ||
        !p->getUint32("width", lp.width) || !p->getUint32("height", lp.height)) {
      return bad();
    }
    preview = std::move(lp);
  }
  // The text limit counts bytes, not characters: 65536 passes and 65537 does not.
  if (chat.empty() || !messageIDRe.match(id) || text.empty() || text.size() > 65536) return bad();
  auto ts = wa_.SendText(r.ctx, chat, id, text, reply, mentions, mentionAll, preview);
  if (!ts) return pv::fail(ts.error());
  return SendResult(id, *ts);
}

// The settings travel in the query string because the request body is the media itself. They are
// all checked before the first byte of it is read, so a bad request costs no upload.
pv::Result<V> Server::routeSendMedia(const Request& r) {
  MediaSend m;
  std::string chat = r.queryParam("chat"), id = r.queryParam("id");
  m.kind = r.queryParam("kind");
  m.mime = r.queryParam("mime");
  m.name = r.queryParam("name");
  m.caption = r.queryParam("caption");
  // These three are hints: a missing or unreadable number becomes 0 and does not fail the request.
  m.width = queryUint32(r, "width");
  m.height = queryUint32(r, "height");
  m.seconds = queryUint32(r, "seconds");
  bool kindOK = m.kind == "image" || m.kind == "video" || m.kind == "audio" || m.kind == "voice" || m.kind == "file";
  // A name holding either kind of slash is refused, so it cannot carry a path. The size limits are
  // in bytes.
  if (chat.empty() || !messageIDRe.match(id) || !kindOK || m.mime.empty() || m.mime.size() > 255 || m.name.empty() ||
      m.name.size() > 255 || m.name.find_first_of("/\\") != std::string::npos || m.caption.size() > 65536) {
    return bad();
  }
  // Only now is the body read: by the upload, straight from the connection. A declared length
  // is judged before anything else.
  SendMediaBody body(r);
  // Without a declared length both tests are skipped, and the limit and the empty case are caught
  // by SendMediaBody::read instead.
  if (auto n = body.length()) {
    if (*n > MaxSendMedia) return pv::fail(errTooLarge);
    if (*n == 0) return bad();
  }
  // Points at a local object, so SendMedia must be finished with the body when it returns.
  m.body = &body;
  auto ts = wa_.SendMedia(r.ctx, chat, id, m);
  // Must come before the test of `ts`: the upload may have wrapped or replaced the error, and the
  // body still knows whether the answer is errTooLarge or errBadRequest.
  if (body.failure()) return pv::fail(*body.failure());
  if (!ts) return pv::fail(ts.error());
  // Has to follow the upload, since the size is only known once the body has been read.
  return SendResult(id, *ts, sendAs(m.kind, m.mime, body.size()));
}

pv::Result<V> Server::routeSendShare(const Request& r) {
  std::optional<JsonObject> o, c, l;
  std::string chat, id;
  if (auto st = decode(r, o); !st) return pv::fail(st.error());
  // Having both a contact and a location, or neither, is not refused here; shareMessage applies
  // that rule below.
  if (!o->GetString("chat", chat) || !o->GetString("id", id) || !o->getObject("contact", c) ||
      !o->getObject("location", l)) {
    return bad();
  }
  Share s;
  if (c) {
    ShareContact sc;
    if (!c->GetString("name", sc.name) || !c->GetString("vcard", sc.vcard)) return bad();
    s.contact = std::move(sc);
  }
  if (l) {
    ShareLocation sl;
    if (!l->getDouble("lat", sl.lat) || !l->getDouble("lng", sl.lng) || !l->getUint32("accuracy", sl.accuracy) ||
        !l->GetString("name", sl.name)) {
      return bad();
    }
    s.location = std::move(sl);
  }
  if (chat.empty() || !messageIDRe.match(id)) return bad();
  // Built only for its checks and then dropped. SendShare builds the message again from `s`, but
  // looks for a connected client first, so checking here lets a bad share be refused as such even
  // while disconnected.
  WAWebProtobufsE2E::Message msg;
  if (auto st = shareMessage(s, msg); !st) return pv::fail(st.error());
  auto ts = wa_.SendShare(r.ctx, chat, id, s);
  if (!ts) return pv::fail(ts.error());
  return SendResult(id, *ts);
}

pv::Result<V> Server::routeEdit(const Request& r) {
  std::optional<JsonObject> o;
  std::string chat, id, text;
  int64_t sentAt = 0;
  if (auto st = decode(r, o); !st) return pv::fail(st.error());
  if (!o->GetString("chat", chat) || !o->GetString("text", text) || !o->getInt("sentAt", sentAt)) return bad();
  if (auto st = readMessageID(*o, "id", id); !st) return pv::fail(st.error());
  // A text of white space alone is refused, including non-ASCII spaces such as U+3000, because
  // hasNonSpace looks at code points.
  if (chat.empty() || !hasNonSpace(text) || text.size() > 65536) return bad();
  if (auto st = wa_.Edit(r.ctx, chat, id, text, sentAt); !st) return pv::fail(st.error());
  return V::object();
}

// Takes a bare message id, where routeDeleteForMe needs a whole Ref. In both, sentAt is checked
// for its type only and handed on as it came.
pv::Result<V> Server::routeRevoke(const Request& r) {
  std::optional<JsonObject> o;
  std::string chat, id;
  int64_t sentAt = 0;
  if (auto st = decode(r, o); !st) return pv::fail(st.error());
  if (!o->GetString("chat", chat) || !o->getInt("sentAt", sentAt)) return bad();
  if (auto st = readMessageID(*o, "id", id); !st) return pv::fail(st.error());
  if (chat.empty()) return bad();
  if (auto st = wa_.Revoke(r.ctx, chat, id, sentAt); !st) return pv::fail(st.error());
  return V::object();
}

pv::Result<V> Server::routeDeleteForMe(const Request& r) {
  std::optional<JsonObject> o;
  std::string chat;
  Ref t;
  int64_t sentAt = 0;
  if (auto st = decode(r, o); !st) return pv::fail(st.error());
  if (!o->GetString("chat", chat) || !o->getInt("sentAt", sentAt)) return bad();
  // The whole Ref goes to DeleteForMe, with sender and fromMe, but only its id is checked for
  // content here.
  if (auto st = readTarget(*o, "target", t); !st) return pv::fail(st.error());
  if (chat.empty()) return bad();
  if (auto st = wa_.DeleteForMe(r.ctx, chat, t, sentAt); !st) return pv::fail(st.error());
  return V::object();
}

pv::Result<V> Server::routeReact(const Request& r) {
  std::optional<JsonObject> o;
  std::string chat, emoji;
  Ref t;
  if (auto st = decode(r, o); !st) return pv::fail(st.error());
  if (!o->GetString("chat", chat) || !o->GetString("emoji", emoji)) return bad();
  if (auto st = readTarget(*o, "target", t); !st) return pv::fail(st.error());
  // The limit is 64 bytes, which leaves room for emoji joined from several code points. An empty
  // emoji is passed on to React.
  if (chat.empty() || emoji.size() > 64) return bad();
  if (auto st = wa_.React(r.ctx, chat, t, emoji); !st) return pv::fail(st.error());
  return V::object();
}

pv::Result<V> Server::routeRead(const Request& r) {
  std::optional<JsonObject> o;
  std::string chat, sender;
  std::vector<std::string> ids;
  int64_t at = 0;
  if (auto st = decode(r, o); !st) return pv::fail(st.error());
  if (!o->GetString("chat", chat) || !o->GetString("sender", sender) || !o->getInt("at", at)) return bad();
  // Read apart from the other fields so that the error can name the list.
  if (!o->getStrings("ids", ids)) return pv::fail(notA("ids", "a list of strings"));
  if (chat.empty() || ids.empty() || ids.size() > 500) return bad();
  // A null in the list reads as empty, which is refused like any other bad id.
  for (size_t i = 0; i < ids.size(); i++) {
    // The position goes into the field name, so a bad third id is reported as "ids[2]". One bad id
    // refuses the whole list before anything is marked.
    if (auto st = checkMessageID(ids[i], "ids[" + std::to_string(i) + "]"); !st) return pv::fail(st.error());
  }
  // Zero or a negative `at` means now, taken from the configured clock rather than the system's.
  // Only a given time can come out empty and reach tooLate.
  auto when = at > 0 ? timeFromUnixMillis(at) : settings_.clock->now();
  if (!when) return tooLate("at");
  if (auto st = wa_.MarkRead(r.ctx, chat, sender, ids, *when); !st) return pv::fail(st.error());
  return V::object();
}

pv::Result<V> Server::routeChatState(const Request& r) {
  std::optional<JsonObject> o;
  std::string chat;
  ChatState cs;
  if (auto st = decode(r, o); !st) return pv::fail(st.error());
  if (!o->GetString("chat", chat) || !o->GetBool("archive", cs.archive) || !o->GetBool("mute", cs.mute) ||
      !o->GetBool("read", cs.read) || !o->getInt("lastAt", cs.lastAt)) {
    return bad();
  }
  if (auto st = readOptionalRef(*o, "last", cs.last); !st) return pv::fail(st.error());
  // A request that asks for none of the three changes is refused rather than answered as if it had
  // done something.
  if (chat.empty() || (!cs.archive && !cs.mute && !cs.read)) return bad();
  // The converted time is thrown away: this only proves that lastAt can be converted, and the
  // number itself goes on in `cs`. Zero and negative values skip the test.
  if (cs.lastAt > 0 && !timeFromUnixMillis(cs.lastAt)) return tooLate("lastAt");
  if (auto st = wa_.SetChatState(r.ctx, chat, cs); !st) return pv::fail(st.error());
  return V::object();
}

pv::Result<V> Server::routeHistory(const Request& r) {
  std::optional<JsonObject> o;
  std::string chat;
  Ref old;
  int64_t at = 0, count = 0;
  if (auto st = decode(r, o); !st) return pv::fail(st.error());
  if (!o->GetString("chat", chat) || !o->getInt("at", at) || !o->getInt("count", count)) return bad();
  if (auto st = readTarget(*o, "oldest", old); !st) return pv::fail(st.error());
  // Unlike routeRead, there is no falling back to the present here: the time of the oldest message
  // has to be given.
  if (chat.empty() || at <= 0) return bad();
  auto when = timeFromUnixMillis(at);
  if (!when) return tooLate("at");
  // An out-of-range count becomes 50 and is not moved to the nearest bound: 200 stays 200, but 201
  // and 0 both give 50. The cast to int below relies on this range.
  if (count < 1 || count > 200) count = 50;
  if (auto st = wa_.RequestHistory(r.ctx, chat, old, *when, static_cast<int>(count)); !st) {
    return pv::fail(st.error());
  }
  return V::object();
}

pv::Result<V> Server::routeCheck(const Request& r) {
  std::optional<JsonObject> o;
  std::vector<std::string> phones;
  if (auto st = decode(r, o); !st) return pv::fail(st.error());
  if (!o->getStrings("phones", phones)) return bad();
  if (phones.empty() || phones.size() > 50) return bad();
  // The whole list is checked before the call, so one malformed number means none is looked up.
  for (const auto& p : phones) {
    if (!phoneRe.match(p)) return bad();
  }
  auto res = wa_.Check(r.ctx, phones);
  if (!res) return pv::fail(res.error());
  V list = V::array();
  for (const auto& c : *res) list.push(toJson(c));
  return V::object().set("results", std::move(list));
}

pv::Result<V> Server::routeChat(const Request& r) {
  std::optional<JsonObject> o;
  std::string chat;
  if (auto st = decode(r, o); !st) return pv::fail(st.error());
  if (!o->GetString("chat", chat) || chat.empty()) return bad();
  auto info = wa_.ChatInfo(r.ctx, chat);
  if (!info) return pv::fail(info.error());
  return toJson(*info);
}

pv::Result<V> Server::routeResolve(const Request& r) {
  std::optional<JsonObject> o;
  std::string chat;
  std::vector<std::string> users;
  if (auto st = decode(r, o); !st) return pv::fail(st.error());
  if (!o->GetString("chat", chat) || !o->getStrings("users", users)) return bad();
  // Limits the list to 1 to 50 entries, each of which must then be digits alone, with no server
  // part or plus sign.
  if (chat.empty() || users.empty() || users.size() > 50) return bad();
  for (const auto& u : users) {
    if (!userRe.match(u)) return bad();
  }
  auto res = wa_.Resolve(r.ctx, chat, users);
  if (!res) return pv::fail(res.error());
  V list = V::array();
  for (const auto& x : *res) list.push(toJson(x));
  return V::object().set("results", std::move(list));
}

pv::Result<V> Server::routePicture(const Request& r) {
  std::optional<JsonObject> o;
  std::string chat, known;
  if (auto st = decode(r, o); !st) return pv::fail(st.error());
  if (!o->GetString("chat", chat) || !o->GetString("known", known)) return bad();
  // An empty `known` passes, since allOf accepts an empty string; that is how a caller says it has
  // no picture yet.
  if (chat.empty() || known.size() > 64 || !allOf(known, pictureIDChar)) return bad();
  auto pic = wa_.Picture(r.ctx, chat, known);
  if (!pic) return pv::fail(pic.error());
  return toJson(*pic);
}

}  // namespace pv::wa
