// The media transfers' HTTPS transport on libcurl (one easy handle per request, so it is safe for
// concurrent use). Certificates and host names are always checked against the chat dial's trust
// (ChatEndpoint::current().HTTP); only https URLs are accepted and redirects are not followed.
//
// Error texts never carry the URL: a transport failure reads "media request failed: <curl's
// reason>", with a MediaTransportError payload so that the retry rule can tell it from a refusal.
// The request's context cancels a transfer in flight (its error is returned unchanged).
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/util/context.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tandri::media {

// Payload of a failure to send the request or receive the response (connection, TLS, reading
// the body), as opposed to an answer.
struct MediaTransportError {};

struct Request {
  std::string method = "GET";  // "GET", "POST" or "DELETE"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // POST: the body's exact length and its reader (0 at the end).
  uint64_t bodyLength = 0;
  std::function<pv::Result<size_t>(std::span<uint8_t>)> body;
  // The longest body a 200 answer may have (0: no limit). A Content-Length over it is refused
  // before the body, and a body that runs past it is cut there; both fail with ErrMediaTooLong.
  uint64_t maxBody = 0;
};

extern const pv::Error ErrMediaTooLong;  // "media host sent more than the expected length"

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; the last value wins
  std::string body;                            // only when no onBody was given (capped at 1 MiB)
};

// False when a direct path holds a control character, a blank or "#": bytes that would change the
// request it is pasted into (a remote sender chooses the path).
bool safePath(std::string_view path);

// Runs the request. With status 200 and `onBody`, the body goes to onBody chunk by chunk (its
// failure ends the transfer and is returned); any other body is kept in Response::body.
pv::Result<Response> perform(const Context& ctx, const Request& req,
                             const std::function<pv::Status(pv::ByteView)>& onBody = {});

}  // namespace tandri::media
