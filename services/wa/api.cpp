/*
 * Builds what the HTTP API answers with. makeAPIError puts an apiError inside a general error as
 * its payload, asAPIError finds it again, and errorBody prints it; refusal instead maps errors of
 * the protocol client to a fresh apiError. The toJson functions share small setters that leave out
 * empty, false or zero values, while fields set directly are written whatever they hold. The
 * remaining functions convert request times and choose the kind of a media send.
 */
#include "services/wa/api.hpp"

#include "common/encoding.hpp"
#include "tandri/errors.hpp"

namespace pv::wa {

pv::Error makeAPIError(int status, std::string code, std::string message) {
  // The text is built first because the next line moves code and message away. With "bad_request"
  // and "chat: empty" it reads "bad_request: chat: empty"; without a message it is the code alone.
  std::string text = message.empty() ? code : code + ": " + message;
  return pv::Error::withPayload(std::move(text), apiError{status, std::move(code), std::move(message)});
}

pv::Error badRequest(std::string message) { return makeAPIError(400, "bad_request", std::move(message)); }

std::string errorBody(const apiError& e) {
  pv::json::Writer j({.escapeHtml = true, .escapeLineSeparators = true});
  j.beginObject().key("error").string(e.code);
  if (!e.message.empty()) j.key("message").string(e.message);
  j.endObject();
  return j.str() + "\n";
}

const apiError* asAPIError(const pv::Error& err) { return pv::as<apiError>(err); }

namespace {
pv::Error named(int status, const char* code) { return makeAPIError(status, code); }
}  // namespace

// These constants are initialised at run time, so an initialiser of a global in another source
// file must not rely on them being ready.
const pv::Error errBadRequest = named(400, "bad_request");
const pv::Error errUnauthorized = named(401, "unauthorized");
const pv::Error errNotFound = named(404, "not_found");
const pv::Error errNotPaired = named(409, "not_paired");
const pv::Error errAlreadyPaired = named(409, "already_paired");
const pv::Error errWindowExpired = named(409, "window_expired");
const pv::Error errMediaGone = named(410, "media_gone");
const pv::Error errMediaExpired = named(410, "media_expired");
const pv::Error errTooLarge = named(413, "too_large");
const pv::Error errBadHost = named(421, "bad_host");
const pv::Error errPictureDownload = named(502, "picture_download_failed");
const pv::Error errNotConnected = named(503, "not_connected");
const pv::Error errPhoneTimeout = named(504, "phone_unreachable");

std::optional<TimePoint> timeFromUnixMillis(int64_t ms) {
  using std::chrono::milliseconds;
  // The cast rounds toward zero, so both limits lie inside the clock's range. With 64-bit
  // nanoseconds the last is 9,223,372,036,854 ms; one more would overflow when converted below, so
  // the range is tested first.
  constexpr int64_t kLast = std::chrono::duration_cast<milliseconds>(TimePoint::max().time_since_epoch()).count();
  constexpr int64_t kFirst = std::chrono::duration_cast<milliseconds>(TimePoint::min().time_since_epoch()).count();
  if (ms > kLast || ms < kFirst) return std::nullopt;
  return TimePoint(milliseconds(ms));
}

std::optional<apiError> refusal(const pv::Error& err) {
  // An empty error is no refusal, and gives nothing just as an unrecognised one does.
  if (!err) return std::nullopt;
  if (pv::is(err, tandri::ErrNotInGroup)) return apiError{403, "not_in_group", ""};
  if (pv::is(err, tandri::ErrGroupNotFound)) return apiError{404, "group_not_found", ""};
  if (tandri::matches(err, tandri::ErrIQRateOverLimit)) return apiError{429, "rate_limited", ""};
  if (tandri::matches(err, tandri::ErrIQForbidden)) return apiError{403, "forbidden", ""};
  return std::nullopt;
}

namespace {
using V = pv::json::Value;
void setText(V& o, const char* k, const std::string& v) {
  if (!v.empty()) o.set(k, v);
}
void setTrue(V& o, const char* k, bool v) {
  if (v) o.set(k, true);
}
// Zero counts as unset, so a time of exactly 0 never appears in an answer.
void setInt(V& o, const char* k, int64_t v) {
  if (v != 0) o.set(k, v);
}
}  // namespace

V toJson(const Ref& r) {
  V o = V::object();
  o.set("id", r.id);
  setText(o, "sender", r.sender);
  setTrue(o, "fromMe", r.fromMe);
  setText(o, "text", r.text);
  return o;
}

V toJson(const CheckResult& r) {
  V o = V::object();
  // Written even when false, so that a negative result is still stated.
  o.set("query", r.query).set("isIn", r.isIn);
  setText(o, "jid", r.jid);
  return o;
}

V toJson(const Resolved& r) {
  V o = V::object();
  o.set("user", r.user);
  setText(o, "jid", r.jid);
  setText(o, "alt", r.alt);
  setText(o, "name", r.name);
  setTrue(o, "me", r.me);
  setTrue(o, "member", r.member);
  return o;
}

V toJson(const ChatMember& m) {
  V o = V::object();
  o.set("jid", m.jid);
  setText(o, "alt", m.alt);
  setText(o, "name", m.name);
  setText(o, "role", m.role);
  return o;
}

V toJson(const ChatInfo& c) {
  V o = V::object();
  o.set("jid", c.jid);
  setText(o, "alt", c.alt);
  o.set("isGroup", c.isGroup);
  setText(o, "name", c.name);
  if (!c.members.empty()) {
    V members = V::array();
    for (const auto& m : c.members) members.push(toJson(m));
    o.set("members", std::move(members));
  }
  setText(o, "topic", c.topic);
  setInt(o, "created", c.created);
  setText(o, "creator", c.creator);
  setText(o, "creatorAlt", c.creatorAlt);
  // Tests whether a value is present, not what it is: a known false is written, an unknown one
  // left out.
  if (c.announce) o.set("announce", *c.announce);
  return o;
}

V toJson(const Picture& p) {
  V o = V::object();
  o.set("status", p.status);
  setText(o, "id", p.id);
  setText(o, "mime", p.mime);
  // The picture is raw bytes, which a JSON string cannot carry as they are, hence base64.
  if (!p.data.empty()) o.set("data", pv::base64Encode(std::string_view(p.data), pv::B64::Std));
  return o;
}

V toJson(const Status& s) {
  V o = V::object();
  o.set("state", s.State);
  setText(o, "reason", s.Reason);
  setText(o, "me", s.Me);
  setText(o, "meLid", s.MeLID);
  setInt(o, "phoneSeenAt", s.PhoneSeenAt);
  setInt(o, "keepAliveFailingSince", s.KeepAliveFailingSince);
  // Set directly and not through setInt, so a count of 0 still shows.
  o.set("pending", s.Pending);
  o.set("version", s.Version);
  V f = V::array();
  for (const auto& x : s.Features) f.push(x);
  o.set("features", std::move(f));
  return o;
}

std::string sendAs(std::string_view kind, std::string_view mime, size_t size) {
  // Audio and voice keep their kind whatever the size or type.
  if (kind == "audio" || kind == "voice") return std::string(kind);
  // The limit is inclusive: a JPEG of 16,777,216 bytes stays an image, one byte more makes it a
  // document, as does a type outside this list, such as image/gif.
  if (kind == "image" && size <= MaxMediaAsMedia &&
      (mime == "image/jpeg" || mime == "image/png" || mime == "image/webp")) {
    return "image";
  }
  if (kind == "video" && size <= MaxMediaAsMedia && (mime == "video/mp4" || mime == "video/3gpp")) return "video";
  return "document";
}

}  // namespace pv::wa
