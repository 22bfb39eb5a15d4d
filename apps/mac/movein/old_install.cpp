#include "apps/mac/movein/old_install.hpp"

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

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

std::string untrustedReason(const std::string& path, uid_t user) {
  struct stat st;
  if (path.empty() || path[0] != '/') return "not an absolute path";
  if (stat(path.c_str(), &st) != 0) return "missing";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (access(path.c_str(), X_OK) != 0) return "not executable";
  if (st.st_uid != user && st.st_uid != 0) return "owned by another user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
  // The folder the program is reached through, and the folder of the file it resolves to.
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return "missing";
  std::string resolved(real);
  free(real);
  for (const auto& dir : {std::filesystem::path(path).parent_path(), std::filesystem::path(resolved).parent_path()}) {
    struct stat ds;
    if (stat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) return "its folder is missing";
    if (ds.st_mode & S_IWOTH) return "its folder is writable by others";
  }
  return {};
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
