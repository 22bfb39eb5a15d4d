// Trimming and cutting of texts from messages, in Unicode terms: white space is Unicode's
// White_Space set (ASCII blanks, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000), and a cut counts code points, never splitting one. A byte that is no valid
// UTF-8 counts as one character and is never white space (the record writer turns it into U+FFFD).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pv::wa {

std::string trimSpace(std::string_view s);
// True when `s` holds a character other than white space.
bool hasNonSpace(std::string_view s);
// The first `max` code points of `s`.
std::string cutRunes(std::string_view s, size_t max);

}  // namespace pv::wa
