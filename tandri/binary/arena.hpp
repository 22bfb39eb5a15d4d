// NodeArena: the memory of the attribute maps of one decoded stanza, taken from a few large
// chunks instead of one heap block per node.
//
// Contract: the decoder creates the arena (holding one reference), and every AttrMap whose
// entries live in it holds one more; the last release frees every chunk. An AttrMap moved out of
// its stanza keeps the whole arena alive, as a byte content keeps its whole frame. Entries are
// never freed one by one: a map that grows or is copied moves to ordinary heap storage.
//
// References are taken only while the decoder still owns the tree alone (one thread), so taking
// one is a plain increment; releasing may happen on any thread and is atomic.
#pragma once

#include "tandri/binary/node.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace tandri::detail {

class NodeArena {
 public:
  // A new arena with one reference.
  static NodeArena* create();
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;

  // `bytes` of memory aligned for any entry, valid until the arena is freed.
  void* allocate(size_t bytes) {
    bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
    if (static_cast<size_t>(end_ - cur_) < bytes) grow(bytes);
    void* p = cur_;
    cur_ += bytes;
    return p;
  }

  // Only while the arena is not yet shared with another thread (see above).
  void retainUnshared() { refs_.store(refs_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  void releaseUnshared() {
    const uint32_t left = refs_.load(std::memory_order_relaxed) - 1;
    if (left == 0) destroy();
    else refs_.store(left, std::memory_order_relaxed);
  }
  void release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
  }

 private:
  static constexpr size_t kAlign = 16;
  // Chunk sizes: blocks of at most this many bytes (headers included) come from the allocator's
  // per-thread cache, so the first chunks, all that a usual stanza needs, stay that small; past
  // kSmallTotal the chunks double up to kMaxChunk, below the size that would be mapped afresh.
  static constexpr size_t kSmallBlock = 1024;
  static constexpr size_t kSmallTotal = 8 << 10;
  static constexpr size_t kMaxChunk = 64 << 10;
  struct alignas(kAlign) Chunk {  // a header; the chunk's bytes follow it
    Chunk* next;
  };
  NodeArena() = default;
  void grow(size_t atLeast);
  void destroy();

  std::atomic<uint32_t> refs_{1};
  char* cur_ = nullptr;
  char* end_ = nullptr;
  Chunk* chunks_ = nullptr;
  size_t total_ = 0;  // bytes of all chunks
};

// The decoder's way into an AttrMap: entries constructed in place in arena storage.
struct AttrMapBuilder {
  // Gives the empty `map` room for `n` entries in `arena`; the map takes a reference.
  static void start(AttrMap& map, NodeArena& arena, size_t n) {
    map.data_ = static_cast<AttrMap::Entry*>(arena.allocate(n * sizeof(AttrMap::Entry)));
    map.cap_ = static_cast<uint32_t>(n);
    map.arena_ = &arena;
    arena.retainUnshared();
  }
  // An empty entry appended in the room left; nullptr when there is none. (Built from its parts:
  // value-initialising it would first zero the whole entry.)
  static AttrMap::Entry* append(AttrMap& map) {
    if (map.size_ == map.cap_) return nullptr;
    return new (map.data_ + map.size_++) AttrMap::Entry(std::string(), std::monostate());
  }
};

}  // namespace tandri::detail
