// AES-GCM with a 12-byte nonce and a 16-byte tag, keyed once. The key schedule is set up when the
// cipher is prepared, so sealing and opening a frame costs only the per-message nonce set-up.
// One cipher must not be used from two threads at once (the Noise socket keeps one per direction,
// each used by a single writer or reader).
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"

#include <array>
#include <cstdint>
#include <memory>

namespace tandri {

extern const pv::Error ErrGCMOpen;  // "cipher: message authentication failed"

inline constexpr size_t GCMTagSize = 16;
using GCMNonce = std::array<uint8_t, 12>;

// The transport nonce: 8 zero bytes, then the 32-bit counter big-endian.
GCMNonce generateIV(uint32_t counter);

class GCMCipher {
 public:
  GCMCipher();  // not prepared; sealing with it is a programming error
  ~GCMCipher();
  GCMCipher(GCMCipher&&) noexcept;
  GCMCipher& operator=(GCMCipher&&) noexcept;

  // AES-128/192/256 by key length; other lengths fail.
  static pv::Result<GCMCipher> Prepare(pv::ByteView key);
  bool prepared() const { return impl_ != nullptr; }

  // Writes ciphertext ‖ tag (plain.size() + 16 bytes) to `out`; `out` may equal plain.data().
  void seal(const GCMNonce& nonce, pv::ByteView plain, pv::ByteView ad, uint8_t* out) const;
  pv::Bytes seal(const GCMNonce& nonce, pv::ByteView plain, pv::ByteView ad = {}) const;
  // Opens ciphertext ‖ tag into `out` (sealed.size() - 16 bytes; `out` may equal sealed.data()).
  // ErrGCMOpen when the input is shorter than a tag or does not authenticate; `out` then holds
  // nothing meaningful.
  pv::Status open(const GCMNonce& nonce, pv::ByteView sealed, pv::ByteView ad, uint8_t* out) const;
  pv::Result<pv::Bytes> open(const GCMNonce& nonce, pv::ByteView sealed, pv::ByteView ad = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// X25519 (RFC 7748). `x25519Public` multiplies the base point; `x25519Shared` fails for a public
// key of low order (all-zero result).
std::array<uint8_t, 32> x25519Public(pv::ByteView priv);
pv::Result<std::array<uint8_t, 32>> x25519Shared(pv::ByteView priv, pv::ByteView pub);

// HKDF-SHA256 with empty info, 64 bytes of output split in two halves.
struct KeyHalves {
  std::array<uint8_t, 32> first;
  std::array<uint8_t, 32> second;
  ~KeyHalves();
};
pv::Result<KeyHalves> hkdfSplit(pv::ByteView salt, pv::ByteView ikm);

std::array<uint8_t, 32> sha256(pv::ByteView a, pv::ByteView b = {});

}  // namespace tandri
