/*
 * Packs an inner record and its version into a sub-protocol, and opens it again. Opening compares
 * the version before it looks at the payload, so a mismatch decodes nothing and yields an error
 * naming the target's type. Packing encodes first, so a failed encode leaves the sub-protocol
 * unchanged.
 */
#include "tandri/proto/subprotocol.hpp"

#include "common/format.hpp"

#include <google/protobuf/descriptor.h>

#include <algorithm>

namespace tandri::proto {

const pv::Error ErrUnsupportedVersion = pv::Error::named("unsupported subprotocol version");

std::string recordTypeName(const google::protobuf::Descriptor* d) {
  const std::string& file = d->file()->name();
  std::string folder = file.substr(0, file.find('/'));
  std::string name = d->full_name();
  const std::string& pkg = d->file()->package();
  // Erases the package and its dot: "WAMsgTransport.MessageTransport.Protocol" loses 15
  // characters, then becomes "MessageTransport_Protocol".
  if (!pkg.empty()) name.erase(0, pkg.size() + 1);
  std::replace(name.begin(), name.end(), '.', '_');
  return "*" + folder + "." + name;
}

pv::Status unmarshalSubProtocol(Record& target, const WACommon::SubProtocol* sub, int32_t expected) {
  int32_t version = sub != nullptr ? sub->version() : 0;
  if (version != expected) {
    return pv::fail(pv::errorf("%w %d in %s (expected %d)", ErrUnsupportedVersion, version,
                               recordTypeName(target.GetDescriptor()), expected));
  }
  return decode(sub != nullptr ? std::string_view(sub->payload()) : std::string_view(), target);
}

pv::Status marshalSubProtocol(const Record& inner, int32_t version, WACommon::SubProtocol& sub) {
  auto bytes = encode(inner);
  if (!bytes) return pv::fail(bytes.error());
  sub.set_payload(std::string(pv::text(*bytes)));
  sub.set_version(version);
  return {};
}

}  // namespace tandri::proto
