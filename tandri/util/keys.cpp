/*
 * Creates Curve25519 key pairs, agrees on shared secrets, and signs and verifies with them.
 * OpenSSL supplies X25519 and the random bytes, while libsignal-protocol-c supplies the signatures
 * through one shared context. A signed pre-key is a fresh pair whose public half, behind its type
 * byte, is signed with the identity pair's private key. Failures while generating or signing stop
 * the process; a bad peer key or signature is reported to the caller.
 */
#include "tandri/util/keys.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal/curve.h>
#include <signal/signal_protocol.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace tandri {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The key-type byte the Signal protocol puts in front of a serialised Curve25519 public key.
constexpr uint8_t SignalKeyType = 0x05;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "tandri: %s\n", what);
  std::abort();
}

// Clears the lowest three bits and the top bit and sets the one below it, so a first byte of 0xFF
// becomes 0xF8 and a last byte of 0x00 becomes 0x40. It works on a copy, and clamping twice
// changes nothing more.
Key32 clamped(Key32 k) {
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  return k;
}

// libsignal-protocol-c needs a context with a crypto provider to sign. The curve functions used
// here only draw random bytes from it; the other hooks must be present and refuse to work.
int signalRandom(uint8_t* data, size_t len, void*) {
  // Translates OpenSSL's 1 for success into the 0 the Signal library expects.
  return RAND_bytes(data, static_cast<int>(len)) == 1 ? 0 : SG_ERR_UNKNOWN;
}
int refuseInit(void**, const uint8_t*, size_t, void*) { return SG_ERR_UNKNOWN; }
int refuseDigestInit(void**, void*) { return SG_ERR_UNKNOWN; }
int refuseUpdate(void*, const uint8_t*, size_t, void*) { return SG_ERR_UNKNOWN; }
int refuseFinal(void*, signal_buffer**, void*) { return SG_ERR_UNKNOWN; }
// Returns nothing, so it cannot refuse; the refused init calls left nothing to free.
void ignoreCleanup(void*, void*) {}
int refuseCipher(signal_buffer**, int, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, size_t, void*) {
  return SG_ERR_UNKNOWN;
}

signal_context* signalContext() {
  // The static initialiser runs once, even when several threads make the first call, and the
  // context is kept for the life of the process.
  static signal_context* ctx = [] {
    signal_context* c = nullptr;
    if (signal_context_create(&c, nullptr) != 0) fatal("cannot create the Signal context");
    signal_crypto_provider provider{};
    provider.random_func = signalRandom;
    provider.hmac_sha256_init_func = refuseInit;
    provider.hmac_sha256_update_func = refuseUpdate;
    provider.hmac_sha256_final_func = refuseFinal;
    provider.hmac_sha256_cleanup_func = ignoreCleanup;
    provider.sha512_digest_init_func = refuseDigestInit;
    provider.sha512_digest_update_func = refuseUpdate;
    provider.sha512_digest_final_func = refuseFinal;
    provider.sha512_digest_cleanup_func = ignoreCleanup;
    provider.encrypt_func = refuseCipher;
    provider.decrypt_func = refuseCipher;
    if (signal_context_set_crypto_provider(c, &provider) != 0) fatal("cannot set the Signal crypto provider");
    return c;
  }();
  return ctx;
}

// Drops one reference to a Signal object at the end of the scope, which covers the early returns.
// p stays null when decoding fails before creating an object.
template <class T>
struct SignalRef {
  T* p = nullptr;
  ~SignalRef() {
    if (p) SIGNAL_UNREF(p);
  }
};

}  // namespace

void randomBytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) fatal("the random source failed");
}

KeyPair NewKeyPairFromPrivateKey(const Key32& priv) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!key) fatal("X25519 key set-up failed");
  KeyPair kp;
  // Stored unclamped if it came that way; X25519 clamps internally, so the public key is the same
  // either way.
  kp.Priv = priv;
  size_t len = kp.Pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), kp.Pub.data(), &len) != 1 || len != 32) fatal("X25519 failed");
  return kp;
}

KeyPair NewKeyPair() {
  Key32 priv;
  randomBytes(priv);
  KeyPair kp = NewKeyPairFromPrivateKey(clamped(priv));
  pv::wipe(priv.data(), priv.size());
  return kp;
}

PreKey NewPreKey(uint32_t keyID) {
  PreKey pk;
  // Assigns only the key pair part, leaving Signature empty to mark the pre-key as unsigned.
  static_cast<KeyPair&>(pk) = NewKeyPair();
  pk.KeyID = keyID;
  return pk;
}

PreKey KeyPair::CreateSignedPreKey(uint32_t keyID) const {
  PreKey pk = NewPreKey(keyID);
  // The signature covers the type byte and the public key but not keyID.
  pk.Signature = sign(pk);
  return pk;
}

Signature64 KeyPair::sign(const KeyPair& other) const {
  uint8_t msg[33];
  msg[0] = SignalKeyType;
  std::memcpy(msg + 1, other.Pub.data(), 32);
  return signMessage(Priv, msg);
}

Signature64 signMessage(const Key32& priv, pv::ByteView message) {
  // The signing scalar is the clamped key, which is also what X25519 derived Pub from.
  Key32 k = clamped(priv);
  SignalRef<ec_private_key> key;
  int rc = curve_decode_private_point(&key.p, k.data(), k.size(), signalContext());
  // Done before rc is looked at, so the copy is erased whether or not the key loaded.
  pv::wipe(k.data(), k.size());
  if (rc != 0) fatal("cannot load the signing key");
  signal_buffer* sig = nullptr;
  if (curve_calculate_signature(signalContext(), &sig, key.p, message.data(), message.size()) != 0 || !sig)
    fatal("XEdDSA signing failed");
  Signature64 out;
  std::memcpy(out.data(), signal_buffer_data(sig), out.size());
  signal_buffer_free(sig);
  return out;
}

bool verifySignature(const Key32& pub, pv::ByteView message, pv::ByteView signature) {
  // A wrong length is an ordinary mismatch, not an error.
  if (signature.size() != 64) return false;
  uint8_t serialised[33];
  // The decoder expects the serialised form, so the type byte that `pub` lacks is put in front.
  serialised[0] = SignalKeyType;
  std::memcpy(serialised + 1, pub.data(), 32);
  SignalRef<ec_public_key> key;
  if (curve_decode_point(&key.p, serialised, sizeof serialised, signalContext()) != 0) return false;
  // Compared with 1 because the library also returns negative error codes, which would otherwise
  // count as true.
  return curve_verify_signature(key.p, message.data(), message.size(), signature.data(), signature.size()) == 1;
}

pv::Result<Key32> sharedSecret(const Key32& priv, pv::ByteView peerPub) {
  if (peerPub.size() != 32) return pv::fail("X25519 public key must be 32 bytes");
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPub.data(), peerPub.size()));
  if (!own || !peer) return pv::fail("X25519 key set-up failed");
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  Key32 out;
  size_t len = out.size();
  // OpenSSL's X25519 derivation fails by itself on an all-zero result, so no separate comparison
  // is needed.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32)
    return pv::fail("X25519 agreement failed (low-order public key)");
  return out;
}

}  // namespace tandri
