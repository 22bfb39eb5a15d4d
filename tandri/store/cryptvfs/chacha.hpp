// XChaCha12 keystream (the stream cipher of Adiantum).
//
// Layout as Adiantum uses it: the 24-byte nonce's first 16 bytes go through HChaCha12 with the key
// to give a subkey; the remaining 8 nonce bytes and a 64-bit block counter (both little-endian)
// fill state words 12..15 as counter low, counter high, nonce low, nonce high ("original" ChaCha
// with a 64-bit counter). Internal to the file layer; exposed for the component vectors.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tandri::cryptvfs {

// HChaCha12: 32-byte subkey from a key and the first 16 nonce bytes.
void hchacha12(const uint8_t key[32], const uint8_t nonce16[16], uint8_t out[32]);

// out[0..n) ^= XChaCha12 keystream starting at 64-byte block `counter`; in and out may alias.
void xchacha12Xor(const uint8_t key[32], const uint8_t nonce[24], uint64_t counter, const uint8_t* in,
                  uint8_t* out, size_t n);

// The widest vector paths of XChaCha12 and NH that run (NH has no 512-bit path: one measured
// slower than the AVX2 path on AMD Zen 4): by default the widest the CPU has. Tests pick
// narrower ones to check every path against the same vectors; a level the CPU lacks gives the
// widest it has.
enum class Simd { Portable, Avx2, Avx512 };
void setSimd(Simd level);
Simd simd();

}  // namespace tandri::cryptvfs
