// The web view host's decisions and the app's settings: safe paths, navigation, new windows,
// downloads, microphone, versions, page addresses, launch modes, the URL scheme, the main menu.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include "apps/mac/core/app_config.hpp"
#include "apps/mac/core/launch.hpp"
#include "apps/mac/core/main_menu.hpp"
#include "apps/mac/core/web_policy.hpp"

namespace postvine {
namespace {

// Tests that ask about the app's own origin use this fixture, because AppConfig is read through
// static functions and would otherwise carry one test's settings into the next.
class PolicyTest : public ::testing::Test {
 protected:
  // The origin has the host app.test and port 0, which means no port was given: url() then writes
  // none, and an address with :443 still counts as the app's own.
  void SetUp() override { AppConfig::useForTesting({AppConfig::Origin{"app.test", 0}, {}, {}}); }
  // Puts empty settings back so that a later test cannot pass or fail because of app.test.
  void TearDown() override { AppConfig::useForTesting({}); }
};

// A safe path starts with exactly one slash. A colon further in, as in "/a:b", is harmless because
// the leading slash already rules out a scheme.
TEST(SafePath, Table) {
  for (const char* ok : {"/", "/settings", "/t/abc?x=1#y", "/a:b"}) EXPECT_TRUE(isSafePath(ok)) << ok;
  // "//host/path" begins with a slash yet names another host when a browser resolves it, and
  // browsers read a backslash in a web address as a slash, so both are refused along with full
  // addresses.
  for (const char* bad : {"", "settings", "//host/path", "/a\\b", "https://x.test/", "javascript:alert(1)"})
    EXPECT_FALSE(isSafePath(bad)) << bad;
}

TEST_F(PolicyTest, NavigationTable) {
  using T = NavigationTarget;
  using K = NavigationKind;
  using D = NavigationDecision;
  // The url is optional because a navigation may come without one, and that case must be cancelled
  // rather than compared with the origin.
  struct Case {
    std::optional<std::string> url;
    bool download;
    T target;
    K kind;
    D expect;
  } cases[] = {
      {std::nullopt, false, T::mainFrame, K::other, D::cancel},
      {"https://app.test/x", true, T::mainFrame, K::other, D::download},
      {"https://app.test/x", false, T::mainFrame, K::linkActivated, D::allow},
      {"https://app.test:443/x", false, T::mainFrame, K::other, D::allow},
      {"https://app.test:8443/x", false, T::mainFrame, K::other, D::openExternallyAndCancel},
      {"http://app.test/x", false, T::mainFrame, K::other, D::openExternallyAndCancel},
      {"about:blank", false, T::mainFrame, K::other, D::allow},
      {"https://other.test/", false, T::mainFrame, K::linkActivated, D::openExternallyAndCancel},
      {"data:text/html,hi", false, T::mainFrame, K::other, D::openExternallyAndCancel},
      {"https://any.test/", false, T::subframe, K::other, D::allow},
      {"http://any.test/", false, T::subframe, K::linkActivated, D::openExternallyAndCancel},
      {"blob:https://app.test/1", false, T::none, K::linkActivated, D::allow},
      {"data:,x", false, T::subframe, K::linkActivated, D::allow},
  };
  for (const auto& c : cases) {
    // The address labels a failing row; value_or is needed because the first row has none to
    // print.
    EXPECT_EQ(decideNavigation({c.url, c.download, c.target, c.kind}), c.expect) << c.url.value_or("(none)");
  }
}

TEST_F(PolicyTest, ExternalSchemesNewWindowsAndMicrophone) {
  // The scheme is matched without regard to case, so MAILTO: works like mailto:.
  EXPECT_TRUE(opensExternally("MAILTO:a@b.test"));
  EXPECT_TRUE(opensExternally("facetime:x"));
  // The navigation table answers openExternallyAndCancel for a data: address in the main frame,
  // yet this function refuses the same scheme. The two answers are separate, and a change to one
  // does not carry over to the other.
  EXPECT_FALSE(opensExternally("data:text/html,x"));
  EXPECT_FALSE(opensExternally("file:///etc/passwd"));
  // The three outcomes in turn: no address does nothing, the app's own origin loads in the present
  // view, and another host goes outside.
  EXPECT_EQ(decideNewWindow(std::nullopt), NewWindowDecision::nothing);
  EXPECT_EQ(decideNewWindow("https://app.test/n"), NewWindowDecision::loadInThisView);
  EXPECT_EQ(decideNewWindow("https://other.test/"), NewWindowDecision::openExternally);
  // Both frames have the app's origin, again with port 0, and differ only in being the main frame
  // or not, so the refusal of sub below can come from nothing else.
  FrameInfo main{true, "https", "app.test", 0}, sub{false, "https", "app.test", 0};
  // Capture is granted when the first flag is set alone. Setting the second refuses it even
  // together with the first, so a combined request is not granted in part.
  EXPECT_TRUE(grantsMediaCapture(true, false, main));
  EXPECT_FALSE(grantsMediaCapture(false, true, main));
  EXPECT_FALSE(grantsMediaCapture(true, true, main));
  EXPECT_FALSE(grantsMediaCapture(true, false, sub));
  EXPECT_EQ(decideResponse(false), ResponseDecision::download);
}

// Origins are compared by scheme, host and port. The first row is equal because the host ignores
// case, a missing https port counts as 443, and path, query and fragment play no part.
TEST(SameOrigin, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://app.test/a", "https://APP.test:443/b?x#y", true},
      {"https://app.test/", "https://app.test:8443/", false},
      {"https://app.test/", "http://app.test/", false},
      {"http://app.test:80/", "http://app.test/", true},
      {"https://app.test/", "https://other.test/", false},
      {"about:blank", "about:blank", true},
      {"", "https://app.test/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameOrigin(c.a, c.b), c.same) << c.a << " " << c.b;
    // The swapped call checks that the answer does not depend on argument order, which also puts
    // the empty address on either side.
    EXPECT_EQ(sameOrigin(c.b, c.a), c.same) << c.b << " " << c.a;
  }
}

TEST(DownloadDestination, NamesAndNumbering) {
  // These names stand in for files on disk. Report.pdf and "Report 2.pdf" are both taken, so the
  // next free name is "Report 3.pdf", with the number placed before the extension.
  std::set<std::string> existing{"/d/Report.pdf", "/d/Report 2.pdf", "/d/notes"};
  // The existence check is passed in as a function, so no real folder /d is needed.
  auto exists = [&](const std::filesystem::path& p) { return existing.count(p.string()) > 0; };
  struct Case {
    const char* suggested;
    const char* expect;
  } cases[] = {{"../../x.zip", "/d/x.zip"}, {".profile", "/d/Download"}, {"", "/d/Download"},
               {"Report.pdf", "/d/Report 3.pdf"}, {"notes", "/d/notes 2"}, {"a/b/", "/d/b"}};
  // A suggested name is cut to its last part, so "../../x.zip" stays inside /d as x.zip and "a/b/"
  // gives b. An empty name or one starting with a dot becomes Download.
  for (const auto& c : cases) EXPECT_EQ(downloadDestination("/d", c.suggested, exists).string(), c.expect) << c.suggested;
}

TEST(PushState, QuotesThePath) {
  // The path lands inside a double-quoted script string, so its double quote gains a backslash
  // while the single quote stays. The popstate event is sent by hand because pushState does not
  // fire it.
  EXPECT_EQ(pushStateScript("/a'b\"</script>"),
            R"(history.pushState(null, '', "/a'b\"</script>"); dispatchEvent(new PopStateEvent('popstate'));)");
}

// Parts are compared as numbers, so 1.10 is above 1.9, and missing parts count as zero, so 1.0 is
// not above 1. An empty part is skipped: "1..2" beats 1.1 only when read as 1.2. A part too large
// for a number must not make a version newer.
TEST(VersionIsNewer, Examples) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {{"1.10", "1.9", true},  {"1.9", "1.10", false}, {"2", "1.99.99", true}, {"1.0", "1", false},
               {"1", "1.0", false},    {"1.0.1", "1", true},   {"", "0", false},       {"0.0.1", "", true},
               {"-1", "0", false},     {"1..2", "1.1", true},  {"1.2.3-beta", "1.2", false},
               {"+2", "1", true},      {"1.99999999999999999999", "1.1", false}, {"1.2.1", "1.2", true}};
  for (const auto& c : cases) EXPECT_EQ(versionIsNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// A path gives the same address with or without its leading slash, and query and fragment pass
// through unchanged.
TEST_F(PolicyTest, PageAddresses) {
  EXPECT_EQ(AppConfig::url("settings"), "https://app.test/settings");
  EXPECT_EQ(AppConfig::url("/settings"), "https://app.test/settings");
  EXPECT_EQ(AppConfig::url("/"), "https://app.test/");
  EXPECT_EQ(AppConfig::url("/t?x=1#y"), "https://app.test/t?x=1#y");
  // With port 8443 configured, url() must write it out, and an address without a port no longer
  // matches because https then means 443.
  AppConfig::useForTesting({AppConfig::Origin{"localhost", 8443}, {}, {}});
  EXPECT_EQ(AppConfig::url("/"), "https://localhost:8443/");
  EXPECT_TRUE(isAppOrigin("https://localhost:8443/x"));
  EXPECT_FALSE(isAppOrigin("https://localhost/x"));
}

TEST(BundleInfo, FallsBackWithoutTextValues) {
  // The process id in the folder name keeps test runs going on at the same time from sharing
  // files.
  auto dir = std::filesystem::temp_directory_path() / ("pv-bundle-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const char* body) {
    // The unnamed stream is closed at the end of this statement, so the file is complete on disk
    // before readBundleInfo opens it on the next line.
    std::ofstream(dir / "Info.plist") << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" << body << "</dict></plist>";
    return readBundleInfo(dir / "Info.plist");
  };
  auto full = write("<key>CFBundleIdentifier</key><string>x.y</string><key>CFBundleShortVersionString</key><string>1.2</string>");
  EXPECT_EQ(full.identifier, "x.y");
  EXPECT_EQ(full.shortVersion, "1.2");
  // The version is present but is an integer, and it is treated like a missing key instead of
  // being turned into "3".
  auto odd = write("<key>CFBundleShortVersionString</key><integer>3</integer>");
  EXPECT_EQ(odd.identifier, std::nullopt);
  EXPECT_EQ(odd.shortVersion, std::nullopt);
  // A file that does not exist yields empty fields, so callers need no separate error path.
  EXPECT_EQ(readBundleInfo(dir / "missing.plist").shortVersion, std::nullopt);
  std::filesystem::remove_all(dir);
}

TEST(LaunchMode, Choice) {
  // Hidden wins when both flags are given.
  EXPECT_EQ(chooseLaunchMode({"Postvine", "--hidden", "--quiet"}, false), LaunchMode::hidden);
  // The second argument alone is enough for a hidden start, without any flag.
  EXPECT_EQ(chooseLaunchMode({"Postvine"}, true), LaunchMode::hidden);
  EXPECT_EQ(chooseLaunchMode({"Postvine", "--quiet"}, false), LaunchMode::quiet);
  // Flags must match in full: "--quiet=1" and "-hidden" are ignored and the window is shown.
  EXPECT_EQ(chooseLaunchMode({"Postvine", "--quiet=1", "-hidden"}, false), LaunchMode::shown);
}

// The result has two levels: no request at all when the address is not the app's scheme, and a
// request without a path when the scheme fits but the path is absent or refused.
TEST(UrlScheme, PathsPassTheSafeTest) {
  EXPECT_EQ(schemeRequest("postvine://open?path=/settings")->path, "/settings");
  // The path is percent-decoded, so %2Ft%2Fa%3Fb%3D1 becomes /t/a?b=1, and the first of two path
  // values is used.
  EXPECT_EQ(schemeRequest("postvine://open?x=1&path=%2Ft%2Fa%3Fb%3D1&path=/second")->path, "/t/a?b=1");
  // The safety test has to run on the decoded text: /a%5Cb looks harmless until %5C turns into a
  // backslash.
  for (const char* refused : {"postvine://open?path=//evil.test/", "postvine://open?path=/a%5Cb",
                              "postvine://open?path=https://evil.test/", "postvine://open"}) {
    auto r = schemeRequest(refused);
    ASSERT_TRUE(r) << refused;
    EXPECT_EQ(r->path, std::nullopt) << refused;
  }
  // Unlike the schemes in opensExternally, this one is matched with its exact case.
  EXPECT_FALSE(schemeRequest("Postvine://open?path=/settings"));
  EXPECT_FALSE(schemeRequest("https://app.test/?path=/settings"));
}

std::vector<std::string> titles(const std::vector<MenuItem>& items) {
  std::vector<std::string> t;
  // A separator is written as a dash so that the expected lists check its position as well as the
  // titles.
  for (const auto& i : items) t.push_back(i.separator ? "—" : i.title);
  return t;
}

TEST(MainMenu, Table) {
  auto menus = buildMainMenu({false, false});
  std::vector<std::string> top;
  for (const auto& m : menus) top.push_back(m.title);
  EXPECT_EQ(top, (std::vector<std::string>{"Postvine", "File", "Edit", "View", "Window", "Help"}));
  EXPECT_EQ(titles(menus[0].items), (std::vector<std::string>{"About Postvine", "—", "Settings…", "—", "Quit Postvine"}));
  // The first option adds the update item directly after About; the rest of the menu keeps its
  // order.
  EXPECT_EQ(titles(buildMainMenu({true, false})[0].items),
            (std::vector<std::string>{"About Postvine", "Check for Updates…", "—", "Settings…", "—", "Quit Postvine"}));
  EXPECT_TRUE(menus[5].items.empty());
  EXPECT_EQ(menus[4].role, Menu::Role::windows);
  // The four delegate commands and their keys.
  std::map<std::string, std::pair<std::string, unsigned>> delegate;
  // Entries are keyed by action, so two items sharing one action would count once in the size
  // below.
  for (const auto& m : buildMainMenu({true, false}))
    for (const auto& i : m.items)
      if (i.target == MenuItem::Target::delegate) delegate[i.action] = {i.key, i.modifiers};
  // The size is checked before the lookups because operator[] on a map inserts an empty entry for
  // a missing action.
  EXPECT_EQ(delegate.size(), 4u);
  EXPECT_EQ(delegate["openSettings:"], (std::pair<std::string, unsigned>{",", MenuItem::command}));
  EXPECT_EQ(delegate["openMain:"], (std::pair<std::string, unsigned>{"o", MenuItem::command}));
  EXPECT_EQ(delegate["reloadPage:"], (std::pair<std::string, unsigned>{"r", MenuItem::shift | MenuItem::command}));
  // This command has no shortcut, hence an empty key and no modifiers.
  EXPECT_EQ(delegate["checkForUpdates:"], (std::pair<std::string, unsigned>{"", 0u}));
  // Positions count separators too, so adding an item or a separator above Paste and Match Style
  // shifts index 6.
  auto& edit = menus[2].items;
  EXPECT_EQ(edit[6].title, "Paste and Match Style");
  EXPECT_EQ(edit[6].modifiers, MenuItem::option | MenuItem::shift | MenuItem::command);
  // The Mac's own items come back when asked for.
  EXPECT_EQ(titles(buildMainMenu({false, true})[0].items).size(), 11u);
}

}  // namespace
}  // namespace postvine
