// Received time counts at and beyond the ends of the nanosecond clock: each saturates, none
// overflows (the UBSan build fails on an overflow), and the real clock's timer and a context's
// deadline take such times without wrapping round to "already due".
#include "tandri/util/unix_time.hpp"

#include "tandri/util/context.hpp"
#include "tandri/util/signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

namespace tandri {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();

TEST(UnixTime, CountsBeyondTheClocksRangeSaturate) {
  struct Case {
    const char* name;
    TimePoint got, want;
  } cases[] = {
      {"a message's seconds", unixTime(int64_t{1700000000}, kSecond), TimePoint{} + 1700000000s},
      {"negative milliseconds", unixTime(int64_t{-1500}, kMillisecond), TimePoint{} - 1500ms},
      {"the largest whole second", unixTime(kMax / 1'000'000'000, kSecond), TimePoint{} + std::chrono::seconds(kMax / 1'000'000'000)},
      {"one second more", unixTime(kMax / 1'000'000'000 + 1, kSecond), TimePoint::max()},
      {"int64 seconds", unixTime(kMax, kSecond), TimePoint::max()},
      {"int64 minimum seconds", unixTime(kMin, kSecond), TimePoint::min()},
      {"uint64 above int64", unixTime(std::numeric_limits<uint64_t>::max(), kSecond), TimePoint::max()},
      {"uint64 seconds of year 2764", unixTime(uint64_t{25053884672}, kSecond), TimePoint::max()},
      {"int64 microseconds", unixTime(kMax, kMicrosecond), TimePoint::max()},
      {"now plus a backoff of int64 seconds", saturatingAdd(TimePoint{} + 1700000000s, saturatingDuration(kMax, kSecond)), TimePoint::max()},
      {"the earliest time minus a second", saturatingAdd(TimePoint::min(), -1s), TimePoint::min()},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(saturatingDifference(TimePoint::min(), TimePoint{} + 1s), Duration::min());
  EXPECT_EQ(saturatingDifference(TimePoint::max(), TimePoint{} - 1s), Duration::max());
  EXPECT_EQ(saturatingDifference(TimePoint{} + 3s, TimePoint{} + 1s), Duration(2s));
}

TEST(UnixTime, FarTimesAreNeverDueOnTheRealClock) {
  std::atomic<int> ran{0};
  Clock& clock = Clock::real();
  auto far = clock.schedule(TimePoint::max(), [&] { ++ran; });
  auto [ctx, cancel] = Context::background().withTimeout(Duration::max(), clock);
  // A time before the range's start is due at once, like any past time.
  std::atomic<bool> pastRan{false};
  Signal fired;
  clock.schedule(TimePoint::min(), [&] {
    pastRan = true;
    fired.fire();
  });
  fired.wait();
  EXPECT_TRUE(pastRan);
  EXPECT_FALSE(ctx.done());
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(clock.cancel(far));
  cancel();
}

}  // namespace
}  // namespace tandri
