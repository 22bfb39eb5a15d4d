/*
 * Reads the configuration line from a descriptor and decodes it into checked settings. The unread
 * bytes of the buffer lie between pos_ and len_, and fill may run only when the two are equal,
 * since it overwrites the buffer. Failures in reading, decoding and checking all end in
 * errBadConfig, so the caller can't tell them apart.
 */
#include "services/wa/config.hpp"

#include "services/wa/jsonread.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace pv::wa {

const pv::Error errBadConfig = pv::Error::named("bad_config");

bool LineReader::fill() {
  if (eof_) return false;
  for (;;) {
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return true;
  }
}

pv::Result<SecretText> LineReader::readLine(size_t max) {
  SecretText line;
  line.reserve(sizeof buf_);  // on the heap from the start, where freeing wipes it
  for (;;) {
    if (pos_ == len_ && !fill()) break;
    char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    // The line feed counts as part of the line: with "ab\ncd" buffered, n is 3 and "cd" stays for
    // the next read.
    size_t n = nl ? static_cast<const char*>(nl) - start + 1 : len_ - pos_;
    if (line.size() + n > max) return pv::fail(errBadConfig);
    line.append(start, n);
    pv::wipe(start, n);
    pos_ += n;
    if (nl) return line;
  }
  if (line.empty()) return pv::fail(errBadConfig);
  return line;
}

void LineReader::drain() {
  pos_ = len_;
  while (fill()) pos_ = len_;
}

pv::Result<Config> parseConfig(std::string_view line) {
  auto obj = JsonObject::parseFirst(line);
  if (!obj) return pv::fail(errBadConfig);
  Config c;
  std::string token, key;
  bool ok = obj->GetString("token", token) && obj->GetString("dbKey", key) &&
            obj->GetString("dataDir", c.DataDir) && obj->getInt("port", c.Port);
  c.Token.append(pv::view(token));
  c.DBKey.append(pv::view(key));
  pv::wipe(token);
  bool hex = key.size() == 64;
  for (unsigned char ch : std::string_view(reinterpret_cast<const char*>(c.DBKey.data()), c.DBKey.size())) {
    if (!std::isxdigit(ch)) hex = false;
  }
  pv::wipe(key);
  // The rules are checked only after both plain strings were wiped, so a refused line passes
  // through the wipes too. Port 0 and 65535 pass, 65536 fails.
  if (!ok || c.Token.size() < 32 || !hex || c.DataDir.empty() || c.DataDir[0] != '/' || c.Port < 0 ||
      c.Port > 65535) {
    return pv::fail(errBadConfig);
  }
  return c;
}

pv::Result<Config> readConfig(LineReader& in) {
  auto line = in.readLine();
  if (!line) return pv::fail(errBadConfig);
  return parseConfig(*line);
}

}  // namespace pv::wa
