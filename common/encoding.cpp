/*
 * Turns bytes into base64 or hex text and back. The base64 encoder takes three bytes at a time
 * through a table of character pairs and finishes the last one or two bytes singly, while the
 * decoder shifts six bits per character into an accumulator and emits a byte whenever eight are
 * ready. Both decoders stop at the first problem and return it as an error, so no partial output
 * escapes.
 */
#include "common/encoding.hpp"

#include "common/format.hpp"

#include <cstring>

namespace pv {

namespace {
const char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool isUrl(B64 k) { return k == B64::Url || k == B64::UrlRaw; }
bool isPadded(B64 k) { return k == B64::Std || k == B64::Url; }

int value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Every pair of base64 characters for a 12-bit value: two lookups for three bytes.
struct PairTable {
  // Entry v sits at offset 2 * v: its high six bits pick the first character, its low six the
  // second. With the standard alphabet v = 1 gives "AB".
  explicit PairTable(const char* a) {
    for (int v = 0; v < 4096; ++v) {
      pairs[2 * v] = a[v >> 6];
      pairs[2 * v + 1] = a[v & 63];
    }
  }
  char pairs[8192];
};

// Function-local statics build each table once, on the first call that needs it, and
// initialisation is thread-safe.
const char* pairsOf(B64 k) {
  if (isUrl(k)) {
    static const PairTable url(kUrlAlphabet);
    return url.pairs;
  }
  static const PairTable standard(kStdAlphabet);
  return standard.pairs;
}
}  // namespace

std::string base64Encode(ByteView d, B64 kind) {
  const char* a = isUrl(kind) ? kUrlAlphabet : kStdAlphabet;
  const char* pairs = pairsOf(kind);
  const size_t full = d.size() / 3, rest = d.size() % 3;
  // One leftover byte needs two characters and two need three; padding rounds either up to four.
  // Five bytes give 8 characters padded, 7 raw. The size must be exact because the code below
  // writes through a bare pointer.
  std::string out(full * 4 + (rest == 0 ? 0 : isPadded(kind) ? 4 : rest + 1), '\0');
  // Written through a pointer: previews and posters put hundreds of kilobytes through here, and
  // a checked append per character cost more than the encoding.
  char* o = out.data();
  const uint8_t* p = d.data();
  for (size_t i = 0; i < full; ++i, p += 3, o += 4) {
    // "Man" is 0x4D616E: the high half 0x4D6 yields "TW", the low half 0x16E yields "Fu".
    uint32_t v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    std::memcpy(o, pairs + 2 * (v >> 12), 2);
    std::memcpy(o + 2, pairs + 2 * (v & 4095), 2);
  }
  if (rest > 0) {
    uint32_t v = uint32_t(p[0]) << 16;
    if (rest == 2) v |= uint32_t(p[1]) << 8;
    *o++ = a[v >> 18];
    *o++ = a[(v >> 12) & 63];
    if (rest == 2) *o++ = a[(v >> 6) & 63];
    if (isPadded(kind)) {
      *o++ = '=';
      if (rest == 1) *o++ = '=';
    }
  }
  return out;
}

Result<Bytes> base64Decode(std::string_view t, B64 kind) {
  const bool url = isUrl(kind);
  size_t n = t.size();
  if (isPadded(kind)) {
    if (n % 4 != 0) return fail(format("illegal base64 data at input byte %d", n - n % 4));
    size_t pads = 0;
    while (pads < 2 && n > pads && t[n - 1 - pads] == '=') ++pads;
    // At most two "=" are dropped, so a third one reaches value() and is rejected as an illegal
    // character.
    n -= pads;
  } else if (n % 4 == 1) {
    // A lone last character carries six bits, too few for a byte.
    return fail(format("illegal base64 data at input byte %d", n - 1));
  }
  Bytes out;
  out.reserve(n * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    int v = value(t[i], url);
    if (v < 0) return fail(format("illegal base64 data at input byte %d", i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Only bits not yet emitted stay in acc, so it cannot overflow on long input.
      acc &= (1u << bits) - 1;
    }
  }
  if (n % 4 == 1) return fail(format("illegal base64 data at input byte %d", n - 1));
  // Leftover bits must be zero, giving each byte string one accepted spelling: "TQ==" decodes to
  // "M", but "TR==" leaves 0001 and fails.
  if (acc != 0) return fail(format("illegal base64 data at input byte %d", n - 1));
  return out;
}

std::string hexEncode(ByteView d, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (uint8_t b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Result<Bytes> hexDecode(std::string_view t) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(t.size() / 2);
  // Pairs are checked first, so a bad digit inside a pair is reported before an odd length.
  for (size_t i = 0; i + 1 < t.size(); i += 2) {
    int h = nib(t[i]), l = nib(t[i + 1]);
    if (h < 0) return fail(format("encoding/hex: invalid byte: U+%04X %q at offset %d", static_cast<uint8_t>(t[i]), std::string(1, t[i]), i));
    if (l < 0) return fail(format("encoding/hex: invalid byte: U+%04X %q at offset %d", static_cast<uint8_t>(t[i + 1]), std::string(1, t[i + 1]), i + 1));
    out.push_back(static_cast<uint8_t>(h << 4 | l));
  }
  if (t.size() % 2) return fail(format("encoding/hex: odd length hex string"));
  return out;
}

}  // namespace pv
