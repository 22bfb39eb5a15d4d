// The menu-bar item without a desktop: titles and labels for the count, the context menu, thread
// paths, panel and hint placement, the panel's events and its fade-out rule, keys and the hint.
#include "apps/mac/core/menu_bar.hpp"

#include <gtest/gtest.h>

#include "apps/mac/core/app_config.hpp"
#include "apps/mac/platform/fakes/menu_bar.hpp"

namespace postvine {
namespace {

using K = ContextMenuItem::Kind;

// The title stops at 99+ to keep the item narrow, while the label keeps the exact number: 100
// gives " 99+" and "100 waiting". Zero and negative counts show no number at all.
TEST(MenuBarText, CountTitlesAndLabels) {
  struct Case {
    int64_t count;
    const char* title;
    const char* label;
  } cases[] = {{-3, "", "Postvine"},     {0, "", "Postvine"},          {7, " 7", "Postvine, 7 waiting"},
               {99, " 99", "Postvine, 99 waiting"}, {100, " 99+", "Postvine, 100 waiting"}};
  for (const auto& c : cases) {
    EXPECT_EQ(countTitle(c.count), c.title) << c.count;
    EXPECT_EQ(countLabel(c.count), c.label) << c.count;
  }
}

// The limit of eight is applied before unusable entries are dropped. Of t0 to t7, entry 2 has no
// name, 3 is no object and 5 has a numeric id, so five remain and N8 does not move up to fill a
// gap.
TEST(MenuBarText, ContextMenuListsTheFirstEightUsableThreads) {
  List waiting;
  for (int i = 0; i < 12; ++i) {
    Dict d{{"threadId", "t" + std::to_string(i)}, {"name", "N" + std::to_string(i)}};
    if (i == 2) d.erase("name");
    if (i == 5) d["threadId"] = 5;
    waiting.push_back(d);
  }
  waiting[3] = Any("not an object");
  auto menu = contextMenu(waiting);
  std::vector<std::string> titles;
  // Separators carry no title to compare, so a dash marks their place in the expected order.
  for (auto& m : menu) titles.push_back(m.kind == K::separator ? "—" : m.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"N0", "N1", "N4", "N6", "N7", "—", "Open Postvine", "—", "Quit Postvine"}));
  EXPECT_EQ(menu[2].threadId, "t4");
  EXPECT_EQ(menu[6].key, "o");
  EXPECT_EQ(menu[8].key, "q");
  // Nothing usable: the menu starts with "Open Postvine".
  EXPECT_EQ(contextMenu(List{Any(Dict{{"name", "x"}})}).front().kind, K::openMain);
}

// The id has to stay a single path segment, so "/", "?", "#" and "%" are escaped, while ":", "+",
// "@", ";" and "=" pass unchanged. Other characters are escaped byte by byte from their UTF-8
// form.
TEST(MenuBarText, ThreadPathsEncodeSlashesSpacesAndUnicode) {
  EXPECT_EQ(threadPath("a/b c"), "/t/a%2Fb%20c");
  EXPECT_EQ(threadPath("x?y#z%"), "/t/x%3Fy%23z%25");
  EXPECT_EQ(threadPath("chat:+1@s.net;v=2"), "/t/chat:+1@s.net;v=2");
  EXPECT_EQ(threadPath("\xC3\xA9"), "/t/%C3%A9");
}

// The panel measures 360 by 480. Under the item {700, 876, 30, 24} the middle is 715, so x = 715 -
// 180 = 535 and y = 876 - 6 - 480 = 390. At the right edge x is limited to 1440 - 8 - 360 = 1072.
// On the short screen both coordinates come out negative and are raised to 8.
TEST(MenuBarGeometry, PanelAndHintStayInsideTheUsableArea) {
  const Rect screen{0, 0, 1440, 876};
  // Centred under the item, 6 points below its bottom.
  EXPECT_EQ(panelFrame({700, 876, 30, 24}, screen), (Rect{535, 390, 360, 480}));
  // Near the right edge: the right side stays 8 points inside.
  EXPECT_EQ(panelFrame({1420, 876, 20, 24}, screen), (Rect{1072, 390, 360, 480}));
  // Near the left edge and on a short screen.
  EXPECT_EQ(panelFrame({0, 300, 20, 24}, Rect{0, 0, 1440, 324}), (Rect{8, 8, 360, 480}));
  // No screen at all: the fallback of 1440 by 900.
  EXPECT_EQ(panelFrame({1430, 900, 10, 22}, std::nullopt), (Rect{1072, 414, 360, 480}));
  // The hint measures 260 by 62 and sits 8 points below the item: x = 715 - 130 = 585 and y = 876
  // - 8 - 62 = 806.
  EXPECT_EQ(hintFrame({700, 876, 30, 24}, screen), (Rect{585, 806, 260, 62}));
  EXPECT_EQ(hintFrame({1420, 876, 20, 24}, screen), (Rect{1172, 806, 260, 62}));
  // The hint does not share the panel's fallback size. Without a screen its right limit is counted
  // from 0, so x = 0 - 8 - 260 = -268.
  EXPECT_EQ(hintFrame({100, 876, 20, 24}, std::nullopt), (Rect{-268, 806, 260, 62}));
}

class MenuBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The origin is set before the menu bar exists because the panel's page address belongs to it.
    AppConfig::useForTesting({AppConfig::Origin{"app.test", 0}, {}, {}});
    MainActor::set(&loop);
    // mkdtemp writes the final name into this buffer, so it has to be a writable array. A
    // directory per test keeps stored defaults from leaking into the next test.
    char tmpl[] = "/tmp/pvmenubar-XXXXXX";
    root = mkdtemp(tmpl);
    defaults = std::make_unique<UserDefaults>(std::filesystem::path(root) / "defaults.json");
    bar = std::make_unique<MenuBar>(MenuBarPorts{&item,
                                                 [this] {
                                                   auto p = std::make_unique<fakes::RecordingPanel>("https://app.test/?panel=waiting");
                                                   // The menu bar takes ownership of the panel, and the
                                                   // fixture keeps only this raw pointer for
                                                   // inspection. It must not be used after `bar` is
                                                   // gone.
                                                   panel = p.get();
                                                   return p;
                                                 },
                                                 [this] { return std::make_unique<fakes::RecordingHint>(hintLog); }},
                                    *defaults);
    // A call without a path means the main window and is recorded as "(main)", which sets it apart
    // from a thread path.
    bar->openApp = [this](std::optional<std::string> p) { opened.push_back(p.value_or("(main)")); };
  }
  void TearDown() override {
    // The menu bar holds a reference to `defaults`, so it goes before the files and the
    // configuration behind it are cleaned up.
    bar.reset();
    std::filesystem::remove_all(root);
    AppConfig::useForTesting({});
  }
  ManualClock clock;
  PollLoop loop{clock};
  std::string root;
  std::unique_ptr<UserDefaults> defaults;
  fakes::RecordingStatusItem item;
  // Stays null until the factory runs, which is how a test sees that the panel is created lazily.
  fakes::RecordingPanel* panel = nullptr;
  std::vector<std::string> hintLog;
  std::unique_ptr<MenuBar> bar;
  std::vector<std::string> opened;
};

TEST_F(MenuBarTest, CountShowsOnTheItem) {
  EXPECT_EQ(item.position, ImagePosition::imageOnly);
  EXPECT_EQ(item.label, "Postvine");
  bar->setCount(100);
  EXPECT_EQ(item.title, " 99+");
  EXPECT_EQ(item.position, ImagePosition::leading);
  EXPECT_EQ(item.label, "Postvine, 100 waiting");
  bar->setCount(-3);
  EXPECT_EQ(item.title, "");
  // A negative count is stored as 0, not just hidden in the title.
  EXPECT_EQ(bar->count(), 0);
}

TEST_F(MenuBarTest, PanelPageGetsTheListOnlyOnceItExists) {
  bar->setWaiting(List{Any(Dict{{"threadId", "t"}, {"name", "n"}})});
  // A waiting list alone must not create the panel. The first click does that, by loading the page
  // and then sending "app.panel.shown" without the earlier list.
  EXPECT_EQ(panel, nullptr);
  bar->clicked(false);
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->calls.front(), "load /?panel=waiting");
  EXPECT_EQ(panel->page.scripts,
            std::vector<std::string>{R"(window.__pvNative && window.__pvNative.event({"data":null,"type":"app.panel.shown"});)"});
  EXPECT_EQ(panel->frame, (Rect{1035, 390, 360, 480}));
  EXPECT_TRUE(item.highlighted);
  bar->setWaiting(List{});
  // An empty list is still sent, since the page would otherwise go on showing old entries.
  EXPECT_EQ(panel->page.scripts.back(), R"(window.__pvNative && window.__pvNative.event({"data":{"items":[]},"type":"app.waiting"});)");
}

