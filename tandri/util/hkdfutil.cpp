/*
 * Derives keys and computes digests and MACs with OpenSSL's one-shot or context functions, keeping
 * no state between calls. The HKDF function stops the process if the library fails, so its callers
 * have no error to handle.
 */
#include "tandri/util/hkdfutil.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tandri::hkdfutil {

pv::SecureBytes sha256(pv::ByteView key, pv::ByteView salt, pv::ByteView info, uint8_t length) {
  pv::SecureBytes out(length);
  // Nothing to derive, so OpenSSL is not called.
  if (length == 0) return out;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                   EVP_PKEY_CTX_free);
  static const uint8_t none = 0;
  // OpenSSL refuses null pointers for empty inputs; a zero-length view of a real byte is the same.
  auto ptr = [](pv::ByteView v) { return v.empty() ? &none : v.data(); };
  // Holds the buffer size going in and the number of bytes written coming out; the last check
  // below insists that they agree.
  size_t len = length;
  // The hash, salt, key and info are set between the init and the derive call, as the derivation
  // reads them from the context.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), ptr(salt), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ptr(key), static_cast<int>(key.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), ptr(info), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != length) {
    // Nothing in HKDF-SHA256 with at most 255 output bytes can fail but the library itself.
    std::fprintf(stderr, "tandri: HKDF-SHA256 failed\n");
    std::abort();
  }
  return out;
}

}  // namespace tandri::hkdfutil

namespace tandri {

std::array<uint8_t, 32> sha256(pv::ByteView data) {
  std::array<uint8_t, 32> out;
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::array<uint8_t, 32> hmacSha256(pv::ByteView key, pv::ByteView data) {
  std::array<uint8_t, 32> out;
  unsigned int len = 0;
  static const uint8_t none = 0;
  // An empty key is passed as a real pointer with length zero, because in OpenSSL's HMAC interface
  // a null key can mean that an earlier one is kept.
  HMAC(EVP_sha256(), key.empty() ? &none : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
       out.data(), &len);
  return out;
}

}  // namespace tandri
