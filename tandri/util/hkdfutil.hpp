// HKDF-SHA256 (RFC 5869) with outputs of at most 255 bytes, and the SHA-256 and HMAC-SHA256
// primitives the protocol layers use.
#pragma once

#include "common/bytes.hpp"

#include <array>
#include <cstdint>

namespace tandri::hkdfutil {

// The first `length` bytes of HKDF-SHA256 (an empty salt is the RFC's string of zeros).
pv::SecureBytes sha256(pv::ByteView key, pv::ByteView salt, pv::ByteView info, uint8_t length);

}  // namespace tandri::hkdfutil

namespace tandri {

std::array<uint8_t, 32> sha256(pv::ByteView data);
std::array<uint8_t, 32> hmacSha256(pv::ByteView key, pv::ByteView data);

}  // namespace tandri
