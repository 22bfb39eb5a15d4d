// The key stretching and the counter-mode cipher of pairing by phone code: PBKDF2-HMAC-SHA256
// (RFC 8018) over the linking code and AES-256 in counter mode (NIST SP 800-38A: the 16-byte IV
// is the first counter block, incremented as one 128-bit big-endian number) over the phone's
// wrapped ephemeral key.
//
// Counter mode has no authentication: the result of a wrong key or IV is garbage of the same
// length, never an error. Callers authenticate what they derive from it some other way.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"

#include <cstddef>
#include <cstdint>

namespace tandri::linkcrypto {

// `length` bytes (1 to 1024) of PBKDF2-HMAC-SHA256; `iterations` must be at least 1.
[[nodiscard]] pv::Result<pv::SecureBytes> pbkdf2Sha256(pv::ByteView password, pv::ByteView salt, uint32_t iterations,
                                                       size_t length);

// Encrypts or decrypts (the same operation) with a 32-byte key and a 16-byte IV; other sizes fail
// with "invalid key size %d" / "invalid IV size %d".
[[nodiscard]] pv::Result<pv::Bytes> aes256ctr(pv::ByteView key, pv::ByteView iv, pv::ByteView data);

}  // namespace tandri::linkcrypto
