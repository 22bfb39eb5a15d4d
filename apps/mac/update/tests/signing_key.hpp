// An Ed25519 key pair made by the test, signing like the maker's release tooling does.
#pragma once

#include "apps/mac/update/update_feed.hpp"
#include "common/encoding.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace postvine::update::testing {

// Generates a fresh Ed25519 key pair on construction and holds it for the object's life, so its
// signatures verify only against its own public half. The public key leaves as base64 of the raw
// bytes, and publicKey parses that same text back, so both forms agree. Signatures come raw or as
// the base64 text a Feed carries. The owning pointer makes the object movable but not copyable.
class SigningKey {
 public:
  SigningKey() : pkey_(nullptr, EVP_PKEY_free) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
      throw std::runtime_error("Ed25519 key generation failed");
    }
    pkey_.reset(raw);
  }

  std::string publicBase64() const {
    uint8_t raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(pkey_.get(), raw, &len);
    return pv::base64Encode(pv::ByteView(raw, len));
  }
  PublicKey publicKey() const { return *PublicKey::fromBase64(publicBase64()); }

  pv::Bytes sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    pv::Bytes sig(64);
    size_t len = sig.size();
    // The digest argument stays null because Ed25519 does its own hashing: OpenSSL refuses a named
    // digest for this key type and signs only in one EVP_DigestSign call, without updates.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get());
    EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const uint8_t*>(message.data()), message.size());
    return sig;
  }
  std::string signBase64(std::string_view message) const { return pv::base64Encode(sign(message)); }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey_;
};

}  // namespace postvine::update::testing
