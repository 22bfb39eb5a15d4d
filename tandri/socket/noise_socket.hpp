// The transport after the Noise handshake: every frame in either direction is one AES-256-GCM
// message, each direction with its own key and 32-bit nonce counter and no associated data.
//
// Incoming: the frame socket's read pump hands each frame to this socket, which opens it and
// calls the frame handler on the pump's thread, so frames are handled one after another in
// arrival order (a slow handler holds back reading); after Stop frames are dropped unread. A frame that fails to open ends the connection at once: the read
// counter cannot be put right again, so every later frame would fail too; the frame socket is
// dropped and the disconnect handler runs with remote = true, as for a drop by the server. Outgoing: SendFrame seals and queues the ciphertext on the frame socket's ordered writer
// under the write lock (on an idle connection the writer writes it there and then, on the
// caller's thread), then waits without it. A caller whose context ends gives up only its wait:
// the queued frame is still written, in counter order, so no later frame can overtake it and the
// peer's counter never drifts from ours.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/socket/frame.hpp"
#include "tandri/socket/frame_socket.hpp"
#include "tandri/util/gcmutil.hpp"
#include "tandri/util/context.hpp"
#include "tandri/util/signal.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace tandri {

class NoiseSocket;
class NoiseCipherState;

// Called once per decrypted frame, on the frame socket's read pump, with its context.
using FrameHandler = std::function<void(const Context&, Frame plaintext)>;
// Called at most once, in a task of its own, when the frame socket closes while installed.
using DisconnectHandler = std::function<void(const Context&, const std::shared_ptr<NoiseSocket>&, bool remote)>;

// Installs the disconnect callback and the frame sink on `fs`. Made by
// NoiseHandshake::Finish (and by benchmarks and test peers that hold their own transport keys).
pv::Result<std::shared_ptr<NoiseSocket>> newNoiseSocket(std::shared_ptr<FrameSocket> fs, gcmutil::Cipher writeKey,
                                                        gcmutil::Cipher readKey, FrameHandler onFrame,
                                                        DisconnectHandler onDisconnect);

class NoiseSocket : public std::enable_shared_from_this<NoiseSocket> {
 public:
  ~NoiseSocket();

  // Seals and sends one frame. A context that has already ended returns its error with nothing
  // sealed. Otherwise the frame is queued and the call waits for the first of its write result
  // (ErrSocketClosed, ErrFrameTooLarge, a write error or success) and the end of ctx.
  pv::Status SendFrame(const Context& ctx, pv::ByteView plaintext);
  // Once only. disconnect: close the frame socket with status 1000. allowOnDisconnect: keep the
  // disconnect handler installed so that it runs (with remote = false).
  void Stop(bool disconnect, bool allowOnDisconnect);
  bool IsConnected() const { return fs_->IsConnected(); }
  const std::shared_ptr<FrameSocket>& fs() const { return fs_; }

  uint64_t writeCounter() const;
  uint64_t readCounter() const;

 private:
  friend pv::Result<std::shared_ptr<NoiseSocket>> newNoiseSocket(std::shared_ptr<FrameSocket>, gcmutil::Cipher,
                                                                 gcmutil::Cipher, FrameHandler, DisconnectHandler);
  struct Keys;
  NoiseSocket(std::shared_ptr<FrameSocket> fs, gcmutil::Cipher writeKey, gcmutil::Cipher readKey, FrameHandler onFrame);
  // False when the frame did not open and the connection was dropped.
  bool receiveEncryptedFrame(const Context& ctx, Frame frame);

  std::shared_ptr<FrameSocket> fs_;
  FrameHandler onFrame_;
  std::unique_ptr<Keys> keys_;
  std::mutex writeLock_;
  std::atomic<bool> destroyed_{false};
  bool readFailed_ = false;  // by the frame sink only (its calls are serialised)
};

}  // namespace tandri
