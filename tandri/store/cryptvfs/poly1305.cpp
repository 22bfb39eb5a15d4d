// Poly1305 in 44/44/42-bit limbs with 128-bit products, and NH with 64-bit sums.
#include "tandri/store/cryptvfs/poly1305.hpp"

#include "tandri/store/cryptvfs/chacha.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tandri::cryptvfs {
namespace {

using u128 = unsigned __int128;
// Evaluates a polynomial modulo 2^130-5 over 16-byte blocks, and first compresses long messages
// with NH sums. nhPoly1305 cuts the message into chunks, nhAny picks the vector or portable
// routine, and the 32-byte result goes through Poly1305::blocks into the accumulator h0_..h2_. run
// does the multiplication and leaves the limbs only partly carried; finish completes the carries,
// reduces and writes 16 bytes. Call blocks any number of times, then finish once, because a padded
// tail changes the accumulator.
constexpr uint64_t kMask44 = 0xfffffffffff;
constexpr uint64_t kMask42 = 0x3ffffffffff;

// Little-endian words as single loads and stores (GCC does not merge the byte loops).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are read and written little-endian");
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

constexpr size_t kNhUnit = 16;
constexpr size_t kNhChunk = 1024;

// NH over `n` bytes (a multiple of 16, at most 1024) into four 64-bit sums.
void nh(const uint32_t* key, const uint8_t* m, size_t n, uint64_t sums[4]) {
  // Pass j uses the key shifted by 4*j words, so the key must run 12 words past the message. For
  // 1024 bytes the last unit starts at word 252 and pass 3 reads up to word 267, the last of the
  // 268. Additions wrap at 32 bits and sums at 64; both wraps belong to the hash.
  uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (; n; n -= kNhUnit, m += kNhUnit, key += 4) {
    uint32_t m0 = load32(m), m1 = load32(m + 4), m2 = load32(m + 8), m3 = load32(m + 12);
    s0 += uint64_t(uint32_t(m0 + key[0])) * uint32_t(m2 + key[2]);
    s1 += uint64_t(uint32_t(m0 + key[4])) * uint32_t(m2 + key[6]);
    s2 += uint64_t(uint32_t(m0 + key[8])) * uint32_t(m2 + key[10]);
    s3 += uint64_t(uint32_t(m0 + key[12])) * uint32_t(m2 + key[14]);
    s0 += uint64_t(uint32_t(m1 + key[1])) * uint32_t(m3 + key[3]);
    s1 += uint64_t(uint32_t(m1 + key[5])) * uint32_t(m3 + key[7]);
    s2 += uint64_t(uint32_t(m1 + key[9])) * uint32_t(m3 + key[11]);
    s3 += uint64_t(uint32_t(m1 + key[13])) * uint32_t(m3 + key[15]);
  }
  sums[0] = s0;
  sums[1] = s1;
  sums[2] = s2;
  sums[3] = s3;
}

#if defined(__x86_64__)
// The same sums with AVX2. For one unit, t = message words + key words of passes 0,1 (t01) or
// 2,3 (t23), four lanes per pass. Two units U, V at a time: unpacking their t's by 64 bits gives
// (U.t0 U.t1 V.t0 V.t1) and (U.t2 U.t3 V.t2 V.t3) per pass, so each multiply yields U's and V's
// products side by side; the two 64-bit halves of a pass are added at the end. A last odd unit
// takes the portable path.
__attribute__((target("avx2"))) void nhAvx2(const uint32_t* key, const uint8_t* m, size_t n, uint64_t sums[4]) {
  __m256i acc01 = _mm256_setzero_si256(), acc23 = _mm256_setzero_si256();
  // V's key words begin 4 after U's, so the last pair of a full chunk starts at word 248 and its
  // load from key + 12 ends at word 267, still inside the key.
  for (; n >= 2 * kNhUnit; n -= 2 * kNhUnit, m += 2 * kNhUnit, key += 8) {
    __m256i mu = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m)));
    __m256i mv = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m + kNhUnit)));
    const auto* k = reinterpret_cast<const __m256i*>(key);
    const auto* k4 = reinterpret_cast<const __m256i*>(key + 4);
    __m256i u01 = _mm256_add_epi32(mu, _mm256_loadu_si256(k)), u23 = _mm256_add_epi32(mu, _mm256_loadu_si256(k + 1));
    __m256i v01 = _mm256_add_epi32(mv, _mm256_loadu_si256(k4)), v23 = _mm256_add_epi32(mv, _mm256_loadu_si256(k4 + 1));
    __m256i a01 = _mm256_unpacklo_epi64(u01, v01), b01 = _mm256_unpackhi_epi64(u01, v01);
    __m256i a23 = _mm256_unpacklo_epi64(u23, v23), b23 = _mm256_unpackhi_epi64(u23, v23);
    acc01 = _mm256_add_epi64(acc01, _mm256_mul_epu32(a01, b01));
    acc23 = _mm256_add_epi64(acc23, _mm256_mul_epu32(a23, b23));
    // _mm256_mul_epu32 multiplies only the low 32 bits of each 64-bit lane, which gave t0*t2
    // above; shifting both operands right by 32 brings in t1*t3.
    acc01 = _mm256_add_epi64(acc01, _mm256_mul_epu32(_mm256_srli_epi64(a01, 32), _mm256_srli_epi64(b01, 32)));
    acc23 = _mm256_add_epi64(acc23, _mm256_mul_epu32(_mm256_srli_epi64(a23, 32), _mm256_srli_epi64(b23, 32)));
  }
  alignas(32) uint64_t a[4], b[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(a), acc01);
  _mm256_store_si256(reinterpret_cast<__m256i*>(b), acc23);
  sums[0] = a[0] + a[1];
  sums[1] = a[2] + a[3];
  sums[2] = b[0] + b[1];
  sums[3] = b[2] + b[3];
  if (n) {
    uint64_t tail[4];
    // key and m have already moved past the paired units, so the tail unit meets the same key
    // words as in the portable loop.
    nh(key, m, n, tail);
    for (int i = 0; i < 4; ++i) sums[i] += tail[i];
  }
}
#endif
inline void nhAny(const uint32_t* key, const uint8_t* m, size_t n, uint64_t sums[4]) {
#if defined(__x86_64__)
  // Levels above Avx2 take this path too; NH has no wider variant here.
  if (simd() >= Simd::Avx2) return nhAvx2(key, m, n, sums);
#endif
  nh(key, m, n, sums);
}

}  // namespace

