/*
 * Counts characters with ICU's break iterator reading the UTF-8 bytes through a UText, and falls
 * back to the byte count when ICU fails.
 */
#include "apps/mac/core/grapheme.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>

namespace postvine {

size_t graphemeCount(std::string_view utf8, size_t limit) {
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  std::unique_ptr<UText, decltype(&utext_close)> textOwner(text, utext_close);
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return utf8.size();  // ICU without its data: bytes bound the count from above
  it->setText(text, status);
  if (U_FAILURE(status)) return utf8.size();
  size_t n = 0;
  // Stops at limit + 1: with limit 5, nine characters answer 6, enough to tell that the text is
  // too long.
  for (int32_t at = it->next(); at != icu::BreakIterator::DONE && n <= limit; at = it->next()) ++n;
  return n;
}

}  // namespace postvine
