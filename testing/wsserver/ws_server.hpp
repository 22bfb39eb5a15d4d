// Loopback WebSocket server for tests: ws or wss (with a TestCA certificate), one thread per
// connection, blocking calls. It speaks the frame format of the chat socket (the connection
// header in front of the client's first frame, 3-byte lengths) and can also send raw messages, so
// tests can spread frames over messages at will, refuse the upgrade with an HTTP status, or close
// and drop connections. The base of the fake chat server of the protocol client's tests.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "testing/wsserver/test_ca.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace tandri::testing {

class ServerConn {
 public:
  virtual ~ServerConn() = default;

  // The opening handshake as received; header names in lower case, repeated values joined ", ".
  virtual const std::map<std::string, std::string>& requestHeaders() const = 0;
  virtual const std::string& requestTarget() const = 0;

  // One whole message; `text` tells its type. Fails once the peer closes or the connection drops.
  virtual pv::Result<pv::Bytes> readMessage(bool* text = nullptr) = 0;
  virtual pv::Status writeMessage(pv::ByteView data, bool text = false) = 0;

  // The next frame from the client. The first bytes of the connection must be the 4-byte
  // connection header; they are checked against `expectedHeader` and kept in connHeader().
  virtual pv::Result<pv::Bytes> readFrame() = 0;
  virtual const pv::Bytes& connHeader() const = 0;
  // One frame per message.
  virtual pv::Status writeFrame(pv::ByteView payload) = 0;

  // The close code the client sent (0 when none arrived yet).
  virtual int closeCode() const = 0;
  virtual void close(int code) = 0;
  virtual void drop() = 0;

  // Control frames, for tests of the client's answers: a ping with an empty payload, and the
  // pongs seen by the reads so far.
  virtual pv::Status ping() = 0;
  virtual int pongs() const = 0;
};

struct WsServerOptions {
  bool tls = true;
  const TestCA* ca = nullptr;  // required with tls
  // When non-zero, every upgrade request is answered with this HTTP status and no upgrade.
  int refuseStatus = 0;
  bool deflate = true;    // accept the per-message deflate offer
  bool compress = false;  // with deflate: also compress what the server sends (slow for big messages)
  size_t readLimit = size_t{32} << 20;
  pv::Bytes expectedHeader = {'W', 'A', 6, 3};
};

class WsServer {
 public:
  using Handler = std::function<void(ServerConn&)>;
  // Listens on 127.0.0.1 at a free port. `handler` runs once per accepted connection on that
  // connection's thread; the connection is dropped when it returns.
  static pv::Result<std::unique_ptr<WsServer>> start(WsServerOptions opts, Handler handler);
  ~WsServer();

  uint16_t port() const;
  // "wss://127.0.0.1:<port><path>" (or ws://).
  std::string url(const std::string& path = "/ws/chat") const;
  // Upgrade requests seen, refused ones included.
  int requests() const;
  // Closes the listener and every connection, then joins their threads.
  void stop();

  struct Impl;

 private:
  explicit WsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// 32 random bytes, clamped as a Curve25519 private key.
pv::Bytes newPrivateKey();

}  // namespace tandri::testing
