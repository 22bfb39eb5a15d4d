// Seeds of bundle_info_fuzz: the Info.plist files of the staging and updater tests (a bundle that
// stages, others with the wrong identifier or version, update keys good and bad, values that are
// no text, an empty plist), each as XML and as libplist's binary form.
#include "common/encoding.hpp"
#include "common/fuzz_seeds.hpp"

#include <plist/plist.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::string key = "<string>" + pv::base64Encode(pv::Bytes(32, 9)) + "</string>";
  auto plist = [](const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
  };
  auto bundle = [](const std::string& id, const std::string& version) {
    return "<key>CFBundleIdentifier</key><string>" + id + "</string><key>CFBundleShortVersionString</key><string>" +
           version + "</string>";
  };
  const std::vector<std::string> xml = {
      plist(bundle("app.tolvex.postvine", "1.5.0")),
      plist(bundle("app.tolvex.postvine", "1.5.0") +
            "<key>PVUpdateURL</key><string>https://updates.test/feed.json</string>"
            "<key>PVUpdatePublicKey</key>" +
            key),
      plist(bundle("app.tolvex.other", "1.5.0")),
      plist(bundle("app.tolvex.postvine", "1.4")),
      plist("<key>CFBundleIdentifier</key><integer>3</integer><key>PVUpdateURL</key><string>feed.json</string>"),
      plist("<key>PVUpdateURL</key><string>https://updates.test/a b</string><key>PVUpdatePublicKey</key>"
            "<data>AAAA</data>"),
      plist("<key>PVUpdatePublicKey</key><string>" + pv::base64Encode(pv::Bytes(31, 7)) + "</string>"),
      plist("<key>CFBundleShortVersionString</key><array><string>1.5.0</string><dict/></array>"),
      "<plist/>",
  };
  std::vector<std::string> seeds = xml;
  for (const auto& x : xml) {
    plist_t root = nullptr;
    plist_from_xml(x.data(), static_cast<uint32_t>(x.size()), &root);
    if (!root) continue;
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(root, &bin, &len);
    if (bin) seeds.emplace_back(bin, len);
    plist_to_bin_free(bin);
    plist_free(root);
  }
  return pv::fuzz::writeSeeds(argc, argv, seeds);
}
