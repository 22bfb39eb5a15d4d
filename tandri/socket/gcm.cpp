/*
 * Wraps OpenSSL's EVP and HMAC calls into AES-GCM sealing and opening, X25519, a two-way HKDF and
 * SHA-256. Prepare sets up one context for sealing and one for opening, and each later call loads
 * only a nonce into its context. Those contexts change on every call although seal and open are
 * const. The overloads that return bytes size a buffer and pass it to the ones that write through
 * a pointer.
 */
#include "tandri/socket/gcm.hpp"

#include "common/format.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <stdexcept>

namespace tandri {

const pv::Error ErrGCMOpen = pv::Error::named("cipher: message authentication failed");

// Counter 258 (0x00000102) gives iv[10] = 1 and iv[11] = 2, with the rest zero. GCM needs a fresh
// nonce for each message sealed under one key, so the caller must not repeat a counter.
GCMNonce generateIV(uint32_t counter) {
  GCMNonce iv{};
  iv[8] = static_cast<uint8_t>(counter >> 24);
  iv[9] = static_cast<uint8_t>(counter >> 16);
  iv[10] = static_cast<uint8_t>(counter >> 8);
  iv[11] = static_cast<uint8_t>(counter);
  return iv;
}

struct GCMCipher::Impl {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~Impl() {
    EVP_CIPHER_CTX_free(enc);  // clears the key schedule
    EVP_CIPHER_CTX_free(dec);
  }
};

// Defaulted here, not in the header, because destroying or replacing the unique_ptr needs the
// complete Impl.
GCMCipher::GCMCipher() = default;
GCMCipher::~GCMCipher() = default;
GCMCipher::GCMCipher(GCMCipher&&) noexcept = default;
GCMCipher& GCMCipher::operator=(GCMCipher&&) noexcept = default;

pv::Result<GCMCipher> GCMCipher::Prepare(pv::ByteView key) {
  const EVP_CIPHER* c = nullptr;
  switch (key.size()) {
    case 16: c = EVP_aes_128_gcm(); break;
    case 24: c = EVP_aes_192_gcm(); break;
    case 32: c = EVP_aes_256_gcm(); break;
    default: return pv::fail(pv::format("crypto/aes: invalid key size %d", key.size()));
  }
  auto impl = std::make_unique<Impl>();
  impl->enc = EVP_CIPHER_CTX_new();
  impl->dec = EVP_CIPHER_CTX_new();
  // Cipher and key go in with a null nonce; a later init with null cipher and key keeps them and
  // changes only the nonce. GCM's default nonce length of 12 bytes matches GCMNonce.
  if (!impl->enc || !impl->dec || EVP_EncryptInit_ex(impl->enc, c, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(impl->dec, c, nullptr, key.data(), nullptr) != 1) {
    return pv::fail("failed to initialize GCM");
  }
  GCMCipher out;
  out.impl_ = std::move(impl);
  return out;
}

void GCMCipher::seal(const GCMNonce& nonce, pv::ByteView plain, pv::ByteView ad, uint8_t* out) const {
  EVP_CIPHER_CTX* ctx = impl_->enc;
  int n = 0;
  bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1;
  // A null output pointer marks the input as associated data, which is authenticated but not
  // written; it has to go in before the plaintext.
  if (ok && !ad.empty()) ok = EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1;
  if (ok && !plain.empty()) ok = EVP_EncryptUpdate(ctx, out, &n, plain.data(), static_cast<int>(plain.size())) == 1;
  // Final adds no ciphertext in GCM, it only completes the tag. A 5-byte plaintext fills out[0..4]
  // and its tag out[5..20].
  ok = ok && EVP_EncryptFinal_ex(ctx, out + plain.size(), &n) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, GCMTagSize, out + plain.size()) == 1;
  // GCM sealing with a prepared key cannot fail short of memory corruption.
  if (!ok) std::abort();
}

pv::Bytes GCMCipher::seal(const GCMNonce& nonce, pv::ByteView plain, pv::ByteView ad) const {
  pv::Bytes out(plain.size() + GCMTagSize);
  seal(nonce, plain, ad, out.data());
  return out;
}

pv::Status GCMCipher::open(const GCMNonce& nonce, pv::ByteView sealed, pv::ByteView ad, uint8_t* out) const {
  if (sealed.size() < GCMTagSize) return pv::fail(ErrGCMOpen);
  EVP_CIPHER_CTX* ctx = impl_->dec;
  // 21 sealed bytes split into 5 of ciphertext and 16 of tag; exactly 16 mean an empty plaintext,
  // whose tag is still checked.
  const size_t n = sealed.size() - GCMTagSize;
  uint8_t tag[GCMTagSize];
  std::memcpy(tag, sealed.data() + n, GCMTagSize);  // before an in-place open can overwrite it
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1;
  if (ok && !ad.empty()) ok = EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  // This writes plaintext before the tag is checked, so out must not be used unless Final below
  // succeeds.
  if (ok && n) ok = EVP_DecryptUpdate(ctx, out, &len, sealed.data(), static_cast<int>(n)) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, GCMTagSize, tag) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx, out + n, &len) == 1;
  if (!ok) return pv::fail(ErrGCMOpen);
  return {};
}

