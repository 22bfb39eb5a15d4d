/*
 * Both trimming and cutting walk the text from the front with utf8::decode and step by the length
 * it reports, so a cut falls on a boundary between decoded characters.
 */
#include "services/wa/textcut.hpp"

#include "common/utf8.hpp"

namespace pv::wa {

namespace {

bool isSpace(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

// A single forward pass: the first character to keep sets begin, and each one moves end past
// itself, so inner blanks stay. For " a b " the span is [1, 4), giving "a b".
std::string trimSpace(std::string_view s) {
  size_t begin = 0, end = 0;  // the kept span [begin, end)
  bool seen = false;
  for (size_t pos = 0; pos < s.size();) {
    auto d = pv::utf8::decode(s, pos);
    if (!d.valid || !isSpace(d.cp)) {
      if (!seen) begin = pos;
      seen = true;
      end = pos + d.len;
    }
    pos += d.len;
  }
  return seen ? std::string(s.substr(begin, end - begin)) : std::string();
}

bool hasNonSpace(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    auto d = pv::utf8::decode(s, pos);
    if (!d.valid || !isSpace(d.cp)) return true;
    pos += d.len;
  }
  return false;
}

std::string cutRunes(std::string_view s, size_t max) {
  size_t pos = 0;
  for (size_t n = 0; n < max && pos < s.size(); ++n) pos += pv::utf8::decode(s, pos).len;
  return std::string(s.substr(0, pos));
}

}  // namespace pv::wa
