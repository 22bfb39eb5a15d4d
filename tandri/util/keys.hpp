// Curve25519 key pairs and Signal pre-keys of the device, and the XEdDSA signatures over them.
//
// KeyPair holds the X25519 u-coordinate public key and the 32-byte private scalar as stored (not
// necessarily clamped: X25519 clamps as part of the multiplication). The private half is wiped
// when a pair is destroyed or overwritten. Key generation never falls back to weak bytes: when
// the random source fails the process stops.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace tandri {

using Key32 = std::array<uint8_t, 32>;
using Signature64 = std::array<uint8_t, 64>;

struct PreKey;

struct KeyPair {
  Key32 Pub{};
  Key32 Priv{};

  KeyPair() = default;
  KeyPair(const Key32& pub, const Key32& priv) : Pub(pub), Priv(priv) {}
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair& o) {
    if (this != &o) {
      pv::wipe(Priv.data(), Priv.size());
      Pub = o.Pub;
      Priv = o.Priv;
    }
    return *this;
  }
  ~KeyPair() { pv::wipe(Priv.data(), Priv.size()); }
  bool operator==(const KeyPair&) const = default;

  // A new pre-key with `keyID`, signed by this pair (the identity key).
  PreKey CreateSignedPreKey(uint32_t keyID) const;
  // This pair's XEdDSA signature over 0x05 || other.Pub (the serialised Signal public key).
  Signature64 sign(const KeyPair& other) const;
};

struct PreKey : KeyPair {
  uint32_t KeyID = 0;
  std::optional<Signature64> Signature;  // present only on a signed pre-key
};

// Stores `priv` as given and derives the public key by X25519 with the base point.
KeyPair NewKeyPairFromPrivateKey(const Key32& priv);
// A new random, clamped key pair.
KeyPair NewKeyPair();
PreKey NewPreKey(uint32_t keyID);

// X25519 agreement. Fails for a public key of the wrong size and when the result is all zeros
// (a low-order peer key).
[[nodiscard]] pv::Result<Key32> sharedSecret(const Key32& priv, pv::ByteView peerPub);

// XEdDSA: signs `message` with a Curve25519 private key; verifies against a Curve25519 public key
// (32 bytes, without the 0x05 type byte).
Signature64 signMessage(const Key32& priv, pv::ByteView message);
bool verifySignature(const Key32& pub, pv::ByteView message, pv::ByteView signature);

// Fills `out` from the cryptographic random source; stops the process when the source fails.
void randomBytes(std::span<uint8_t> out);

}  // namespace tandri
