// The HTTP/1.1 server of the API (Boost.Beast), listening on 127.0.0.1 only.
//
// One task per connection. A request's headers must arrive within `headerTimeout`; no other
// time-out is set. Before the body is read the pre-check (the guard) runs on the headers, so an
// unauthenticated client cannot make the server read a body; then the body is read up to the
// route's limit (`bodyLimit`), and a longer one is not read at all: the request is marked
// `bodyTooLarge` and the connection closes after the answer. While a handler runs, the
// connection is watched for a hang-up, which ends the request's context.
//
// An answer that the handler never flushed is sent with a Content-Length; a flushed one (the event
// stream) goes out chunked, each flush one chunk.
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

class HttpServer {
 public:
  using Handler = std::function<void(const Request&, ResponseWriter&)>;
  using PreCheck = std::function<pv::Error(const Request&)>;

  // Binds 127.0.0.1:port (0 lets the system choose).
  static pv::Result<std::unique_ptr<HttpServer>> listen(int port, Settings settings = {});
  ~HttpServer();

  int port() const;
  // Serves on a task of its own until shutdown; a failed connection does not stop the accepting.
  void serve(Handler handler, PreCheck preCheck);
  void shutdown();
  void close();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pv::wa
