// The start-up configuration: one JSON object on the first line of standard input,
//   {"token":"<32+ bytes>","dbKey":"<64 hex>","dataDir":"/abs/path","port":0}
// Keys match without regard to case, unknown keys are ignored, a missing key fails its rule.
// The token and the key are secrets: they live in wiped buffers and never reach a log line.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "services/wa/wipe_alloc.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace pv::wa {

extern const pv::Error errBadConfig;  // "bad_config"

struct Config {
  pv::SecureBytes Token;
  pv::SecureBytes DBKey;  // the 64 hexadecimal characters as given
  std::string DataDir;
  int64_t Port = 0;
};

// Text whose memory is wiped when it is freed or grows.
using SecretText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// The longest configuration line; a longer one is a bad configuration.
inline constexpr size_t MaxConfigLine = 1u << 20;

// Buffered reader over a file descriptor (4096 bytes at a time). The configuration line and the
// standard-input watcher read through the same reader, so nothing read ahead is lost. What the
// line took from the buffer is wiped there at once: the line holds the token and the key.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // Up to and including the first line feed; at end of input what was read, if anything.
  // An error on empty input, a read failure or a line over `max` bytes.
  pv::Result<SecretText> readLine(size_t max = MaxConfigLine);
  // Reads and discards until end of input or a read error.
  void drain();

 private:
  bool fill();
  int fd_;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

// Decodes and checks one configuration line.
pv::Result<Config> parseConfig(std::string_view line);
pv::Result<Config> readConfig(LineReader& in);

}  // namespace pv::wa
