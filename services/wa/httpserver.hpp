// The HTTP/1.1 server of the API (Boost.Beast), listening on 127.0.0.1 only.
//
// One task per connection. An idle keep-alive connection waits for its next request without a
// time-out; once a request's first byte has come, its headers must be complete within
// `headerTimeout`. No other time-out is set. The header section may be `MaxHeaderBytes` long:
// send-media carries its caption (up to 65,536 bytes, three times that percent-encoded) in the
// request line. A longer one, or one field whose name or value is 65,534 bytes or longer (what
// Beast's fields cannot hold), is answered 431 "headers_too_large", a malformed request (request
// line, an HTTP version other than 1.0 and 1.1, header, Content-Length) 400 "bad_request", both as
// the API's error answers ({"error": ..., "message": ...}), and the connection closes.
//
// The body is read only when the handler asks for it (Request::readBody), so a request refused
// on its headers never has its body read; "Expect: 100-continue" is answered when the body is
// read, and a refusal goes out as the final status at once. A connection whose request body was
// left unread closes after the answer the way servers must to be heard: it shuts down its sending
// side, then discards what the client still sends for at most `closeLinger`, so the client reads
// its answer instead of a reset.
//
// While a handler runs, the connection is watched for a hang-up, which ends the request's
// context. An answer that the handler never flushed is sent with a Content-Length; a flushed one
// (the event stream) goes out chunked, each flush one chunk, or to an HTTP/1.0 client as raw
// bytes up to the close of the connection.
//
// No exception leaves a connection task: a handler that throws is answered 500 "internal_error"
// when nothing of its answer went out yet, and its connection closes.
//
// Out of descriptors, the accept loop backs off (5 ms doubling up to 1 s) and goes on serving.
//
// shutdown(): stop accepting, close idle connections, wait up to `shutdownGrace` for requests in
// progress; open streams are left alone. close(): cut every connection and wait for their tasks.
#pragma once

#include "common/error.hpp"
#include "services/wa/http.hpp"
#include "services/wa/settings.hpp"

#include <functional>
#include <memory>

namespace pv::wa {

inline constexpr size_t MaxHeaderBytes = 256u << 10;

class HttpServer {
 public:
  using Handler = std::function<void(const Request&, ResponseWriter&)>;

  // Binds 127.0.0.1:port (0 lets the system choose).
  static pv::Result<std::unique_ptr<HttpServer>> listen(int port, Settings settings = {});
  ~HttpServer();

  int port() const;
  // Serves on a task of its own until shutdown; a failed connection does not stop the accepting.
  void serve(Handler handler);
  void shutdown();
  void close();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pv::wa
