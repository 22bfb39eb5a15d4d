#include "services/wa/server.hpp"

#include "common/format.hpp"
#include "tandri/util/context.hpp"

#include <algorithm>
#include <charconv>

namespace pv::wa {

// Answers keep the field order of their records; the few maps among them are built sorted.
const pv::json::WriteOptions kAnswerJson{.escapeHtml = true, .escapeLineSeparators = true};

Server::Server(pv::ByteView token, int port, WA& wa, Queue& q, Logger& log, Settings settings)
    : host1_("127.0.0.1:" + std::to_string(port)),
      host2_("localhost:" + std::to_string(port)),
      wa_(wa),
      q_(q),
      log_(log),
      settings_(settings) {
  bearer_.append(pv::view("Bearer "));
  bearer_.append(token);
}

pv::Error Server::guard(const Request& r) const {
  // Two Host fields name two targets: which one a proxy or the client's library heeds is
  // anyone's guess, so neither is taken.
  size_t hosts = std::count_if(r.headers.begin(), r.headers.end(), [](const auto& h) { return equalFold(h.first, "Host"); });
  if (hosts > 1) return badRequest("more than one Host header");
  std::string_view host = r.header("Host");
  if (host != host1_ && host != host2_) return errBadHost;
  // Constant time over the expected length: the position of the first difference does not show.
  std::string_view got = r.header("Authorization");
  const uint8_t* want = bearer_.data();
  size_t n = bearer_.size();
  unsigned diff = got.size() == n ? 0 : 1;
  for (size_t i = 0; i < n; i++) {
    uint8_t g = i < got.size() ? static_cast<uint8_t>(got[i]) : 0;
    diff |= static_cast<unsigned>(g ^ want[i]);
  }
  if (diff != 0) return errUnauthorized;
  return {};
}

void writeErr(ResponseWriter& w, const pv::Error& err) {
  static const apiError kOther{502, "whatsapp_error", ""};
  const apiError* api = asAPIError(err);
  if (!api) api = &kOther;
  w.setHeader("Content-Type", "application/json");
  w.writeHeader(api->status);
  w.write(errorBody(*api));
}

std::function<void(const Request&, ResponseWriter&)> Server::Handler() {
  return [this](const Request& r, ResponseWriter& w) { handle(r, w); };
}

void Server::handle(const Request& r, ResponseWriter& w) {
  if (pv::Error e = guard(r)) {
    writeErr(w, e);
    return;
  }
  route(r, w);
}

void Server::route(const Request& r, ResponseWriter& w) {
  using Method = pv::Result<pv::json::Value> (Server::*)(const Request&);
  struct Route {
    const char* method;
    const char* path;
    Method fn;  // nullptr: a plain handler below
  };
  static const Route table[] = {
      {"GET", "/v1/status", &Server::routeStatus},
      {"POST", "/v1/pair", &Server::routePair},
      {"POST", "/v1/logout", &Server::routeLogout},
      {"GET", "/v1/events", nullptr},
      {"POST", "/v1/ack", &Server::routeAck},
      {"POST", "/v1/send", &Server::routeSend},
      {"POST", "/v1/send-media", &Server::routeSendMedia},
      {"POST", "/v1/send-share", &Server::routeSendShare},
      {"POST", "/v1/edit", &Server::routeEdit},
      {"POST", "/v1/revoke", &Server::routeRevoke},
      {"POST", "/v1/delete-for-me", &Server::routeDeleteForMe},
      {"POST", "/v1/react", &Server::routeReact},
      {"POST", "/v1/read", &Server::routeRead},
      {"POST", "/v1/chatstate", &Server::routeChatState},
      {"POST", "/v1/history", &Server::routeHistory},
      {"POST", "/v1/media", nullptr},
      {"POST", "/v1/check", &Server::routeCheck},
      {"POST", "/v1/chat", &Server::routeChat},
      {"POST", "/v1/resolve", &Server::routeResolve},
      {"POST", "/v1/picture", &Server::routePicture},
  };
  const char* allow = nullptr;  // the method of a known path
  for (const Route& rt : table) {
    if (r.path != rt.path) continue;
    allow = rt.method;
    if (r.method != rt.method) continue;
    if (rt.fn) {
      json(r, w, [this, fn = rt.fn](const Request& req) { return (this->*fn)(req); });
    } else if (r.path == "/v1/events") {
      events(r, w);
    } else {
      media(r, w);
    }
    return;
  }
  // The routing layer's answers are error answers like the others, so that a parent reads every
  // failure the same way.
  if (allow) {
    w.setHeader("Allow", allow);
    writeErr(w, makeAPIError(405, "method_not_allowed", std::string("this route takes ") + allow));
  } else {
    writeErr(w, makeAPIError(404, "not_found", "no such route"));
  }
}

namespace {

// A fault that surfaces as an exception (a library's allocation or length error) is an error of
// the operation like any other: 502 "whatsapp_error" with its log line, and the service goes on.
template <class T, class Fn>
pv::Result<T> caught(Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return pv::fail(pv::Error::make(std::string("unexpected failure: ") + e.what()));
  }
}

}  // namespace

