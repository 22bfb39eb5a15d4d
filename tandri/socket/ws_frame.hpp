// Sans-IO: one outgoing WebSocket message of the client side, built whole so that it can be
// written with one call from whichever thread sends it.
#pragma once

#include "common/bytes.hpp"

#include <array>
#include <cstdint>

namespace tandri::detail {

// One final binary frame (FIN set, opcode 2, no extension bits) carrying `payload`, masked with
// `mask` as every frame a client sends must be. Layout: 0x82; the mask bit with the length (7
// bits, or 126 + 16-bit or 127 + 64-bit big-endian length); the 4 mask bytes; the payload, byte i
// XORed with mask[i % 4].
pv::Bytes encodeClientBinaryFrame(pv::ByteView payload, std::array<uint8_t, 4> mask);

// A mask for the next frame, from a cryptographically secure generator (no one may predict it from
// the frames before).
std::array<uint8_t, 4> nextFrameMask();

}  // namespace tandri::detail
