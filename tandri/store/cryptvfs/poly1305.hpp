// Poly1305 as the polynomial hash Adiantum uses, and NHPoly1305.
//
// Adiantum uses Poly1305 without its final "+ s" step: the value is the polynomial in the clamped
// 16-byte key r evaluated mod 2^130-5, reduced mod 2^128, as 16 little-endian bytes. Messages that
// are not a multiple of 16 bytes get the usual 0x01 byte and zero fill on the last block.
//
// NHPoly1305 key (1088 bytes): 16-byte Poly1305 key, then 1072 bytes of NH key (268 little-endian
// 32-bit words). The message is zero-filled to a multiple of 16 bytes and cut into 1024-byte
// chunks; each chunk's NH value (four 64-bit sums, 32 bytes) is fed to Poly1305 as two full blocks.
// An empty message hashes to zero. Internal to the file layer; exposed for the component vectors.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tandri::cryptvfs {

constexpr size_t kNhKeyWords = 268;

struct Poly1305Key {
  uint64_t r0, r1, r2;
};

Poly1305Key poly1305Clamp(const uint8_t key16[16]);

// Incremental Poly1305 over whole 16-byte blocks, with a padded final block.
class Poly1305 {
 public:
  explicit Poly1305(const Poly1305Key& k) : k_(k) {}
  void blocks(const uint8_t* m, size_t nblocks);
  // Feeds the tail of fewer than 16 bytes (if any) and writes the 16-byte value.
  void finish(const uint8_t* tail, size_t n, uint8_t out[16]);

 private:
  Poly1305Key k_;
  uint64_t h0_ = 0, h1_ = 0, h2_ = 0;
  void run(const uint8_t* m, size_t nblocks, uint64_t hibit);
};

// out = Poly1305(m) for any length.
void poly1305Hash(const Poly1305Key& k, const uint8_t* m, size_t n, uint8_t out[16]);

// out = NHPoly1305(m) with the split key.
void nhPoly1305(const Poly1305Key& pk, const uint32_t nh[kNhKeyWords], const uint8_t* m, size_t n,
                uint8_t out[16]);

}  // namespace tandri::cryptvfs
