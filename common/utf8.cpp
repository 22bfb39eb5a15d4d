/*
 * Converts between UTF-8 bytes and code points, one at a time. The decoder takes length and
 * leading bits from the first byte, adds six bits per continuation byte, then checks the result's
 * range.
 */
#include "common/utf8.hpp"

namespace pv::utf8 {

// pos must be below s.size(), as the first byte is read unchecked.
Decoded decode(std::string_view s, size_t pos) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[pos + i]); };
  const size_t left = s.size() - pos;
  const uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  size_t need;
  char32_t cp;
  char32_t min;
  if ((c0 & 0xE0) == 0xC0) {
    need = 2, cp = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    need = 3, cp = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    need = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  // Must come before the loop, which would otherwise read past the end.
  if (left < need) return {0xFFFD, 1, false};
  for (size_t i = 1; i < need; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0xFFFD, 1, false};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // The minimum catches overlong forms: C0 AF decodes to 0x2F, below the 0x80 that two bytes
  // require.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1, false};
  return {cp, need, true};
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace pv::utf8
