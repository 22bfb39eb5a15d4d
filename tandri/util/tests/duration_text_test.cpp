/*
 * Compares durationText with fixed strings: hours and minutes keep their zero lower units, values
 * under a second switch to ms, µs or ns, and a minus sign appears once, in front.
 */
#include "tandri/util/duration_text.hpp"

#include <gtest/gtest.h>

using namespace std::chrono;

TEST(DurationText, Forms) {
  struct {
    tandri::Duration d;
    const char* text;
  } cases[] = {
      {seconds(45), "45s"},      {minutes(5), "5m0s"},          {hours(24), "24h0m0s"},
      {seconds(90), "1m30s"},    {milliseconds(1500), "1.5s"},  {milliseconds(1), "1ms"},
      {nanoseconds(1500), "1.5\u00b5s"}, {nanoseconds(7), "7ns"}, {nanoseconds(0), "0s"},
      {-seconds(61), "-1m1s"},   {hours(1) + nanoseconds(1), "1h0m0.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(tandri::durationText(c.d), c.text);
}
