// Side-by-side passes over the bytes of one media transfer. Internal to the client's media files.
//
// Every encrypted file costs three full reads at SHA-256's speed (the stored file's SHA-256, the
// HMAC over iv ‖ ciphertext, the plaintext's SHA-256; a video's sidecar a fourth), which on a CPU
// without SHA instructions are several times the transfer itself. The passes do not depend on one
// another, so each runs on a worker thread of its own, fed the same blocks in the same order,
// while the transferring thread goes on receiving and running the cipher: the wall time
// approaches the slowest single pass or the transfer, whichever is longer.
//
// Contract:
// - The owner takes a block (acquire), fills it, and posts ranges of it to passes. A pass sees the
//   ranges posted to it in the order they were posted, one at a time. A block goes back to the
//   pool once every pass it was posted to has run over it and the owner has dropped its handle.
// - Memory: the pool makes at most `inFlight` bytes of blocks (each `block` + kSlack bytes) for
//   the transfer, and acquire waits while that is reached and a pass still has work; passes
//   always make progress, so the wait is short and a fast network cannot grow memory. The
//   owner's own handles never make it wait for ever: with nothing queued it makes a block past
//   the budget (so a budget of fewer than four blocks is only approximate).
// - Threads: one per pass, started at the first post that takes one pass past `parallelFrom`
//   bytes (a small file keeps to the owner's thread: inline, passes run inside post). A worker
//   that cannot be started leaves its pass inline. The destructor drops what is still queued and
//   joins the workers before it returns: no thread outlives the pipeline, nor a block its pool.
// - drain() returns once every posted range has been run; the passes' states may be read then.
// - A pass function must not throw and must not call back into the pipeline.
#pragma once

#include "common/bytes.hpp"
#include "tandri/media.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tandri::media {

struct PoolState;

// A pool block: `capacity()` = limits.block + kSlack bytes, so that a cipher's output for a full
// block (up to one AES block more than its input) or a carried MAC fits. Its bytes are a mapping
// of their own, unmapped when the pool goes: neither the plaintext nor the memory stays behind in
// the heap after the transfer (the heap keeps freed blocks of this size resident).
class Block {
 public:
  static constexpr size_t kSlack = 32;
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  uint8_t* data() { return bytes_; }
  const uint8_t* data() const { return bytes_; }
  size_t capacity() const { return capacity_; }
  size_t size = 0;  // bytes the owner filled
  pv::ByteView view(size_t from, size_t to) const { return pv::ByteView(bytes_ + from, to - from); }

 private:
  friend struct PoolState;
  explicit Block(size_t capacity);  // throws std::bad_alloc when no memory can be mapped
  uint8_t* bytes_;
  size_t capacity_;
};
using BlockRef = std::shared_ptr<Block>;

class PassPipeline {
 public:
  using Pass = std::function<void(pv::ByteView)>;
  PassPipeline(std::vector<Pass> passes, const MediaPassLimits& limits);
  ~PassPipeline();
  PassPipeline(const PassPipeline&) = delete;
  PassPipeline& operator=(const PassPipeline&) = delete;

  // An empty block (size 0); may wait for room, see above.
  BlockRef acquire();
  // Pass `pass` runs over [from, to) of `b` after what was posted to it before. Empty ranges are
  // ignored.
  void post(size_t pass, const BlockRef& b, size_t from, size_t to);
  void drain();
  size_t blockFill() const { return limits_.block; }

 private:
  struct Worker;
  void startWorkers();
  void run(Worker& w);

  MediaPassLimits limits_;
  std::shared_ptr<PoolState> pool_;
  std::vector<std::unique_ptr<Worker>> workers_;
  bool started_ = false;
};

// Process-wide counts for tests and diagnostics: worker threads alive now, bytes of pool blocks
// that exist now, and the most that existed at once since the last reset.
struct PassStats {
  size_t workers = 0;
  size_t blockBytes = 0;
  size_t peakBlockBytes = 0;
};
PassStats passStats();
void resetPassPeak();

}  // namespace tandri::media
