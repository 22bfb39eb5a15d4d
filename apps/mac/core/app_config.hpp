// Fixed settings of the application: the web app's origin, identifiers, version and the paths
// under the support folder; `versionIsNewer` and `machineArch`.
//
// The origin is a build-time constant (PV_APP_HOST, https, default port). Tests point it at a local
// origin, port included, through `AppConfig::useForTesting`; nothing in the product's environment
// or command line can change it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace postvine {

class AppConfig {
 public:
  struct Origin {
    std::string host;
    int port = 0;  // 0: the scheme's default (443)
    std::string text() const;  // "https://host" or "https://host:port"
  };

  // Test-only replacements; every member left empty keeps the product's value.
  struct TestSettings {
    std::optional<Origin> webOrigin;
    std::optional<std::string> bundleID;
    std::optional<std::filesystem::path> supportDir;
  };
  static void useForTesting(TestSettings s);

  static const Origin& webOrigin();
  static const std::string& bundleID();  // "app.tolvex.postvine" when the bundle names none
  static const std::string& version();   // "0" when the bundle has no text version
  static std::filesystem::path supportDir();  // ~/Library/Application Support/Postvine
  static std::string controlSocketPath();     // supportDir/bridge/control.sock
  static std::filesystem::path previousAppDir();
  // The absolute address of a page of the web app; "settings" and "/settings" are the same page.
  static std::string url(std::string_view path);

  // Where the bundle's Info.plist is looked for: beside the executable.
  static std::filesystem::path infoPlistPath();
};

struct BundleInfo {
  std::optional<std::string> identifier;    // CFBundleIdentifier when it is a text
  std::optional<std::string> shortVersion;  // CFBundleShortVersionString when it is a text
};
BundleInfo readBundleInfo(const std::filesystem::path& plist);

// Dotted versions compared number by number; empty pieces dropped, a missing or unreadable piece
// counts as 0.
bool versionIsNewer(std::string_view version, std::string_view than);

// "arm64" or "x86_64": the processor the machine has (an x86-64 build may run translated).
std::string machineArch();

}  // namespace postvine
