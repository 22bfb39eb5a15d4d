/*
 * Encrypts and decrypts byte buffers with AES in CBC mode through OpenSSL, adding and removing the
 * padding itself. Both public functions check the key size first and then hand whole blocks to
 * run(), which works in place. Failures come back as error results.
 */
#include "tandri/util/cbcutil.hpp"

#include "common/format.hpp"
#include "tandri/util/keys.hpp"

#include <openssl/evp.h>

#include <memory>

namespace tandri::cbcutil {
namespace {

constexpr size_t BlockSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The key length alone selects AES-128, AES-192 or AES-256.
pv::Result<const EVP_CIPHER*> cipherFor(pv::ByteView key) {
  switch (key.size()) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
  }
  return pv::fail(pv::format("crypto/aes: invalid key size %d", key.size()));
}

// Raw CBC over whole blocks (no OpenSSL padding); in and out may be the same buffer.
pv::Status run(bool enc, pv::ByteView key, pv::ByteView iv, const uint8_t* in, uint8_t* out, size_t n) {
  auto c = cipherFor(key);
  if (!c) return pv::fail(c.error());
  if (iv.size() != BlockSize) return pv::fail(pv::format("IV length must equal block size: %d / %d", iv.size(), BlockSize));
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // With OpenSSL's padding off and whole blocks as input, the update call writes all the output at
  // once. With it on, decryption would hold back the last block, so a final call would be needed.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), *c, nullptr, key.data(), iv.data(), enc ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out, &len, in, static_cast<int>(n)) != 1)
    return pv::fail("AES-CBC failed");
  return {};
}

}  // namespace

pv::Result<pv::Bytes> encrypt(pv::ByteView key, pv::ByteView iv, pv::ByteView plaintext) {
  if (auto c = cipherFor(key); !c) return pv::fail(c.error());
  // The padding is 1 to 16 bytes, never 0: 20 bytes of plaintext get 12, and 16 bytes get a full
  // extra block, so the last byte always tells the length.
  const size_t pad = BlockSize - plaintext.size() % BlockSize;
  // Must be computed before `iv` is pointed at the generated one below, after which it is no
  // longer empty. For 20 bytes of plaintext the output is 32 bytes, or 48 with the IV in front.
  const size_t prefix = iv.empty() ? BlockSize : 0;
  pv::Bytes out(prefix + plaintext.size() + pad);
  if (iv.empty()) {
    randomBytes(std::span(out.data(), BlockSize));
    iv = pv::ByteView(out.data(), BlockSize);
  }
  uint8_t* body = out.data() + prefix;
  std::copy(plaintext.begin(), plaintext.end(), body);
  std::fill(body + plaintext.size(), body + plaintext.size() + pad, static_cast<uint8_t>(pad));
  const size_t n = plaintext.size() + pad;
  if (auto st = run(true, key, iv, body, body, n); !st) return pv::fail(st.error());
  return out;
}

pv::Result<std::span<uint8_t>> decrypt(pv::ByteView key, pv::ByteView iv, std::span<uint8_t> ciphertext) {
  if (auto c = cipherFor(key); !c) return pv::fail(c.error());
  // Padding makes every valid ciphertext at least one block long, so empty input is an error too.
  // The check also ensures that back() below has a byte to read.
  if (ciphertext.empty() || ciphertext.size() % BlockSize != 0)
    return pv::fail(pv::format("ciphertext isn't a multiple of block size: %d / %d", ciphertext.size(), BlockSize));
  if (auto st = run(false, key, iv, ciphertext.data(), ciphertext.data(), ciphertext.size()); !st)
    return pv::fail(st.error());
  // The last byte gives the number of bytes to cut: 32 bytes ending in 5 leave a view of the first
  // 27. The view shares the caller's buffer and must not outlive it.
  const size_t p = ciphertext.back();
  if (p > ciphertext.size())
    return pv::fail(pv::format("padding is greater then the length: %d / %d", p, ciphertext.size()));
  return ciphertext.first(ciphertext.size() - p);
}

}  // namespace tandri::cbcutil
