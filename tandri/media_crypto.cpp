/*
 * Hashes and MACs media bytes piecewise through OpenSSL contexts, and cuts a stream into chunk
 * MACs for the video sidecar. The SHA-256 wrapper is ready once constructed, while the HMAC one
 * needs a reset with a key before its first update. The sidecar builder keys its HMAC again at
 * each chunk start and carries 16 bytes over between chunks.
 */
#include "tandri/media_crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

namespace tandri::media {

struct Sha256::Impl {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(c); }
};
Sha256::Sha256() : impl_(std::make_unique<Impl>()) { reset(); }
Sha256::~Sha256() = default;
void Sha256::reset() { EVP_DigestInit_ex(impl_->c, EVP_sha256(), nullptr); }
void Sha256::update(pv::ByteView b) { EVP_DigestUpdate(impl_->c, b.data(), b.size()); }
std::array<uint8_t, 32> Sha256::final() {
  std::array<uint8_t, 32> out{};
  unsigned n = 0;
  EVP_DigestFinal_ex(impl_->c, out.data(), &n);
  return out;
}

struct HmacSha256::Impl {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
  ~Impl() {
    EVP_MAC_CTX_free(c);
    EVP_MAC_free(mac);
  }
};
HmacSha256::HmacSha256() : impl_(std::make_unique<Impl>()) {}
HmacSha256::~HmacSha256() = default;
void HmacSha256::reset(pv::ByteView key) {
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_init(impl_->c, key.data(), key.size(), params);
}
void HmacSha256::update(pv::ByteView b) { EVP_MAC_update(impl_->c, b.data(), b.size()); }
std::array<uint8_t, 32> HmacSha256::final() {
  std::array<uint8_t, 32> out{};
  size_t n = 0;
  EVP_MAC_final(impl_->c, out.data(), &n, out.size());
  return out;
}

SidecarMacs::SidecarMacs(pv::ByteView iv, pv::ByteView macKey) : key_(macKey) {
  std::copy_n(iv.begin(), std::min(iv.size(), kLead), lead_.begin());
}

void SidecarMacs::update(pv::ByteView b) {
  while (!b.empty()) {
    if (inChunk_ == 0) {
      mac_.reset(key_.view());
      mac_.update(lead_);
    }
    size_t n = std::min(kChunk - inChunk_, b.size());
    pv::ByteView piece = b.first(n);
    mac_.update(piece);
    // Updates may be of any size, so last_ slides: with n = 5, its bytes 5 to 15 move to the front
    // and the 5 new ones fill the end. A piece of 16 bytes or more replaces it whole.
    if (n >= kLead) {
      std::copy(piece.end() - kLead, piece.end(), last_.begin());
    } else {
      std::copy(last_.begin() + static_cast<long>(n), last_.end(), last_.begin());
      std::copy(piece.begin(), piece.end(), last_.end() - static_cast<long>(n));
    }
    inChunk_ += n;
    b = b.subspan(n);
    if (inChunk_ == kChunk) {
      auto m = mac_.final();
      out_.insert(out_.end(), m.begin(), m.begin() + 10);
      lead_ = last_;
      inChunk_ = 0;
    }
  }
}

pv::Bytes SidecarMacs::final() {
  // A chunk ending exactly at 65536 bytes was already closed in update, so 65536 bytes give 10
  // bytes of output and 65537 give 20. An empty stream still gets one MAC, over the IV alone.
  if (inChunk_ > 0 || out_.empty()) {
    if (inChunk_ == 0) {
      mac_.reset(key_.view());
      mac_.update(lead_);
    }
    auto m = mac_.final();
    out_.insert(out_.end(), m.begin(), m.begin() + 10);
    inChunk_ = 0;
  }
  return std::move(out_);
}

// The sizes are compared first because CRYPTO_memcmp reads the same count from both sides.
bool equalBytes(pv::ByteView a, pv::ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tandri::media
