// The menu's report of a check: never "up to date" while a newer version was found but not fetched.
#include "apps/mac/update/check_alert.hpp"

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

}  // namespace
}  // namespace postvine::update
