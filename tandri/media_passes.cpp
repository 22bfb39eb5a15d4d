// One mutex guards the pool and every worker's queue: hand-offs are per block (128 KiB by
// default), so the lock is taken some thousands of times a second at most and never held for
// long. Blocks are freed through their handle's deleter, which holds the pool's state, so a
// handle that outlives the pipeline still has a pool to return to.
#include "tandri/media_passes.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace tandri::media {
namespace {

std::atomic<size_t> gWorkers{0}, gBlockBytes{0}, gPeakBlockBytes{0};

void countBlockBytes(size_t add) {
  size_t now = gBlockBytes.fetch_add(add) + add;
  size_t peak = gPeakBlockBytes.load();
  while (now > peak && !gPeakBlockBytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

Block::Block(size_t capacity) : capacity_(capacity) {
  void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  bytes_ = static_cast<uint8_t*>(p);
}
Block::~Block() { ::munmap(bytes_, capacity_); }

struct PoolState {
  std::mutex m;
  std::condition_variable room;  // a block came back, or a queued range was run
  std::condition_variable idle;  // the last queued range was run
  std::vector<Block*> free;
  size_t made = 0;    // bytes of blocks that exist (in use or free)
  size_t queued = 0;  // ranges posted to workers and not yet run
  bool stopped = false;

  ~PoolState() {
    for (Block* b : free) {
      gBlockBytes -= b->capacity();
      delete b;
    }
  }
  Block* make(size_t capacity) {
    made += capacity;
    countBlockBytes(capacity);
    return new Block(capacity);
  }
  void giveBack(Block* b) {
    {
      std::lock_guard<std::mutex> l(m);
      free.push_back(b);
    }
    room.notify_all();
  }
};

struct PassPipeline::Worker {
  struct Item {
    BlockRef block;
    size_t from, to;
  };
  Pass fn;
  std::deque<Item> q;  // under the pool's mutex
  std::condition_variable wake;
  std::thread thread;
  uint64_t posted = 0;
};

PassPipeline::PassPipeline(std::vector<Pass> passes, const MediaPassLimits& limits)
    : limits_(limits), pool_(std::make_shared<PoolState>()) {
  limits_.block = std::max<size_t>(limits_.block, 64);
  for (auto& p : passes) {
    workers_.push_back(std::make_unique<Worker>());
    workers_.back()->fn = std::move(p);
  }
}

PassPipeline::~PassPipeline() {
  std::vector<std::deque<Worker::Item>> dropped;
  {
    std::lock_guard<std::mutex> l(pool_->m);
    pool_->stopped = true;
    for (auto& w : workers_) {
      pool_->queued -= w->q.size();
      dropped.push_back(std::move(w->q));
      w->q.clear();
    }
  }
  for (auto& w : workers_) w->wake.notify_all();
  dropped.clear();  // the blocks go back to the pool outside its lock
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

BlockRef PassPipeline::acquire() {
  const size_t capacity = limits_.block + Block::kSlack;
  Block* b = nullptr;
  {
    std::unique_lock<std::mutex> l(pool_->m);
    pool_->room.wait(l, [&] {
      return !pool_->free.empty() || pool_->made + capacity <= limits_.inFlight || pool_->queued == 0 || pool_->stopped;
    });
    if (!pool_->free.empty()) {
      b = pool_->free.back();
      pool_->free.pop_back();
    } else {
      b = pool_->make(capacity);
    }
  }
  b->size = 0;
  return BlockRef(b, [pool = pool_](Block* blk) { pool->giveBack(blk); });
}

void PassPipeline::startWorkers() {
  started_ = true;
  for (auto& w : workers_) {
    ++gWorkers;  // counted from before the thread exists until it has left run()
    try {
      w->thread = std::thread([this, wp = w.get()] { run(*wp); });
    } catch (const std::system_error&) {
      --gWorkers;  // no thread to be had: this pass stays on the owner's thread
    }
  }
}

void PassPipeline::post(size_t pass, const BlockRef& b, size_t from, size_t to) {
  if (to <= from) return;
  Worker& w = *workers_.at(pass);
  w.posted += to - from;
  if (!started_ && w.posted > limits_.parallelFrom) startWorkers();
  if (!w.thread.joinable()) {
    w.fn(b->view(from, to));
    return;
  }
  {
    std::lock_guard<std::mutex> l(pool_->m);
    w.q.push_back({b, from, to});
    ++pool_->queued;
  }
  w.wake.notify_one();
}

void PassPipeline::run(Worker& w) {
  std::unique_lock<std::mutex> l(pool_->m);
  for (;;) {
    w.wake.wait(l, [&] { return pool_->stopped || !w.q.empty(); });
    if (pool_->stopped) break;
    Worker::Item item = std::move(w.q.front());
    w.q.pop_front();
    l.unlock();
    w.fn(item.block->view(item.from, item.to));
    item.block.reset();  // back to the pool (its own lock) when no other pass holds it
    l.lock();
    if (--pool_->queued == 0) pool_->idle.notify_all();
    pool_->room.notify_all();
  }
  l.unlock();
  --gWorkers;
}

void PassPipeline::drain() {
  std::unique_lock<std::mutex> l(pool_->m);
  pool_->idle.wait(l, [&] { return pool_->queued == 0; });
}

PassStats passStats() { return {gWorkers.load(), gBlockBytes.load(), gPeakBlockBytes.load()}; }
void resetPassPeak() { gPeakBlockBytes = gBlockBytes.load(); }

}  // namespace tandri::media
