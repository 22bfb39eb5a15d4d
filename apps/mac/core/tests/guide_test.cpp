// The guide panel: its placement beside the settings window (right, left, inside, the vertical
// clamp, the 4-point move threshold) as a table, and the controller's task against a recording
// panel on a manual clock: finding the window, polling the check, the follow-up running once, the
// page's messages, and a fade-out overtaken by a newer show.
#include "apps/mac/core/guide.hpp"

#include <gtest/gtest.h>

#include "apps/mac/core/executor.hpp"
#include "tandri/util/clock.hpp"

namespace postvine {
namespace {

using namespace std::chrono_literals;

// One 1440 × 900 screen whose visible area leaves a 25-point menu bar at the top.
const GuideScreens kScreen{{{{0, 0, 1440, 900}, {0, 0, 1440, 875}}}, 0};

// Coordinates have their origin at the bottom left, so a window's top edge is y + height. For the
// window {200, 300, 600, 500} the right edge is 800, which gives x = 800 + 14 = 814, and the top
// is 800, which gives y = 800 - 252 = 548. On the left side x = 1140 - 14 - 296 = 830. Inside the
// window x = 1400 - 296 - 14 = 1090 and y = 300 + 14 = 314.
TEST(GuidePlacement, Table) {
  struct Case {
    const char* name;
    std::optional<Rect> settings;
    // The last row ends at 1180 + 296 = 1476, past the screen's 1440, because only y is clamped. A
    // window top of 100 would put the panel at 100 - 252 = -152, which the clamp raises to 8.
    Rect expected;
  } cases[] = {
      {"no window: top-right corner of the visible area", std::nullopt, {1440 - 296 - 24, 875 - 252 - 24, 296, 252}},
      {"room on the right: tops aligned", Rect{200, 300, 600, 500}, {814, 548, 296, 252}},
      {"window at the right edge: to its left", Rect{1140, 300, 300, 500}, {830, 548, 296, 252}},
      {"no room either side: inside the bottom-right corner", Rect{100, 300, 1300, 500}, {1090, 314, 296, 252}},
      {"near the bottom: 8 above the visible bottom", Rect{200, -200, 600, 300}, {814, 8, 296, 252}},
      {"near the top: 8 below the visible top", Rect{200, 400, 600, 600}, {814, 875 - 252 - 8, 296, 252}},
      {"x is never clamped", Rect{-50, 300, 1540, 500}, {1490 - 296 - 14, 314, 296, 252}},
  };
  for (auto& c : cases) {
    std::optional<Rect> last;
    auto frame = placeGuidePanel(c.settings, last, false, kScreen);
    ASSERT_TRUE(frame) << c.name;
    EXPECT_EQ(*frame, c.expected) << c.name;
    // The placement also writes the rectangle it used into `last`, including nullopt for the row
    // without a window. Later calls measure movement against it.
    EXPECT_EQ(last, c.settings) << c.name;
  }
}

// Only the left edge (x) and the top edge (y + height) are compared, and a difference of exactly 4
// already counts. Growing downwards to {200, 200, 600, 600} keeps the top at 200 + 600 = 800, so
// the panel stays, while {200, 304, 600, 500} moves the top to 804 and the panel follows.
TEST(GuidePlacement, FollowsTheWindowOnlyWhenItsLeftOrTopEdgeMovedFourPoints) {
  const Rect at{200, 300, 600, 500};
  struct Case {
    const char* name;
    Rect moved;
    bool moves;
  } cases[] = {
      {"3 right", {203, 300, 600, 500}, false},
      {"3 down", {200, 297, 600, 500}, false},
      {"resized from the right edge", {200, 300, 700, 500}, false},
      {"4 right", {204, 300, 600, 500}, true},
      {"4 up", {200, 304, 600, 500}, true},
      {"taller from the bottom keeps the top", {200, 200, 600, 600}, false},
  };
  for (auto& c : cases) {
    std::optional<Rect> last = at;
    auto frame = placeGuidePanel(c.moved, last, true, kScreen);
    EXPECT_EQ(frame.has_value(), c.moves) << c.name;
    // A refused move leaves `last` at the old rectangle. The next comparison therefore starts from
    // where the panel was last placed, and several small steps add up instead of being lost.
    EXPECT_EQ(*last, c.moves ? c.moved : at) << c.name;
    // Without animation the panel is always placed.
    last = at;
    // `last` is put back first because the animated call above may have replaced it, which would
    // hide whether the threshold is skipped.
    EXPECT_TRUE(placeGuidePanel(c.moved, last, false, kScreen)) << c.name;
  }
}

// Both sides must exceed 200 points, so 201 by 201 qualifies and 200 on either side does not.
// Scene words match by exact case, and an unknown word gives no scene.
TEST(GuidePlacement, SmallWindowsDoNotCountAndSceneWordsRoundTrip) {
  EXPECT_FALSE(qualifyingSettingsWindow(Rect{0, 0, 200, 500}));
  EXPECT_FALSE(qualifyingSettingsWindow(Rect{0, 0, 500, 200}));
  EXPECT_TRUE(qualifyingSettingsWindow(Rect{0, 0, 201, 201}));
  for (auto s : {Guide::Scene::toggle, Guide::Scene::automation, Guide::Scene::autoLogin})
    EXPECT_EQ(Guide::scene(Guide::rawValue(s)), s);
  EXPECT_FALSE(Guide::scene("Toggle"));
  EXPECT_TRUE(Guide::allowsNavigation("file:///usr/share/postvine/guide.html"));
  EXPECT_FALSE(Guide::allowsNavigation("https://example.com/"));
  EXPECT_FALSE(Guide::allowsNavigation(""));
}

// Turns the panel commands into strings in one log, so a test can compare their order as well as
// their content. Scripts are logged verbatim next to the window operations.
struct RecordingGuidePanel : GuidePanelPort {
  std::vector<std::string> log;  // "build", "frame x,y animated", "up", "fade", "out", scripts
  bool shown = false;
  // Holds the fade's completion until a test calls it, which lets a test put another show between
  // the start and the end of a fade.
  std::function<void()> pendingFade;
  void build() override { log.push_back("build"); }
  // Changes only through bringUp and orderOut. A panel that is still fading therefore reports
  // itself as visible.
  bool visible() const override { return shown; }
  void setFrame(const Rect& f, bool animated) override {
    // Coordinates are cut to whole numbers and the size is left out; the placement tables check
    // the full rectangle.
    log.push_back("frame " + std::to_string(int(f.x)) + "," + std::to_string(int(f.y)) + (animated ? " animated" : ""));
  }
  void bringUp() override {
    shown = true;
    log.push_back("up");
  }
  void fadeOut(std::function<void()> done) override {
    log.push_back("fade");
    pendingFade = std::move(done);
  }
  void orderOut() override {
    shown = false;
    log.push_back("out");
  }
  void evaluate(const std::string& script) override { log.push_back(script); }
  GuideScreens screens() const override { return kScreen; }
};

// Stands in for the search for the settings window. A test moves the window by assigning `at`, and
// nullopt means there is no window to find.
struct MovableWindow : SettingsWindowFinder {
  std::optional<Rect> at;
  std::optional<Rect> frame() override { return at; }
};

class GuideTest : public ::testing::Test {
 protected:
  // Main-actor work goes to the poll loop on the manual clock, so nothing scheduled runs until a
  // test drives the loop.
  void SetUp() override { MainActor::set(&loop); }
  void TearDown() override {
    // The guide goes before the loop is drained, so what it left queued finishes while the panel
    // and the window still exist.
    guide.reset();
    loop.runUntilIdle();
  }
  // Moving the clock alone runs nothing; the loop has to be run afterwards to resume the tasks
  // that have become due.
  void advance(Duration d) {
    clock.advance(d);
    loop.runUntilIdle();
  }
  // Builds step 1 of 1 with a check that reads `*granted` anew on each call, so a test can grant
  // the permission midway. Both pointers are kept in the callbacks and must be valid whenever
  // those run.
  Guide::Spec step(std::string pane, bool* granted, int* followUps) {
    Guide::Spec s{Guide::Scene::toggle, std::move(pane), "Postvine", 1, 1, std::nullopt, {}, {}};
    s.check = [granted]() -> Task<bool> { co_return *granted; };
    s.onGranted = [followUps] { ++*followUps; };
    return s;
  }
  // Empties the log as it returns it, so an expectation covers only what happened since the
  // previous take().
  std::vector<std::string> take() { return std::exchange(panel.log, {}); }

