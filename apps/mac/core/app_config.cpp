/*
 * Supplies the application's fixed settings, either from the build, from the Info.plist beside the
 * executable, or from test replacements. The plist is read once per process and kept, so a file
 * changed later is not seen until the next start. Test settings sit behind one mutex that the
 * accessors lock for themselves; it is not recursive, so code holding it must not call them. Paths
 * and page addresses are built on top of supportDir and webOrigin and so follow a replacement
 * without checks of their own.
 */
#include "apps/mac/core/app_config.hpp"

#include <plist/plist.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#ifndef PV_APP_HOST
#define PV_APP_HOST "postvine.tolvex.app"
#endif

namespace postvine {
namespace {

constexpr const char* kDefaultBundleID = "app.tolvex.postvine";

std::mutex& testMutex() {
  static std::mutex m;
  return m;
}
AppConfig::TestSettings& testSettings() {
  static AppConfig::TestSettings s;
  return s;
}

// An empty HOME counts as unset; both give "/", so the support folder is still an absolute path.
std::filesystem::path homeDir() {
  const char* h = std::getenv("HOME");
  return h && *h ? std::filesystem::path(h) : std::filesystem::path("/");
}

const BundleInfo& bundleInfo() {
  static const BundleInfo info = readBundleInfo(AppConfig::infoPlistPath());
  return info;
}

// Splits at dots into numbers: "1..10" gives 1 and 10, "1.x" gives 1 and 0, and an empty text
// gives no parts at all. A number too large for 64 bits also becomes 0.
std::vector<int64_t> versionParts(std::string_view v) {
  std::vector<int64_t> parts;
  size_t start = 0;
  while (start <= v.size()) {
    size_t dot = v.find('.', start);
    if (dot == std::string_view::npos) dot = v.size();
    std::string_view piece = v.substr(start, dot - start);
    start = dot + 1;
    if (piece.empty()) continue;
    bool negative = piece.front() == '-';
    // A leading "+" has to be cut off here because from_chars does not accept one.
    std::string_view digits = piece.front() == '+' || negative ? piece.substr(1) : piece;
    bool ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    int64_t n = 0;
    if (ok) {
      // Parse with the sign attached so that the most negative value is still in range.
      std::string signedText = (negative ? "-" : "") + std::string(digits);
      auto [p, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), n);
      ok = ec == std::errc() && p == signedText.data() + signedText.size();
    }
    parts.push_back(ok ? n : 0);
  }
  return parts;
}

}  // namespace

std::string AppConfig::Origin::text() const {
  return port ? "https://" + host + ":" + std::to_string(port) : "https://" + host;
}

// Replaces all the settings together, so a member left empty returns to the product's value even
// if an earlier call had set it.
void AppConfig::useForTesting(TestSettings s) {
  std::lock_guard lk(testMutex());
  testSettings() = std::move(s);
}

const AppConfig::Origin& AppConfig::webOrigin() {
  std::lock_guard lk(testMutex());
  static const Origin product{PV_APP_HOST, 0};
  return testSettings().webOrigin ? *testSettings().webOrigin : product;
}

const std::string& AppConfig::bundleID() {
  std::lock_guard lk(testMutex());
  // The replacement is looked at before the static is set up, so a test's identifier is never
  // stored as the product's.
  if (testSettings().bundleID) return *testSettings().bundleID;
  static const std::string id = bundleInfo().identifier.value_or(kDefaultBundleID);
  return id;
}

const std::string& AppConfig::version() {
  static const std::string v = bundleInfo().shortVersion.value_or("0");
  return v;
}

std::filesystem::path AppConfig::supportDir() {
  {
    std::lock_guard lk(testMutex());
    if (testSettings().supportDir) return *testSettings().supportDir;
  }
  return homeDir() / "Library" / "Application Support" / "Postvine";
}

std::string AppConfig::controlSocketPath() { return (supportDir() / "bridge" / "control.sock").string(); }

std::filesystem::path AppConfig::previousAppDir() { return supportDir() / "previous"; }

std::string AppConfig::url(std::string_view path) {
  std::string p(path);
  // A missing slash is added first, so "settings" becomes "/settings" and an empty path the root
  // page.
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  // "//host" would name another authority; such a reference is not a page of the app.
  if (p.size() > 1 && p[1] == '/') return webOrigin().text() + "/";
  return webOrigin().text() + p;
}

std::filesystem::path AppConfig::infoPlistPath() {
  std::error_code ec;
  // The link names the running executable itself, so the result does not depend on the working
  // directory. On failure the empty path cannot be opened and the built-in defaults apply.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path() / "Info.plist";
}

// Any failure, from a missing file to a value of the wrong type, shows only as an empty member,
// never as an error.
BundleInfo readBundleInfo(const std::filesystem::path& path) {
  BundleInfo info;
  std::ifstream in(path, std::ios::binary);
  if (!in) return info;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return info;
  // Nodes found here still belong to the root, so the text is copied out and only the root is
  // freed, after both lookups.
  auto text = [&](const char* key) -> std::optional<std::string> {
    plist_t node = plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_item(root, key) : nullptr;
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    // By pointer and length: libplist's copying accessor asserts on a NUL byte inside the text.
    uint64_t n = 0;
    const char* s = plist_get_string_ptr(node, &n);
    if (!s || std::memchr(s, 0, n)) return std::nullopt;
    return std::string(s, n);
  };
  info.identifier = text("CFBundleIdentifier");
  info.shortVersion = text("CFBundleShortVersionString");
  plist_free(root);
  return info;
}

// The shorter version is padded with zeros: "1.10" is newer than "1.9" since 10 > 9, while "1.2"
// and "1.2.0" are equal and neither is newer.
bool versionIsNewer(std::string_view version, std::string_view than) {
  auto a = versionParts(version), b = versionParts(than);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    int64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::string machineArch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "x86_64";  // Linux has no translated x86-64 processes to ask about
#endif
}

}  // namespace postvine
