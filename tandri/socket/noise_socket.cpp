#include "tandri/socket/noise_socket.hpp"

#include "tandri/socket/noise_handshake.hpp"
#include "tandri/util/select.hpp"
#include "tandri/util/task.hpp"

#include <optional>

namespace tandri {

struct NoiseSocket::Keys {
  NoiseCipherState write;  // under writeLock_
  NoiseCipherState read;   // consumer task only
  std::atomic<uint64_t> writeCount{0};
  std::atomic<uint64_t> readCount{0};
};

NoiseSocket::NoiseSocket(std::shared_ptr<FrameSocket> fs, gcmutil::Cipher writeKey, gcmutil::Cipher readKey,
                         FrameHandler onFrame)
    : fs_(std::move(fs)), onFrame_(std::move(onFrame)), keys_(new Keys{NoiseCipherState(std::move(writeKey)),
                                                                          NoiseCipherState(std::move(readKey))}) {}

NoiseSocket::~NoiseSocket() = default;

pv::Result<std::shared_ptr<NoiseSocket>> newNoiseSocket(std::shared_ptr<FrameSocket> fs, gcmutil::Cipher writeKey,
                                                        gcmutil::Cipher readKey, FrameHandler onFrame,
                                                        DisconnectHandler onDisconnect) {
  std::shared_ptr<NoiseSocket> ns(new NoiseSocket(fs, std::move(writeKey), std::move(readKey), std::move(onFrame)));
  // The callback holds the Noise socket weakly: the frame socket must not keep it alive.
  std::weak_ptr<NoiseSocket> weak = ns;
  fs->SetOnDisconnect(std::make_shared<FrameSocket::DisconnectCallback>(
      [weak, onDisconnect = std::move(onDisconnect)](const Context& ctx, bool remote) {
        if (auto self = weak.lock(); self && onDisconnect) onDisconnect(ctx, self, remote);
      }));
  // Frames are opened and handled on the frame socket's read pump, with no hand-off between. The
  // sink holds the Noise socket weakly too. Frames after Stop, after the socket's context ended
  // or after one that did not open are dropped unread.
  if (fs->HasContext()) {
    Context ctx = fs->Context();
    fs->SetFrameSink([weak, ctx](Frame frame) {
      auto self = weak.lock();
      if (!self || self->destroyed_.load() || self->readFailed_ || ctx.done()) return;
      if (!self->receiveEncryptedFrame(ctx, std::move(frame))) self->readFailed_ = true;
    });
  }
  return ns;
}

bool NoiseSocket::receiveEncryptedFrame(const Context& ctx, Frame frame) {
  pv::Bytes plain;
  auto st = keys_->read.open(frame.view(), plain);
  keys_->readCount.store(keys_->read.counter());
  if (!st) {
    // The peer's nonce for the next frame is one this side can no longer know: a frame that did
    // not open may have been a lost, a forged or a garbled one, and every later frame would fail
    // the same way. So the connection is dropped now (as a remote drop: the client reconnects)
    // instead of failing quietly until the keep-alive notices.
    fs_->Log()->Warnf("Failed to decrypt frame, closing the connection: %v", st.error());
    fs_->Close(0);
    return false;
  }
  frame = Frame();  // the ciphertext's buffer goes before the handler runs
  if (onFrame_) onFrame_(ctx, Frame(std::move(plain)));
  return true;
}

pv::Status NoiseSocket::SendFrame(const Context& ctx, pv::ByteView plaintext) {
  std::unique_lock l(writeLock_);
  if (ctx.done()) return pv::fail(ctx.err());
  // The message is built in place: room for the length prefix, then the sealed frame.
  pv::Bytes msg;
  msg.reserve(FrameLengthSize + plaintext.size() + gcmutil::TagSize);
  msg.resize(FrameLengthSize);
  auto sealed = keys_->write.seal(plaintext, msg);
  keys_->writeCount.store(keys_->write.counter());
  if (!sealed) return pv::fail(sealed.error());
  auto done = fs_->QueuePrefixed(std::move(msg));
  if (!done) return pv::fail(done.error());
  // Queued in counter order: the wait no longer needs the lock, so concurrent senders pipeline.
  l.unlock();
  std::optional<pv::Status> result;
  Select sel;
  sel.recv(*done, &result);
  int ended = sel.done(ctx);
  if (sel.wait() == ended) return pv::fail(ctx.err());
  return *result;
}

void NoiseSocket::Stop(bool disconnect, bool allowOnDisconnect) {
  bool expected = false;
  if (!destroyed_.compare_exchange_strong(expected, true)) return;
  if (!allowOnDisconnect) fs_->SetOnDisconnect(nullptr);
  if (disconnect) fs_->Close(1000);
}

uint64_t NoiseSocket::writeCounter() const { return keys_->writeCount.load(); }
uint64_t NoiseSocket::readCounter() const { return keys_->readCount.load(); }

}  // namespace tandri