  ManualClock clock;
  PollLoop loop{clock};
  RecordingGuidePanel panel;
  MovableWindow window;
  // Declared last because it is built from `panel` and `window`, just as `loop` needs `clock`
  // before it.
  std::unique_ptr<Guide> guide = std::make_unique<Guide>(panel, window);
};

TEST_F(GuideTest, ShowsBesideTheWindowFollowsItAndFinishesOnce) {
  bool granted = false;
  int followUps = 0;
  window.at = Rect{200, 300, 600, 500};
  guide->show(step("Full Disk Access", &granted, &followUps));
  loop.runUntilIdle();
  // The first placement is not animated, and it comes before the panel is brought up, so the panel
  // does not appear in one spot and jump to another.
  EXPECT_EQ(take(), (std::vector<std::string>{"build", "frame 814,548", "up", "guide.shown()"}));

  window.at = Rect{203, 300, 600, 500};
  advance(1s);
  EXPECT_TRUE(take().empty()) << "3 points is not a move";
  window.at = Rect{250, 300, 600, 500};
  advance(1s);
  // The new right edge is 250 + 600 = 850, so x = 850 + 14 = 864. The top has not moved and y
  // stays 548.
  EXPECT_EQ(take(), std::vector<std::string>{"frame 864,548 animated"});

  granted = true;
  advance(1s);
  EXPECT_EQ(take(), std::vector<std::string>{"guide.granted()"});
  // The flag stays true through five more poll intervals, so a task that kept running would count
  // the follow-up again.
  for (int i = 0; i < 5; ++i) advance(1s);
  EXPECT_TRUE(take().empty()) << "the task ended; the panel stays for the page to close";
  EXPECT_EQ(followUps, 1);
}

// This spec has no check and no follow-up, so the guide only looks for the window and follows it.
// Eleven rounds of 150 ms leave the panel merely built; the twelfth gives up waiting and places it
// at 1440 - 296 - 24 = 1120 and 875 - 252 - 24 = 599.
TEST_F(GuideTest, WithoutAWindowItComesUpAtTheCornerAfterTwelveTries) {
  guide->show(Guide::Spec{Guide::Scene::autoLogin, "Users & Groups", "Postvine", 2, 3, "Ada", {}, {}});
  for (int i = 0; i < 11; ++i) advance(150ms);
  EXPECT_EQ(take(), std::vector<std::string>{"build"});
  advance(150ms);
  EXPECT_EQ(take(), (std::vector<std::string>{"frame 1120,599", "up", "guide.shown()"}));

  // The page reports ready: the step goes to it, and "shown" again as the panel is up.
  guide->receive(Any(Dict{{"action", "ready"}}));
  EXPECT_EQ(take(), (std::vector<std::string>{
                        R"(guide.configure({"app":"Postvine","pane":"Users & Groups","scene":"autoLogin","step":2,"total":3,"user":"Ada"}))",
                        "guide.shown()"}));
  // The window appears: the next poll moves the panel beside it.
  window.at = Rect{200, 300, 600, 500};
  // Giving up on the first search does not end the task. It goes on polling, and a window found
  // later is handled like a move, with animation.
  advance(1s);
  EXPECT_EQ(take(), std::vector<std::string>{"frame 814,548 animated"});
}

// The second show follows with no loop run in between. Both checks would succeed from then on, so
// a first task that survived would raise `first` or add a second "guide.granted()".
TEST_F(GuideTest, ASecondShowCancelsTheFirstAndOnlyItsFollowUpRuns) {
  bool firstGranted = false, secondGranted = false;
  int first = 0, second = 0;
  window.at = Rect{200, 300, 600, 500};
  guide->show(step("Accessibility", &firstGranted, &first));
  guide->show(step("Contacts", &secondGranted, &second));
  firstGranted = secondGranted = true;
  for (int i = 0; i < 3; ++i) advance(1s);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  auto log = take();
  EXPECT_EQ(std::count(log.begin(), log.end(), "guide.granted()"), 1);
}

TEST_F(GuideTest, PageMessagesAndAFadeOvertakenByANewShow) {
  guide->receive(Any(Dict{{"action", "ready"}}));
  EXPECT_TRUE(guide->ready());
  EXPECT_TRUE(take().empty()) << "ready before any show only sets ready";
  // Covers a message that is no dictionary, an action that is no string, an unknown action and a
  // missing one. None of them may reach the panel.
  for (const Any& ignored : {Any(List{}), Any(Dict{{"action", 1}}), Any(Dict{{"action", "dance"}}), Any(Dict{})})
    guide->receive(ignored);
  EXPECT_TRUE(take().empty());

  bool granted = false;
  int followUps = 0;
  window.at = Rect{200, 300, 600, 500};
  guide->show(step("Contacts", &granted, &followUps));
  loop.runUntilIdle();
  take();
  guide->receive(Any(Dict{{"action", "close"}}));
  EXPECT_EQ(take(), std::vector<std::string>{"fade"});
  // Taken out of the panel so that the old completion can be run after the newer show, which is
  // the late order under test.
  auto fade = std::move(panel.pendingFade);

  // A show arrives while the fade runs: the finished fade leaves the panel up.
  guide->show(step("Contacts", &granted, &followUps));
  loop.runUntilIdle();
  fade();
  auto log = take();
  EXPECT_EQ(std::count(log.begin(), log.end(), "out"), 0);
  EXPECT_NE(std::find(log.begin(), log.end(), "up"), log.end());
  EXPECT_TRUE(panel.visible());

  // A plain hide ("done") fades and orders out; the task no longer polls.
  guide->receive(Any(Dict{{"action", "done"}}));
  // No show came after this hide, so here the completion does order the panel out.
  panel.pendingFade();
  EXPECT_FALSE(panel.visible());
  take();
  // Granting now would produce "guide.granted()" and a follow-up if hiding had left the polling
  // task alive.
  granted = true;
  for (int i = 0; i < 3; ++i) advance(1s);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(followUps, 0);
}

}  // namespace
}  // namespace postvine
