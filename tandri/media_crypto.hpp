// Incremental SHA-256 and HMAC-SHA256 on OpenSSL 3 for the media streams (download checks,
// upload encryption). Internal to the client's media files.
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

// Constant-time equality of two byte strings of equal length (false when the lengths differ).
bool equalBytes(pv::ByteView a, pv::ByteView b);

}  // namespace tandri::media
