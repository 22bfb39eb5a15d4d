// Info.plist bytes go to libplist whole (XML, binary or OpenStep); only string values are taken,
// by pointer and length.
#include "apps/mac/update/update_keys.hpp"

#include <plist/plist.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>

namespace postvine::update {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> plistText(const fs::path& path, const char* key) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return std::nullopt;
  std::optional<std::string> out;
  plist_t node = plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_item(root, key) : nullptr;
  if (node && plist_get_node_type(node) == PLIST_STRING) {
    // By pointer and length: libplist's copying accessor asserts on a NUL byte inside the text.
    uint64_t n = 0;
    const char* s = plist_get_string_ptr(node, &n);
    if (s && !std::memchr(s, 0, n)) out = std::string(s, n);
  }
  plist_free(root);
  return out;
}

// scheme "://" host, with no white space or control characters.
bool absoluteURL(const std::string& u) {
  size_t sep = u.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  for (size_t i = 0; i < sep; ++i) {
    if (!std::isalpha(static_cast<unsigned char>(u[i]))) return false;
  }
  size_t hostEnd = u.find_first_of("/?#", sep + 3);
  if ((hostEnd == std::string::npos ? u.size() : hostEnd) == sep + 3) return false;
  for (unsigned char c : u) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

BundleUpdateKeys readUpdateKeys(const fs::path& infoPlist) {
  BundleUpdateKeys keys;
  if (auto url = plistText(infoPlist, "PVUpdateURL"); url && absoluteURL(*url)) keys.feedURL = *url;
  if (auto key = plistText(infoPlist, "PVUpdatePublicKey")) keys.publicKey = PublicKey::fromBase64(*key);
  return keys;
}

}  // namespace postvine::update
