// Length-prefixed frames over one WebSocket connection to the chat server.
//
// Connect dials `URL` and starts the read pump, which cuts the incoming byte stream into frames
// and hands each one over `Frames` (a rendezvous: the pump stops reading while nobody takes
// frames), or, once a frame sink is installed, calls the sink with each frame on its own thread
// (the pump reads on when the sink returns). SendFrame writes one binary message per frame, the connection header in front of the
// first. All writes of a connection go through one ordered queue. Close ends the connection once
// and runs the disconnect callback installed by the Noise socket at most once, in a task of its
// own. The socket is not reusable: a new connection takes a new FrameSocket.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/socket/errors.hpp"
#include "tandri/socket/frame.hpp"
#include "tandri/socket/http_client.hpp"
#include "tandri/util/chan.hpp"
#include "tandri/util/clock.hpp"
#include "tandri/util/context.hpp"
#include "tandri/util/log.hpp"
#include "tandri/util/signal.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tandri {

namespace detail {
class WsConn;
}

struct FrameSocketSettings {
  // How long a closing handshake may take before the connection is dropped anyway.
  Duration closeTimeout = std::chrono::seconds(5);
};

class FrameSocket : public std::enable_shared_from_this<FrameSocket> {
 public:
  using DisconnectCallback = std::function<void(const tandri::Context&, bool remote)>;

  ~FrameSocket();

  std::string URL;
  HeaderMap HTTPHeaders;
  // Sent in front of the first outgoing frame, then cleared.
  pv::Bytes Header;

  // Dials under ctx and starts the read pump. ErrSocketAlreadyOpen when connected; on failure
  // "failed to dial whatsapp web websocket: <cause>", matching ErrDialFailed and, when the server
  // answered with an HTTP status, carrying ErrWithStatusCode.
  pv::Status Connect(const tandri::Context& ctx) { return Connect(ctx, ctx); }
  // The same with the dial (TCP connect, TLS, WebSocket upgrade) run under `dial`, a context
  // derived from ctx (with the caller's deadline, say) that need not outlive the call: the
  // connection, its read pump and Context() live under ctx alone.
  pv::Status Connect(const tandri::Context& ctx, const tandri::Context& dial);
  // Sends one frame and waits for it to be written. ErrSocketClosed when not connected;
  // ErrFrameTooLarge for FrameMaxSize bytes or more (nothing sent, Header kept).
  pv::Status SendFrame(pv::ByteView data);
  // Queues one frame behind every frame queued before it and returns at once; the channel gets
  // the write's result. A queued frame is written even when nobody waits for its result.
  pv::Result<Chan<pv::Status>> QueueFrame(pv::ByteView data);
  // The same for a message built in place: its first FrameLengthSize bytes are reserved for the
  // length, the payload follows. Saves the copy of the payload for callers that produce it.
  pv::Result<Chan<pv::Status>> QueuePrefixed(pv::Bytes message);
  // code > 0: closing handshake with that status; code <= 0: drop at once. Idempotent.
  void Close(int code);
  // Ends when the socket closes (background until the first Connect).
  tandri::Context Context() const;
  bool IsConnected() const { return conn() != nullptr; }
  // True once Connect has run (and made the socket's context), whether or not it succeeded.
  bool HasContext() const { return hasContext_.load(); }
  const Chan<Frame>& Frames() const { return frames_; }
  const LoggerPtr& Log() const { return log_; }

  using FrameSink = std::function<void(Frame)>;
  // For the Noise socket, once the handshake has taken its frames: from now on every frame goes to
  // `sink`, in arrival order and one at a time, without a thread hand-off. A frame the pump was
  // offering over `Frames` when the sink came goes to it first. Installed once.
  void SetFrameSink(FrameSink sink);

  // For the Noise socket.
  void SetOnDisconnect(std::shared_ptr<DisconnectCallback> cb) {
    std::lock_guard l(ptrMu_);
    onDisconnect_ = std::move(cb);
  }

 private:
  friend std::shared_ptr<FrameSocket> NewFrameSocket(LoggerPtr, HTTPClient, FrameSocketSettings);
  FrameSocket(LoggerPtr log, HTTPClient client, FrameSocketSettings settings);
  void readPump(std::shared_ptr<detail::WsConn> conn, tandri::Context ctx);
  void frameComplete(const detail::WsConn& conn, Frame f);

  LoggerPtr log_;
  HTTPClient client_;
  FrameSocketSettings settings_;
  std::mutex lock_;  // Connect and Close only
  tandri::Context parentCtx_ = tandri::Context::background();
  tandri::Context cancelCtx_ = tandri::Context::background();
  tandri::Context::CancelFunc cancel_;
  // The connection and the callback are swapped as a whole under ptrMu_ (never held while
  // blocking), so concurrent closes close once and run the callback at most once.
  std::shared_ptr<detail::WsConn> conn() const {
    std::lock_guard l(ptrMu_);
    return conn_;
  }
  template <class T>
  T take(T& slot) {
    std::lock_guard l(ptrMu_);
    return std::exchange(slot, nullptr);
  }
  mutable std::mutex ptrMu_;
  std::shared_ptr<detail::WsConn> conn_;
  std::shared_ptr<DisconnectCallback> onDisconnect_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> hasContext_{false};
  mutable std::mutex ctxMu_;  // guards cancelCtx_ for readers outside lock_
  std::mutex sendMu_;         // takes Header and queues in one step, so the header leads
  Chan<Frame> frames_{0};
  // Only the pump calls the sink, so frames reach it in order, also the one it was offering over
  // `Frames` when the sink came (sinkSet_ wakes it).
  std::mutex sinkMu_;
  FrameSink sink_;
  Signal sinkSet_;
};

// Not connected; URL and the "Origin" header default to the chat endpoint and origin, with
// "Cache-Control" and "Pragma" set to "no-cache". Both may be changed before Connect.
std::shared_ptr<FrameSocket> NewFrameSocket(LoggerPtr log, HTTPClient client = {}, FrameSocketSettings settings = {});

}  // namespace tandri
