// The HTTP API's vocabulary: the fixed error answers (`apiError`), the `WA` interface through which
// routes reach the WhatsApp side, and the records of its requests and answers.
//
// An apiError travels as the payload of a pv::Error, so it survives wrapping: a route may return
// errorf("send: %w", errNotPaired) and still answer 409 {"error":"not_paired"}.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/json_writer.hpp"
#include "tandri/util/clock.hpp"
#include "tandri/util/context.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pv::wa {

struct apiError {
  int status;
  std::string code;
  // What was wrong, in words for the parent's developer; empty for the fixed answers.
  std::string message;
};

pv::Error makeAPIError(int status, std::string code, std::string message = "");
// 400 "bad_request" that says what was wrong.
pv::Error badRequest(std::string message);
// The body of every error answer: {"error": code}, with "message" after it when there is one,
// and a line feed.
std::string errorBody(const apiError& e);
// The apiError that err is or wraps, or nullptr.
const apiError* asAPIError(const pv::Error& err);

extern const pv::Error errBadRequest;       // 400 "bad_request"
extern const pv::Error errUnauthorized;     // 401 "unauthorized"
extern const pv::Error errNotFound;         // 404 "not_found"
extern const pv::Error errNotPaired;        // 409 "not_paired"
extern const pv::Error errAlreadyPaired;    // 409 "already_paired"
extern const pv::Error errWindowExpired;    // 409 "window_expired"
extern const pv::Error errMediaGone;        // 410 "media_gone"
extern const pv::Error errMediaExpired;     // 410 "media_expired"
extern const pv::Error errTooLarge;         // 413 "too_large"
extern const pv::Error errBadHost;          // 421 "bad_host"
extern const pv::Error errPictureDownload;  // 502 "picture_download_failed"
extern const pv::Error errNotConnected;     // 503 "not_connected"
extern const pv::Error errPhoneTimeout;     // 504 "phone_unreachable"

// The fixed answer for a refusal of the protocol client, looked for along the whole cause chain:
// tandri::ErrNotInGroup → 403 not_in_group, ErrGroupNotFound → 404 group_not_found, an IQError
// 429 "rate-overlimit" → 429 rate_limited, 403 "forbidden" → 403 forbidden (tested in that
// order); anything else gives nothing.
std::optional<apiError> refusal(const pv::Error& err);

// Request and answer records. Optional fields are left out of answers when empty, false or 0.
struct Ref {
  std::string id, sender;
  bool fromMe = false;
  std::string text;
};

struct LinkPreview {
  std::string url, title, description, thumb;
  uint32_t width = 0, height = 0;
};
// Link previews, sent and received: the longest URL, title and description (in code points) and
// the largest JPEG thumbnail in bytes.
inline constexpr size_t linkURLMax = 2048;
inline constexpr size_t linkTitleMax = 300;
inline constexpr size_t linkDescriptionMax = 500;
inline constexpr size_t linkThumbMax = 30720;
// The bit of a context's "nonJidMentions" that mentions everyone in a group.
inline constexpr uint32_t nonJIDMentionAll = 1;

struct ShareContact {
  std::string name, vcard;
};

struct ShareLocation {
  double lat = 0, lng = 0;
  uint32_t accuracy = 0;
  std::string name;
};

struct Share {
  std::optional<ShareContact> contact;
  std::optional<ShareLocation> location;
};

struct ChatState {
  std::optional<bool> archive, mute, read;
  std::optional<Ref> last;
  int64_t lastAt = 0;
};

// The media of a send as it arrives (the request body): read once, piece by piece, never held whole.
class MediaBody {
 public:
  using Sink = std::function<pv::Status(pv::ByteView piece)>;
  virtual ~MediaBody() = default;
  // The length the request declared; none for a body whose end only shows when it comes.
  virtual std::optional<uint64_t> length() const = 0;
  // Hands the body to `sink` in order. The first failure, of the reading or of the sink, ends it
  // and is returned. Only the first call reads.
  virtual pv::Status read(const Sink& sink) = 0;
};

struct MediaSend {
  std::string kind, mime, name, caption;
  MediaBody* body = nullptr;
  uint32_t width = 0, height = 0, seconds = 0;
};

struct CheckResult {
  std::string query;
  bool isIn = false;
  std::string jid;
};

