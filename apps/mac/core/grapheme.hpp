// User-perceived characters (extended grapheme clusters) of UTF-8 text, counted with ICU; invalid
// bytes count one character each. Counting stops after `limit`, so a long paste costs no more
// than the limit it is checked against.
#pragma once

#include <cstddef>
#include <string_view>

namespace postvine {

size_t graphemeCount(std::string_view utf8, size_t limit);

}  // namespace postvine