void Server::json(const Request& r, ResponseWriter& w, const RouteFn& fn) {
  auto v = caught<pv::json::Value>([&] { return fn(r); });
  if (v) {
    w.setHeader("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(pv::json::write(*v, kAnswerJson) + "\n");
    return;
  }
  const pv::Error& err = v.error();
  if (asAPIError(err)) {
    writeErr(w, err);
    return;
  }
  if (auto ref = refusal(err)) {
    log_.Info("request_refused", {{"path", r.path}, {"code", ref->code}});
    writeErr(w, makeAPIError(ref->status, ref->code));
    return;
  }
  log_.Warn("request_failed", {{"path", r.path}, {"error", safeErr(err)}});
  writeErr(w, err);
}

namespace {

// The stream's "after": an optional "-" and decimal digits within the signed 64-bit range (the
// form from_chars reads); any other text (a "+", spaces, an overflow) is unreadable and reads as
// 0, the oldest record.
int64_t parseAfter(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

}  // namespace

void Server::events(const Request& r, ResponseWriter& w) {
  int64_t after = parseAfter(r.queryParam("after"));
  if (!w.canFlush()) {
    writeErr(w, errBadRequest);
    return;
  }
  w.setHeader("Content-Type", "text/event-stream");
  w.setHeader("Cache-Control", "no-store");
  w.writeHeader(200);
  w.write(": ok\n\n");
  w.flush();
  std::string out;
  for (;;) {
    auto [ctx, cancel] = r.ctx.withTimeout(settings_.ping, *settings_.clock);
    auto got = q_.Wait(ctx, after, 200);
    cancel();
    if (r.ctx.done()) return;
    if (!got) {
      if (!pv::is(got.error(), tandri::ErrDeadlineExceeded)) {
        log_.Warn("events_read_failed", {{"error", safeErr(got.error())}});
        return;
      }
    }
    out.clear();
    if (!got || got->empty()) {
      out = ": ping\n\n";
    } else {
      for (const Event& e : *got) {
        after = e.Seq;
        out += "id: ";
        out += std::to_string(e.Seq);
        out += "\ndata: ";
        out += e.Body;
        out += "\n\n";
      }
    }
    w.write(out);
    w.flush();
  }
}

void Server::media(const Request& r, ResponseWriter& w) {
  std::optional<JsonObject> o;
  std::string chat, id;
  bool askPhone = false;
  if (auto st = decode(r, o); !st) {
    writeErr(w, st.error());
    return;
  }
  if (!o->GetString("chat", chat) || !o->GetBool("askPhone", askPhone)) {
    writeErr(w, errBadRequest);
    return;
  }
  if (auto st = readMessageID(*o, "id", id); !st) {
    writeErr(w, st.error());
    return;
  }
  auto m = caught<MediaBytes>([&] { return wa_.Media(r.ctx, chat, id, askPhone); });
  if (!m) {
    if (!asAPIError(m.error())) log_.Warn("media_failed", {{"error", safeErr(m.error())}});
    writeErr(w, m.error());
    return;
  }
  w.setHeader("Content-Type", m->mime);
  w.setHeader("Content-Length", std::to_string(m->data.size()));
  w.writeHeader(200);
  w.writeOwned(std::move(m->data));
}

}  // namespace pv::wa
