// XChaCha12 with a four-block-wide path: four consecutive counter values run side by side in
// 128-bit vector lanes (plain SSE2 on x86-64, NEON on arm64), which is where most of the file
// layer's time goes. The one-block path handles the tail.
#include "tandri/store/cryptvfs/chacha.hpp"

#include "common/bytes.hpp"

#include <cstring>

namespace tandri::cryptvfs {
namespace {

constexpr int kDoubleRounds = 6;  // 12 rounds

inline uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

template <class T>
inline T rotl(T v, int n) {
  return (v << n) | (v >> (32 - n));
}

template <class T>
inline void quarter(T& a, T& b, T& c, T& d) {
  a += b; d ^= a; d = rotl(d, 16);
  c += d; b ^= c; b = rotl(b, 12);
  a += b; d ^= a; d = rotl(d, 8);
  c += d; b ^= c; b = rotl(b, 7);
}

template <class T>
inline void rounds(T x[16]) {
  for (int i = 0; i < kDoubleRounds; ++i) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
}

void initState(uint32_t s[16], const uint8_t key[32]) {
  s[0] = 0x61707865;
  s[1] = 0x3320646e;
  s[2] = 0x79622d32;
  s[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) s[4 + i] = load32(key + 4 * i);
}

void block(const uint32_t s[16], uint8_t out[64]) {
  uint32_t x[16];
  std::memcpy(x, s, sizeof x);
  rounds(x);
  for (int i = 0; i < 16; ++i) store32(out + 4 * i, x[i] + s[i]);
}

typedef uint32_t u32x4 __attribute__((vector_size(16)));

// Keystream for blocks s.counter .. s.counter+3, written as 256 consecutive bytes.
void block4(const uint32_t s[16], uint8_t out[256]) {
  u32x4 x[16], in[16];
  for (int i = 0; i < 16; ++i) in[i] = u32x4{s[i], s[i], s[i], s[i]};
  uint64_t c = uint64_t(s[12]) | uint64_t(s[13]) << 32;
  for (uint32_t j = 0; j < 4; ++j) {
    in[12][j] = uint32_t(c + j);
    in[13][j] = uint32_t((c + j) >> 32);
  }
  std::memcpy(x, in, sizeof x);
  rounds(x);
  for (int i = 0; i < 16; ++i) {
    u32x4 v = x[i] + in[i];
    for (int j = 0; j < 4; ++j) store32(out + 64 * j + 4 * i, v[j]);
  }
}

}  // namespace

void hchacha12(const uint8_t key[32], const uint8_t nonce16[16], uint8_t out[32]) {
  uint32_t x[16];
  initState(x, key);
  for (int i = 0; i < 4; ++i) x[12 + i] = load32(nonce16 + 4 * i);
  rounds(x);
  for (int i = 0; i < 4; ++i) store32(out + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) store32(out + 16 + 4 * i, x[12 + i]);
}

void xchacha12Xor(const uint8_t key[32], const uint8_t nonce[24], uint64_t counter, const uint8_t* in,
                  uint8_t* out, size_t n) {
  uint8_t sub[32];
  hchacha12(key, nonce, sub);
  uint32_t s[16];
  initState(s, sub);
  s[14] = load32(nonce + 16);
  s[15] = load32(nonce + 20);
  uint8_t ks[256];
  while (n > 0) {
    s[12] = uint32_t(counter);
    s[13] = uint32_t(counter >> 32);
    size_t take;
    if (n >= 256) {
      block4(s, ks);
      take = 256;
      counter += 4;
    } else {
      block(s, ks);
      take = n < 64 ? n : 64;
      counter += 1;
    }
    for (size_t i = 0; i < take; ++i) out[i] = in[i] ^ ks[i];
    in += take;
    out += take;
    n -= take;
  }
  pv::wipe(sub, sizeof sub);
  pv::wipe(s, sizeof s);
  pv::wipe(ks, sizeof ks);
}

}  // namespace tandri::cryptvfs