Poly1305Key poly1305Clamp(const uint8_t key16[16]) {
  uint64_t t0 = load64(key16), t1 = load64(key16 + 8);
  // Splits r at bits 44 and 88: the middle limb joins the top 20 bits of t0 with the low 24 of t1.
  // The masks cut the limbs to size and clear the clamped bits of r in the same step.
  return {t0 & 0xffc0fffffff, ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffff, (t1 >> 24) & 0x00ffffffc0f};
}

void Poly1305::run(const uint8_t* m, size_t nblocks, uint64_t hibit) {
  const uint64_t r0 = k_.r0, r1 = k_.r1, r2 = k_.r2;
  // Products that land at 2^132 fold back as 4 * 2^130 = 4 * 5 = 20 modulo 2^130-5, hence the
  // factor 20 on r1 and r2.
  const uint64_t s1 = r1 * 20, s2 = r2 * 20;
  uint64_t h0 = h0_, h1 = h1_, h2 = h2_;
  for (; nblocks; --nblocks, m += 16) {
    uint64_t t0 = load64(m), t1 = load64(m + 8);
    h0 += t0 & kMask44;
    h1 += ((t0 >> 44) | (t1 << 20)) & kMask44;
    // hibit is the 1 bit appended above the block. The top limb starts at bit 88, so 1 << 40
    // stands for 2^128; a padded tail passes 0 since its 1 is already among the bytes.
    h2 += (((t1 >> 24)) & kMask42) | hibit;
    u128 d0 = u128(h0) * r0 + u128(h1) * s2 + u128(h2) * s1;
    u128 d1 = u128(h0) * r1 + u128(h1) * r0 + u128(h2) * s2;
    u128 d2 = u128(h0) * r2 + u128(h1) * r1 + u128(h2) * r0;
    uint64_t c = uint64_t(d0 >> 44);
    h0 = uint64_t(d0) & kMask44;
    d1 += c;
    c = uint64_t(d1 >> 44);
    h1 = uint64_t(d1) & kMask44;
    d2 += c;
    c = uint64_t(d2 >> 42);
    h2 = uint64_t(d2) & kMask42;
    // The carry out of bit 130 returns as 5 times itself. h1 may end slightly above 44 bits, which
    // the 128-bit products of the next round absorb and finish clears.
    h0 += c * 5;
    c = h0 >> 44;
    h0 &= kMask44;
    h1 += c;
  }
  h0_ = h0;
  h1_ = h1;
  h2_ = h2;
}

