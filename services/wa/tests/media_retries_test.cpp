// The media route's retry waiters: two requests for one message id keep their own waiters.
#include "services/wa/media_retries.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pv::wa {
namespace {

MediaRetryEvent retryFor(const std::string& id) {
  auto e = std::make_shared<tandri::events::MediaRetry>();
  e->MessageID = id;
  return e;
}

TEST(MediaRetries, OneRequestEndingLeavesTheOtherWaiting) {
  MediaRetries r;
  auto first = r.add("M1");
  auto second = r.add("M1");
  auto other = r.add("M2");
  first.reset();  // the first request ends (answered, timed out or cancelled)
  EXPECT_EQ(r.waiting("M1"), 1u);
  EXPECT_TRUE(r.deliver(retryFor("M1")));
  auto got = second->channel().tryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->MessageID, "M1");
  EXPECT_FALSE(other->channel().tryRecv());

  // A full channel drops the event without blocking; an id nobody waits for changes nothing.
  EXPECT_TRUE(r.deliver(retryFor("M2")));
  EXPECT_FALSE(r.deliver(retryFor("M2")));
  EXPECT_FALSE(r.deliver(retryFor("M3")));
  second.reset();
  other.reset();
  EXPECT_EQ(r.waiting("M1") + r.waiting("M2"), 0u);
}

TEST(MediaRetries, EveryConcurrentWaiterGetsTheAnswer) {
  MediaRetries r;
  constexpr int kWaiters = 16;
  std::vector<std::unique_ptr<MediaRetries::Waiter>> ws;
  for (int i = 0; i < kWaiters; ++i) ws.push_back(r.add("M"));
  std::vector<std::thread> enders;
  for (int i = 0; i < kWaiters; i += 2) enders.emplace_back([&, i] { ws[i].reset(); });
  std::thread deliverer([&] { (void)r.deliver(retryFor("M")); });
  for (auto& t : enders) t.join();
  deliverer.join();
  for (int i = 1; i < kWaiters; i += 2) EXPECT_TRUE(ws[i]->channel().tryRecv()) << i;
}

}  // namespace
}  // namespace pv::wa
