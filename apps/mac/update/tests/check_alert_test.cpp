// The menu's report of a check: never "up to date" while a newer version was found but not fetched.
#include "apps/mac/update/check_alert.hpp"

#include "apps/mac/core/app_config.hpp"
#include "apps/mac/core/native_error.hpp"

#include <gtest/gtest.h>

namespace postvine::update {
namespace {

TEST(CheckAlert, Outcomes) {
  auto info = [](const char* state, const char* latest) {
    return ActionResult(Any(Dict{{"current", "1.4"}, {"latest", latest}, {"state", state}}));
  };
  struct Case {
    ActionResult outcome;
    std::string message, informative;
  } cases[] = {
      {info("upToDate", "1.4"), "Postvine is up to date", "You have version 1.4."},
      {info("upToDate", "1.5"), "Version 1.5 couldn\u2019t be downloaded", "Postvine tries again later."},
      {info("upToDate", "1.3"), "Postvine is up to date", "You have version 1.4."},  // a rollback not taken
      {info("downloading", "1.5"), "Version 1.5 is on its way", "It installs by itself next time Postvine isn\u2019t in front."},
      {info("ready", "1.3"), "Version 1.3 is on its way", "It installs by itself next time Postvine isn\u2019t in front."},
      {pv::fail(NativeError{"offline", "Couldn\u2019t check for updates. Check your internet connection."}.error()),
       "Couldn\u2019t check for updates. Check your internet connection.", ""},
      {pv::fail("socket closed"), "Couldn\u2019t check for updates. Try again.", ""},
  };
  for (const auto& c : cases) {
    auto a = checkAlert(c.outcome, "1.4");
    EXPECT_EQ(a.message, c.message);
    EXPECT_EQ(a.informative, c.informative) << c.message;
  }
}

class FixedCheck : public UpdaterPort {
 public:
  explicit FixedCheck(Dict info) : info_(std::move(info)) {}
  Task<ActionResult> check() override {
    ++checks;
    co_return Any(info_);
  }
  Task<pv::Result<std::string>> rollback(std::string) override { co_return pv::fail("unused"); }
  std::optional<Dict> launchNote() override { return std::nullopt; }
  int checks = 0;

 private:
  Dict info_;
};

// The menu command shows the window first and reports through checkAlert: a newer version that
// the check found but could not fetch is never "up to date".
TEST(CheckAlert, MenuCommandShowsTheWindowThenTheOutcome) {
  PollLoop loop;
  const std::string newer = AppConfig::version() + ".1";
  FixedCheck port(Dict{{"current", AppConfig::version()}, {"latest", newer}, {"state", "upToDate"}});
  std::vector<std::string> seen;
  checkForUpdates(port, loop, [&] { seen.push_back("window"); }, [&](const CheckAlert& a) { seen.push_back(a.message); });
  EXPECT_EQ(seen, std::vector<std::string>{"window"});
  loop.runUntilIdle();
  EXPECT_EQ(port.checks, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"window", "Version " + newer + " couldn\u2019t be downloaded"}));
}

}  // namespace
}  // namespace postvine::update
