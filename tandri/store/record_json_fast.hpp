// The fast road of the stored record JSON reader: texts exactly as this project's writer spells
// them (its key order, no whitespace, canonical base64), read by matching the writer's literals.
//
// Contract: readWrittenSession either fills `rec` with exactly the record the general reader
// (signal_record_json.cpp) would read from the same text and returns true, or returns false
// having used some arena memory and left `rec` in any state; the caller then reads the text again
// with the general reader, which also gives every error. So the fast road never decides what a
// text means, only that it has the one form whose meaning is plain.
#pragma once

#include <cstdint>
#include <string_view>

#include "tandri/store/record_wire.hpp"

namespace tandri::store {

// Standard padded base64, canonical only, into `o` (room for t.size() / 4 * 3 bytes and one more
// that it may overwrite): the decoded size, or -1 for anything else (the caller then asks the
// general decoder, which either accepts it too or names the offending byte).
long fastBase64(std::string_view t, uint8_t* o);

// A session record text in the writer's form into `rec` (a fresh RecordStructure).
[[nodiscard]] bool readWrittenSession(std::string_view text, wire::WireArena& a, wire::WireMsg& rec);

}  // namespace tandri::store