// Closing drops the highlight and the outside-click handler at once, while ordering out waits for
// the fade to end.
TEST_F(MenuBarTest, FadeOutOrdersOutOnlyAPanelThatStayedHidden) {
  bar->showPanel();
  bar->closePanel();
  EXPECT_FALSE(item.highlighted);
  EXPECT_FALSE(panel->outsideClick);
  panel->finishAnimations();
  EXPECT_FALSE(panel->isVisible());

  bar->showPanel();
  bar->closePanel();
  bar->showPanel();  // before the fade-out's completion
  panel->finishAnimations();
  EXPECT_TRUE(bar->panelIsVisible());
  // The single "orderOut" comes from the first close. The second fade finished after a new show
  // and must leave the panel alone.
  EXPECT_EQ(std::count(panel->calls.begin(), panel->calls.end(), "orderOut"), 1);
}

TEST_F(MenuBarTest, KeysAndClicksOutsideClosePanel) {
  bar->showPanel();
  // Command has to be the only modifier: adding Shift or Caps Lock leaves the key unhandled, and
  // nothing opens.
  EXPECT_FALSE(panel->key({0, "o", KeyPress::command | KeyPress::shift}));
  EXPECT_FALSE(panel->key({0, "o", KeyPress::command | KeyPress::capsLock}));
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(panel->key({31, "o", KeyPress::command}));
  EXPECT_EQ(opened, std::vector<std::string>{"(main)"});
  EXPECT_FALSE(item.highlighted);

  bar->showPanel();
  EXPECT_TRUE(panel->key({53, "\x1b", 0}));
  EXPECT_FALSE(item.highlighted);

  bar->showPanel();
  panel->outsideClick();
  // The outside click only queues the close, so the panel still counts as open until the loop
  // runs.
  EXPECT_TRUE(item.highlighted);  // handed to the main actor
  loop.runUntilIdle();
  EXPECT_FALSE(item.highlighted);
}

TEST_F(MenuBarTest, SecondaryClickClosesThePanelAndOpensTheMenu) {
  bar->setWaiting(List{Any(Dict{{"threadId", "a/b c"}, {"name", "Ann"}})});
  bar->showPanel();
  bar->clicked(true);
  EXPECT_FALSE(item.highlighted);
  ASSERT_EQ(item.menus.size(), 1u);
  // Entry 0 is the thread, 1 the separator and 2 "Open Postvine". The thread's id reaches openApp
  // already encoded as a path.
  bar->perform(item.menus[0][0]);
  bar->perform(item.menus[0][2]);
  EXPECT_EQ(opened, (std::vector<std::string>{"/t/a%2Fb%20c", "(main)"}));
}

TEST_F(MenuBarTest, StillRunningHintShowsOncePerUserAndHidesAfterFiveSeconds) {
  item.button.reset();
  // Without a button there is nowhere to place the hint. The flag must stay unset, or the user's
  // one showing would be used up unseen.
  bar->showStillRunningHintOnce();  // no button: nothing, and the default stays unset
  EXPECT_TRUE(hintLog.empty());
  EXPECT_FALSE(defaults->boolValue(MenuBar::hintShownKey));
  item.button = Rect{700, 876, 30, 24};
  bar->showStillRunningHintOnce();
  EXPECT_EQ(hintLog, std::vector<std::string>{"show 585.000000,806.000000 260.000000x62.000000"});
  // The pair 4999 ms and 1 ms pins the dismissal to exactly five seconds.
  clock.advance(std::chrono::milliseconds(4999));
  loop.runUntilIdle();
  EXPECT_EQ(hintLog.size(), 1u);
  clock.advance(std::chrono::milliseconds(1));
  loop.runUntilIdle();
  EXPECT_EQ(hintLog.back(), "dismiss");
  bar->showStillRunningHintOnce();
  // A second menu bar on the same defaults shows that the limit comes from the stored flag, not
  // from the object. The panel factory can be null because no panel is opened. The log keeps its
  // two entries, "show" and "dismiss".
  MenuBar again(MenuBarPorts{&item, nullptr, [this] { return std::make_unique<fakes::RecordingHint>(hintLog); }}, *defaults);
  again.showStillRunningHintOnce();
  EXPECT_EQ(hintLog.size(), 2u);
}

}  // namespace
}  // namespace postvine
