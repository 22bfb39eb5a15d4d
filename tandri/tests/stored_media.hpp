// The stored form of an encrypted media file, made and opened with OpenSSL alone (apart from the
// client's own code), for the media tests:
//   AES-256-CBC(cipherKey, iv, plaintext, PKCS#7) ‖ HMAC-SHA256(macKey, iv ‖ ciphertext)[0:10]
// with iv ‖ cipherKey ‖ macKey = HKDF-SHA256(mediaKey, no salt, info = the media type)[0:80].
#pragma once

#include "common/bytes.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include <optional>
#include <string_view>

namespace tandri::testsupport {

inline pv::Bytes sha(pv::ByteView b) {
  pv::Bytes out(32);
  SHA256(b.data(), b.size(), out.data());
  return out;
}

inline pv::Bytes pattern(size_t n, uint8_t seed) {
  pv::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return b;
}

// HKDF-SHA256 through OpenSSL's own KDF, apart from the client's helper.
inline pv::Bytes hkdf(pv::ByteView key, std::string_view info, size_t n) {
  pv::Bytes out(n);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(c);
  EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_key(c, key.data(), static_cast<int>(key.size()));
  EVP_PKEY_CTX_add1_hkdf_info(c, reinterpret_cast<const uint8_t*>(info.data()), static_cast<int>(info.size()));
  size_t len = n;
  EVP_PKEY_derive(c, out.data(), &len);
  EVP_PKEY_CTX_free(c);
  return out;
}

inline pv::Bytes mac10(const pv::Bytes& k, pv::ByteView ciphertext) {
  pv::Bytes in(k.begin(), k.begin() + 16);
  in.insert(in.end(), ciphertext.begin(), ciphertext.end());
  uint8_t mac[32];
  unsigned n = 0;
  HMAC(EVP_sha256(), k.data() + 48, 32, in.data(), in.size(), mac, &n);
  return pv::Bytes(mac, mac + 10);
}

// The stored file of `plain`. With `padding` false the plaintext (a multiple of 16 bytes) is
// encrypted without any, so that a reader finds invalid padding under a valid MAC.
inline pv::Bytes sealStored(pv::ByteView plain, pv::ByteView mediaKey, std::string_view info, bool padding = true) {
  pv::Bytes k = hkdf(mediaKey, info, 112);
  pv::Bytes out(plain.size() + 16);
  int n1 = 0, n2 = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, k.data() + 16, k.data());
  EVP_CIPHER_CTX_set_padding(c, padding ? 1 : 0);
  EVP_EncryptUpdate(c, out.data(), &n1, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n1 + n2));
  pv::Bytes tag = mac10(k, out);
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

// The plaintext of a stored file, decrypted and checked; nullopt when any check fails.
inline std::optional<pv::Bytes> openStored(const pv::Bytes& stored, const pv::Bytes& mediaKey, std::string_view info) {
  if (stored.size() < 26) return std::nullopt;
  pv::Bytes k = hkdf(mediaKey, info, 112);
  size_t ctLen = stored.size() - 10;
  if (mac10(k, pv::ByteView(stored).first(ctLen)) != pv::Bytes(stored.begin() + static_cast<long>(ctLen), stored.end())) {
    return std::nullopt;
  }
  pv::Bytes out(ctLen + 16);
  int n1 = 0, n2 = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, k.data() + 16, k.data());
  EVP_DecryptUpdate(c, out.data(), &n1, stored.data(), static_cast<int>(ctLen));
  bool ok = EVP_DecryptFinal_ex(c, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// The sidecar of a video's stored file: per 65536-byte chunk the MAC over the 16 bytes before it
// (the IV for the first) and the chunk, cut to 10 bytes.
inline pv::Bytes sidecarOf(const pv::Bytes& stored, const pv::Bytes& mediaKey, std::string_view info) {
  pv::Bytes k = hkdf(mediaKey, info, 112), out;
  for (size_t from = 0; from < stored.size(); from += 65536) {
    size_t to = std::min(stored.size(), from + 65536);
    pv::Bytes in = from == 0 ? pv::Bytes(k.begin(), k.begin() + 16) : pv::Bytes(stored.begin() + static_cast<long>(from) - 16, stored.begin() + static_cast<long>(from));
    in.insert(in.end(), stored.begin() + static_cast<long>(from), stored.begin() + static_cast<long>(to));
    uint8_t mac[32];
    unsigned n = 0;
    HMAC(EVP_sha256(), k.data() + 48, 32, in.data(), in.size(), mac, &n);
    out.insert(out.end(), mac, mac + 10);
  }
  return out;
}

}  // namespace tandri::testsupport
