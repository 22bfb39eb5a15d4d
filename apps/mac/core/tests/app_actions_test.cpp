// The application's own actions: badge and menu-bar count, the waiting list, open at login, the
// updater stand-in, showing the window, and the information record.
#include "apps/mac/core/app_actions.hpp"

#include "apps/mac/core/bridge_agent.hpp"
#include "apps/mac/core/tests/app_fixture.hpp"
#include "apps/mac/platform/fakes/agent_service.hpp"
#include "apps/mac/platform/fakes/recording.hpp"

namespace postvine {
namespace {

// Posts page actions through the shared bridge and checks two things for each: the reply script
// the page receives, and what the recording fakes behind the action were told. SetUp runs the base
// fixture first, because the menu bar, the login item and the bridge environment are built on its
// defaults and socket. A request is only posted by `post`; the main actor then runs inside
// `reply`, `outcome` or `result`, so a fake is inspected after one of those has returned.
class AppActionsTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // The panel factory below captures `this` and reads the URL only when a panel is made, so a
    // test may still change it before showing one.
    panelUrl = "https://app.test/?panel=waiting";
    menuBar = std::make_unique<MenuBar>(
        MenuBarPorts{&item, [this] { return std::make_unique<fakes::RecordingPanel>(panelUrl); }, nullptr}, *defaults);
    loginItem = std::make_unique<LoginItem>(login, *defaults);
    BridgeAgent::setEnvironment({&service, defaults.get(), socket.get(), "/nonexistent", socketPath});
    // The window callback records a missing path as "(none)", which keeps "no path" apart from an
    // empty one.
    AppActions::registerActions({menuBar.get(), &dock, loginItem.get(), nullptr,
                                 [this](std::optional<std::string> p) { shown.push_back(p.value_or("(none)")); },
                                 [] { return std::string("Version 14.2.1 (Build 23C71)"); }});
  }
  // For successful replies only: the request must have been posted and answered, since neither the
  // optional nor the "result" member is checked.
  Any result(const std::string& id) { return reply(id)->at("result"); }

  std::string panelUrl;
  fakes::RecordingStatusItem item;
  fakes::RecordingDock dock;
  fakes::RecordingLoginService login;
  fakes::RecordingAgentService service;
  std::unique_ptr<MenuBar> menuBar;
  std::unique_ptr<LoginItem> loginItem;
  std::vector<std::string> shown;
};

TEST_F(AppActionsTest, BadgeAndMenuBarCount) {
  // A count of zero or less clears the badge and anything over 99 shows "99+". The menu bar takes
  // "menuBar" when given, else the count, held between 0 and the largest int64: 99.7 with -1 gives
  // "99" and 0, while 1e19 saturates.
  struct Case {
    const char* args;
    std::optional<std::string> badge;
    int64_t menuBarCount;
  } cases[] = {
      {R"({"count":0})", std::nullopt, 0},       {R"({"count":150})", "99+", 150},
      {R"({"count":5,"menuBar":2})", "5", 2},    {R"({"count":-3})", std::nullopt, 0},
      {R"({"count":99.7,"menuBar":-1})", "99", 0}, {R"({"count":true})", "1", 1},
      {R"({"count":1e300})", "99+", std::numeric_limits<int64_t>::max()},
      {R"({"count":-1e300,"menuBar":1e19})", std::nullopt, std::numeric_limits<int64_t>::max()},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh id for each case, because the page keeps its earlier scripts and a reused id would
    // match an old reply at once.
    std::string id = "b" + std::to_string(n++);
    post("app.setBadge", id, c.args);
    EXPECT_EQ(outcome(id).first, "ok") << c.args;
    EXPECT_EQ(dock.labels.back(), c.badge) << c.args;
    EXPECT_EQ(menuBar->count(), c.menuBarCount) << c.args;
  }
  for (const char* bad : {R"({"count":"5"})", "{}", R"({"count":null})"}) {
    post("app.setBadge", "bad", bad);
    EXPECT_EQ(outcome("bad"), std::make_pair(std::string("bad_args"), std::string("count"))) << bad;
    // The id "bad" is reused, so the old reply has to go before the next round looks for one.
    page->scripts.clear();
  }
  // One label per good case: the three rejected requests never reached the dock.
  EXPECT_EQ(dock.labels.size(), std::size(cases));
}

