// The central directory of a zip archive, read without unpacking anything, so that an update's
// archive can be bounded (entry count, unpacked size) and its names and kinds checked before the
// unpacking tool writes a byte.
//
// Layout read (all integers little-endian): the end-of-central-directory record (signature
// 50 4B 05 06, 22 bytes plus a comment of at most 65,535 bytes) at the end of the archive; when one
// of its counts or offsets is saturated (FFFF / FFFFFFFF), the ZIP64 locator (50 4B 06 07, 20 bytes)
// just before it and the ZIP64 end record (50 4B 06 06) it points to; then each central header
// (50 4B 01 02, 46 bytes plus name, extra field and comment), with the ZIP64 extra field (id 0001)
// for saturated sizes and offsets, and each entry's local header (50 4B 03 04, 30 bytes plus name
// and extra field), whose data must end before the central directory.
//
// Every read is bounds-checked; the first fault ends the reading and names its offset. The entry
// count is compared with `maxEntries` before any entry is read, so the memory taken is bounded by
// the count and the directory's size, which lies inside the archive. Split and encrypted archives
// are refused by the checks in the caller (the flags are reported).
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace postvine::update {

struct ZipEntry {
  std::string name;  // as stored: '/'-separated, a folder ends in '/'
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;
  std::uint16_t method = 0;   // 0 stored, 8 deflated
  bool encrypted = false;     // general-purpose flag bit 0
  std::uint32_t unixMode = 0;  // from the external attributes when made on Unix, else 0

  bool isDirectory() const;
  bool isSymlink() const;
};

pv::Result<std::vector<ZipEntry>> readZipDirectory(pv::ByteView archive, std::size_t maxEntries);

}  // namespace postvine::update
