// Incremental SHA-256 and HMAC-SHA256 on OpenSSL 3 for the media streams (download checks,
// upload encryption), and the video sidecar built on them. Internal to the client's media files.
#pragma once

#include "common/bytes.hpp"

#include <array>
#include <memory>

namespace tandri::media {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  void reset();
  void update(pv::ByteView b);
  std::array<uint8_t, 32> final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class HmacSha256 {
 public:
  HmacSha256();
  ~HmacSha256();
  void reset(pv::ByteView key);
  void update(pv::ByteView b);
  std::array<uint8_t, 32> final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The streaming sidecar of a video's uploaded bytes (media.hpp, makeStreamingSidecar), built as
// the bytes go by: one 10-byte MAC for every 65536-byte chunk begun (one for an empty stream).
class SidecarMacs {
 public:
  SidecarMacs(pv::ByteView iv, pv::ByteView macKey);
  void update(pv::ByteView b);
  pv::Bytes final();

 private:
  static constexpr size_t kChunk = 65536, kLead = 16;
  pv::SecureBytes key_;
  std::array<uint8_t, kLead> lead_{};  // the 16 bytes before the current chunk (the IV first)
  std::array<uint8_t, kLead> last_{};  // the last 16 bytes seen
  size_t inChunk_ = 0;
  HmacSha256 mac_;
  pv::Bytes out_;
};

// Constant-time equality of two byte strings of equal length (false when the lengths differ).
bool equalBytes(pv::ByteView a, pv::ByteView b);

}  // namespace tandri::media
