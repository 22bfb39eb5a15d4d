// The API behind the guard: route table, the JSON wrapper and error answers, the event stream and
// the raw media route. `handle` is a plain function of the request and the answer writer; the
// HTTP server only parses and transports.
//
// Error answers are always {"error":"<code>"} with the code's status (and a "message" saying what
// was wrong when the request itself was), an unknown path 404 "not_found" and a known one with
// another method 405 "method_not_allowed" included. A route's own apiError is
// answered without a log line; a refusal of the protocol client is logged as "request_refused"
// (info); anything else as "request_failed" (warn) and answered 502 "whatsapp_error".
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/json_writer.hpp"
#include "services/wa/api.hpp"
#include "services/wa/http.hpp"
#include "services/wa/jsonread.hpp"
#include "services/wa/log.hpp"
#include "services/wa/queue.hpp"
#include "services/wa/settings.hpp"

#include <functional>
#include <string>

namespace pv::wa {

inline constexpr size_t MaxJSONBody = 1u << 20;

class Server {
 public:
  Server(pv::ByteView token, int port, WA& wa, Queue& q, Logger& log, Settings settings = {});

  // Guard, then route.
  void handle(const Request& r, ResponseWriter& w);
  // The guarded handler of the whole API, for the HTTP server.
  std::function<void(const Request&, ResponseWriter&)> Handler();
  // The guard alone: an empty error when the request may pass, else 400 "bad_request" for more
  // than one Host header, errBadHost or errUnauthorized.
  pv::Error guard(const Request& r) const;

 private:
  using RouteFn = std::function<pv::Result<pv::json::Value>(const Request&)>;

  void route(const Request& r, ResponseWriter& w);
  void json(const Request& r, ResponseWriter& w, const RouteFn& fn);
  void events(const Request& r, ResponseWriter& w);
  void media(const Request& r, ResponseWriter& w);

  pv::Result<pv::json::Value> routeStatus(const Request& r);
  pv::Result<pv::json::Value> routePair(const Request& r);
  pv::Result<pv::json::Value> routeLogout(const Request& r);
  pv::Result<pv::json::Value> routeAck(const Request& r);
  pv::Result<pv::json::Value> routeSend(const Request& r);
  pv::Result<pv::json::Value> routeSendMedia(const Request& r);
  pv::Result<pv::json::Value> routeSendShare(const Request& r);
  pv::Result<pv::json::Value> routeEdit(const Request& r);
  pv::Result<pv::json::Value> routeRevoke(const Request& r);
  pv::Result<pv::json::Value> routeDeleteForMe(const Request& r);
  pv::Result<pv::json::Value> routeReact(const Request& r);
  pv::Result<pv::json::Value> routeRead(const Request& r);
  pv::Result<pv::json::Value> routeChatState(const Request& r);
  pv::Result<pv::json::Value> routeHistory(const Request& r);
  pv::Result<pv::json::Value> routeCheck(const Request& r);
  pv::Result<pv::json::Value> routeChat(const Request& r);
  pv::Result<pv::json::Value> routeResolve(const Request& r);
  pv::Result<pv::json::Value> routePicture(const Request& r);

  pv::SecureBytes bearer_;  // "Bearer " + token
  std::string host1_, host2_;
  WA& wa_;
  Queue& q_;
  Logger& log_;
  Settings settings_;
};

// Reads the request's JSON body: at most 1 MiB (a longer one is not read at all), only its first
// value, keys matched without regard to case. Fails for an empty body, bad JSON (invalid UTF-8 and
// lone surrogate escapes included), a value that is not an object, a body over the limit or one
// that ends short, with the 400 "bad_request" that every route answers, saying which.
pv::Status decode(const Request& r, std::optional<JsonObject>& out);

// The message id at `key` of a request body, checked by checkMessageID: missing or null reads as
// empty and is refused; a value that is not a string is refused too, naming the key.
pv::Status readMessageID(const JsonObject& o, std::string_view key, std::string& out);

// Whole-text patterns of the routes: message ids (16-64 of 0-9A-F), phone numbers ("+", a digit
// 1-9, 6-14 more digits), user numbers (5-20 digits).
struct Pattern {
  bool (*match)(std::string_view);
};
extern const Pattern messageIDRe, phoneRe, userRe;

// Writes {"error": code} with the apiError's status, 502 "whatsapp_error" for anything else.
void writeErr(ResponseWriter& w, const pv::Error& err);

}  // namespace pv::wa
