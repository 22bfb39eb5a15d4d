// The runtime rules that every schema record follows.
//
// Records are the classes that protoc generates from the schema files; they are plain data, owned
// by whoever holds them, and not locked (one writer at a time, any number of readers).
//
// - encode: a record to its binary form. Fails with ErrRequiredNotSet when a required field is unset
//   anywhere in the record tree (the runtime checks this only in debug builds, so it is done here).
//   A present record with no field set encodes to zero bytes. Fields that a decoded record carried
//   but its schema does not list are written back after the record's own fields.
// - decode: bytes into a record, replacing what it held. Fails with ErrInvalidData on malformed input
//   or nesting deeper than kMaxDepth records, and with ErrRequiredNotSet when a required field is
//   unset anywhere once the whole input is read; the record must not be used after a failure.
//   When the caller's stack is too small for input that deep, the parse runs on a helper thread
//   with a stack sized for it, so the caller's stack size does not limit what decodes; encode and
//   deepCopy do the same. Destroying such a record still takes its owner's stack (about 50 bytes a
//   level in optimised builds, so any default thread stack).
// - deepCopy: a record that shares nothing with the original, unknown fields included. Copy
//   construction and CopyFrom of the generated classes do the same; Clear() empties a record.
// - textForm: one line of the text format for logs, with the set fields and the unknown fields.
//   Enum fields (declared as int32, see enums.hpp) print their value name, or the number when the
//   enum does not declare it. Nothing parses this form and it may change between builds.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"

#include <google/protobuf/message.h>

#include <concepts>
#include <memory>
#include <string>

namespace tandri::proto {

using Record = google::protobuf::Message;

// Deepest nesting of records that decode accepts.
inline constexpr int kMaxDepth = 10000;

// Named errors; the returned errors wrap them with the record's full name and the detail.
extern const pv::Error ErrInvalidData;     // "proto: cannot parse invalid wire-format data"
extern const pv::Error ErrRequiredNotSet;  // "proto: required field not set"

pv::Result<pv::Bytes> encode(const Record& record);
// Appends the encoding to `out` (unchanged on failure).
pv::Status encodeAppend(const Record& record, pv::Bytes& out);

pv::Status decode(pv::ByteView data, Record& record);
inline pv::Status decode(std::string_view data, Record& record) { return decode(pv::view(data), record); }

// A freshly decoded record of type T.
template <class T>
pv::Result<T> decodeAs(pv::ByteView data) {
  T record;
  if (auto st = decode(data, record); !st) return pv::fail(st.error());
  return record;
}

std::unique_ptr<Record> deepCopy(const Record& record);
template <class T>
  requires std::derived_from<T, Record>
T deepCopy(const T& record) {
  return T(record);
}

std::string textForm(const Record& record);

}  // namespace tandri::proto
