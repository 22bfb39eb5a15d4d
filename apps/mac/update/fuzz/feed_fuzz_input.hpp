// The input layout of update_feed_fuzz, shared with its seed writer: one flag byte, the lengths
// of the feed and of the signature-file part (two bytes each, big-endian, cut to what is there),
// those two parts, and the rest as the archive. The harness holds the signing key, derived from a
// fixed seed, so that runs and crash files replay alike.
//   bit 0  the harness signs the feed: the signature file is the part, the signature's base64, the
//          part again (white space around the signature is allowed, anything else refuses it);
//          clear: the part is the whole signature file.
//   bit 1  the entry's "signature" is replaced by the archive's true one, so the archive's
//          directory and entries are read; clear: the entry's own value is checked.
#pragma once

#include "common/bytes.hpp"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace postvine::update::fuzz {

inline constexpr uint8_t kSignFeed = 1, kSignArchive = 2;

struct FeedInput {
  uint8_t flags = 0;
  std::string_view feed, sigPart, archive;
};

inline FeedInput splitFeedInput(const uint8_t* data, size_t size) {
  FeedInput in;
  if (size < 5) return in;
  in.flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 5, size - 5);
  size_t feedLen = std::min<size_t>((size_t{data[1]} << 8) | data[2], rest.size());
  in.feed = rest.substr(0, feedLen);
  rest.remove_prefix(feedLen);
  size_t sigLen = std::min<size_t>((size_t{data[3]} << 8) | data[4], rest.size());
  in.sigPart = rest.substr(0, sigLen);
  in.archive = rest.substr(sigLen);
  return in;
}

inline std::string joinFeedInput(uint8_t flags, std::string_view feed, std::string_view sigPart,
                                 std::string_view archive) {
  std::string out;
  out += static_cast<char>(flags);
  for (size_t n : {feed.size(), sigPart.size()}) {
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
  }
  out.append(feed).append(sigPart).append(archive);
  return out;
}

// The feed's maker: an Ed25519 key from a fixed seed.
class FeedSigner {
 public:
  FeedSigner() : key_(nullptr, EVP_PKEY_free) {
    uint8_t seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(0x5a ^ (i * 7));
    key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
  }
  pv::Bytes publicRaw() const {
    pv::Bytes raw(32);
    size_t len = raw.size();
    if (!key_ || EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &len) != 1) return {};
    return raw;
  }
  pv::Bytes sign(std::string_view message) const {
    pv::Bytes sig(64);
    size_t len = sig.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!key_ || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const uint8_t*>(message.data()), message.size()) !=
            1) {
      return {};
    }
    return sig;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace postvine::update::fuzz
