// What decoding a record would cost in memory, read from its wire format without decoding it.
//
// A size cap on encoded bytes is no cap on the memory their decoding takes: an empty sub-record
// costs two bytes of input and a whole object once decoded (SyncActionValue, with its many
// optional sub-records, is some hundreds of bytes), an empty element of a repeated text a string
// object, an unknown field an entry in the unknown-field set. Readers of outside input whose
// inflated size alone is bounded check this estimate before they decode.
//
// The walk follows the record type's schema: every sub-record occurrence (singular or repeated,
// known groups included) is charged its object's size plus an allocation; an element of a
// repeated text or bytes field a string and its bytes; an element of a repeated number (packed
// or not) its width; an unknown field its entry (and its bytes). Singular numbers and texts are
// charged nothing beyond the input they take. It needs no memory beyond one entry per nesting
// level, and stops at the first byte that is not wire format or past kMaxDepth (the decoder
// refuses those): the estimate then covers what precedes it.
#pragma once

#include "common/bytes.hpp"

#include <cstdint>

namespace google::protobuf {
class Descriptor;
}

namespace tandri::proto {

struct DecodedSize {
  uint64_t bytes = 0;    // estimated memory of the decoded record tree, the top record excluded
  uint64_t objects = 0;  // sub-records, repeated elements and unknown fields it would hold
};

DecodedSize decodedSize(pv::ByteView data, const google::protobuf::Descriptor& type);

}  // namespace tandri::proto
