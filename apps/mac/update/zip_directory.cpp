/*
 * Turns an archive's bytes into a list of entries, working from the end of the archive backwards.
 * The end record says where the central directory lies, with ZIP64 values taking over when its own
 * are saturated. The directory is then walked header by header, and each entry's local header is
 * checked too. One `Reader` carries the first fault through all the helpers, so several fields may
 * be read before `ok()` is tested once. Any fault discards the entries gathered so far.
 */
#include "apps/mac/update/zip_directory.hpp"

#include "common/format.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace postvine::update {

bool ZipEntry::isDirectory() const { return !name.empty() && name.back() == '/'; }
// The file type bits must match as a whole: mode 0120777 masks to 0120000, a link. An entry not
// made on Unix keeps mode 0, so it is never one.
bool ZipEntry::isSymlink() const { return (unixMode & S_IFMT) == S_IFLNK; }

namespace {

constexpr std::uint32_t kEndSig = 0x06054b50, kLocatorSig = 0x07064b50, kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kCentralSig = 0x02014b50, kLocalSig = 0x04034b50;
constexpr std::size_t kEndSize = 22, kLocatorSize = 20, kEnd64Size = 56, kCentralSize = 46, kLocalSize = 30;

// A bounds-checked little-endian reader over the whole archive; the first fault sticks.
class Reader {
 public:
  explicit Reader(pv::ByteView b) : b_(b) {}
  // Subtracts instead of adding, so a huge `at` or `n` cannot wrap around: with 100 bytes, 4 bytes
  // at 98 fail because 4 > 2.
  bool has(std::uint64_t at, std::uint64_t n) const { return at <= b_.size() && n <= b_.size() - at; }
  // Builds the value from the last byte down, so 50 4B 05 06 gives 0x06054b50. After a fault it
  // returns 0, which means nothing until `ok()` has been tested.
  std::uint64_t le(std::uint64_t at, int n) {
    if (!ok() || !has(at, static_cast<std::uint64_t>(n))) {
      fault("truncated field", at);
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b_[at + static_cast<std::uint64_t>(i)];
    return v;
  }
  void fault(const char* what, std::uint64_t at) {
    if (ok()) error_ = pv::format("zip: %s at offset %d", what, at);
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::uint64_t size() const { return b_.size(); }
  // Has no bounds check of its own: the caller must have shown that the range lies inside the
  // archive.
  std::string text(std::uint64_t at, std::uint64_t n) const {
    return std::string(reinterpret_cast<const char*>(b_.data() + at), n);
  }

 private:
  pv::ByteView b_;
  std::string error_;
};

struct Directory {
  std::uint64_t entries = 0, size = 0, offset = 0, end = 0;  // end: where the directory must stop
};

// The end record, searched backwards from the end over at most a full comment's length.
std::uint64_t findEnd(Reader& r) {
  if (r.size() < kEndSize) {
    r.fault("no end of central directory", 0);
    return 0;
  }
  const std::uint64_t last = r.size() - kEndSize;
  const std::uint64_t first = last > 0xffff ? last - 0xffff : 0;
  // The test sees `at` before the decrement, so the body runs from `last` down to `first`
  // inclusive, even when `first` is 0.
  for (std::uint64_t at = last + 1; at-- > first;) {
    // The comment length must fit as well, which rejects a chance signature whose supposed comment
    // would run past the end.
    if (r.le(at, 4) == kEndSig && at + kEndSize + r.le(at + 20, 2) <= r.size()) return at;
  }
  r.fault("no end of central directory", last);
  return 0;
}

Directory readEnd(Reader& r) {
  Directory d;
  const std::uint64_t end = findEnd(r);
  if (!r.ok()) return d;
  if (r.le(end + 4, 2) != 0 || r.le(end + 6, 2) != 0) r.fault("archive split over disks", end);
  d.entries = r.le(end + 10, 2);
  d.size = r.le(end + 12, 4);
  d.offset = r.le(end + 16, 4);
  d.end = end;
  // One saturated field is enough to need the ZIP64 record.
  if (d.entries != 0xffff && d.size != 0xffffffff && d.offset != 0xffffffff) return d;
  if (end < kLocatorSize || r.le(end - kLocatorSize, 4) != kLocatorSig) {
    r.fault("saturated end record without a ZIP64 locator", end);
    return d;
  }
  const std::uint64_t loc = end - kLocatorSize;
  const std::uint64_t rec = r.le(loc + 8, 8);
  if (r.le(loc + 4, 4) != 0 || r.le(loc + 16, 4) > 1) r.fault("archive split over disks", loc);
  if (!r.ok()) return d;
  // `rec > loc` is tested first, so that the subtraction cannot wrap.
  if (rec > loc || loc - rec < kEnd64Size || r.le(rec, 4) != kEnd64Sig) {
    r.fault("bad ZIP64 end record", rec);
    return d;
  }
  if (r.le(rec + 16, 4) != 0 || r.le(rec + 20, 4) != 0) r.fault("archive split over disks", rec);
  d.entries = r.le(rec + 32, 8);
  d.size = r.le(rec + 40, 8);
  d.offset = r.le(rec + 48, 8);
  // The directory must now stop before the ZIP64 record, which itself precedes the end record.
  d.end = rec;
  return d;
}

// The ZIP64 extra field replaces, in this order, each saturated size and offset.
void applyZip64(Reader& r, std::uint64_t extra, std::uint64_t extraLen, ZipEntry& e, std::uint64_t& localOffset) {
  const bool needU = e.uncompressedSize == 0xffffffff, needC = e.compressedSize == 0xffffffff,
             needO = localOffset == 0xffffffff;
  if (!needU && !needC && !needO) return;
  for (std::uint64_t at = extra; r.ok() && at + 4 <= extra + extraLen;) {
    const std::uint64_t id = r.le(at, 2), len = r.le(at + 2, 2);
    if (at + 4 + len > extra + extraLen) break;
    if (id == 1) {
      std::uint64_t p = at + 4;
      // Only saturated fields are stored, so `p` advances only for those: if the offset alone is
      // saturated, it is the first 8 bytes.
      auto take = [&](bool need, std::uint64_t& out) {
        if (!need) return;
        if (p + 8 > at + 4 + len) return r.fault("short ZIP64 extra field", at);
        out = r.le(p, 8);
        p += 8;
      };
      take(needU, e.uncompressedSize);
      take(needC, e.compressedSize);
      take(needO, localOffset);
      return;
    }
    at += 4 + len;
  }
  r.fault("saturated size without a ZIP64 extra field", extra);
}

}  // namespace

pv::Result<std::vector<ZipEntry>> readZipDirectory(pv::ByteView archive, std::size_t maxEntries) {
  Reader r(archive);
  const Directory d = readEnd(r);
  if (!r.ok()) return pv::fail(r.error());
  if (d.entries > maxEntries) return pv::fail(pv::format("zip: %d entries, more than %d", d.entries, maxEntries));
  if (d.offset > d.end || d.size > d.end - d.offset) return pv::fail(pv::format("zip: central directory outside the archive at offset %d", d.offset));
  // Each entry takes at least a central header, so a count the directory cannot hold is a lie.
  if (d.entries > d.size / kCentralSize) return pv::fail(pv::format("zip: %d entries cannot fit the directory at offset %d", d.entries, d.offset));
  std::vector<ZipEntry> out;
  // The checks above bound this allocation: a 100-byte directory admits at most 2 entries,
  // whatever count is claimed.
  out.reserve(static_cast<std::size_t>(d.entries));
  const std::uint64_t stop = d.offset + d.size;
  std::uint64_t at = d.offset;
  for (std::uint64_t i = 0; i < d.entries; ++i) {
    if (at + kCentralSize > stop || r.le(at, 4) != kCentralSig) return pv::fail(pv::format("zip: bad central header at offset %d", at));
    ZipEntry e;
    const std::uint64_t madeBy = r.le(at + 4, 2) >> 8;
    const std::uint64_t flags = r.le(at + 8, 2);
    e.method = static_cast<std::uint16_t>(r.le(at + 10, 2));
    e.compressedSize = r.le(at + 20, 4);
    e.uncompressedSize = r.le(at + 24, 4);
    const std::uint64_t nameLen = r.le(at + 28, 2), extraLen = r.le(at + 30, 2), commentLen = r.le(at + 32, 2);
    const std::uint64_t diskStart = r.le(at + 34, 2), external = r.le(at + 38, 4);
    std::uint64_t local = r.le(at + 42, 4);
    const std::uint64_t next = at + kCentralSize + nameLen + extraLen + commentLen;
    if (!r.ok() || next > stop) return pv::fail(pv::format("zip: central header runs past the directory at offset %d", at));
    if (diskStart != 0 && diskStart != 0xffff) return pv::fail(pv::format("zip: archive split over disks at offset %d", at));
    e.name = r.text(at + kCentralSize, nameLen);
    e.encrypted = (flags & 1) != 0;
    // Host 3 is Unix, which keeps the mode in the upper half: 0xA1FF0000 gives 0xA1FF.
    if (madeBy == 3) e.unixMode = static_cast<std::uint32_t>(external >> 16);
    applyZip64(r, at + kCentralSize + nameLen, extraLen, e, local);
    if (!r.ok()) return pv::fail(r.error());
    // The entry's data, after its local header, must end before the central directory.
    if (local > d.offset || d.offset - local < kLocalSize || r.le(local, 4) != kLocalSig) {
      return pv::fail(pv::format("zip: bad local header at offset %d", local));
    }
    // Uses the local header's own name and extra lengths, which may differ from the central ones.
    // With `local` 0, a 5-byte name and no extra field, data starts at 35.
    const std::uint64_t data = local + kLocalSize + r.le(local + 26, 2) + r.le(local + 28, 2);
    if (data > d.offset || e.compressedSize > d.offset - data) {
      return pv::fail(pv::format("zip: entry data runs into the central directory at offset %d", local));
    }
    out.push_back(std::move(e));
    at = next;
  }
  // An archive with no entries gives an empty list, not a failure.
  return out;
}

}  // namespace postvine::update
