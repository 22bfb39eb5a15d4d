/*
 * Turns a signed nanosecond count into text by working on its unsigned magnitude and putting the
 * sign back at the end. Below one second a single unit is chosen; from there on the text grows
 * leftwards from the seconds.
 */
#include "tandri/util/duration_text.hpp"

#include <cstdint>

namespace tandri {
namespace {

// v / 10^digits with the fraction's trailing zeros (and a bare dot) dropped.
std::string withFraction(uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string frac = std::to_string(v % scale);
  // Restores leading zeros lost in the number: 1050 with 3 digits gives "50", then "050", and
  // finally "1.05".
  frac.insert(0, static_cast<size_t>(digits) - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  std::string out = std::to_string(v / scale);
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string durationText(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool negative = n < 0;
  // Negating after the cast to unsigned also works for the smallest int64_t, whose magnitude has
  // no signed form.
  const uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000) {
    if (u < 1'000) out = std::to_string(u) + "ns";
    else if (u < 1'000'000) out = withFraction(u, 3) + "\u00b5s";
    else out = withFraction(u, 6) + "ms";
  } else {
    const uint64_t secs = u / 1'000'000'000, nanos = u % 1'000'000'000;
    // 90.5 s leaves 30 s and 500,000,000 ns here, giving "30.5s", and the minute in front makes
    // "1m30.5s".
    out = withFraction((secs % 60) * 1'000'000'000 + nanos, 9) + "s";
    const uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      if (mins / 60 > 0) out = std::to_string(mins / 60) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace tandri
