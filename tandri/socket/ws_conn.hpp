// Private to the socket layer: one client WebSocket connection (ws or wss) with its own I/O
// thread, behind blocking calls that honour a Context. Writes are queued and go out one whole
// message after another in queue order; a queued message is written even when the caller that
// queued it stops waiting, so messages never overtake each other.
//
// The I/O thread counts as joined work (tandri/util/task.hpp): the process waits for it, and for
// the session's TLS state to be freed, before exiting; at exit every connection still open is
// dropped first.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/socket/http_client.hpp"
#include "tandri/socket/ws_session.hpp"
#include "tandri/util/chan.hpp"
#include "tandri/util/clock.hpp"
#include "tandri/util/context.hpp"

#include <memory>
#include <string>
#include <thread>

namespace tandri::detail {

class WsConn {
 public:
  struct Options {
    std::string url;
    HeaderMap headers;
    HTTPClient client;
    size_t readLimit = 0;
    Duration closeTimeout{};
  };
  // Dials under ctx. A failure after the server answered the upgrade request with an HTTP
  // response carries that status (withStatusCode).
  static pv::Result<std::unique_ptr<WsConn>> dial(const Context& ctx, const Options& opts);
  ~WsConn();

  // One reader at a time. When ctx ends first, the read stays pending until the connection is
  // closed or dropped.
  pv::Result<WsMessage> read(const Context& ctx);
  // Queues one binary message; the channel (capacity 1) receives the write's result.
  Chan<pv::Status> write(pv::Bytes message);
  // Closing handshake with `code` and an empty reason, bounded by closeTimeout; then the
  // connection is dropped either way. ErrSocketClosed when the connection ended before the
  // peer's answer (or was down already).
  pv::Status close(int code);
  // Drops the connection at once; pending reads and writes fail.
  pv::Status drop();
  // Fires when this side has dropped the connection (close, drop, destruction, process exit).
  const Signal& dropped() const { return session_->dropped(); }

 private:
  WsConn(std::shared_ptr<WsSession> session, Duration closeTimeout);
  std::shared_ptr<WsSession> session_;
  Duration closeTimeout_;
  std::thread io_;
};

}  // namespace tandri::detail
