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

// Whether the AVX2 paths of XChaCha12 and NH run: on when the CPU has AVX2. Tests turn them off
// to check the portable paths against the same vectors; setAvx2(true) on a CPU without AVX2
// keeps them off.
void setAvx2(bool on);
bool avx2();

}  // namespace tandri::cryptvfs
