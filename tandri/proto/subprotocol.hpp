// Version-checked opening of a sub-protocol.
//
// A WACommon.SubProtocol carries the encoding of an inner record together with that record's
// sub-protocol version. Unmarshal is the only way such a payload is opened: it decodes `payload`
// into the target only when `version` (0 when the sub-protocol or its version is absent) equals the
// version the caller expects, and otherwise leaves the target empty and fails with an error that
// wraps ErrUnsupportedVersion:
//   "unsupported subprotocol version 1 in *waMsgApplication.MessageApplication (expected 2)"
// The type name is an asterisk, the schema folder, a dot and the record name (nested names joined
// with underscores). A matching version decodes with the runtime's rules and returns its error
// unchanged; the payload is not inspected first.
#pragma once

#include "common/error.hpp"
#include "tandri/proto/runtime.hpp"
#include "tandri/proto/waCommon/WACommon.pb.h"

#include <cstdint>
#include <string>

namespace tandri::proto {

// "unsupported subprotocol version"
extern const pv::Error ErrUnsupportedVersion;

// "*waMsgApplication.MessageApplication" for WAMsgApplication.MessageApplication.
std::string recordTypeName(const google::protobuf::Descriptor* d);

pv::Status unmarshalSubProtocol(Record& target, const WACommon::SubProtocol* sub, int32_t expected);

template <class T>
  requires std::derived_from<T, Record>
pv::Result<T> Unmarshal(const WACommon::SubProtocol* sub, int32_t expected) {
  T target;
  if (auto st = unmarshalSubProtocol(target, sub, expected); !st) return pv::fail(st.error());
  return target;
}

// Fills `sub` with the encoding of `inner` at `version` (the reverse of Unmarshal).
pv::Status marshalSubProtocol(const Record& inner, int32_t version, WACommon::SubProtocol& sub);

}  // namespace tandri::proto
