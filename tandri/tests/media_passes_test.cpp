// The pass pipeline on its own: every pass sees every range in order, inline and on workers; the
// owner waits once the blocks in flight reach the budget and goes on when a pass frees one; the
// destructor drops queued work, joins the workers and leaves no block behind.
#include "tandri/media_passes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tandri::media {
namespace {

using namespace std::chrono_literals;

// A pass gate: closed, a pass that reaches it waits until it is opened.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void pass() {
    std::unique_lock<std::mutex> l(m);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
  void awaitWaiter() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return waiting > 0; });
  }
};

// Fills `blocks` blocks of `fill` bytes with a counter and posts each whole to pass 0, its first
// half to pass 1 and its second half to pass 2.
void feed(PassPipeline& p, int blocks, size_t fill, uint8_t& counter) {
  for (int i = 0; i < blocks; ++i) {
    BlockRef b = p.acquire();
    for (size_t j = 0; j < fill; ++j) b->data()[j] = counter++;
    b->size = fill;
    p.post(0, b, 0, fill);
    p.post(1, b, 0, fill / 2);
    p.post(2, b, fill / 2, fill);
  }
}

TEST(MediaPasses, EveryPassSeesItsRangesInOrderInlineAndOnWorkers) {
  struct Case {
    const char* name;
    uint64_t parallelFrom;
    size_t wantWorkers;
  };
  const Case cases[] = {
      {"inline: below the threshold", UINT64_MAX, 0},
      {"workers from the first byte", 0, 3},
      {"inline first, then workers", 10000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr size_t kFill = 4096;
    constexpr int kBlocks = 64;
    pv::Bytes seen[3];
    size_t workersSeen = 0;
    {
      PassPipeline p({[&](pv::ByteView b) { seen[0].insert(seen[0].end(), b.begin(), b.end()); },
                      [&](pv::ByteView b) { seen[1].insert(seen[1].end(), b.begin(), b.end()); },
                      [&](pv::ByteView b) { seen[2].insert(seen[2].end(), b.begin(), b.end()); }},
                     {kFill, 4 * (kFill + Block::kSlack), c.parallelFrom});
      uint8_t counter = 0;
      feed(p, kBlocks, kFill, counter);
      workersSeen = passStats().workers;
      p.drain();
      ASSERT_EQ(seen[0].size(), kBlocks * kFill);
      ASSERT_EQ(seen[1].size(), kBlocks * kFill / 2);
      ASSERT_EQ(seen[2].size(), kBlocks * kFill / 2);
    }
    EXPECT_EQ(workersSeen, c.wantWorkers);
    for (size_t i = 0; i < seen[0].size(); ++i) ASSERT_EQ(seen[0][i], static_cast<uint8_t>(i)) << "at " << i;
    for (size_t i = 0; i < seen[1].size(); ++i) {
      size_t block = i / (kFill / 2), at = i % (kFill / 2);
      ASSERT_EQ(seen[1][i], static_cast<uint8_t>(block * kFill + at)) << "first halves, at " << i;
      ASSERT_EQ(seen[2][i], static_cast<uint8_t>(block * kFill + kFill / 2 + at)) << "second halves, at " << i;
    }
    EXPECT_EQ(passStats().workers, 0u);
    EXPECT_EQ(passStats().blockBytes, 0u);
  }
}

// A stuck pass: the owner makes blocks up to the budget and then waits; it goes on when the pass
// does, and the most bytes of blocks that ever existed stay within the budget.
TEST(MediaPasses, TheOwnerWaitsAtTheBudgetUntilAPassFreesABlock) {
  constexpr size_t kFill = 1000, kBudget = 5 * (kFill + Block::kSlack);
  Gate gate;
  std::atomic<size_t> ran{0};
  resetPassPeak();
  std::atomic<int> fed{0};
  {
    PassPipeline p({[&](pv::ByteView b) {
                      gate.pass();
                      ran += b.size();
                    }},
                   {kFill, kBudget, 0});
    std::thread owner([&] {
      for (int i = 0; i < 40; ++i) {
        BlockRef b = p.acquire();
        b->size = kFill;
        p.post(0, b, 0, kFill);
        ++fed;
      }
      p.drain();
    });
    gate.awaitWaiter();
    // The owner is stuck in acquire once five blocks exist: it cannot get further than that.
    auto until = std::chrono::steady_clock::now() + 2s;
    while (fed < 5 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);  // room for a fault to show: an owner that does not wait runs on
    EXPECT_EQ(fed.load(), 5);
    EXPECT_LE(passStats().blockBytes, kBudget);
    gate.release();
    owner.join();
    EXPECT_EQ(ran.load(), 40 * kFill);
  }
  EXPECT_LE(passStats().peakBlockBytes, kBudget);
  EXPECT_EQ(passStats().blockBytes, 0u);
  EXPECT_EQ(passStats().workers, 0u);
}

// The end of a transfer while a pass is busy: the worker is joined before the destructor returns
// and every block is freed, also one the owner still held (it returns to a pool that outlives the
// pipeline until then).
TEST(MediaPasses, DestructionDropsQueuedWorkAndJoinsTheWorkers) {
  constexpr size_t kFill = 512;
  Gate gate;
  std::atomic<int> ran{0};
  BlockRef kept;
  auto p = std::make_unique<PassPipeline>(std::vector<PassPipeline::Pass>{[&](pv::ByteView) {
                                            gate.pass();
                                            ++ran;
                                          }},
                                          MediaPassLimits{kFill, 64 * (kFill + Block::kSlack), 0});
  for (int i = 0; i < 10; ++i) {
    BlockRef b = p->acquire();
    b->size = kFill;
    p->post(0, b, 0, kFill);
  }
  kept = p->acquire();
  gate.awaitWaiter();
  EXPECT_EQ(passStats().workers, 1u);
  // The release comes a little later, so that the destructor mostly meets a busy pass; what the
  // test requires holds either way.
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    gate.release();
  });
  p.reset();  // waits for the range being run and drops the ranges behind it
  opener.join();
  EXPECT_GE(ran.load(), 1);
  EXPECT_EQ(passStats().workers, 0u);
  EXPECT_GT(passStats().blockBytes, 0u) << "the owner's block outlives the pipeline";
  kept.reset();
  EXPECT_EQ(passStats().blockBytes, 0u);
}

}  // namespace
}  // namespace tandri::media
