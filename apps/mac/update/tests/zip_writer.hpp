// A zip archive written entry by entry with stored (uncompressed) data, for archives the zip tool
// will not make: names with "..", links, sizes that lie, ZIP64 records. Test and fuzz-seed use only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace postvine::update::testing {

struct ZipItem {
  std::string name;
  std::string data;                 // a link's data is its target
  std::uint32_t mode = 0100644;     // Unix mode: 040755 a folder, 0120777 a link
  // A negative value means the true length is used. A lie changes only the uncompressed size; the
  // compressed size and the checksum still describe the real data.
  long long declaredSize = -1;      // >= 0: the uncompressed size the directory claims
};

// Appends the low n bytes of v, lowest first, and drops the rest: 0x0102 with n = 2 gives 02 01. n
// must not exceed 8, the width of v.
inline void putLE(std::string& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

inline std::uint32_t crc32(const std::string& data) {
  std::uint32_t c = 0xffffffff;
  for (unsigned char b : data) {
    c ^= b;
    // One bit per round: the mask is all ones when the low bit is set and zero otherwise, which
    // applies the polynomial without a branch. Empty data ends as 0.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320 & (0u - (c & 1)));
  }
  return ~c;
}

// Builds the archive in one pass: headers and data go to out while the matching directory records
// gather in dir, which is appended afterwards with the end records. Names are written as given,
// with no check for repeats or "..".
inline std::string writeZip(const std::vector<ZipItem>& items, bool zip64 = false, const std::string& comment = "") {
  std::string out, dir;
  for (const auto& it : items) {
    // Taken before the local header is written, since the directory record must point at that
    // header's first byte.
    const std::uint64_t local = out.size();
    const std::uint64_t size = it.data.size();
    const std::uint64_t claimed = it.declaredSize >= 0 ? static_cast<std::uint64_t>(it.declaredSize) : size;
    putLE(out, 0x04034b50, 4);
    putLE(out, 20, 2), putLE(out, 0, 2), putLE(out, 0, 2), putLE(out, 0, 4), putLE(out, crc32(it.data), 4);
    putLE(out, size, 4), putLE(out, claimed, 4);
    putLE(out, it.name.size(), 2), putLE(out, 0, 2);
    out += it.name + it.data;
    std::string extra;
    if (zip64) {
      // The ZIP64 extra field: its id, a length of 24 for three 8-byte values, then uncompressed
      // size, compressed size and header offset in the order the format fixes. Only the directory
      // record carries it.
      putLE(extra, 1, 2), putLE(extra, 24, 2), putLE(extra, claimed, 8), putLE(extra, size, 8), putLE(extra, local, 8);
    }
    putLE(dir, 0x02014b50, 4);
    putLE(dir, 0x031e, 2), putLE(dir, zip64 ? 45 : 20, 2), putLE(dir, 0, 2), putLE(dir, 0, 2), putLE(dir, 0, 4);
    putLE(dir, crc32(it.data), 4);
    // All ones in a 32-bit field sends the reader to the ZIP64 extra field for the real value.
    putLE(dir, zip64 ? 0xffffffff : size, 4), putLE(dir, zip64 ? 0xffffffff : claimed, 4);
    putLE(dir, it.name.size(), 2), putLE(dir, extra.size(), 2), putLE(dir, 0, 2), putLE(dir, 0, 2), putLE(dir, 0, 2);
    // The Unix mode sits in the upper 16 bits of the external attributes: 0100644 is 0x81a4 and is
    // stored as 0x81a40000.
    putLE(dir, static_cast<std::uint64_t>(it.mode) << 16, 4), putLE(dir, zip64 ? 0xffffffff : local, 4);
    dir += it.name + extra;
  }
  const std::uint64_t dirAt = out.size();
  out += dir;
  if (zip64) {
    const std::uint64_t rec = out.size();
    // 44 counts the bytes that follow the length field: 2 + 2 + 4 + 4 and four 8-byte values.
    putLE(out, 0x06064b50, 4), putLE(out, 44, 8), putLE(out, 45, 2), putLE(out, 45, 2), putLE(out, 0, 4), putLE(out, 0, 4);
    putLE(out, items.size(), 8), putLE(out, items.size(), 8), putLE(out, dir.size(), 8), putLE(out, dirAt, 8);
    // The locator holds the offset of the ZIP64 end record, so a reader coming from the end of the
    // archive can find it.
    putLE(out, 0x07064b50, 4), putLE(out, 0, 4), putLE(out, rec, 8), putLE(out, 1, 4);
  }
  putLE(out, 0x06054b50, 4), putLE(out, 0, 2), putLE(out, 0, 2);
  putLE(out, zip64 ? 0xffff : items.size(), 2), putLE(out, zip64 ? 0xffff : items.size(), 2);
  putLE(out, zip64 ? 0xffffffff : dir.size(), 4), putLE(out, zip64 ? 0xffffffff : dirAt, 4);
  putLE(out, comment.size(), 2);
  return out + comment;
}

}  // namespace postvine::update::testing
