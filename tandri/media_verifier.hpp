// The checks and decryption of one download attempt's body as it arrives. Internal to the
// client's media files.
//
// Bytes are gathered into pool blocks (media_passes.hpp). For an encrypted file each full block
// is hashed whole (the stored file's SHA-256), its ciphertext part MACed and decrypted; the last
// 10 bytes seen are carried into the next block, since only the end of the body tells which 10
// are the MAC. The transferring thread decrypts and hands the plaintext to the sink; the three
// hashes run as passes, on workers for a large file. Unencrypted (newsletter) media has one pass,
// the plaintext's SHA-256.
//
// The verdict comes from finish(), after every pass has run over every byte, in the order a
// whole-file check gives it: too short, encrypted SHA-256, MAC, padding, plaintext SHA-256. The
// sink sees plaintext before that verdict (it holds unchecked bytes on an error, which the caller
// discards). finish() and abort() end the attempt: what is queued is dropped and the workers are
// joined before they return, so an attempt that failed keeps no thread and no block while the
// download waits to retry.
#pragma once

#include "tandri/media.hpp"
#include "tandri/media_crypto.hpp"
#include "tandri/media_passes.hpp"

#include <memory>

namespace tandri::media {

// A sink that keeps the plaintext in memory (Client::Download and the like).
class BytesSink final : public MediaSink {
 public:
  pv::Bytes data;
  pv::Status write(pv::ByteView chunk) override {
    data.insert(data.end(), chunk.begin(), chunk.end());
    return {};
  }
  pv::Status restart() override {
    data.clear();
    return {};
  }
};

class MediaVerifier {
 public:
  MediaVerifier(pv::ByteView mediaKey, const MediaType& type, pv::ByteView encHash, pv::ByteView fileHash,
                const MediaPassLimits& limits);
  ~MediaVerifier();
  MediaVerifier(const MediaVerifier&) = delete;
  MediaVerifier& operator=(const MediaVerifier&) = delete;

  // True for a file stored with its MAC (an encrypted one whose stored hash is known).
  bool splitsMac() const { return splitMac_; }
  // Begins an attempt (ending one still open).
  void reset();
  pv::Status feed(pv::ByteView chunk, MediaSink& sink);
  pv::Status finish(MediaSink& sink);
  void abort();

 private:
  pv::Status dispatch(bool last, MediaSink& sink);

  bool encrypted_, splitMac_;
  pv::Bytes encHash_, fileHash_;
  MediaKeys keys_;
  MediaPassLimits limits_;
  Sha256 fileSha_, plainSha_;
  HmacSha256 mac_;
  struct Cipher;
  std::unique_ptr<Cipher> cipher_;
  uint64_t total_ = 0;
  pv::Bytes tail_;        // the last 10 bytes of the body, once it has ended
  size_t hashFrom_ = 0;   // bytes at the start of `in_` carried over and hashed already
  BlockRef in_;           // the block being filled
  // Declared last: destroyed first, so its workers are joined before the states they update go.
  std::unique_ptr<PassPipeline> passes_;
};

}  // namespace tandri::media
