#include "tandri/socket/ws_frame.hpp"

#include <openssl/rand.h>

#include <cstring>
#include <random>

namespace tandri::detail {

pv::Bytes encodeClientBinaryFrame(pv::ByteView payload, std::array<uint8_t, 4> mask) {
  const uint64_t n = payload.size();
  pv::Bytes out;
  out.reserve(14 + n);
  out.push_back(0x82);
  if (n < 126) {
    out.push_back(static_cast<uint8_t>(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(0x80 | 126);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
  }
  out.insert(out.end(), mask.begin(), mask.end());
  const size_t start = out.size();
  out.resize(start + n);
  uint8_t* dst = out.data() + start;
  const uint8_t* src = payload.data();
  // Eight bytes at a time: the mask repeats every four, so a doubled mask word lines up with any
  // 8-byte step from the start of the payload.
  uint64_t wide;
  uint8_t doubled[8];
  std::memcpy(doubled, mask.data(), 4);
  std::memcpy(doubled + 4, mask.data(), 4);
  std::memcpy(&wide, doubled, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, src + i, 8);
    w ^= wide;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ mask[i % 4];
  return out;
}

std::array<uint8_t, 4> nextFrameMask() {
  // Masks must not be predictable from earlier frames, so they come from OpenSSL's generator,
  // as Beast's did from its own secure one.
  std::array<uint8_t, 4> mask;
  if (RAND_bytes(mask.data(), static_cast<int>(mask.size())) != 1) {
    std::random_device rd;
    const uint32_t v = rd();
    std::memcpy(mask.data(), &v, 4);
  }
  return mask;
}

}  // namespace tandri::detail