pv::Result<pv::Bytes> GCMCipher::open(const GCMNonce& nonce, pv::ByteView sealed, pv::ByteView ad) const {
  // Checked here as well, since the unsigned subtraction below would wrap to a huge size.
  if (sealed.size() < GCMTagSize) return pv::fail(ErrGCMOpen);
  pv::Bytes out(sealed.size() - GCMTagSize);
  if (auto st = open(nonce, sealed, ad, out.data()); !st) return pv::fail(st.error());
  return out;
}

namespace {

struct PKey {
  EVP_PKEY* p = nullptr;
  ~PKey() { EVP_PKEY_free(p); }
};
struct PKeyCtx {
  EVP_PKEY_CTX* p = nullptr;
  ~PKeyCtx() { EVP_PKEY_CTX_free(p); }
};

}  // namespace

// A wrong length and a key OpenSSL refuses end in the same exception, while x25519Shared returns
// its errors.
std::array<uint8_t, 32> x25519Public(pv::ByteView priv) {
  std::array<uint8_t, 32> out{};
  PKey k{EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size())};
  size_t len = out.size();
  if (priv.size() != 32 || !k.p || EVP_PKEY_get_raw_public_key(k.p, out.data(), &len) != 1) {
    throw std::invalid_argument("x25519: private key must be 32 bytes");
  }
  return out;
}

pv::Result<std::array<uint8_t, 32>> x25519Shared(pv::ByteView priv, pv::ByteView pub) {
  if (priv.size() != 32 || pub.size() != 32) return pv::fail("x25519: keys must be 32 bytes");
  PKey mine{EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32)};
  PKey theirs{EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), 32)};
  if (!mine.p || !theirs.p) return pv::fail("x25519: bad key");
  PKeyCtx ctx{EVP_PKEY_CTX_new(mine.p, nullptr)};
  std::array<uint8_t, 32> out{};
  size_t len = out.size();
  // OpenSSL refuses an all-zero result, which a low-order public key gives.
  if (!ctx.p || EVP_PKEY_derive_init(ctx.p) != 1 || EVP_PKEY_derive_set_peer(ctx.p, theirs.p) != 1 ||
      EVP_PKEY_derive(ctx.p, out.data(), &len) != 1) {
    return pv::fail("bad input point: low order point");
  }
  return out;
}

KeyHalves::~KeyHalves() {
  pv::wipe(first.data(), first.size());
  pv::wipe(second.data(), second.size());
}

pv::Result<KeyHalves> hkdfSplit(pv::ByteView salt, pv::ByteView ikm) {
  // RFC 5869 with empty info and two output blocks: PRK = HMAC(salt, ikm); T1 = HMAC(PRK, 0x01);
  // T2 = HMAC(PRK, T1 || 0x02). An empty salt is the RFC's string of zeros.
  static const uint8_t zeros[32] = {};
  uint8_t prk[32], block[33];
  unsigned len = 0;
  KeyHalves k;
  bool ok = HMAC(EVP_sha256(), salt.empty() ? zeros : salt.data(), static_cast<int>(salt.empty() ? 32 : salt.size()),
                 ikm.empty() ? zeros : ikm.data(), ikm.size(), prk, &len) != nullptr;
  // block serves both rounds: first only its leading byte, the 1, is hashed; then T1 takes bytes 0
  // to 31 and the 2 goes into byte 32, 33 bytes in all.
  block[0] = 1;
  ok = ok && HMAC(EVP_sha256(), prk, 32, block, 1, k.first.data(), &len) != nullptr;
  std::memcpy(block, k.first.data(), 32);
  block[32] = 2;
  ok = ok && HMAC(EVP_sha256(), prk, 32, block, 33, k.second.data(), &len) != nullptr;
  // Wiped ahead of the check so that the failure path clears them too.
  pv::wipe(prk, sizeof prk);
  pv::wipe(block, sizeof block);
  if (!ok) return pv::fail("hkdf: derivation failed");
  return k;
}

// Hashes a and b as one string without joining them in memory: "ab" and "c" give the digest of
// "abc".
std::array<uint8_t, 32> sha256(pv::ByteView a, pv::ByteView b) {
  std::array<uint8_t, 32> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

}  // namespace tandri
