// The binary node format: Marshal (node -> frame), Unpack (frame -> node bytes) and Unmarshal
// (node bytes -> node).
//
// Frame: one flag byte, then the node bytes; flag bit 0x02 means the rest is a zlib stream.
// Node:  list header (0 | 248 n | 249 nn) of size 2*attrs + 1 (+1 with content), the tag, then
//        key/value pairs, then the content. Texts are tokens, nibble/hex-packed digits, or byte
//        strings (252 n | 253 nnn (20 bits) | 254 nnnn); JIDs have their own tags (245-247, 250).
// All integers are big-endian.
//
// The decoder reads network input: it is bounds-checked, stops at the first error (which names
// the position), bounds nesting at MaxDecodeDepth, never reserves more than the remaining bytes
// can fill, and Unpack inflates at most MaxUnpackedSize bytes. The only values that nest are node
// lists, and every list level counts towards the bound: the user and server of an address must be
// texts (or none where allowed), and anything else there fails at its tag byte with
// ErrInvalidJIDType, unread; an attribute value that is a list fails the same way.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/binary/node.hpp"

namespace tandri {

extern const pv::Error ErrInvalidType;     // "unsupported payload type"
extern const pv::Error ErrInvalidJIDType;  // "invalid JID type"
extern const pv::Error ErrInvalidNode;     // "invalid node"
extern const pv::Error ErrInvalidToken;    // "invalid token with tag"
extern const pv::Error ErrNonStringKey;    // "non-string key"
extern const pv::Error ErrEOF;             // "EOF": the input ended inside a value

// Deepest nesting of node lists the decoder follows; real stanzas stay far below it.
inline constexpr int MaxDecodeDepth = 64;
// Largest inflated frame Unpack produces (frames themselves are at most 16 MiB).
inline constexpr size_t MaxUnpackedSize = 64u << 20;

// The frame of `node`: the flag byte 0 and the encoding. Fails only on the caller's contract
// violations (a text or byte string of 2^31 - 1 bytes or more, more than 65,535 list entries,
// a device above 255 in the agent form).
[[nodiscard]] pv::Result<pv::Bytes> marshal(const Node& node);
// Appends the encoding of `node` (without the flag byte) to `out`.
[[nodiscard]] pv::Status encodeNode(const Node& node, pv::Bytes& out);

// The node bytes of a received frame. Uncompressed frames give a view into `frame`; compressed
// ones are inflated into `storage`, and the view points into it.
[[nodiscard]] pv::Result<pv::ByteView> unpack(pv::ByteView frame, pv::Bytes& storage);

// Exactly one node from `data`. Byte contents share one copy of `data`, made only when the node
// has byte contents.
[[nodiscard]] pv::Result<Node> unmarshal(pv::ByteView data);
// As above, adopting the buffer instead of copying it.
[[nodiscard]] pv::Result<Node> unmarshal(std::shared_ptr<const pv::Bytes> data);

}  // namespace tandri
