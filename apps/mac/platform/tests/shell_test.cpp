// The application delegate's logic, the login item and the user defaults, over recording fakes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "apps/mac/core/app_config.hpp"
#include "apps/mac/core/log.hpp"
#include "apps/mac/core/native_error.hpp"
#include "apps/mac/platform/fakes/recording.hpp"

namespace postvine {
namespace {

// Each test gets its own recording fakes and an AppShell over them, and checks the order of the
// calls the fakes wrote down. The configuration is process-wide, so TearDown puts an empty one
// back for the next test.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override { AppConfig::useForTesting({AppConfig::Origin{"app.test", 0}, {}, {}}); }
  void TearDown() override { AppConfig::useForTesting({}); }
  fakes::RecordingWindow window;
  fakes::RecordingWebView view;
  // Declared after the fakes it refers to, since members are built in order and destroyed in
  // reverse.
  AppShell shell{window, view};
};

TEST_F(ShellTest, LaunchModes) {
  struct Case {
    std::vector<std::string> args;
    bool login;
    std::vector<std::string> windowCalls;
  } cases[] = {{{"Postvine", "--hidden"}, false, {}},
               {{"Postvine"}, true, {}},
               {{"Postvine", "--quiet"}, false, {"orderFrontQuietly"}},
               {{"Postvine"}, false, {"showAndActivate"}}};
  // Fresh fakes for each case keep one launch's calls out of the next one's. The page loads in
  // every mode, even when no window call follows, and a start at login stays hidden without the
  // --hidden argument.
  for (const auto& c : cases) {
    fakes::RecordingWindow w;
    fakes::RecordingWebView v;
    AppShell s(w, v);
    s.finishLaunching(c.args, c.login);
    EXPECT_EQ(v.calls, std::vector<std::string>{"load https://app.test/"});
    EXPECT_EQ(w.calls, c.windowCalls);
  }
}

TEST_F(ShellTest, HiddenLaunchThenReopenShowsTheLoadedPage) {
  shell.reopen();  // before start-up: ignored
  EXPECT_TRUE(window.calls.empty());
  shell.finishLaunching({"Postvine", "--hidden"}, false);
  shell.reopen();
  EXPECT_EQ(view.calls, std::vector<std::string>{"load https://app.test/"});
  EXPECT_EQ(window.calls, std::vector<std::string>{"showAndActivate"});
}

TEST_F(ShellTest, EarlyUrlsWaitForStartUpAndOnlyTheNewestPathWaitsForTheLoad) {
  // The https URL has no effect at all. The one whose path begins with // still shows the window,
  // but its path is not kept, so /a stays the path that waits.
  shell.openUrls({"postvine://open?path=/a", "https://other.test/", "postvine://open?path=//evil.test/"});
  EXPECT_TRUE(view.calls.empty());
  shell.finishLaunching({"Postvine", "--hidden"}, false);
  // Loaded "/" for the launch mode; the two postvine URLs show the window; /a waits for the load.
  EXPECT_EQ(view.calls, std::vector<std::string>{"load https://app.test/"});
  EXPECT_EQ(window.calls, (std::vector<std::string>{"showAndActivate", "showAndActivate"}));
  // Replaces the waiting /a while the page is still loading, so the end of the load runs one
  // script, for /b.
  shell.showWindow("/b");
  view.loading = false;
  shell.pageDidLoad();
  ASSERT_EQ(view.calls.size(), 2u);
  EXPECT_EQ(view.calls[1], "script " + pushStateScript("/b"));
  shell.pageDidLoad();  // nothing waits any more
  EXPECT_EQ(view.calls.size(), 2u);
}

// A script changes the path only when an app page is open and has finished loading; otherwise the
// whole address is loaded. A path beginning with // would name another host, and it adds no call.
TEST_F(ShellTest, NavigateLoadsFullyUnlessTheAppPageIsIdle) {
  PageNavigator nav(view);
  nav.navigate("/x");  // no page yet
  nav.navigate("/y");  // still loading
  view.loading = false;
  nav.navigate("/z");
  nav.navigate("//evil.test/");  // refused
  // Loading is still false here, so the foreign address alone makes /w a full load.
  view.url = "https://error.page/";
  nav.navigate("/w");
  EXPECT_EQ(view.calls, (std::vector<std::string>{"load https://app.test/x", "load https://app.test/y",
                                                  "script " + pushStateScript("/z"), "load https://app.test/w"}));
}

class LoginItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pvli-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(LoginItemTest, FirstLaunchDefaultAndRefusal) {
  UserDefaults defaults(dir / "defaults.json");
  fakes::RecordingLoginService service;
  LoginItem item(service, defaults);
  // The chosen key stays unset too, which is why the next call can still apply the default.
  item.applyDefaultOnFirstLaunch(false);  // not an installed copy: nothing changes
  EXPECT_TRUE(service.sets.empty());
  EXPECT_FALSE(defaults.value(LoginItem::chosenKey));
  item.applyDefaultOnFirstLaunch(true);
  EXPECT_EQ(service.sets, std::vector<bool>{true});
  EXPECT_TRUE(defaults.boolValue(LoginItem::chosenKey));
  item.applyDefaultOnFirstLaunch(true);  // chosen already
  EXPECT_EQ(service.sets.size(), 1u);

  std::vector<std::string> logs;
  Log::setSink([&](LogLevel, const std::string&, std::string_view m) { logs.emplace_back(m); });
  service.refuseWith = 7;
  auto r = item.set(false);
  // The sink refers to the local vector, so it is taken out before an ASSERT can return from the
  // test.
  Log::setSink({});
  ASSERT_FALSE(r);
  auto e = pv::as<NativeError>(r.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "login_item_failed");
  EXPECT_EQ(e->message, "macOS didn\u2019t accept that change. Try in System Settings \u2192 Login Items.");
  EXPECT_EQ(logs, std::vector<std::string>{"open at login change failed: 7"});
}

TEST_F(LoginItemTest, DefaultsSurviveAReadAndIgnoreATornFile) {
  {
    // The inner scope ends this object first, so the values read below come from the file.
    UserDefaults d(dir / "defaults.json");
    ASSERT_TRUE(d.set("k", Any("v")));
    ASSERT_TRUE(d.set("n", Any(3)));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "defaults.json.tmp"));
  UserDefaults again(dir / "defaults.json");
  EXPECT_EQ(again.value("k"), Any("v"));
  EXPECT_EQ(again.value("n"), Any(3));
  // The temporary stream closes at the end of this statement, so the cut-off JSON is on disk
  // before it is read. It counts as no values, and a later set replaces it with a readable file.
  std::ofstream(dir / "broken.json") << "{\"k\": ";
  UserDefaults broken(dir / "broken.json");
  EXPECT_FALSE(broken.value("k"));
  ASSERT_TRUE(broken.set("k", Any(true)));
  EXPECT_TRUE(UserDefaults(dir / "broken.json").boolValue("k"));
}

}  // namespace
}  // namespace postvine
