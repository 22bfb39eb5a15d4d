#include "tandri/socket/frame_socket.hpp"

#include "common/format.hpp"
#include "tandri/socket/frame_codec.hpp"
#include "tandri/socket/ws_conn.hpp"
#include "tandri/types/protocol_constants.hpp"
#include "tandri/util/select.hpp"
#include "tandri/util/task.hpp"

namespace tandri {

std::shared_ptr<FrameSocket> NewFrameSocket(LoggerPtr log, HTTPClient client, FrameSocketSettings settings) {
  return std::shared_ptr<FrameSocket>(new FrameSocket(std::move(log), std::move(client), settings));
}

FrameSocket::FrameSocket(LoggerPtr log, HTTPClient client, FrameSocketSettings settings)
    : URL(ChatURL),
      HTTPHeaders{{"Origin", {std::string(ChatOrigin)}}, {"Cache-Control", {"no-cache"}}, {"Pragma", {"no-cache"}}},
      Header(WAConnHeader.begin(), WAConnHeader.end()),
      log_(log ? std::move(log) : noopLogger()),
      client_(std::move(client)),
      settings_(settings) {}

FrameSocket::~FrameSocket() {
  if (auto c = take(conn_)) (void)c->drop();
  std::lock_guard l(ctxMu_);
  if (cancel_) cancel_();
}

tandri::Context FrameSocket::Context() const {
  std::lock_guard l(ctxMu_);
  return cancelCtx_;
}

pv::Status FrameSocket::Connect(const tandri::Context& ctx, const tandri::Context& dial) {
  std::lock_guard l(lock_);
  if (conn()) return pv::fail(ErrSocketAlreadyOpen);
  tandri::Context::CancelFunc cancel;
  {
    std::lock_guard c(ctxMu_);
    parentCtx_ = ctx;
    std::tie(cancelCtx_, cancel_) = ctx.withCancel();
    cancel = cancel_;
  }
  hasContext_.store(true);
  log_->Debugf("Dialing %s", URL);
  detail::WsConn::Options opts{URL, HTTPHeaders, client_, FrameReadLimit, settings_.closeTimeout};
  auto conn = detail::WsConn::dial(dial, opts);
  if (!conn) {
    cancel();
    return pv::fail(pv::errorf("%w: %w", ErrDialFailed, conn.error()));
  }
  std::shared_ptr<detail::WsConn> shared = std::move(*conn);
  {
    std::lock_guard p(ptrMu_);
    conn_ = shared;
  }
  goJoined([self = shared_from_this(), shared, ctx] { self->readPump(shared, ctx); });
  return {};
}

pv::Result<Chan<pv::Status>> FrameSocket::QueueFrame(pv::ByteView data) {
  auto conn = this->conn();
  if (!conn) return pv::fail(ErrSocketClosed);
  std::lock_guard l(sendMu_);
  auto msg = encodeFrame(Header, data);
  if (!msg) return pv::fail(msg.error());
  Header.clear();
  return conn->write(std::move(*msg));
}

pv::Result<Chan<pv::Status>> FrameSocket::QueuePrefixed(pv::Bytes message) {
  auto conn = this->conn();
  if (!conn) return pv::fail(ErrSocketClosed);
  if (message.size() < FrameLengthSize) return pv::fail("frame message without room for its length");
  const size_t n = message.size() - FrameLengthSize;
  if (n >= FrameMaxSize) {
    return pv::fail(pv::errorf("%w (got %d bytes, max %d bytes)", ErrFrameTooLarge, n, FrameMaxSize));
  }
  message[0] = static_cast<uint8_t>(n >> 16);
  message[1] = static_cast<uint8_t>(n >> 8);
  message[2] = static_cast<uint8_t>(n);
  std::lock_guard l(sendMu_);
  if (!Header.empty()) {
    message.insert(message.begin(), Header.begin(), Header.end());
    Header.clear();
  }
  return conn->write(std::move(message));
}

pv::Status FrameSocket::SendFrame(pv::ByteView data) {
  auto done = QueueFrame(data);
  if (!done) return pv::fail(done.error());
  // Every queued write completes (closing the connection fails what is still queued).
  auto r = done->recv(tandri::Context::background());
  if (!r) return pv::fail(r.error());
  return *r;
}

void FrameSocket::Close(int code) {
  std::lock_guard l(lock_);
  auto conn = take(conn_);
  if (!conn) return;
  closed_.store(true);
  if (code > 0) {
    // The connection ended before the peer's answer (ErrSocketClosed): closed, as asked. A close
    // frame that could not be sent, or no answer within the close time-out, is a failure.
    if (auto st = conn->close(code); !st && pv::is(st.error(), ErrSocketClosed)) {
      log_->Debugf("Websocket ended before the close was answered: %v", st.error());
    } else if (!st) {
      log_->Warnf("Error sending close to websocket: %v", st.error());
    }
  } else {
    if (auto st = conn->drop(); !st) log_->Debugf("Error force closing websocket: %v", st.error());
  }
  tandri::Context parent;
  {
    std::lock_guard c(ctxMu_);
    if (cancel_) cancel_();
    cancel_ = nullptr;
    parent = parentCtx_;
  }
  if (auto cb = take(onDisconnect_)) {
    bool remote = code == 0;
    goJoined([cb, parent, remote] { (*cb)(parent, remote); });
  }
}

void FrameSocket::readPump(std::shared_ptr<detail::WsConn> conn, tandri::Context ctx) {
  log_->Debugf("Frame websocket read pump starting %s", Addr{this});
  FrameReassembler reassembler;
  pv::Error readErr;
  for (;;) {
    auto msg = conn->read(ctx);
    if (!msg) {
      readErr = msg.error();
      break;
    }
    if (msg->type != 2) {
      log_->Warnf("Got unexpected websocket message type %d", msg->type);
      continue;
    }
    reassembler.processData(
        std::move(msg->data), [&](Frame f) { frameComplete(*conn, std::move(f)); },
        [this](FrameReassembler::Note) { log_->Warnf("Received partial header (report if this happens often)"); });
  }
  // An expired deadline is not a cancellation: that read error is worth reporting.
  bool cancelled = ctx.done() && pv::is(ctx.err(), ErrCanceled);
  if (!closed_.load() && !cancelled) log_->Errorf("Error reading from websocket: %v", readErr);
  log_->Debugf("Frame websocket read pump exiting %s", Addr{this});
  conn.reset();
  goJoined([self = shared_from_this()] { self->Close(0); });
}

void FrameSocket::SetFrameSink(FrameSink sink) {
  {
    std::lock_guard l(sinkMu_);
    sink_ = std::move(sink);
  }
  sinkSet_.fire();  // a pump waiting to hand a frame over `Frames` takes it to the sink instead
}

void FrameSocket::frameComplete(const detail::WsConn& conn, Frame f) {
  for (;;) {
    const FrameSink* sink = nullptr;
    {
      std::lock_guard l(sinkMu_);
      if (sink_) sink = &sink_;  // installed once, so it stays put once seen
    }
    if (sink) {
      (*sink)(std::move(f));
      return;
    }
    // Dropped when the socket has closed and nobody takes it. A connection that this side dropped
    // (at process exit, before Close has ended the context) ends the wait too: nothing else would.
    // Only the handshake's few frames come this way, so the copy an unchosen send loses is cheap.
    Select sel;
    sel.send(frames_, f);
    sel.done(Context());
    sel.signal(conn.dropped());
    int sinkCame = sel.signal(sinkSet_);
    if (sel.wait() != sinkCame) return;
  }
}

}  // namespace tandri
