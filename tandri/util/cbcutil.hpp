// AES-CBC with PKCS#7 padding, for app-state values and media files.
//
// Unpadding reads only the last byte and checks it against the length; it does not compare the
// other padding bytes. That is deliberate and safe only because every caller verifies a MAC over
// the ciphertext before decrypting: do not use this on unauthenticated data.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"

#include <span>

namespace tandri::cbcutil {

// With a 16-byte IV: the CBC encryption of plaintext || padding. With an empty IV: a random IV
// followed by that encryption. Keys of 16, 24 or 32 bytes.
[[nodiscard]] pv::Result<pv::Bytes> encrypt(pv::ByteView key, pv::ByteView iv, pv::ByteView plaintext);

// Decrypts `ciphertext` in place and returns the plaintext as a view into it.
[[nodiscard]] pv::Result<std::span<uint8_t>> decrypt(pv::ByteView key, pv::ByteView iv, std::span<uint8_t> ciphertext);

}  // namespace tandri::cbcutil
