// Keep-awake: the power tool's output parser, the status it feeds, and how applying and the
// automatic-login guide end, over a scripted system.
#include "apps/mac/core/keep_awake.hpp"

#include "apps/mac/core/native_error.hpp"
#include "apps/mac/core/tests/run_now.hpp"
#include "apps/mac/core/tests/scripted_systems.hpp"

namespace postvine {
namespace {

// The first two words of a setting line become key and value, and the rest is dropped: " sleep 0
// (sleep prevented by backupd)" gives sleep = "0", and " Sleep On Power Button: 1" gives Sleep =
// "On".
TEST(ParsePmset, SectionsSettingsAndLineEnds) {
  struct Case {
    const char* name;
    std::string text;
    PowerSettings want;
  };
  // A section enters the result only with its first setting, so a header followed by another
  // header, or by one-word lines alone, leaves no entry. Settings without a header go under the
  // empty key. A leading space marks a setting, but a leading tab does not stop a line from being
  // a header. The Unicode separators appear as their UTF-8 bytes.
  const Case cases[] = {
      {"typical custom output",
       "Battery Power:\n lidwake              1\n sleep                1\nAC Power:\n sleep                0 (sleep prevented by "
       "backupd)\n autorestart          1\n",
       {{"Battery Power", {{"lidwake", "1"}, {"sleep", "1"}}}, {"AC Power", {{"sleep", "0"}, {"autorestart", "1"}}}}},
      {"settings before any header sit under the empty name", "System-wide power settings:\nCurrently in use:\n womp 1\n",
       {{"Currently in use", {{"womp", "1"}}}}},
      {"no header at all", " sleep 0\n\tdisksleep\t\t10\n", {{"", {{"sleep", "0"}, {"disksleep", "10"}}}}},
      {"CR LF", "AC Power:\r\n sleep 0\r\n womp 1\r\n", {{"AC Power", {{"sleep", "0"}, {"womp", "1"}}}}},
      {"CR, VT and FF", "AC Power:\r sleep 0\v womp 1\f ttyskeepawake 1",
       {{"AC Power", {{"sleep", "0"}, {"womp", "1"}, {"ttyskeepawake", "1"}}}}},
      {"NEL, LS and PS", "AC Power:\xC2\x85 sleep 0\xE2\x80\xA8 womp 1\xE2\x80\xA9 halfdim 1",
       {{"AC Power", {{"sleep", "0"}, {"womp", "1"}, {"halfdim", "1"}}}}},
      {"a later line replaces the value", "AC Power:\n sleep 1\n sleep 0\n", {{"AC Power", {{"sleep", "0"}}}}},
      {"an indented line ending in a colon is a setting", "AC Power:\n Sleep On Power Button: 1\n",
       {{"AC Power", {{"Sleep", "On"}}}}},
      {"a tab-indented line ending in a colon is a header", "\tUPS Power:\n sleep 5\n", {{"UPS Power", {{"sleep", "5"}}}}},
      {"one-word lines and blank lines are ignored", "AC Power:\n\n   \n standby\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SetupKeepAwake::parsePmset(c.text), c.want) << c.name;
}

// Builds the expected dictionary. The four flags are all plain bools, so swapping two arguments
// compiles and only shows as a failing row.
Dict status(bool neverSleep, bool restart, bool autoLogin, bool blocked) {
  return Dict{{"neverSleep", neverSleep}, {"restartAfterPower", restart}, {"autoLogin", autoLogin}, {"autoLoginBlocked", blocked}};
}

// Sleep is judged by the "AC Power" section, or by the headerless settings when that section is
// absent; a battery value of 0 does not count. For autorestart the custom output comes first, then
// the settings in use, and if neither has it the answer is true.
TEST(KeepAwakeStatus, ReadsPowerLoginAndDiskEncryption) {
  struct Case {
    const char* name;
    std::string custom, current, fileVault;
    // The user name set for automatic login, or nullopt when there is none. It must equal the
    // scripted user "ana" exactly, so "Ana" does not match.
    std::optional<std::string> autoLogin;
    Dict want;
    // How often the settings in use were read. That second read is needed only when the custom
    // output lacks autorestart, so a row with autorestart 0 on AC expects no read, even though the
    // settings in use say 1.
    int currentReads;
  };
  const Case cases[] = {
      {"all set", "AC Power:\n sleep 0\n autorestart 1\n", "", "true\n", "ana", status(true, true, true, true), 0},
      {"AC autorestart 0 is final", "AC Power:\n sleep 0\n autorestart 0\n", " autorestart 1\n", "", {},
       status(true, false, false, false), 0},
      {"sleep 1 on AC", "Battery Power:\n sleep 0\nAC Power:\n sleep 1\n", "", "false", {}, status(false, true, false, false), 1},
      {"no AC header: the headerless settings count", " sleep 0\n autorestart 1\n", "", "", {},
       status(true, true, false, false), 0},
      {"autorestart from the settings in use", "AC Power:\n sleep 0\n", "Currently in use:\n autorestart 0\n", "", {},
       status(true, false, false, false), 1},
      {"no autorestart anywhere reads as restarting", "AC Power:\n womp 1\n", "Currently in use:\n womp 1\n", "", {},
       status(false, true, false, false), 1},
      {"tools that print nothing", "", "", "", {}, status(false, true, false, false), 1},
      {"automatic login for someone else", "", "", "  true  ", "bo", status(false, true, false, true), 1},
      {"login name compared exactly", "", "", "True", "Ana", status(false, true, false, false), 1},
  };
  for (const auto& c : cases) {
    // A new system for each row, so the read counter starts afresh.
    ScriptedKeepAwake sys;
    sys.custom = c.custom;
    sys.current = c.current;
    sys.fileVault = c.fileVault;
    sys.autoLogin = c.autoLogin;
    // The disk encryption answer is trimmed and then compared by case: "  true  " blocks automatic
    // login, while "True" does not.
    EXPECT_EQ(runNow(SetupKeepAwake::status(sys)), c.want) << c.name;
    EXPECT_EQ(sys.currentReads, c.currentReads) << c.name;
  }
}

// Code -128 means the user cancelled and gets its own error. Another code, or no code at all, ends
// as "apply_failed".
TEST(KeepAwakeApply, OutcomesMapToTheirErrorsOrTheNewStatus) {
  struct Case {
    ApplyOutcome outcome;
    const char* code;  // nullptr: success
    const char* message;
  };
  const Case cases[] = {
      {{ApplyOutcome::Kind::done, {}}, nullptr, nullptr},
      {{ApplyOutcome::Kind::failed, -128}, "cancelled", "Nothing was changed."},
      {{ApplyOutcome::Kind::failed, 1}, "apply_failed", "macOS didn't accept the change."},
      {{ApplyOutcome::Kind::failed, std::nullopt}, "apply_failed", "macOS didn't accept the change."},
  };
  for (const auto& c : cases) {
    ScriptedKeepAwake sys;
    // With sleep 0 and no autorestart, a successful apply must report neverSleep as true and
    // restartAfterPower as true by default.
    sys.custom = "AC Power:\n sleep 0\n";
    sys.outcome = c.outcome;
    auto r = runNow(SetupKeepAwake::apply(sys));
    // One attempt in failing cases too: a refusal or a cancel is not retried.
    EXPECT_EQ(sys.applies, 1);
    if (!c.code) {
      ASSERT_TRUE(r.has_value());
      // Success returns the status read after the change, not just a confirmation.
      EXPECT_EQ(*r, Any(status(true, true, false, false)));
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.code;
    // The cast yields null for another kind of error, so it is asserted before the code and
    // message are read.
    auto coded = pv::as<CodedError>(r.error());
    ASSERT_TRUE(coded);
    EXPECT_EQ(coded->code, c.code);
    EXPECT_EQ(coded->message, c.message);
    EXPECT_EQ(sys.currentReads, 0) << "a failed apply reads nothing";
  }
}

// The guide displays the full name, "Ana Lima", but its check compares the short login name,
// "ana". Mixing the two up would leave the check false after the user has finished.
TEST(KeepAwakeShow, GuidesTheCurrentUserAndChecksTheLoginUser) {
  ScriptedKeepAwake sys;
  auto r = runNow(SetupKeepAwake::show(sys));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(sys.guide.has_value());
  EXPECT_EQ(sys.guide->pane, "Users & Groups");
  EXPECT_EQ(sys.guide->user, "Ana Lima");
  EXPECT_FALSE(sys.guide->check());
  // The same check is called again without a new show, so it must read the system at the time of
  // the call rather than keep an earlier answer.
  sys.autoLogin = "ana";
  EXPECT_TRUE(sys.guide->check());

  // Without a full name the guide falls back to the login name. It is also offered again although
  // automatic login is already set for this user.
  sys.fullName.clear();
  (void)runNow(SetupKeepAwake::show(sys));
  EXPECT_EQ(sys.guide->user, "ana");
}

}  // namespace
}  // namespace postvine