struct Resolved {
  std::string user, jid, alt, name;
  bool me = false, member = false;
};

struct ChatMember {
  std::string jid, alt, name, role;
};

struct ChatInfo {
  std::string jid, alt;
  bool isGroup = false;
  std::string name;
  std::vector<ChatMember> members;
  std::string topic;
  int64_t created = 0;
  std::string creator, creatorAlt;
  std::optional<bool> announce;
};

struct Picture {
  std::string status, id, mime, data;
};

// The record of "GET /v1/status".
struct Status {
  std::string State, Reason, Me, MeLID;
  int64_t PhoneSeenAt = 0, KeepAliveFailingSince = 0, Pending = 0;
  std::string Version;
  std::vector<std::string> Features;
};

struct MediaBytes {
  std::string data, mime;
};

using tandri::Context;
using tandri::TimePoint;

// Unix milliseconds of a request ("at", "lastAt") as a time point; nothing past the last one that
// a time point holds (nanoseconds in 64 bits: 9,223,372,036,854 ms, in the year 2262).
std::optional<TimePoint> timeFromUnixMillis(int64_t ms);

class WA {
 public:
  virtual ~WA() = default;
  virtual pv::Result<wa::ChatInfo> ChatInfo(const Context&, const std::string& chat) = 0;
  virtual pv::Result<std::vector<CheckResult>> Check(const Context&, const std::vector<std::string>& phones) = 0;
  virtual pv::Status DeleteForMe(const Context&, const std::string& chat, const Ref& target, int64_t sentAt) = 0;
  virtual pv::Status Edit(const Context&, const std::string& chat, const std::string& id, const std::string& text,
                          int64_t sentAt) = 0;
  virtual pv::Status Logout(const Context&) = 0;
  virtual pv::Status MarkRead(const Context&, const std::string& chat, const std::string& sender,
                              const std::vector<std::string>& ids, TimePoint at) = 0;
  virtual pv::Result<MediaBytes> Media(const Context&, const std::string& chat, const std::string& id,
                                       bool askPhone) = 0;
  virtual pv::Status Pair(const Context&) = 0;
  virtual pv::Result<wa::Picture> Picture(const Context&, const std::string& chat, const std::string& known) = 0;
  virtual pv::Status React(const Context&, const std::string& chat, const Ref& target, const std::string& emoji) = 0;
  virtual pv::Status RequestHistory(const Context&, const std::string& chat, const Ref& oldest, TimePoint at,
                                    int count) = 0;
  virtual pv::Result<std::vector<Resolved>> Resolve(const Context&, const std::string& chat,
                                                    const std::vector<std::string>& users) = 0;
  virtual pv::Status Revoke(const Context&, const std::string& chat, const std::string& id, int64_t sentAt) = 0;
  virtual pv::Result<TimePoint> SendMedia(const Context&, const std::string& chat, const std::string& id,
                                          const MediaSend& m) = 0;
  virtual pv::Result<TimePoint> SendShare(const Context&, const std::string& chat, const std::string& id,
                                          const Share& s) = 0;
  virtual pv::Result<TimePoint> SendText(const Context&, const std::string& chat, const std::string& id,
                                         const std::string& text, const std::optional<Ref>& reply,
                                         const std::vector<std::string>& mentions, bool mentionAll,
                                         const std::optional<LinkPreview>& preview) = 0;
  virtual pv::Status SetChatState(const Context&, const std::string& chat, const ChatState& st) = 0;
  virtual wa::Status Status() = 0;
};

// JSON of the answer records, fields in their declared order, empty optional ones left out.
pv::json::Value toJson(const Ref& r);
pv::json::Value toJson(const CheckResult& r);
pv::json::Value toJson(const Resolved& r);
pv::json::Value toJson(const ChatMember& m);
pv::json::Value toJson(const ChatInfo& c);
pv::json::Value toJson(const Picture& p);
pv::json::Value toJson(const Status& s);

// The message kind in which SendMedia sends the media: image and video only up to 16 MiB and in
// the types the phones render inline, anything else as a document.
std::string sendAs(std::string_view kind, std::string_view mime, size_t size);

inline constexpr size_t MaxSendMedia = 100u << 20;
inline constexpr size_t MaxMediaAsMedia = 16u << 20;

}  // namespace pv::wa
