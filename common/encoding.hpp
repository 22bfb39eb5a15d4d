// Base64 (RFC 4648: the standard and the URL-safe alphabet, with or without "=" padding) and hex.
// The decoders are strict: any character outside the alphabet, wrong padding, or non-zero trailing
// bits is an error that names the offset. The standard-padded decoder also accepts nothing else.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"

#include <string>
#include <string_view>

namespace pv {

enum class B64 { Std, StdRaw, Url, UrlRaw };  // Raw = without padding

std::string base64Encode(ByteView data, B64 kind = B64::Std);
inline std::string base64Encode(std::string_view s, B64 kind = B64::Std) { return base64Encode(view(s), kind); }
Result<Bytes> base64Decode(std::string_view text, B64 kind = B64::Std);

std::string hexEncode(ByteView data, bool upper = false);
inline std::string hexEncode(std::string_view s, bool upper = false) { return hexEncode(view(s), upper); }
// Accepts upper and lower case; an odd length or a non-hex character is an error.
Result<Bytes> hexDecode(std::string_view text);
// The value of one hex digit of either case, or -1.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace pv
