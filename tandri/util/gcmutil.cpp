/*
 * Encrypts and authenticates data with AES-GCM through OpenSSL. prepare() loads the key into two
 * OpenSSL contexts, one for each direction, and seal() and open() then restart theirs with a new
 * nonce for each message. encrypt() and decrypt() do the same for a single message with a cipher
 * they throw away.
 */
#include "tandri/util/gcmutil.hpp"

#include "common/format.hpp"

#include <openssl/evp.h>

namespace tandri::gcmutil {

const pv::Error ErrGCMAuth = pv::Error::named("cipher: message authentication failed");

struct Cipher::Impl {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  // Also runs when prepare() gives up half-way; OpenSSL's free function accepts null.
  ~Impl() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

// These members are defined here because unique_ptr needs the complete Impl to destroy it. A
// moved-from Cipher has no Impl, so it may only be destroyed or assigned to.
Cipher::Cipher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Cipher::Cipher(Cipher&&) noexcept = default;
Cipher& Cipher::operator=(Cipher&&) noexcept = default;
Cipher::~Cipher() = default;

namespace {

pv::Status checkIV(pv::ByteView iv) {
  if (iv.size() != NonceSize) return pv::fail(pv::format("invalid GCM nonce length %d, want %d", iv.size(), NonceSize));
  return {};
}

}  // namespace

pv::Result<Cipher> prepare(pv::ByteView key) {
  const EVP_CIPHER* c = nullptr;
  // The key length alone picks the AES variant.
  switch (key.size()) {
    case 16: c = EVP_aes_128_gcm(); break;
    case 24: c = EVP_aes_192_gcm(); break;
    case 32: c = EVP_aes_256_gcm(); break;
    default:
      return pv::fail(pv::errorf("failed to initialize AES cipher: %w",
                                 pv::Error::make(pv::format("crypto/aes: invalid key size %d", key.size()))));
  }
  auto impl = std::make_unique<Cipher::Impl>();
  impl->enc = EVP_CIPHER_CTX_new();
  impl->dec = EVP_CIPHER_CTX_new();
  // The key schedule is done once here; every seal/open only sets the nonce.
  if (!impl->enc || !impl->dec || EVP_EncryptInit_ex(impl->enc, c, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(impl->dec, c, nullptr, key.data(), nullptr) != 1)
    return pv::fail(pv::errorf("failed to initialize GCM: %w", pv::Error::make("cipher set-up failed")));
  return Cipher(std::move(impl));
}

pv::Status Cipher::seal(pv::ByteView iv, pv::ByteView plaintext, pv::ByteView ad, pv::Bytes& out) {
  if (auto st = checkIV(iv); !st) return st;
  EVP_CIPHER_CTX* ctx = impl_->enc;
  const size_t start = out.size();
  // Makes room for ciphertext and tag behind what `out` already holds: 10 old bytes and 20 of
  // plaintext give 46, with the tag at offset 30. Pointers into `out` are taken after this, since
  // resizing may move the storage.
  out.resize(start + plaintext.size() + TagSize);
  int len = 0;
  // Null cipher and key arguments keep the loaded key and change only the nonce. The order is
  // fixed: nonce, associated data, text, final step, and only then is the tag available. A null
  // output pointer marks the input as associated data.
  bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) == 1 &&
            (ad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            EVP_EncryptUpdate(ctx, out.data() + start, &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + start + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TagSize, out.data() + start + plaintext.size()) == 1;
  if (!ok) {
    out.resize(start);
    return pv::fail("AES-GCM seal failed");
  }
  return {};
}

pv::Status Cipher::open(pv::ByteView iv, pv::ByteView sealed, pv::ByteView ad, pv::Bytes& out) {
  if (auto st = checkIV(iv); !st) return st;
  // Too short to hold a tag, so it counts as an authentication failure and the subtraction below
  // cannot wrap. Exactly 16 bytes is an empty message with its tag.
  if (sealed.size() < TagSize) return pv::fail(ErrGCMAuth);
  EVP_CIPHER_CTX* ctx = impl_->dec;
  const size_t n = sealed.size() - TagSize;
  const size_t start = out.size();
  out.resize(start + n);
  int len = 0;
  // The expected tag has to be set before the final step, which is where OpenSSL compares it and
  // reports a mismatch.
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) == 1 &&
            (ad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            EVP_DecryptUpdate(ctx, out.data() + start, &len, sealed.data(), static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TagSize, const_cast<uint8_t*>(sealed.data() + n)) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + start + len, &len) == 1;
  if (!ok) {
    // GCM writes plaintext before the tag is checked, so the unauthenticated bytes are erased
    // before `out` shrinks back.
    pv::wipe(out.data() + start, n);
    out.resize(start);
    return pv::fail(ErrGCMAuth);
  }
  return {};
}

pv::Result<pv::Bytes> encrypt(pv::ByteView key, pv::ByteView iv, pv::ByteView plaintext, pv::ByteView ad) {
  auto c = prepare(key);
  if (!c) return pv::fail(c.error());
  pv::Bytes out;
  if (auto st = c->seal(iv, plaintext, ad, out); !st) return pv::fail(st.error());
  return out;
}

pv::Result<pv::Bytes> decrypt(pv::ByteView key, pv::ByteView iv, pv::ByteView sealed, pv::ByteView ad) {
  auto c = prepare(key);
  if (!c) return pv::fail(c.error());
  pv::Bytes out;
  if (auto st = c->open(iv, sealed, ad, out); !st) return pv::fail(st.error());
  return out;
}

}  // namespace tandri::gcmutil
