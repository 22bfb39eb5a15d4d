#include "apps/mac/movein/old_install.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

namespace postvine::movein {
namespace {

// The development entry file of the old bridge: "main" with whatever extension it was built from.
constexpr const char* kDevEntry = "/apps/bridge/src/main.";
constexpr const char* kProductPrefix = "app.tolvex.postvine.";
constexpr const char* kBackupService = "app.tolvex.postvine.bridge.movein";

struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};

// A text node's text. libplist's own accessors of texts and keys assert that a text holds no NUL
// byte (a binary property list can carry one), so texts are read by pointer and length, and a
// text with a NUL in it is no path or name: absent.
std::optional<std::string> text(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t n = 0;
  const char* s = plist_get_string_ptr(node, &n);
  if (!s || std::memchr(s, 0, n)) return std::nullopt;
  return std::string(s, n);
}

// Whether every value of a dictionary is a text. Its keys are not read (see text).
bool allTexts(plist_t node) {
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(node, &it);
  bool ok = true;
  for (;;) {
    plist_t value = nullptr;
    plist_dict_next_item(node, it, nullptr, &value);
    if (!value) break;
    ok = ok && text(value).has_value();
  }
  free(it);
  return ok;
}

std::optional<std::vector<std::string>> textList(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_ARRAY) return std::nullopt;
  std::vector<std::string> out;
  for (uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i) {
    auto v = text(plist_array_get_item(node, i));
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// Why a folder on the way to the helper could let someone else swap it; empty when it cannot: the
// user's or root's, and writable by neither group nor others unless root's and sticky.
std::string folderReason(const struct stat& st, uid_t user) {
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  if (st.st_uid != user && st.st_uid != 0) return "is owned by another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !((st.st_mode & S_ISVTX) && st.st_uid == 0))
    return "is writable by group or others";
  return {};
}

bool moveItem(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  return !ec;
}

}  // namespace

pv::Result<OldAgentFile> parseOldAgentPlist(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > kMaxPlistBytes) return pv::fail("not a property list");
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  std::unique_ptr<void, PlistFree> root(raw);
  if (!raw || plist_get_node_type(raw) != PLIST_DICT) return pv::fail("not a property-list dictionary");

  OldAgentFile f;
  // The environment counts only when all its values are texts.
  plist_t env = plist_dict_get_item(raw, "EnvironmentVariables");
  if (env && plist_get_node_type(env) == PLIST_DICT && allTexts(env)) {
    f.deskaid = text(plist_dict_get_item(env, "PV_DESKAID"));
    f.service = text(plist_dict_get_item(env, "PV_KEYCHAIN_SERVICE"));
  }
  if (f.deskaid) f.candidates.push_back(*f.deskaid);
  std::vector<std::string> folders;
  if (auto wd = text(plist_dict_get_item(raw, "WorkingDirectory"))) folders.push_back(*wd);
  for (const auto& arg : textList(plist_dict_get_item(raw, "ProgramArguments")).value_or(std::vector<std::string>{}))
    if (auto at = arg.find(kDevEntry); at != std::string::npos) folders.push_back(arg.substr(0, at));
  for (const auto& folder : folders) {
    f.candidates.push_back(folder + "/services/deskaid/.build/apple/Products/Release/deskaid");
    f.candidates.push_back(folder + "/services/deskaid/.build/release/deskaid");
  }
  return f;
}

pv::Result<std::shared_ptr<const OpenedProgram>> openTrusted(const std::string& path, uid_t user) {
  if (path.empty() || path[0] != '/') return pv::fail("not an absolute path");
  // The folders the path is reached through, from the root down (links followed).
  const std::filesystem::path given(path);
  std::vector<std::filesystem::path> above;
  for (auto dir = given.parent_path(); ; dir = dir.parent_path()) {
    above.push_back(dir);
    if (dir == dir.root_path() || dir.empty()) break;
  }
  for (auto it = above.rbegin(); it != above.rend(); ++it) {
    struct stat st;
    if (stat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return pv::fail("missing");
    if (auto why = folderReason(st, user); !why.empty()) return pv::fail("folder " + it->string() + " " + why);
  }

  // The file it resolves to, walked from the root one descriptor at a time without following a
  // link, each folder checked as it is opened; the file is checked through its own descriptor.
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return pv::fail("missing");
  const std::filesystem::path resolved(real);
  free(real);
  int at = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return pv::fail("missing");
  Descriptor dir{at};  // the root, checked with the folders above
  std::filesystem::path walked = "/";
  std::vector<std::filesystem::path> parts(std::next(resolved.begin()), resolved.end());
  if (parts.empty()) return pv::fail("not a regular file");
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    walked /= parts[i];
    Descriptor next{openat(dir.fd, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st;
    if (next.fd < 0 || fstat(next.fd, &st) != 0) return pv::fail("missing");
    if (auto why = folderReason(st, user); !why.empty()) return pv::fail("folder " + walked.string() + " " + why);
    std::swap(dir.fd, next.fd);
  }
  Descriptor file{openat(dir.fd, parts.back().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
  struct stat st;
  if (file.fd < 0 || fstat(file.fd, &st) != 0) return pv::fail("missing");
  if (!S_ISREG(st.st_mode)) return pv::fail("not a regular file");
  if (access(("/proc/self/fd/" + std::to_string(file.fd)).c_str(), X_OK) != 0) return pv::fail("not executable");
  if (st.st_uid != user && st.st_uid != 0) return pv::fail("owned by another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return pv::fail("writable by group or others");
  auto opened = std::make_shared<const OpenedProgram>(path, file.fd);
  file.fd = -1;
  return opened;
}

std::string untrustedReason(const std::string& path, uid_t user) {
  auto opened = openTrusted(path, user);
  return opened ? std::string() : opened.error().message();
}

bool acceptedOldService(const std::string& service) {
  return service.size() > std::string_view(kProductPrefix).size() && service.rfind(kProductPrefix, 0) == 0 &&
         service != kBackupService;
}

bool present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

pv::Status OldFiles::park() const {
  for (const auto& [from, to] : {std::pair{oldPlist, parkedPlist()}, std::pair{oldLauncher, parkedLauncher()}}) {
    if (!present(from)) continue;
    std::error_code ec;
    if (present(to)) std::filesystem::remove_all(to, ec);
    std::filesystem::rename(from, to, ec);
    if (ec) return pv::fail(pv::Error::make("cannot move " + from.string() + ": " + ec.message()));
  }
  return {};
}

bool OldFiles::restore() const {
  bool ok = true;
  for (const auto& [to, from] : {std::pair{oldPlist, parkedPlist()}, std::pair{oldLauncher, parkedLauncher()}}) {
    if (present(to) || !present(from)) continue;
    std::error_code ec;
    std::filesystem::create_directories(to.parent_path(), ec);
    if (!moveItem(from, to)) ok = false;
  }
  return ok;
}

void OldFiles::removeFolder() const {
  std::error_code ec;
  std::filesystem::remove_all(moveInFolder, ec);
}

}  // namespace postvine::movein
