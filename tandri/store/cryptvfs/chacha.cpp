// XChaCha12, where most of the file layer's time goes. With AVX-512, sixteen consecutive blocks
// run in 512-bit registers; with AVX2, eight in 256-bit ones; otherwise four run side by side in
// 128-bit vector lanes (SSE2 on x86-64, NEON on arm64) and single blocks take the tail.
#include "tandri/store/cryptvfs/chacha.hpp"

#include "common/bytes.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>

namespace tandri::cryptvfs {
namespace {

constexpr int kDoubleRounds = 6;  // 12 rounds

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void store32(uint8_t* p, uint32_t v) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "keystream words are stored little-endian");
  std::memcpy(p, &v, 4);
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

// Keystream for the four blocks from s's counter on, written as 256 consecutive bytes. Lane j of
// every vector belongs to block counter + j.
void block4(const uint32_t s[16], uint8_t out[256]) {
  u32x4 x[16], in[16];
  for (int i = 0; i < 16; ++i) in[i] = u32x4{} + s[i];
  uint64_t c = uint64_t(s[12]) | uint64_t(s[13]) << 32;
  for (int j = 0; j < 4; ++j) {
    in[12][j] = uint32_t(c + uint64_t(j));
    in[13][j] = uint32_t((c + uint64_t(j)) >> 32);
  }
  for (int i = 0; i < 16; ++i) x[i] = in[i];
  rounds(x);
  for (int i = 0; i < 16; ++i) {
    u32x4 v = x[i] + in[i];
    for (int j = 0; j < 4; ++j) store32(out + 64 * j + 4 * i, v[j]);
  }
}

#if defined(__x86_64__)
// Eight blocks in 256-bit registers with byte-shuffle rotations; the keystream is transposed
// back to block order in registers and XORed straight into `out` (512 bytes).
__attribute__((target("avx2"))) void xor8Avx2(const uint32_t s[16], const uint8_t* in, uint8_t* out) {
  const __m256i rot16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4,
                                         5, 10, 11, 8, 9, 14, 15, 12, 13);
  const __m256i rot8 = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2, 7, 4, 5, 6,
                                        11, 8, 9, 10, 15, 12, 13, 14);
  __m256i in0[16], x[16];
  for (int i = 0; i < 16; ++i) in0[i] = _mm256_set1_epi32(int(s[i]));
  // 64-bit counter per lane: low word + j, carrying into the high word.
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256i lo = _mm256_add_epi32(in0[12], lanes);
  __m256i carry = _mm256_cmpgt_epi32(_mm256_xor_si256(in0[12], _mm256_set1_epi32(INT32_MIN)),
                                     _mm256_xor_si256(lo, _mm256_set1_epi32(INT32_MIN)));
  in0[12] = lo;
  in0[13] = _mm256_sub_epi32(in0[13], carry);  // carry is all ones (-1) where the low word wrapped
  for (int i = 0; i < 16; ++i) x[i] = in0[i];
#define PV_QR(a, b, c, d)                                                                          \
  x[a] = _mm256_add_epi32(x[a], x[b]);                                                             \
  x[d] = _mm256_shuffle_epi8(_mm256_xor_si256(x[d], x[a]), rot16);                                 \
  x[c] = _mm256_add_epi32(x[c], x[d]);                                                             \
  x[b] = _mm256_xor_si256(x[b], x[c]);                                                             \
  x[b] = _mm256_or_si256(_mm256_slli_epi32(x[b], 12), _mm256_srli_epi32(x[b], 20));                \
  x[a] = _mm256_add_epi32(x[a], x[b]);                                                             \
  x[d] = _mm256_shuffle_epi8(_mm256_xor_si256(x[d], x[a]), rot8);                                  \
  x[c] = _mm256_add_epi32(x[c], x[d]);                                                             \
  x[b] = _mm256_xor_si256(x[b], x[c]);                                                             \
  x[b] = _mm256_or_si256(_mm256_slli_epi32(x[b], 7), _mm256_srli_epi32(x[b], 25));
  for (int r = 0; r < kDoubleRounds; ++r) {
    PV_QR(0, 4, 8, 12) PV_QR(1, 5, 9, 13) PV_QR(2, 6, 10, 14) PV_QR(3, 7, 11, 15)
    PV_QR(0, 5, 10, 15) PV_QR(1, 6, 11, 12) PV_QR(2, 7, 8, 13) PV_QR(3, 4, 9, 14)
  }
