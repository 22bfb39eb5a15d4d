/*
 * Decides whether an update archive may be unpacked and whether the tree that came out of it is
 * acceptable. One check judges the list of entries alone and touches no file; the other walks the
 * folder on disk, so it measures what was really written, whatever sizes the archive declared.
 * Both take their limits from the same settings and put paths through the same two helpers, one
 * for entry names and the other for link targets. Each stops at the first violation and returns it
 * as an error; an empty status means that none was found.
 */
#include "apps/mac/update/unpack_checks.hpp"

#include "common/format.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string_view>

namespace postvine::update {
namespace fs = std::filesystem;

namespace {

// '/'-separated components, none empty, "." or "..". A folder's trailing '/' is allowed.
bool cleanRelative(std::string_view p, bool allowTrailingSlash) {
  if (p.empty() || p.front() == '/') return false;
  // Only one slash is dropped: "a//" becomes "a/", whose last component is empty and is refused
  // below.
  if (allowTrailingSlash && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return false;
  while (true) {
    // Looks at one component per round. In "a/../b" the "a" passes and ".." refuses the whole
    // path; without a further slash, substr takes the rest as the last component.
    const size_t slash = p.find('/');
    const std::string_view part = p.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    p.remove_prefix(slash + 1);
  }
}

bool hasForbiddenByte(std::string_view s) {
  // C calls end a path at a NUL byte, so the name that was checked could differ from the one that
  // is opened. A backslash is a separator to some tools, and cleanRelative splits only at '/'.
  return s.find('\0') != std::string_view::npos || s.find('\\') != std::string_view::npos;
}

}  // namespace

// Goes by the sizes the entries declare; an empty list gives 0.
std::uint64_t largestEntry(const std::vector<ZipEntry>& entries) {
  std::uint64_t most = 0;
  for (const auto& e : entries) most = std::max(most, e.uncompressedSize);
  return most;
}

pv::Status checkArchiveEntries(const std::vector<ZipEntry>& entries, const UpdateSettings& limits) {
  if (entries.size() > limits.maxArchiveEntries) {
    return pv::fail(pv::format("archive has %d entries, more than %d", entries.size(), limits.maxArchiveEntries));
  }
  std::uint64_t total = 0;
  std::set<std::string_view> names, links;
  for (const auto& e : entries) {
    // Compares with what is left instead of adding first: total never passes the limit, so the
    // subtraction cannot wrap, while a huge declared size could overflow a sum. With a limit of
    // 100 and a total of 60, an entry of 40 passes and one of 41 is refused.
    if (e.uncompressedSize > limits.maxUnpackedBytes - total) {
      return pv::fail(pv::format("archive unpacks to more than %d bytes", limits.maxUnpackedBytes));
    }
    total += e.uncompressedSize;
    if (e.encrypted) return pv::fail(pv::format("archive entry %q is encrypted", e.name));
    // 0 is stored and 8 is deflated data in the zip format.
    if (e.method != 0 && e.method != 8) return pv::fail(pv::format("archive entry %q uses method %d", e.name, e.method));
    if (hasForbiddenByte(e.name) || !cleanRelative(e.name, true)) {
      return pv::fail(pv::format("archive entry %q leaves the folder it is unpacked into", e.name));
    }
    std::string_view name = e.name;
    // Without its slash a folder "a/" has the same name as a file or link "a", so the pair counts
    // as a duplicate, and link names match the prefixes cut below.
    if (e.isDirectory()) name.remove_suffix(1);
    if (!names.insert(name).second) return pv::fail(pv::format("archive entry %q is there twice", e.name));
    if (e.isSymlink()) links.insert(name);
  }
  // Below a link: any entry one of whose leading folders is a link entry.
  for (std::string_view name : names) {
    // Needs a second pass, because a link may be listed after the entries below it. For "a/b/c"
    // the prefixes "a" and "a/b" are looked up but not the full name, so a link does not refuse
    // itself.
    for (size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
      if (links.count(name.substr(0, slash))) {
        return pv::fail(pv::format("archive entry %q lies below a symbolic link", std::string(name)));
      }
    }
  }
  return {};
}

pv::Status checkUnpackedTree(const fs::path& root, const UpdateSettings& limits) {
  std::uint64_t total = 0, count = 0;
  std::error_code ec;
  // The iterator does not follow links into folders (no follow_directory_symlink).
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (++count > limits.maxArchiveEntries) return pv::fail(pv::format("unpacked tree has more than %d entries", limits.maxArchiveEntries));
    struct stat st {};
    // lstat describes the link itself; stat would follow it and report the target's type and size.
    if (::lstat(it->path().c_str(), &st) != 0) return pv::fail(pv::format("cannot inspect %s", it->path().string()));
    if (S_ISLNK(st.st_mode)) {
      const fs::path to = fs::read_symlink(it->path(), ec);
      if (ec) return pv::fail(pv::format("cannot read link %s", it->path().string()));
      const std::string text = to.string();
      // Judged by the link's text alone: an absolute target or one with ".." anywhere is refused,
      // even where it would resolve to a place inside the tree.
      if (hasForbiddenByte(text) || !cleanRelative(text, true)) {
        return pv::fail(pv::format("link %s points to %q, outside its bundle", it->path().string(), text));
      }
    } else if (S_ISREG(st.st_mode)) {
      const auto size = static_cast<std::uint64_t>(st.st_size);
      // Tested before the size is added, so total stays within the limit. Links and folders count
      // as entries but add no bytes.
      if (size > limits.maxUnpackedBytes - std::min(total, limits.maxUnpackedBytes)) {
        return pv::fail(pv::format("unpacked tree holds more than %d bytes", limits.maxUnpackedBytes));
      }
      total += size;
    } else if (!S_ISDIR(st.st_mode)) {
      // Refuses the remaining kinds, such as sockets, pipes and device nodes.
      return pv::fail(pv::format("%s is neither a file, a folder nor a link", it->path().string()));
    }
  }
  // The loop ends in the same way at the last entry and on an error, so ec tells them apart. A
  // root that cannot be opened therefore fails instead of passing as an empty tree.
  if (ec) return pv::fail(pv::format("cannot list %s: %s", root.string(), ec.message()));
  return {};
}

}  // namespace postvine::update
