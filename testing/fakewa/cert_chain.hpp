// Noise certificate chains minted under a test root key, good and bad.
//
// A chain is the encoded CertChain {leaf, intermediate}; each certificate is {details bytes,
// 64-byte XEdDSA signature over exactly those bytes}. The intermediate (serial 1, issuerSerial
// absent) is signed by the root key and certifies the intermediate key; the leaf (serial 2,
// issuerSerial 1) is signed by the intermediate key and certifies the server's static key. Good
// certificates are valid from one hour before `now` to one day after it.
//
// Every bad variant breaks exactly one condition of the client's chain check and leaves the
// earlier ones intact, so each one fails at its own step with its own text; certVariants() lists
// them with that text, for table tests on the client's side.
#pragma once

#include "common/bytes.hpp"
#include "tandri/util/clock.hpp"
#include "tandri/util/keys.hpp"

#include <span>
#include <string_view>

namespace tandri::testing {

enum class CertVariant {
  Good,
  Undecodable,                // payload is not a CertChain
  NoLeafSignature,            // leaf without signature (fails before any length test)
  NoIntermediate,             // chain without intermediate certificate
  IntermediateSignature63,    // intermediate signature one byte short (leaf's is 65: still step 3a)
  LeafSignature65,            // leaf signature one byte long
  WrongRoot,                  // intermediate signed by another root key
  IntermediateTampered,       // a byte of the intermediate details changed after signing
  IntermediateExtraField,     // a field appended to the intermediate details after signing
  IntermediateDetailsGarbage, // signed details bytes that do not decode
  IntermediateIssuerSerial1,  // intermediate issuerSerial 1
  IntermediateKey33,          // intermediate key of 33 bytes
  LeafWrongSigner,            // leaf signed by a key other than the intermediate's
  IntermediateExpired,        // intermediate notAfter before now
  IntermediateNotYetValid,    // intermediate notBefore after now
  LeafDetailsGarbage,         // signed leaf details bytes that do not decode
  LeafIssuerSerialMismatch,   // leaf issuerSerial 7, intermediate serial 1
  LeafKeyMismatch,            // leaf certifies another key than the server's static key
  LeafKeyExtraByte,           // leaf key = static key plus one byte
  LeafExpired,                // leaf notAfter before now
  LeafNoNotAfter,             // leaf without notAfter: always expired
  LeafNotYetValid,            // leaf notBefore after now
};

struct CertVariantInfo {
  CertVariant variant;
  std::string_view name;
  // What the client's handshake reports, "failed to verify server cert: ..." included, for every
  // variant but Good (empty). Texts with times end where the first time would begin, so they are
  // prefixes of the whole message; the others are the whole message.
  std::string_view error;
  bool prefix;
};

// Every variant, Good first.
std::span<const CertVariantInfo> certVariants();
const CertVariantInfo& certVariantInfo(CertVariant v);

// A root key and an intermediate key pair, fresh and random, and the chains minted under them.
class CertAuthority {
 public:
  CertAuthority();

  // The 32-byte Curve25519 public key the client must trust as root.
  const Key32& rootPublicKey() const { return root_.Pub; }

  // The encoded chain for a server whose static public key is `serverStatic`, valid around `now`.
  pv::Bytes mint(CertVariant v, const Key32& serverStatic, TimePoint now) const;

 private:
  KeyPair root_;
  KeyPair intermediate_;
  KeyPair stranger_;  // signs what must not verify
};

}  // namespace tandri::testing
