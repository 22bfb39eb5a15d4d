// libFuzzer target: received frames through unpack and unmarshal, then the text and JSON forms.
// Oracle: re-encoding a decoded node must succeed, and after that first re-encoding (which
// normalises what the format does not carry back: empty or none attribute values, an empty
// content list, a raw agent byte on the phone-number server) decode and encode are
// a fixpoint.
#include "tandri/binary/codec.hpp"
#include "tandri/binary/node_text.hpp"

#include <cstdlib>

namespace {

tandri::Node roundTrip(const tandri::Node& n) {
  auto frame = tandri::marshal(n);
  if (!frame) std::abort();
  auto back = tandri::unmarshal(pv::ByteView(*frame).subspan(1));
  if (!back) std::abort();
  return std::move(*back);
}

// The tag "0" encodes as an empty list, which does not decode as a node: no round trip.
bool hasZeroTag(const tandri::Node& n) {
  if (n.Tag == "0") return true;
  for (const auto& c : n.GetChildren())
    if (hasZeroTag(c)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pv::Bytes storage;
  auto body = tandri::unpack(pv::ByteView(data, size), storage);
  if (!body) return 0;
  auto node = tandri::unmarshal(*body);
  if (!node) return 0;
  (void)node->toString();
  (void)tandri::nodeToJSON(*node);
  if (hasZeroTag(*node)) return 0;
  tandri::Node once = roundTrip(*node);
  if (!(roundTrip(once) == once)) std::abort();
  return 0;
}