// The limit of fifty applies to the list as sent, before nameless entries are skipped: of 60 items
// the first 50 are looked at, items 0 to 9 fall out, and 40 remain, starting with t10.
TEST_F(AppActionsTest, WaitingListKeepsTheFirstFiftyWellFormedEntries) {
  std::string items = "[";
  for (int i = 0; i < 60; ++i) {
    if (i) items += ",";
    if (i < 10) {
      items += R"({"threadId":"t)" + std::to_string(i) + R"("})";  // no name: skipped, not replaced
    } else {
      items += R"({"threadId":"t)" + std::to_string(i) + R"(","name":"N","source":7,"preview":"p","x":1})";
    }
  }
  post("app.setWaiting", "w", R"({"items":)" + items + "]}");
  EXPECT_EQ(outcome("w").first, "ok");
  ASSERT_EQ(menuBar->waiting().size(), 40u);
  // A "source" that is no string becomes empty instead of costing the entry, and the unknown
  // member "x" is left out.
  EXPECT_EQ(menuBar->waiting()[0], Any(Dict{{"threadId", "t10"}, {"name", "N"}, {"source", ""}, {"preview", "p"}}));

  // An element that is no object rejects the whole request, unlike an object without a name, which
  // is merely skipped.
  for (const char* bad : {R"({"items":[{"threadId":"a","name":"b"},"text"]})", R"({"items":{}})", "{}"}) {
    page->scripts.clear();
    post("app.setWaiting", "bad", bad);
    EXPECT_EQ(outcome("bad"), std::make_pair(std::string("bad_args"), std::string("items"))) << bad;
  }
  post("app.setWaiting", "empty", R"({"items":[]})");
  EXPECT_EQ(outcome("empty").first, "ok");
  EXPECT_TRUE(menuBar->waiting().empty());
}

TEST_F(AppActionsTest, OpenAtLoginReportsAndChanges) {
  post("app.openAtLogin", "read", "{}");
  EXPECT_EQ(result("read"), Any(Dict{{"on", false}}));
  EXPECT_TRUE(login.sets.empty());
  // The number 1 is accepted as true here.
  post("app.openAtLogin", "on", R"({"on":1})");
  EXPECT_EQ(result("on"), Any(Dict{{"on", true}}));
  login.refuseWith = 3;
  post("app.openAtLogin", "refused", R"({"on":false})");
  EXPECT_EQ(outcome("refused").first, "login_item_failed");
  // The read left no entry, while the refused change did: the service was asked before the action
  // failed.
  EXPECT_EQ(login.sets, (std::vector<bool>{true, false}));
}

TEST_F(AppActionsTest, ShowWindowDropsUnsafePathsAndClosesThePanel) {
  // The panel has to be open first, or the closing checked at the end would prove nothing.
  menuBar->showPanel();
  ASSERT_TRUE(menuBar->panelIsVisible());
  // Two leading slashes name another host in a URL, so this path is dropped although it starts
  // with a slash; the window is still shown and the reply is "ok".
  post("app.showWindow", "a", R"({"path":"//evil.test/x"})");
  post("app.showWindow", "b", R"({"path":"/settings"})");
  post("app.showWindow", "c", R"({"path":3})");
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(outcome(id).first, "ok");
  EXPECT_EQ(shown, (std::vector<std::string>{"(none)", "/settings", "(none)"}));
  EXPECT_FALSE(item.highlighted);
}

TEST_F(AppActionsTest, InfoAndTheUpdaterOfABuildWithoutOne) {
  // Status 2 alone turns bridge mode on, with no setting stored, while "isBridge" stays false.
  service.frameworkStatus = 2;
  post("app.info", "i");
  Dict info = *result("i").get<Dict>();
  EXPECT_EQ(info["macOS"], Any("14.2.1 (Build 23C71)"));
  EXPECT_EQ(info["bridgeMode"], Any(true));
  EXPECT_EQ(info["isBridge"], Any(false));
  EXPECT_EQ(info["arch"], Any(machineArch()));
  EXPECT_FALSE(info.count("update"));
  const auto off = std::make_pair(std::string("updates_off"), std::string("This copy doesn\u2019t update itself (a test build)."));
  post("app.update.check", "u");
  EXPECT_EQ(outcome("u"), off);
  post("app.update.rollback", "r");
  EXPECT_EQ(outcome("r"), off);
}

TEST(AppActionsText, VersionWordAndSystemText) {
  EXPECT_EQ(withoutVersionWord("Version 14.2.1 (Build 23C71)"), "14.2.1 (Build 23C71)");
  // The leading word is removed repeatedly, but only as a whole word: "Versions 2" stays as it is.
  EXPECT_EQ(withoutVersionWord("Version Version 1"), "1");
  EXPECT_EQ(withoutVersionWord("Versions 2"), "Versions 2");
  // This text comes from the machine running the test, so only a fixed fragment can be compared.
  EXPECT_NE(systemVersionText().find("(Kernel "), std::string::npos);
}

}  // namespace
}  // namespace postvine
