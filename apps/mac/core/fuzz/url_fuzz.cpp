// libFuzzer target: URLs and names from outside the application. The input is a URL as the system
// hands it to the URL-scheme handler: schemeRequest reads it (launch.cpp) and its path goes where
// AppShell::openUrls sends it (the page URL of a first load, the router script of a later one);
// the same text as a URL the web view asks to navigate to or to open in a new window, compared
// with the app origin, and as the name a page suggests for a download.
// Oracles: a path from a "postvine" URL is a safe path and loads inside the app origin; a
// download never lands outside the downloads folder.
#include "apps/mac/core/app_config.hpp"
#include "apps/mac/core/launch.hpp"
#include "apps/mac/core/web_policy.hpp"

#include <string>
#include <string_view>

using namespace postvine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool configured = [] {
    AppConfig::useForTesting({AppConfig::Origin{"app.test", 0}, {}, {}});
    return true;
  }();
  (void)configured;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto req = schemeRequest(text); req && req->path) {
    if (!isSafePath(*req->path) || !isAppOrigin(AppConfig::url(*req->path))) __builtin_trap();
    (void)pushStateScript(*req->path);
  }

  const std::string url(text);
  if (auto u = parseUrl(url)) {
    (void)queryItem(*u, "path");
    (void)queryItem(*u, "");
  }
  for (auto target : {NavigationTarget::mainFrame, NavigationTarget::subframe, NavigationTarget::none}) {
    for (auto kind : {NavigationKind::linkActivated, NavigationKind::other}) {
      for (bool download : {false, true}) (void)decideNavigation({url, download, target, kind});
    }
  }
  (void)decideNewWindow(url);
  (void)mainFrameMayShow(url);
  (void)opensExternally(url);
  (void)sameOrigin(url, AppConfig::url("/"));

  const std::filesystem::path downloads = "/downloads";
  int taken = 0;
  auto dest = downloadDestination(downloads, text, [&](const std::filesystem::path&) { return taken++ < 2; });
  if (dest.parent_path() != downloads || dest.filename() == "." || dest.filename() == "..") __builtin_trap();
  return 0;
}
