/*
 * Maps a token's text to its one- or two-byte code, and a dictionary position back to its text.
 * Text lookups go through codeOf to a single hash table, filled from both token tables on first
 * use; the typed lookups then filter the result by code length. The way back reads the table
 * directly after a bounds check.
 */
#include "tandri/binary/token/token.hpp"

#include "common/format.hpp"

#include <memory>

namespace tandri::token {
namespace {

// Open addressing over one table for all 1,259 tokens: power-of-two size, linear probing, FNV-1a.
class Index {
 public:
  // Starts at 1, so the empty string in entry 0 never gets a code.
  Index() {
    for (size_t i = 1; i < SingleByteTokenCount; ++i) put(SingleByteTokens[i], Code{1, {static_cast<uint8_t>(i), 0}});
    for (size_t d = 0; d < DictionaryCount; ++d)
      for (size_t i = 0; i < DoubleByteTokenCount; ++i)
        put(DoubleByteTokens[d][i], Code{2, {static_cast<uint8_t>(Dictionary0 + d), static_cast<uint8_t>(i)}});
  }

  // The loop ends because 1,259 entries leave most of the 4,096 slots empty. Nothing is ever
  // removed, so reaching an empty slot proves the text is absent.
  Code find(std::string_view s) const {
    for (size_t i = hash(s) & Mask;; i = (i + 1) & Mask) {
      const Slot& slot = slots_[i];
      if (slot.code.length == 0) return {};
      if (slot.text == s) return slot.code;
    }
  }

 private:
  static constexpr size_t Size = 4096;
  static constexpr size_t Mask = Size - 1;
  struct Slot {
    std::string_view text;
    Code code;
  };

  static size_t hash(std::string_view s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    // Mask keeps only the low 12 bits, so higher bits are folded into them first.
    return h ^ (h >> 15);
  }

  void put(std::string_view s, Code c) {
    size_t i = hash(s) & Mask;
    while (slots_[i].code.length != 0) i = (i + 1) & Mask;
    slots_[i] = Slot{s, c};
  }

  std::array<Slot, Size> slots_{};
};

const Index& index() {
  // Never deleted, so lookups still work during static destruction.
  static const auto* idx = new Index();
  return *idx;
}

}  // namespace

Code codeOf(std::string_view text) { return index().find(text); }

std::optional<uint8_t> IndexOfSingleToken(std::string_view text) {
  Code c = codeOf(text);
  if (c.length != 1) return std::nullopt;
  return c.bytes[0];
}

std::optional<DoubleByteTokenIndex> IndexOfDoubleByteToken(std::string_view text) {
  Code c = codeOf(text);
  if (c.length != 2) return std::nullopt;
  // Bytes {237, 0} give dictionary 237 - 236 = 1, index 0.
  return DoubleByteTokenIndex{static_cast<uint8_t>(c.bytes[0] - Dictionary0), c.bytes[1]};
}

pv::Result<std::string_view> GetDoubleToken(int dictionary, int index) {
  // The parameters are signed, so negatives are refused here, before the casts to size_t.
  if (dictionary < 0 || dictionary >= static_cast<int>(DictionaryCount))
    return pv::fail(pv::format("index out of double byte token bounds %d-%d", dictionary, index));
  if (index < 0 || index >= static_cast<int>(DoubleByteTokenCount))
    return pv::fail(pv::format("index out of double byte token index %d bounds %d", dictionary, index));
  return DoubleByteTokens[static_cast<size_t>(dictionary)][static_cast<size_t>(index)];
}

}  // namespace tandri::token