#undef PV_QR
  for (int i = 0; i < 16; ++i) x[i] = _mm256_add_epi32(x[i], in0[i]);
  // Transpose each group of four words: afterwards q[g][j] holds words 4g..4g+3 of block j in
  // its low half and of block j+4 in its high half.
  __m256i q[4][4];
  for (int g = 0; g < 4; ++g) {
    __m256i t0 = _mm256_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
    __m256i t1 = _mm256_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
    __m256i t2 = _mm256_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
    __m256i t3 = _mm256_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
    q[g][0] = _mm256_unpacklo_epi64(t0, t2);
    q[g][1] = _mm256_unpackhi_epi64(t0, t2);
    q[g][2] = _mm256_unpacklo_epi64(t1, t3);
    q[g][3] = _mm256_unpackhi_epi64(t1, t3);
  }
#define PV_PUT(off, ks)                                                                                  \
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (off)),                                         \
                      _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + (off))), (ks)))
  for (int j = 0; j < 4; ++j) {
    PV_PUT(64 * j, _mm256_permute2x128_si256(q[0][j], q[1][j], 0x20));
    PV_PUT(64 * j + 32, _mm256_permute2x128_si256(q[2][j], q[3][j], 0x20));
    PV_PUT(64 * (j + 4), _mm256_permute2x128_si256(q[0][j], q[1][j], 0x31));
    PV_PUT(64 * (j + 4) + 32, _mm256_permute2x128_si256(q[2][j], q[3][j], 0x31));
  }
#undef PV_PUT
}
#endif

#if defined(__x86_64__)
// Sixteen blocks in 512-bit registers with native rotations; the keystream is transposed back
// to block order in registers (4x4 words within each 128-bit lane, then 4x4 lanes) and XORed
// straight into the first `len` (at most 1024) bytes of `out`, a partial block through a mask.
// GCC 12 reports the undefined pass-through operand inside _mm512_rol_epi32 as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
__attribute__((target("avx512f,avx512bw"))) void xor16Avx512(const uint32_t s[16], const uint8_t* in, uint8_t* out,
                                                             size_t len) {
  __m512i in0[16], x[16];
  for (int i = 0; i < 16; ++i) in0[i] = _mm512_set1_epi32(int(s[i]));
  // 64-bit counter per lane: low word + j, carrying into the high word.
  __m512i lo = _mm512_add_epi32(in0[12], _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  __mmask16 wrapped = _mm512_cmplt_epu32_mask(lo, in0[12]);
  in0[12] = lo;
  in0[13] = _mm512_mask_add_epi32(in0[13], wrapped, in0[13], _mm512_set1_epi32(1));
  for (int i = 0; i < 16; ++i) x[i] = in0[i];
#define PV_QR(a, b, c, d)                                                    \
  x[a] = _mm512_add_epi32(x[a], x[b]);                                       \
  x[d] = _mm512_rol_epi32(_mm512_xor_si512(x[d], x[a]), 16);                 \
  x[c] = _mm512_add_epi32(x[c], x[d]);                                       \
  x[b] = _mm512_rol_epi32(_mm512_xor_si512(x[b], x[c]), 12);                 \
  x[a] = _mm512_add_epi32(x[a], x[b]);                                       \
  x[d] = _mm512_rol_epi32(_mm512_xor_si512(x[d], x[a]), 8);                  \
  x[c] = _mm512_add_epi32(x[c], x[d]);                                       \
  x[b] = _mm512_rol_epi32(_mm512_xor_si512(x[b], x[c]), 7);
  for (int r = 0; r < kDoubleRounds; ++r) {
    PV_QR(0, 4, 8, 12) PV_QR(1, 5, 9, 13) PV_QR(2, 6, 10, 14) PV_QR(3, 7, 11, 15)
    PV_QR(0, 5, 10, 15) PV_QR(1, 6, 11, 12) PV_QR(2, 7, 8, 13) PV_QR(3, 4, 9, 14)
  }
#undef PV_QR
  for (int i = 0; i < 16; ++i) x[i] = _mm512_add_epi32(x[i], in0[i]);
  // q[g][i], 128-bit lane k: words 4g..4g+3 of block 4k+i.
  __m512i q[4][4];
  for (int g = 0; g < 4; ++g) {
    __m512i t0 = _mm512_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
    __m512i t1 = _mm512_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
    __m512i t2 = _mm512_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
    __m512i t3 = _mm512_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
    q[g][0] = _mm512_unpacklo_epi64(t0, t2);
    q[g][1] = _mm512_unpackhi_epi64(t0, t2);
    q[g][2] = _mm512_unpacklo_epi64(t1, t3);
    q[g][3] = _mm512_unpackhi_epi64(t1, t3);
  }
  for (int i = 0; i < 4; ++i) {
    __m512i r0 = _mm512_shuffle_i32x4(q[0][i], q[1][i], 0x44), r1 = _mm512_shuffle_i32x4(q[0][i], q[1][i], 0xee);
    __m512i r2 = _mm512_shuffle_i32x4(q[2][i], q[3][i], 0x44), r3 = _mm512_shuffle_i32x4(q[2][i], q[3][i], 0xee);
    const __m512i ks[4] = {_mm512_shuffle_i32x4(r0, r2, 0x88), _mm512_shuffle_i32x4(r0, r2, 0xdd),
                           _mm512_shuffle_i32x4(r1, r3, 0x88), _mm512_shuffle_i32x4(r1, r3, 0xdd)};
    for (int k = 0; k < 4; ++k) {
      size_t off = size_t(64 * (4 * k + i));
      if (off + 64 <= len) {
        _mm512_storeu_si512(out + off, _mm512_xor_si512(_mm512_loadu_si512(in + off), ks[k]));
      } else if (off < len) {
        __mmask64 m = (__mmask64(1) << (len - off)) - 1;
        _mm512_mask_storeu_epi8(out + off, m, _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, in + off), ks[k]));
      }
    }
  }
}
#pragma GCC diagnostic pop
#endif

