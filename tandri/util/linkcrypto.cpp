/*
 * Checks argument sizes, then hands the work to OpenSSL's EVP layer and turns a failed library
 * call into a pv::fail result. The two functions share no state.
 */
#include "tandri/util/linkcrypto.hpp"

#include "common/format.hpp"

#include <openssl/evp.h>

#include <memory>

namespace tandri::linkcrypto {

pv::Result<pv::SecureBytes> pbkdf2Sha256(pv::ByteView password, pv::ByteView salt, uint32_t iterations, size_t length) {
  if (iterations < 1) return pv::fail("PBKDF2 needs at least one iteration");
  // The upper bound also keeps the cast of length to int lossless.
  if (length < 1 || length > 1024) return pv::fail(pv::format("invalid PBKDF2 output length %d", length));
  static const uint8_t none = 0;
  // An empty view may hold a null pointer, so a real byte's address stands in; the size passed
  // stays 0, so that byte is not read.
  auto ptr = [](pv::ByteView v) { return v.empty() ? &none : v.data(); };
  pv::SecureBytes out(length);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(ptr(password)), static_cast<int>(password.size()), ptr(salt),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(length), out.data()) != 1) {
    return pv::fail("PBKDF2-HMAC-SHA256 failed");
  }
  return out;
}

pv::Result<pv::Bytes> aes256ctr(pv::ByteView key, pv::ByteView iv, pv::ByteView data) {
  if (key.size() != 32) return pv::fail(pv::format("invalid key size %d", key.size()));
  if (iv.size() != 16) return pv::fail(pv::format("invalid IV size %d", iv.size()));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  pv::Bytes out(data.size());
  int n = 0, tail = 0;
  // Counter mode adds no padding: 50 bytes in give n = 50 and tail = 0. Empty data skips the
  // update and leaves n at 0.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) != 1 ||
      (!data.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1 || static_cast<size_t>(n + tail) != data.size()) {
    return pv::fail("AES-256-CTR failed");
  }
  return out;
}

}  // namespace tandri::linkcrypto
