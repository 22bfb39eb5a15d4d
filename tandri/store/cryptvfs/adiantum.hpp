// Adiantum: length-preserving, tweakable encryption of one message of at least 16 bytes.
//
// Construction as published (XChaCha12, AES-256, NH, Poly1305). Subkeys come from the 32-byte key
// K as the XChaCha12 keystream under nonce 01 00..00 (24 bytes), counter 0: 32 bytes AES-256 key,
// 16 bytes Poly1305 key for the tweak, 16 bytes Poly1305 key and 1072 bytes NH key for the message.
// With P = P_L || P_R (P_R the last 16 bytes) and H(T, X) = Poly1305_T(LE64(8|X|) || 0^8 || T) +
// NHPoly1305_M(X) mod 2^128:
//   P_M = P_R + H(T, P_L);  C_M = AES(P_M);  C_L = P_L ^ XChaCha12(nonce C_M || 01 00 00 00 0^4);
//   C_R = C_M - H(T, C_L).
// An instance is not safe for concurrent use; make one per thread or per open file.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tandri::cryptvfs {

class Adiantum {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kMinMessage = 16;

  // Fails for a key that is not 32 bytes or when the AES context cannot be made.
  static pv::Result<Adiantum> create(pv::ByteView key);
  ~Adiantum();
  Adiantum(Adiantum&&) noexcept;
  Adiantum& operator=(Adiantum&&) noexcept;

  // In place; `len` must be at least 16 (shorter messages are left untouched and return false).
  bool encrypt(pv::ByteView tweak, uint8_t* data, size_t len);
  bool decrypt(pv::ByteView tweak, uint8_t* data, size_t len);

 private:
  struct Keys;
  explicit Adiantum(std::unique_ptr<Keys> k);
  // H(T, X) = tweakHash(T, |X|) + NHPoly1305(X).
  void tweakHash(pv::ByteView tweak, size_t bulkLen, uint8_t out[16]) const;
  void hash(const uint8_t tweakPart[16], const uint8_t* bulk, size_t bulkLen, uint8_t out[16]) const;
  void stream(const uint8_t cm[16], uint8_t* bulk, size_t bulkLen) const;
  std::unique_ptr<Keys> k_;
};

}  // namespace tandri::cryptvfs
