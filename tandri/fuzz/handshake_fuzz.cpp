// libFuzzer target: what the server sends in the handshake. Each input is
//   - a server hello (an encoded HandshakeMessage) answered by a fresh client handshake: its
//     decoding and the checks before the first decryption (a random input cannot pass the
//     AEAD, which is the point of it);
//   - a decrypted certificate chain (an encoded CertChain) checked as received, and checked again
//     after this target signed its records anew with the root and intermediate keys it holds, so
//     that the details decoding, the serial, key and validity checks see fuzzed input past the
//     signatures. The leaf is matched against its own key or a fixed one, by the first byte.
// Oracle: no crash, leak or sanitizer report.
#include "tandri/handshake.hpp"
#include "tandri/proto/waCert/WACert.pb.h"
#include "tandri/socket/errors.hpp"

namespace {

using namespace tandri;
using Chain = WACert::CertChain;
using Details = WACert::CertChain::NoiseCertificate::Details;

struct Keys {
  KeyPair root = NewKeyPair(), inter = NewKeyPair(), ephemeral = NewKeyPair(), noise = NewKeyPair(), server = NewKeyPair();
  std::array<uint8_t, 32> rootKey{};
  Keys() { std::copy(root.Pub.begin(), root.Pub.end(), rootKey.begin()); }
};

std::string sign(const KeyPair& k, const std::string& bytes) {
  Signature64 s = signMessage(k.Priv, pv::view(bytes));
  return std::string(s.begin(), s.end());
}

// The chain with the intermediate's key replaced by ours and both records signed; none when a
// record does not decode.
std::optional<std::string> resigned(const Keys& k, pv::ByteView input, std::string& leafKey) {
  Chain c;
  Details inter, leaf;
  if (!c.ParseFromArray(input.data(), static_cast<int>(input.size())) || !inter.ParseFromString(c.intermediate().details()) ||
      !leaf.ParseFromString(c.leaf().details())) {
    return std::nullopt;
  }
  inter.set_key(std::string(k.inter.Pub.begin(), k.inter.Pub.end()));
  std::string interBytes = inter.SerializeAsString();
  c.mutable_intermediate()->set_details(interBytes);
  c.mutable_intermediate()->set_signature(sign(k.root, interBytes));
  c.mutable_leaf()->set_signature(sign(k.inter, c.leaf().details()));
  leafKey = leaf.key();
  return c.SerializeAsString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Keys k;
  const pv::ByteView input(data, size);
  const TimePoint now = TimePoint{} + std::chrono::seconds(1700000000);

  ClientHandshake hs(k.ephemeral, k.noise, k.rootKey);
  if (hs.hello(pv::ByteView(WAConnHeader))) {
    (void)hs.respond(input, now, [] { return pv::Result<store::ClientPayload>(store::ClientPayload{}); });
  }

  (void)verifyServerCert(input, pv::ByteView(k.server.Pub), k.rootKey, now);
  std::string leafKey;
  if (auto chain = resigned(k, input, leafKey)) {
    pv::ByteView staticKey = (size > 0 && (data[0] & 1)) ? pv::view(leafKey) : pv::ByteView(k.server.Pub);
    (void)verifyServerCert(pv::view(*chain), staticKey, k.rootKey, now);
  }
  return 0;
}
