// Many waiters on one queue: reads shared between waiters hand each one exactly what a read of its
// own would (every record after its position, in order, within its limit, nothing acknowledged
// before it asked), and a record costs the same few statements and no fresh connection with 300
// event streams open as with 10.
#include "services/wa/tests/client.hpp"
#include "services/wa/tests/fixture.hpp"
#include "services/wa/tests/live.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace pv::wa {
namespace {

using namespace std::chrono_literals;

const tandri::Context kBg = tandri::Context::background();

pv::json::Value record(int n) { return pv::json::Value::object().set("type", "t").set("n", n); }

std::vector<int64_t> seqs(const std::vector<Event>& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) out.push_back(e.Seq);
  return out;
}

size_t threads() {
  return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// Waiters at different positions and with different limits, while two tasks push: each waiter
// sees every record after its start exactly once, in order, never more than its limit at once.
// A waiter handed a read of another position or limit, or of a moment before a record it was
// not woken for, shows a gap, a repeat or an oversized batch here, or hangs until its deadline.
TEST(Queue, SharedReadsGiveEachWaiterWhatItsOwnReadWould) {
  test::TempDir dir;
  auto db = test::openTestDB(dir);
  Queue q(*db);
  constexpr int kSeeded = 20, kPushed = 2 * 150;
  for (int i = 1; i <= kSeeded; i++) ASSERT_TRUE(q.Push(record(i)));
  struct Waiter {
    int64_t start, limit;
  };
  std::vector<Waiter> waiters;
  for (int64_t start : {0, 0, 5, 19, 20, 20}) {
    for (int64_t limit : {1, 7, 200}) waiters.push_back({start, limit});
  }
  std::atomic<int> faults{0};
  std::vector<std::thread> ts;
  for (const auto& w : waiters) {
    ts.emplace_back([&, w] {
      auto [ctx, cancel] = kBg.withTimeout(60s);
      int64_t after = w.start;
      while (after < kSeeded + kPushed) {
        auto got = q.Wait(ctx, after, w.limit);
        if (!got || got->empty() || int64_t(got->size()) > w.limit) {
          faults++;
          break;
        }
        for (const auto& e : *got) {
          if (e.Seq != after + 1) faults++;
          after = e.Seq;
        }
      }
      cancel();
    });
  }
  for (int p = 0; p < 2; p++) {
    ts.emplace_back([&] {
      for (int i = 0; i < kPushed / 2; i++) {
        if (!q.Push(record(i))) faults++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(faults, 0);
}

// A read shared before an acknowledgement must not reach a waiter that asks after it: a stream
// opened once "POST /v1/ack" has answered begins past the acknowledged records.
TEST(Queue, AnAckDropsTheReadsSharedBeforeIt) {
  test::TempDir dir;
  auto db = test::openTestDB(dir);
  Queue q(*db);
  for (int i = 1; i <= 5; i++) ASSERT_TRUE(q.Push(record(i)));
  auto first = q.Wait(kBg, 0, 200);
  ASSERT_TRUE(first);
  EXPECT_EQ(seqs(*first), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  ASSERT_TRUE(q.Ack(3));
  auto next = q.Wait(kBg, 0, 200);
  ASSERT_TRUE(next);
  EXPECT_EQ(seqs(*next), (std::vector<int64_t>{4, 5}));
}

// Every stream wakes on every record (in the report behind this test, 300 streams made storing
// 20 texts take 17 s instead of 0.4 s: each stream ran its own query, on a fresh connection once
// the pool's two idle ones were taken). With the reads shared, a record costs its insert and two
// reads (the new record, then the empty read the streams wait after), whatever the number of
// streams; no connection is opened for it, and the streams' threads stay what they were.
TEST(EventStream, ARecordCostsTheSameWithManyStreamsOpen) {
  constexpr int kRecords = 10;
  for (int streams : {10, 300}) {
    SCOPED_TRACE(std::to_string(streams) + " streams");
    test::TempDir dir;
    test::Live live(dir, test::fast(60s));
    std::vector<std::unique_ptr<test::RawClient>> clients;
    for (int i = 0; i < streams; i++) {
      clients.push_back(std::make_unique<test::RawClient>(live.port()));
      clients.back()->send(live.get("/v1/events"));
      ASSERT_TRUE(clients.back()->head());
      ASSERT_EQ(clients.back()->chunk(), ": ok\n\n");
    }
    // Each record is read off every stream before the next is stored, so that every stream sits
    // at the same position; the first record only brings every stream to its wait.
    auto storeAndRead = [&](int n) {
      auto seq = live.q.Push(record(n));
      ASSERT_TRUE(seq);
      const std::string want = "id: " + std::to_string(*seq) + "\ndata: {\"n\":" + std::to_string(n) + ",\"type\":\"t\"}\n\n";
      for (auto& c : clients) ASSERT_EQ(c->chunk(), want);
    };
    storeAndRead(0);
    const auto before = live.db->stats();
    const size_t threadsBefore = threads();
    for (int n = 1; n <= kRecords; n++) storeAndRead(n);
    const auto after = live.db->stats();
    // The last record's empty read may still run; the first one's may run late.
    EXPECT_LE(after.acquires - before.acquires, uint64_t(3 * kRecords + 2));
    EXPECT_LE(after.connects - before.connects, 1u);
    EXPECT_LE(after.open, tandri::sqldb::DB::kDefaultMaxOpen);
    EXPECT_LE(threads(), threadsBefore + 2);
  }
}

}  // namespace
}  // namespace pv::wa
