/*
 * Mints Noise certificate chains for a fake server, good or spoiled in a chosen way, and keeps the
 * error text that belongs to each kind. mint fills in the details of both certificates, signs
 * them, damages some bytes or signatures and then encodes the chain. Details changed before
 * signing still carry a matching signature, while those changed afterwards do not. The keys are
 * made once per CertAuthority, so every chain from one object is minted under the same root.
 */
#include "testing/fakewa/cert_chain.hpp"

#include "tandri/proto/waCert/WACert.pb.h"

#include <array>
#include <cstdlib>

namespace tandri::testing {

namespace {

using Cert = WACert::CertChain::NoiseCertificate;
using Details = WACert::CertChain::NoiseCertificate::Details;

// Joins string literals at compile time, so the argument must itself be a literal.
#define PV_CERT_ERR(text) "failed to verify server cert: " text

// The size is fixed at 22: a new variant needs its own row and a larger size, or certVariantInfo
// aborts on it. Some rows share a text, WrongRoot and IntermediateTampered for instance, so the
// name and not the text tells variants apart.
constexpr std::array<CertVariantInfo, 22> kVariants{{
    {CertVariant::Good, "Good", "", false},
    {CertVariant::Undecodable, "Undecodable", PV_CERT_ERR("failed to unmarshal noise certificate: "), true},
    {CertVariant::NoLeafSignature, "NoLeafSignature", PV_CERT_ERR("missing parts of noise certificate"), false},
    {CertVariant::NoIntermediate, "NoIntermediate", PV_CERT_ERR("missing parts of noise certificate"), false},
    {CertVariant::IntermediateSignature63, "IntermediateSignature63",
     PV_CERT_ERR("unexpected length of intermediate cert signature 63 (expected 64)"), false},
    {CertVariant::LeafSignature65, "LeafSignature65", PV_CERT_ERR("unexpected length of leaf cert signature 65 (expected 64)"),
     false},
    {CertVariant::WrongRoot, "WrongRoot", PV_CERT_ERR("failed to verify intermediate cert signature"), false},
    {CertVariant::IntermediateTampered, "IntermediateTampered", PV_CERT_ERR("failed to verify intermediate cert signature"),
     false},
    {CertVariant::IntermediateExtraField, "IntermediateExtraField",
     PV_CERT_ERR("failed to verify intermediate cert signature"), false},
    {CertVariant::IntermediateDetailsGarbage, "IntermediateDetailsGarbage",
     PV_CERT_ERR("failed to unmarshal noise certificate details: "), true},
    {CertVariant::IntermediateIssuerSerial1, "IntermediateIssuerSerial1",
     PV_CERT_ERR("unexpected intermediate issuer serial 1 (expected 0)"), false},
    {CertVariant::IntermediateKey33, "IntermediateKey33", PV_CERT_ERR("unexpected length of intermediate cert key 33 (expected 32)"),
     false},
    {CertVariant::LeafWrongSigner, "LeafWrongSigner", PV_CERT_ERR("failed to verify intermediate cert signature"), false},
    {CertVariant::IntermediateExpired, "IntermediateExpired",
     PV_CERT_ERR("intermediate cert certificate expired (current time "), true},
    {CertVariant::IntermediateNotYetValid, "IntermediateNotYetValid",
     PV_CERT_ERR("intermediate cert certificate not valid yet (current time "), true},
    {CertVariant::LeafDetailsGarbage, "LeafDetailsGarbage", PV_CERT_ERR("failed to unmarshal noise certificate details: "), true},
    {CertVariant::LeafIssuerSerialMismatch, "LeafIssuerSerialMismatch", PV_CERT_ERR("unexpected leaf issuer serial 7 (expected 1)"),
     false},
    {CertVariant::LeafKeyMismatch, "LeafKeyMismatch", PV_CERT_ERR("cert key doesn't match decrypted static"), false},
    {CertVariant::LeafKeyExtraByte, "LeafKeyExtraByte", PV_CERT_ERR("cert key doesn't match decrypted static"), false},
    {CertVariant::LeafExpired, "LeafExpired", PV_CERT_ERR("leaf cert cert certificate expired (current time "), true},
    {CertVariant::LeafNoNotAfter, "LeafNoNotAfter", PV_CERT_ERR("leaf cert cert certificate expired (current time "), true},
    {CertVariant::LeafNotYetValid, "LeafNotYetValid", PV_CERT_ERR("leaf cert cert certificate not valid yet (current time "),
     true},
}};

#undef PV_CERT_ERR

// A length-delimited field 1 that claims 5 bytes and has 1: no protobuf reader accepts it.
const std::string kGarbage("\x0a\x05\x01", 3);

std::string bytesOf(const Key32& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }

std::string signOver(const KeyPair& signer, const std::string& details) {
  auto sig = signMessage(signer.Priv, pv::view(details));
  return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
}

}  // namespace

std::span<const CertVariantInfo> certVariants() { return kVariants; }

// The reference points into the static table and stays valid for the whole run. A value without a
// row ends the program.
const CertVariantInfo& certVariantInfo(CertVariant v) {
  for (const auto& i : kVariants) {
    if (i.variant == v) return i;
  }
  std::abort();
}

CertAuthority::CertAuthority() : root_(NewKeyPair()), intermediate_(NewKeyPair()), stranger_(NewKeyPair()) {}

pv::Bytes CertAuthority::mint(CertVariant v, const Key32& serverStatic, TimePoint now) const {
  using V = CertVariant;
  const auto secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  // With now at 1000000 seconds, a good certificate runs from 996400 to 1086400, and an expired
  // one both starts and ends at 996400. The arithmetic is unsigned, so now must be at least an
  // hour after the epoch, or secs - hour wraps round.
  const uint64_t hour = 3600, day = 24 * hour;
  if (v == V::Undecodable) return pv::toBytes(kGarbage);

  Details inter;
  inter.set_serial(1);
  // Otherwise the field stays unset, which a protobuf reader sees as 0.
  if (v == V::IntermediateIssuerSerial1) inter.set_issuerserial(1);
  std::string interKey = bytesOf(intermediate_.Pub);
  if (v == V::IntermediateKey33) interKey.push_back('\x01');
  inter.set_key(interKey);
  inter.set_notbefore(v == V::IntermediateNotYetValid ? secs + hour : secs - hour);
  inter.set_notafter(v == V::IntermediateExpired ? secs - hour : secs + day);
  // The garbage goes in before signing, so the signature over it holds and the check gets as far
  // as decoding.
  std::string interDetails = v == V::IntermediateDetailsGarbage ? kGarbage : inter.SerializeAsString();

  Details leaf;
  leaf.set_serial(2);
  leaf.set_issuerserial(v == V::LeafIssuerSerialMismatch ? 7 : 1);
  std::string leafKey = bytesOf(v == V::LeafKeyMismatch ? stranger_.Pub : serverStatic);
  if (v == V::LeafKeyExtraByte) leafKey.push_back('\x01');
  leaf.set_key(leafKey);
  leaf.set_notbefore(v == V::LeafNotYetValid ? secs + hour : secs - hour);
  // When left unset, the end of validity reads as 0, which lies before any usable now.
  if (v != V::LeafNoNotAfter) leaf.set_notafter(v == V::LeafExpired ? secs - hour : secs + day);
  std::string leafDetails = v == V::LeafDetailsGarbage ? kGarbage : leaf.SerializeAsString();

  // The stranger's key is a real key pair like the others, so its signatures have the right length
  // and fail only when verified.
  std::string interSig = signOver(v == V::WrongRoot ? stranger_ : root_, interDetails);
  std::string leafSig = signOver(v == V::LeafWrongSigner ? stranger_ : intermediate_, leafDetails);
  // Changes after signing: the signature no longer covers the bytes sent.
  if (v == V::IntermediateTampered) interDetails[interDetails.size() / 2] ^= 0x01;
  if (v == V::IntermediateExtraField) interDetails += std::string("\x78\x01", 2);  // field 15, varint 1
  if (v == V::IntermediateSignature63) {
    interSig.pop_back();
    leafSig.push_back('\0');  // the intermediate's length is tested first
  }
  if (v == V::LeafSignature65) leafSig.push_back('\0');

  WACert::CertChain chain;
  // Skipping these calls leaves the field absent; mutable_intermediate alone would already create
  // it, even with nothing set.
  if (v != V::NoIntermediate) {
    chain.mutable_intermediate()->set_details(interDetails);
    chain.mutable_intermediate()->set_signature(interSig);
  }
  chain.mutable_leaf()->set_details(leafDetails);
  if (v != V::NoLeafSignature) chain.mutable_leaf()->set_signature(leafSig);
  return pv::toBytes(chain.SerializeAsString());
}

}  // namespace tandri::testing
