// Token dictionaries of the binary node format (version 3) and their lookups.
//
// Frequent texts travel as one byte (an index 1-235 into SingleByteTokens) or two bytes (236 + a
// dictionary number, then an index into DoubleByteTokens). No text occurs twice across the five
// lists, so each token has exactly one code. The tables are constant data; the lookup index is
// built once on first use and only read afterwards, so lookups are safe from any thread.
#pragma once

#include "common/error.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tandri::token {

inline constexpr size_t SingleByteTokenCount = 236;
inline constexpr size_t DoubleByteTokenCount = 256;
inline constexpr size_t DictionaryCount = 4;

extern const std::array<std::string_view, SingleByteTokenCount> SingleByteTokens;
extern const std::array<std::array<std::string_view, DoubleByteTokenCount>, DictionaryCount> DoubleByteTokens;

// Tag bytes: the first byte of every encoded value. 1-235 are single-byte tokens, 240-244 invalid.
inline constexpr uint8_t ListEmpty = 0;
inline constexpr uint8_t Dictionary0 = 236;
inline constexpr uint8_t Dictionary1 = 237;
inline constexpr uint8_t Dictionary2 = 238;
inline constexpr uint8_t Dictionary3 = 239;
inline constexpr uint8_t InteropJID = 245;
inline constexpr uint8_t FBJID = 246;
inline constexpr uint8_t ADJID = 247;
inline constexpr uint8_t List8 = 248;
inline constexpr uint8_t List16 = 249;
inline constexpr uint8_t JIDPair = 250;
inline constexpr uint8_t Hex8 = 251;
inline constexpr uint8_t Binary8 = 252;
inline constexpr uint8_t Binary20 = 253;
inline constexpr uint8_t Binary32 = 254;
inline constexpr uint8_t Nibble8 = 255;

inline constexpr size_t PackedMax = 127;  // longest text that may be nibble- or hex-packed
inline constexpr uint8_t DictVersion = 3;  // last byte of the connection header

struct DoubleByteTokenIndex {
  uint8_t dictionary;
  uint8_t index;
  bool operator==(const DoubleByteTokenIndex&) const = default;
};

std::optional<uint8_t> IndexOfSingleToken(std::string_view text);
std::optional<DoubleByteTokenIndex> IndexOfDoubleByteToken(std::string_view text);
[[nodiscard]] pv::Result<std::string_view> GetDoubleToken(int dictionary, int index);

// The encoder's single lookup: the one or two bytes that stand for `text`, if it is a token.
struct Code {
  uint8_t length = 0;  // 0: not a token; 1: bytes[0]; 2: bytes[0], bytes[1]
  uint8_t bytes[2] = {0, 0};
};
Code codeOf(std::string_view text);

}  // namespace tandri::token
