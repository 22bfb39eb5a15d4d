// The bundle's update keys: anything but an absolute address and a 32-byte base64 Ed25519 key
// leaves updating off for the build.
#include "apps/mac/update/product_updater.hpp"

#include "apps/mac/update/tests/signing_key.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace postvine::update {
namespace {

TEST(ProductUpdater, UpdateKeysFromInfoPlist) {
  testing::SigningKey signer;
  const std::string good = "<string>" + signer.publicBase64() + "</string>";
  struct Case {
    const char* name;
    std::string url, key;  // the values as written in the plist, empty to leave the key out
    bool hasURL, hasKey;
  } cases[] = {
      {"both", "<string>https://updates.test/feed.json</string>", good, true, true},
      {"no url", "", good, false, true},
      {"url not a text", "<integer>3</integer>", good, false, true},
      {"relative url", "<string>feed.json</string>", good, false, true},
      {"url with a space", "<string>https://updates.test/a b</string>", good, false, true},
      {"no key", "<string>https://updates.test/feed.json</string>", "", true, false},
      {"short key", "<string>https://u.test/f</string>", "<string>" + pv::base64Encode(pv::Bytes(31, 7)) + "</string>", true, false},
      {"key with a line break", "<string>https://u.test/f</string>",
       "<string>" + signer.publicBase64().insert(20, "\n") + "</string>", true, false},
      {"key not a text", "<string>https://u.test/f</string>", "<data>AAAA</data>", true, false},
  };
  const auto path = std::filesystem::temp_directory_path() / ("pv-info-" + std::to_string(::getpid()) + ".plist");
  for (const auto& c : cases) {
    {
      std::ofstream out(path);
      out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
      if (!c.url.empty()) out << "<key>PVUpdateURL</key>" << c.url;
      if (!c.key.empty()) out << "<key>PVUpdatePublicKey</key>" << c.key;
      out << "</dict></plist>\n";
    }
    auto keys = readUpdateKeys(path);
    EXPECT_EQ(keys.feedURL.has_value(), c.hasURL) << c.name;
    EXPECT_EQ(keys.publicKey.has_value(), c.hasKey) << c.name;
  }
  std::filesystem::remove(path);
  EXPECT_FALSE(readUpdateKeys(path).feedURL);  // no file at all
}

}  // namespace
}  // namespace postvine::update
