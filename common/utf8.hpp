// UTF-8 decoding shared by the quoting and JSON code: one code point at a time, with invalid
// sequences (overlong forms, surrogates, values past U+10FFFF, truncated sequences) reported as
// a single bad byte so callers can replace or escape it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pv::utf8 {

struct Decoded {
  char32_t cp;   // the code point, or 0xFFFD when invalid
  size_t len;    // bytes consumed (1 for an invalid byte)
  bool valid;
};

Decoded decode(std::string_view s, size_t pos);
void append(std::string& out, char32_t cp);

}  // namespace pv::utf8
