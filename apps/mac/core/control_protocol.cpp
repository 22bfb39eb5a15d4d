/*
 * Translates between the application's values and the line-based JSON spoken on the control
 * socket. Outgoing calls get an id from newRequestId and become one line in encodeRequest;
 * incoming bytes go through a LineFramer, and each complete line through classifyLine, which sorts
 * it into event, reply, ignored or unreadable. Failures travel as a pv::Error with a
 * ControlFailure payload, from which the kind or the page's error can be recovered later.
 */
#include "apps/mac/core/control_protocol.hpp"

#include <cmath>
#include <random>

#include "common/json_writer.hpp"

namespace postvine {
namespace {

// Checks the whole tree: one empty value, date, opaque value, NaN or infinity at any depth rejects
// it. Null is allowed, being distinct from the empty value.
bool jsonCompatible(const Any& v) {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, Date> || std::is_same_v<T, Opaque>) {
          return false;
        } else if constexpr (std::is_same_v<T, double>) {
          return std::isfinite(x);
        } else if constexpr (std::is_same_v<T, List>) {
          for (const auto& e : x)
            if (!jsonCompatible(e)) return false;
          return true;
        } else if constexpr (std::is_same_v<T, Dict>) {
          for (const auto& [k, e] : x)
            if (!jsonCompatible(e)) return false;
          return true;
        } else {
          return true;
        }
      },
      v.storage());
}

const char* failureMessage(ControlFailure::Kind k) {
  switch (k) {
    case ControlFailure::Kind::notRunning: return "The bridge isn\u2019t running.";
    case ControlFailure::Kind::disconnected: return "The bridge restarted. Try again.";
    case ControlFailure::Kind::timedOut: return "The bridge didn\u2019t answer in time.";
    case ControlFailure::Kind::badReply: return "The bridge sent something unexpected.";
    case ControlFailure::Kind::remote: break;
  }
  return "";
}

const char* failureCode(ControlFailure::Kind k) {
  switch (k) {
    case ControlFailure::Kind::notRunning: return "bridge_not_running";
    case ControlFailure::Kind::disconnected: return "bridge_disconnected";
    case ControlFailure::Kind::timedOut: return "bridge_timeout";
    case ControlFailure::Kind::badReply: return "bridge_bad_reply";
    case ControlFailure::Kind::remote: break;
  }
  return "";
}

}  // namespace

NativeError ControlFailure::nativeError() const {
  // Only a remote failure carries its own code and message; the other kinds take both from the
  // fixed tables.
  if (kind == Kind::remote) return {code, message};
  return {failureCode(kind), failureMessage(kind)};
}

pv::Error ControlFailure::remote(std::string code, std::string message) {
  // Copied first because the message is needed twice, as the error's text and, moved, in the
  // payload.
  auto text = message;
  return pv::Error::withPayload(std::move(text), ControlFailure{Kind::remote, std::move(code), std::move(message)});
}

// Meant for the kinds with a fixed text; Kind::remote would get an empty message here and belongs
// to remote().
pv::Error ControlFailure::make(Kind kind) {
  return pv::Error::withPayload(failureMessage(kind), ControlFailure{kind, {}, {}});
}

std::optional<ControlFailure::Kind> controlFailureKind(const pv::Error& e) {
  if (auto f = pv::as<ControlFailure>(e)) return f->kind;
  return std::nullopt;
}

std::vector<std::string> LineFramer::push(std::string_view bytes) {
  std::vector<std::string> lines;
  // The kept tail never contains a newline, so the search can begin at the new bytes. With "ab"
  // held, pushing "c\n\nd" returns "abc", skips the empty line and keeps "d".
  size_t scanFrom = buffer_.size();
  buffer_.append(bytes);
  size_t start = 0;
  for (size_t nl = buffer_.find('\n', scanFrom); nl != std::string::npos; nl = buffer_.find('\n', start)) {
    if (nl > start) lines.emplace_back(buffer_, start, nl - start);
    start = nl + 1;
  }
  // Done once after the loop, since the positions found in it count from the old front of the
  // buffer.
  buffer_.erase(0, start);
  return lines;
}

ControlLine classifyLine(std::string_view line) {
  auto parsed = parseJson(line);
  if (!parsed || !parsed->get<Dict>()) return UnreadableLine{};
  const Dict& obj = *parsed->get<Dict>();
  // Tested before "id", so a line with both is an event. An "event" that is not text is passed
  // over and the line may still be a reply.
  if (auto ev = obj.find("event"); ev != obj.end() && ev->second.get<std::string>()) {
    EventLine e{*ev->second.get<std::string>(), {}};
    if (auto d = obj.find("data"); d != obj.end()) {
      if (auto dict = d->second.get<Dict>()) {
        e.data = *dict;
      } else {
        // Event data is handed on as a dictionary in every case, so a bare 5 arrives as {"value":
        // 5}.
        e.data = Dict{{"value", d->second}};
      }
    }
    return e;
  }
  auto id = obj.find("id");
  if (id == obj.end() || !id->second.get<std::string>()) return IgnoredLine{};
  ReplyLine r{*id->second.get<std::string>(), Any{}};
  auto ok = obj.find("ok");
  // Only a boolean true is success; a missing "ok" or one of another type is treated as a failure.
  if (ok != obj.end() && ok->second.get<bool>() && *ok->second.get<bool>()) {
    auto res = obj.find("result");
    // A missing or null result leaves the empty Any, so callers see no difference between the two.
    if (res != obj.end() && !res->second.get<Null>()) r.result = res->second;
    return r;
  }
  // Each default is replaced on its own, so an error with only a code keeps the general message.
  std::string code = "failed", message = "The bridge couldn\u2019t do that.";
  if (auto err = obj.find("error"); err != obj.end()) {
    if (auto e = err->second.get<Dict>()) {
      if (auto c = argString(*e, "code")) code = *c;
      if (auto m = argString(*e, "message")) message = *m;
    }
  }
  r.result = tl::unexpected(ControlFailure::remote(std::move(code), std::move(message)));
  return r;
}

std::string newRequestId() {
  // One generator per thread, so ids can be made on several threads without a lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t hi = rng(), lo = rng();
  // Fixes the first digit of the third group at 4; the next line makes the fourth group begin with
  // 8, 9, a or b.
  hi = (hi & ~0xF000ULL) | 0x4000ULL;                          // version 4
  lo = (lo & ~(0xC000000000000000ULL)) | 0x8000000000000000ULL;  // RFC 4122 variant
  // 32 digits, 4 hyphens and the closing NUL.
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return buf;
}

pv::Result<std::string> encodeRequest(std::string_view id, std::string_view method, const Dict& params) {
  // Checked before any text is built, so parameters JSON cannot express never yield a partial
  // request; the caller gets the badReply kind.
  if (!jsonCompatible(Any(params))) return pv::fail(ControlFailure::make(ControlFailure::Kind::badReply));
  std::string out = "{\"id\":";
  pv::json::appendString(out, id, {});
  out += ",\"method\":";
  pv::json::appendString(out, method, {});
  out += ",\"params\":";
  out += toJson(Any(params));
  // The newline ends the request. Id "7", method "status" and no parameters give
  // {"id":"7","method":"status","params":{}} and a line end.
  out += "}\n";
  return out;
}

}  // namespace postvine