void Poly1305::blocks(const uint8_t* m, size_t nblocks) { run(m, nblocks, uint64_t(1) << 40); }

void Poly1305::finish(const uint8_t* tail, size_t n, uint8_t out[16]) {
  // n must be below 16, or last[n] falls outside the buffer. With n zero, tail is not read and may
  // be null.
  if (n > 0) {
    uint8_t last[16] = {};
    std::memcpy(last, tail, n);
    last[n] = 1;
    run(last, 1, 0);
  }
  uint64_t h0 = h0_, h1 = h1_, h2 = h2_;
  // Two carry rounds bring each limb within its width, apart from a possible last carry into h1,
  // so that one conditional subtraction of p is enough.
  uint64_t c = h1 >> 44;
  h1 &= kMask44;
  h2 += c;
  c = h2 >> 42;
  h2 &= kMask42;
  h0 += c * 5;
  c = h0 >> 44;
  h0 &= kMask44;
  h1 += c;
  c = h1 >> 44;
  h1 &= kMask44;
  h2 += c;
  c = h2 >> 42;
  h2 &= kMask42;
  h0 += c * 5;
  c = h0 >> 44;
  h0 &= kMask44;
  h1 += c;
  // h - p when h >= p = 2^130 - 5, chosen without branches.
  uint64_t g0 = h0 + 5;
  c = g0 >> 44;
  g0 &= kMask44;
  uint64_t g1 = h1 + c;
  c = g1 >> 44;
  g1 &= kMask44;
  uint64_t g2 = h2 + c - (uint64_t(1) << 42);
  // If h + 5 reaches 2^130, g2 does not borrow, its top bit is 0 and keepG becomes all ones,
  // selecting g. Otherwise g2 wraps, the top bit is 1 and keepG is 0, keeping h.
  uint64_t keepG = (g2 >> 63) - 1;
  h0 = (h0 & ~keepG) | (g0 & keepG);
  h1 = (h1 & ~keepG) | (g1 & keepG);
  h2 = (h2 & ~keepG) | (g2 & keepG);
  store64(out, h0 | (h1 << 44));
  // The shift by 24 pushes the top two of h2's 42 bits out of the word, which is the reduction
  // modulo 2^128.
  store64(out + 8, (h1 >> 20) | (h2 << 24));
}

void poly1305Hash(const Poly1305Key& k, const uint8_t* m, size_t n, uint8_t out[16]) {
  Poly1305 p(k);
  p.blocks(m, n / 16);
  // For n = 37, two blocks are absorbed, the tail starts at offset 32 and 5 bytes remain.
  p.finish(m + (n & ~size_t(15)), n % 16, out);
}

void nhPoly1305(const Poly1305Key& pk, const uint32_t nhKey[kNhKeyWords], const uint8_t* m, size_t n,
                uint8_t out[16]) {
  Poly1305 p(pk);
  uint8_t hash[32];
  uint64_t sums[4];
  // Each chunk starts again at the first word of nhKey. An empty message skips the loop, so finish
  // writes sixteen zero bytes.
  while (n > 0) {
    size_t take = n < kNhChunk ? n : kNhChunk;
    if (take % kNhUnit == 0) {
      nhAny(nhKey, m, take, sums);
    } else {
      uint8_t padded[kNhChunk] = {};
      std::memcpy(padded, m, take);
      // Rounds up to whole units: a 6-byte remainder is hashed as 16 bytes, and 1010 bytes as
      // 1024, which still fits padded. The fill is zeros only, without the 0x01 byte that finish
      // would add.
      nhAny(nhKey, padded, (take + kNhUnit - 1) & ~(kNhUnit - 1), sums);
    }
    for (int i = 0; i < 4; ++i) store64(hash + 8 * i, sums[i]);
    p.blocks(hash, 2);
    m += take;
    n -= take;
  }
  p.finish(nullptr, 0, out);
}

}  // namespace tandri::cryptvfs
