// AES-GCM with a 12-byte nonce and a 16-byte tag: the Noise ciphers, media-retry payloads, bot
// messages and passkey pairing.
//
// Ciphertexts are the encrypted bytes followed by the tag. An IV of any other length than 12 is
// refused before anything is sealed or opened. An authentication failure is ErrGCMAuth, returned
// unwrapped so callers can add their own context.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"

#include <memory>

namespace tandri::gcmutil {

extern const pv::Error ErrGCMAuth;  // "cipher: message authentication failed"

inline constexpr size_t NonceSize = 12;
inline constexpr size_t TagSize = 16;

// A keyed AES-GCM cipher. One object is not safe for concurrent use; make one per direction.
class Cipher {
 public:
  Cipher(Cipher&&) noexcept;
  Cipher& operator=(Cipher&&) noexcept;
  ~Cipher();

  // Appends the sealed bytes (ciphertext || tag) to `out`.
  [[nodiscard]] pv::Status seal(pv::ByteView iv, pv::ByteView plaintext, pv::ByteView ad, pv::Bytes& out);
  // Appends the opened plaintext to `out`; on failure `out` is left as it was.
  [[nodiscard]] pv::Status open(pv::ByteView iv, pv::ByteView sealed, pv::ByteView ad, pv::Bytes& out);

 private:
  friend pv::Result<Cipher> prepare(pv::ByteView key);
  struct Impl;
  explicit Cipher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "failed to initialize AES cipher: %w" for a key of other than 16, 24 or 32 bytes.
[[nodiscard]] pv::Result<Cipher> prepare(pv::ByteView key);
[[nodiscard]] pv::Result<pv::Bytes> encrypt(pv::ByteView key, pv::ByteView iv, pv::ByteView plaintext, pv::ByteView ad);
[[nodiscard]] pv::Result<pv::Bytes> decrypt(pv::ByteView key, pv::ByteView iv, pv::ByteView sealed, pv::ByteView ad);

}  // namespace tandri::gcmutil
