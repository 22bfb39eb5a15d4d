// The control socket's wire protocol, without I/O: one JSON object per line, each followed by a
// line feed (0x0A).
//
//   request  {"id": "<uuid>", "method": "<name>", "params": {...}}      application → agent
//   reply    {"id": "<uuid>", "ok": true, "result": <any>}               agent → application
//            {"id": "<uuid>", "ok": false, "error": {"code": "..", "message": ".."}}
//   event    {"event": "<name>", "data": <any>}                          agent → application, unasked
//   cancel   {"id": "<new uuid>", "method": "cancel", "params": {"id": "<given-up id>"}}
//
// `LineFramer` cuts received bytes into lines; `classifyLine` reads one line; `encodeRequest`
// writes one request. `ControlFailure` is the error payload of a failed call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apps/mac/core/native_error.hpp"
#include "apps/mac/core/value.hpp"
#include "common/error.hpp"

namespace postvine {

struct ControlFailure {
  enum class Kind { remote, notRunning, disconnected, timedOut, badReply };
  Kind kind;
  std::string code, message;  // remote only: the agent's own code and message
  NativeError nativeError() const;

  static pv::Error remote(std::string code, std::string message);
  static pv::Error make(Kind kind);
};
// The failure kind carried by an error, if it is a control-socket failure.
std::optional<ControlFailure::Kind> controlFailureKind(const pv::Error& e);

class LineFramer {
 public:
  static constexpr size_t kMaxUnparsed = 16 * 1024 * 1024;
  // Appends bytes and returns the complete, non-empty lines in order. After it returns, `overflow`
  // tells whether more than kMaxUnparsed bytes wait without a line feed.
  std::vector<std::string> push(std::string_view bytes);
  bool overflow() const { return buffer_.size() > kMaxUnparsed; }
  void clear() { buffer_.clear(); }

 private:
  std::string buffer_;
};

struct UnreadableLine {};
struct IgnoredLine {};
struct EventLine {
  std::string name;
  Dict data;  // "data" when an object; {"value": data} for any other present value; {} when absent
};
struct ReplyLine {
  std::string id;
  pv::Result<Any> result;  // none for a missing or null "result"; ControlFailure remote on error
};
using ControlLine = std::variant<UnreadableLine, IgnoredLine, EventLine, ReplyLine>;
ControlLine classifyLine(std::string_view line);

// A new random UUID in its text form (lower case).
std::string newRequestId();
// The request line, line feed included; `badReply` when the parameters hold a value that JSON
// cannot carry (none, a non-finite number, a date, an opaque value).
pv::Result<std::string> encodeRequest(std::string_view id, std::string_view method, const Dict& params);

}  // namespace postvine
