// Private to the socket layer: the asynchronous half of one client WebSocket connection, run on
// the connection's own I/O thread. WsConn (ws_conn.hpp) puts blocking, Context-honouring calls in
// front of it. Each operation is started from any thread and reports on a channel of capacity 1,
// so the I/O thread never blocks on a caller.
//
// Two implementations, one per stream type, come from one Beast session template
// (ws_session_impl.hpp) instantiated in ws_session_plain.cpp and ws_session_tls.cpp; this header
// includes no Boost or OpenSSL header.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/socket/http_client.hpp"
#include "tandri/util/chan.hpp"
#include "tandri/util/signal.hpp"

#include <memory>
#include <string>

namespace tandri::detail {

struct WsMessage {
  int type = 0;  // 1 text, 2 binary
  std::shared_ptr<pv::Bytes> data;
};

// A parsed ws:// or wss:// URL plus what the opening handshake sends.
struct WsTarget {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;
  std::string hostHeader;
  HeaderMap headers;
  HTTPClient client;
  size_t readLimit = 0;
};

class WsSession {
 public:
  virtual ~WsSession() = default;

  // The I/O thread's body: returns once shutdown() has run and every operation has ended.
  virtual void run() = 0;
  // Resolve, connect, TLS (wss), opening handshake. A failure after an HTTP response to the
  // upgrade request carries its status (withStatusCode).
  virtual void dial(Chan<pv::Status> done) = 0;
  // One whole message. ErrSocketClosed once dropped.
  virtual void read(Chan<pv::Result<WsMessage>> done) = 0;
  // Queues one binary message behind the ones queued before it; written even when nobody waits
  // for the result. ErrSocketClosed once dropped.
  virtual void write(pv::Bytes message, Chan<pv::Status> done) = 0;
  // Closing handshake with `code` and an empty reason.
  virtual void close(int code, Chan<pv::Status> done) = 0;
  // Drops the connection at once (pending operations fail); ErrSocketClosed when it already was.
  virtual void drop(Chan<pv::Status> done) = 0;
  // Drops the connection and lets run() return.
  virtual void shutdown() = 0;
  // Fires when this side drops the connection.
  virtual const Signal& dropped() const = 0;
};

std::shared_ptr<WsSession> makePlainSession(WsTarget target);
pv::Result<std::shared_ptr<WsSession>> makeTlsSession(WsTarget target);

}  // namespace tandri::detail