Simd detectSimd() {
#if defined(__x86_64__)
  // A static initialiser may run before the runtime's own feature detection.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx2"))
    return Simd::Avx512;
  if (__builtin_cpu_supports("avx2")) return Simd::Avx2;
#endif
  return Simd::Portable;
}
const Simd kCpuSimd = detectSimd();
std::atomic<Simd> useSimd{kCpuSimd};

}  // namespace

void setSimd(Simd level) { useSimd = std::min(level, kCpuSimd); }
Simd simd() { return useSimd.load(std::memory_order_relaxed); }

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
  uint8_t ks[512];
  const Simd level = simd();
  while (n > 0) {
    s[12] = uint32_t(counter);
    s[13] = uint32_t(counter >> 32);
    size_t take;
#if defined(__x86_64__)
    if (level == Simd::Avx512) {
      size_t part = n < 1024 ? n : 1024;
      xor16Avx512(s, in, out, part);
      in += part;
      out += part;
      n -= part;
      counter += 16;
      continue;
    }
    if (level == Simd::Avx2) {
      if (n >= 512) {
        xor8Avx2(s, in, out);
        in += 512;
        out += 512;
        n -= 512;
        counter += 8;
        continue;
      }
      std::memcpy(ks, in, n);
      std::memset(ks + n, 0, sizeof ks - n);
      xor8Avx2(s, ks, ks);
      std::memcpy(out, ks, n);
      break;
    }
#endif
    if (n >= 256) {
      block4(s, ks);
      take = 256;
      counter += 4;
    } else {
      block(s, ks);
      take = n < 64 ? n : 64;
      counter += 1;
    }
    size_t i = 0;
    for (; i + 8 <= take; i += 8) {
      uint64_t a, k;
      std::memcpy(&a, in + i, 8);
      std::memcpy(&k, ks + i, 8);
      a ^= k;
      std::memcpy(out + i, &a, 8);
    }
    for (; i < take; ++i) out[i] = in[i] ^ ks[i];
    in += take;
    out += take;
    n -= take;
  }
  pv::wipe(sub, sizeof sub);
  pv::wipe(s, sizeof s);
  pv::wipe(ks, sizeof ks);
}

}  // namespace tandri::cryptvfs
