// Passes of an encrypted file: 0 the stored file's SHA-256 over whole blocks (less what was
// carried in, hashed with the block before), 1 the HMAC over each block's ciphertext part, 2 the
// plaintext's SHA-256 over the decrypted blocks. The HMAC was started with the IV before the
// first block. An unencrypted file has pass 0 alone, its SHA-256.
#include "tandri/media_verifier.hpp"

#include "common/format.hpp"
#include "tandri/errors.hpp"

#include <openssl/evp.h>

#include <cstring>

namespace tandri::media {
namespace {

// Checks and decrypts one body while it arrives. feed gathers bytes into a block, dispatch posts
// each full block to the hash passes and decrypts it on the calling thread, and finish flushes the
// last block, waits for the passes and compares the results. reset has to open an attempt first;
// without one, feed and finish return an error.
constexpr size_t kMacSize = 10;
// Indexes into the vector reset builds, so the order of its emplace_back calls must match.
enum : size_t { kFileSha = 0, kMac = 1, kPlainSha = 2, kUnencryptedSha = 0 };

bool equal32(pv::ByteView want, const std::array<uint8_t, 32>& got) { return equalBytes(want, got); }

}  // namespace

struct MediaVerifier::Cipher {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx{nullptr, EVP_CIPHER_CTX_free};
};

// A key or a stored hash marks the file as encrypted, but the stored hash alone decides whether a
// MAC is split off the end.
MediaVerifier::MediaVerifier(pv::ByteView mediaKey, const MediaType& type, pv::ByteView encHash, pv::ByteView fileHash,
                             const MediaPassLimits& limits)
    : encrypted_(!mediaKey.empty() || !encHash.empty()), splitMac_(!encHash.empty()),
      encHash_(encHash.begin(), encHash.end()), fileHash_(fileHash.begin(), fileHash.end()),
      keys_(getMediaKeys(mediaKey, type)), limits_(limits), cipher_(std::make_unique<Cipher>()) {}

MediaVerifier::~MediaVerifier() = default;

// An empty in_ is what marks the attempt as closed.
void MediaVerifier::abort() {
  in_.reset();
  passes_.reset();
}

void MediaVerifier::reset() {
  // Comes first: workers of an earlier attempt must be joined before the states they update are
  // cleared.
  abort();
  fileSha_.reset();
  plainSha_.reset();
  total_ = 0;
  hashFrom_ = 0;
  tail_.clear();
  std::vector<PassPipeline::Pass> passes;
  if (!encrypted_) {
    passes.emplace_back([this](pv::ByteView b) { plainSha_.update(b); });
  } else {
    cipher_->ctx.reset(EVP_CIPHER_CTX_new());
    EVP_DecryptInit_ex(cipher_->ctx.get(), EVP_aes_256_cbc(), nullptr, keys_.cipherKey.data(), keys_.iv.data());
    mac_.reset(keys_.macKey.view());
    mac_.update(keys_.iv.view());
    passes.emplace_back([this](pv::ByteView b) { fileSha_.update(b); });
    passes.emplace_back([this](pv::ByteView b) { mac_.update(b); });
    passes.emplace_back([this](pv::ByteView b) { plainSha_.update(b); });
  }
  passes_ = std::make_unique<PassPipeline>(std::move(passes), limits_);
  in_ = passes_->acquire();
}

pv::Status MediaVerifier::feed(pv::ByteView chunk, MediaSink& sink) {
  if (!in_) return pv::fail("media check: no attempt open");
  total_ += chunk.size();
  const size_t fill = passes_->blockFill();
  while (!chunk.empty()) {
    size_t n = std::min(fill - in_->size, chunk.size());
    std::memcpy(in_->data() + in_->size, chunk.data(), n);
    in_->size += n;
    chunk = chunk.subspan(n);
    // A body ending exactly here is not yet known to be over, so the block goes out as not last;
    // finish then runs on the carried bytes alone.
    if (in_->size == fill) {
      if (auto st = dispatch(false, sink); !st) return st;
    }
  }
  return {};
}

// Hands the filled block to the passes; unless it is the body's last, a fresh block takes over
// with the bytes that may yet turn out to be the MAC.
pv::Status MediaVerifier::dispatch(bool last, MediaSink& sink) {
  BlockRef b = std::move(in_);
  const size_t n = b->size;
  if (!last) in_ = passes_->acquire();
  if (!encrypted_) {
    passes_->post(kUnencryptedSha, b, 0, n);
    return n ? sink.write(b->view(0, n)) : pv::Status{};
  }
  // With a split, a block of 100 bytes gives ctEnd 90 and leaves 10; a block of 10 or fewer is all
  // tail and has no ciphertext.
  const size_t ctEnd = !splitMac_ ? n : n > kMacSize ? n - kMacSize : 0;
  if (last) {
    tail_.assign(b->data() + ctEnd, b->data() + n);
  } else {
    std::memcpy(in_->data(), b->data() + ctEnd, n - ctEnd);
    in_->size = n - ctEnd;
  }
  // Carried bytes were hashed with the block before: after a carry of 10 this posts [10, n).
  // hashFrom_ may change only after this line.
  if (splitMac_) passes_->post(kFileSha, b, hashFrom_, n);
  hashFrom_ = n - ctEnd;
  if (ctEnd == 0) return {};
  passes_->post(kMac, b, 0, ctEnd);
  // Decrypting in place would overwrite bytes that workers may still be reading from b.
  BlockRef plain = passes_->acquire();
  int out = 0;
  if (EVP_DecryptUpdate(cipher_->ctx.get(), plain->data(), &out, b->data(), static_cast<int>(ctEnd)) != 1) {
    return pv::fail(pv::errorf("failed to decrypt file: %w", pv::Error::make("crypto/cipher: decryption failed")));
  }
  b.reset();
  plain->size = static_cast<size_t>(out);
  // EVP holds back a partial block, and a final one that may be padding, so short input can yield
  // nothing yet.
  if (out == 0) return {};
  if (auto st = sink.write(plain->view(0, plain->size)); !st) return st;
  passes_->post(kPlainSha, plain, 0, plain->size);
  return {};
}

pv::Status MediaVerifier::finish(MediaSink& sink) {
  if (!in_) return pv::fail("media check: no attempt open");
  pv::Status st = dispatch(true, sink);
  // Runs even if dispatch failed, so the workers are done and joined before the states are read or
  // the error returned.
  passes_->drain();
  passes_.reset();
  if (!st) return st;
  if (!encrypted_) {
    if (fileHash_.empty() || equal32(fileHash_, plainSha_.final())) return {};
    return pv::fail(ErrInvalidUnencryptedMediaSHA256);
  }
  if (splitMac_) {
    if (total_ <= kMacSize) return pv::fail(ErrTooShortFile);
    if (!equal32(encHash_, fileSha_.final())) return pv::fail(ErrInvalidMediaEncSHA256);
  }
  auto mac = mac_.final();
  // Only the first 10 bytes of the 32-byte HMAC are stored. Checking them before the padding means
  // a padding error is reported only for ciphertext whose MAC matched.
  if (!equalBytes(pv::ByteView(mac).first(kMacSize), tail_)) return pv::fail(ErrInvalidMediaHMAC);
  uint8_t lastBlock[32];
  int n = 0;
  if (EVP_DecryptFinal_ex(cipher_->ctx.get(), lastBlock, &n) != 1) {
    return pv::fail(pv::errorf("failed to decrypt file: %w", pv::Error::make("crypto/cipher: invalid padding")));
  }
  pv::ByteView rest(lastBlock, static_cast<size_t>(n));
  // The pipeline is gone by now, so the held-back plaintext is hashed here directly.
  plainSha_.update(rest);
  if (auto w = sink.write(rest); !w) return w;
  if (!equal32(fileHash_, plainSha_.final())) return pv::fail(ErrInvalidMediaSHA256);
  return {};
}

}  // namespace tandri::media
