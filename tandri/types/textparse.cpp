/*
 * Reads integers and booleans from text, with readDigits scanning the digits for both integer
 * parsers. Each parser supplies its limit, and malformed text is reported ahead of overflow.
 */
#include "tandri/types/textparse.hpp"

#include "common/format.hpp"

#include <limits>

namespace tandri {
namespace {

pv::Error syntaxError(std::string_view s) { return pv::errorf("parsing %q: invalid syntax", s); }
pv::Error rangeError(std::string_view s) { return pv::errorf("parsing %q: value out of range", s); }

// Digits only; `overflow` is set (and the result saturated) when the value passes `limit`.
bool readDigits(std::string_view d, uint64_t limit, uint64_t& out, bool& overflow) {
  if (d.empty()) return false;
  out = 0;
  overflow = false;
  for (char c : d) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests out * 10 + digit > limit without computing it. For limit 9223372036854775807 and out
    // 922337203685477580, digit 7 passes and 8 overflows. The scan goes on after an overflow, so a
    // later letter still makes the text malformed.
    if (out > (limit - digit) / 10) overflow = true;
    if (!overflow) out = out * 10 + digit;
  }
  return true;
}

}  // namespace

pv::Result<uint64_t> parseUint64(std::string_view s) {
  uint64_t v;
  bool overflow;
  if (!readDigits(s, std::numeric_limits<uint64_t>::max(), v, overflow)) return pv::fail(syntaxError(s));
  if (overflow) return pv::fail(rangeError(s));
  return v;
}

pv::Result<int64_t> parseInt64(std::string_view s) {
  std::string_view d = s;
  bool negative = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    negative = d[0] == '-';
    d.remove_prefix(1);
  }
  // The negative side reaches one further, to 2^63.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v;
  bool overflow;
  if (!readDigits(d, limit, v, overflow)) return pv::fail(syntaxError(s));
  if (overflow) return pv::fail(rangeError(s));
  // Negating while unsigned avoids signed overflow: for v = 2^63 the result is the smallest
  // int64_t.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

pv::Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return pv::fail(syntaxError(s));
}

}  // namespace tandri
