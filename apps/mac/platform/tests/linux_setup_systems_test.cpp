// The Linux back ends of keep-awake and the privacy permissions: logind's inhibitors (a stand-in
// logind on a private bus) and GDM's configuration read through the keep-awake status, the
// inhibitor held, refused, lost and outliving nothing, and the Full Disk Access probe on a real
// home folder.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "apps/mac/core/executor.hpp"
#include "apps/mac/core/native_error.hpp"
#include "apps/mac/core/user_defaults.hpp"
#include "apps/mac/platform/linux_permissions.hpp"
#include "apps/mac/platform/logind_keep_awake.hpp"
#include "apps/mac/platform/tests/await_on_loop.hpp"
#include "apps/mac/platform/tests/fake_logind.hpp"

namespace postvine::gtk {
namespace {

class LinuxSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pvlinuxsetup-XXXXXX";
    root = mkdtemp(tmpl);
    MainActor::set(&loop);
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  template <class T>
  T await(Task<T> task) {
    return awaitOn(loop, std::move(task));
  }

  static LogindKeepAwake::Settings settings(const std::string& bus, const std::filesystem::path& gdm) {
    LogindKeepAwake::Settings s;
    s.busAddress = bus;
    s.callTimeout = s.inhibitTimeout = std::chrono::seconds(5);
    s.gdmConfig = gdm;
    return s;
  }

  std::filesystem::path root;
  PollLoop loop;
};

TEST_F(LinuxSetupTest, KeepAwakeStatusFromInhibitorsAndLoginConfiguration) {
  using I = LogindKeepAwake::Inhibitor;
  const uid_t me = getuid();
  const I ours{"sleep:idle", "Postvine", "Postvine wants to keep this computer awake so your messages keep flowing.",
               "block", me, 4242};
  struct Case {
    const char* name;
    std::vector<I> list;
    bool holds;
  };
  const Case cases[] = {
      {"ours blocks sleep", {{"sleep", "ModemManager", "reset devices", "delay", 0, 818}, ours}, true},
      {"someone else's sleep inhibitor", {{"sleep", "GNOME Shell", "locking", "block", me, 77}}, false},
      {"ours only delays", {{"sleep:idle", "Postvine", "keep awake", "delay", me, 4242}}, false},
      {"ours inhibits idle only", {{"idle:shutdown", "Postvine", "keep awake", "block", me, 4242}}, false},
      {"another user's Postvine", {{"sleep", "Postvine", "keep awake", "block", me + 1, 4242}}, false},
      {"sleep last in the list", {{"shutdown:sleep", "Postvine", "", "block", me, 1}}, true},
      {"a word that only starts with sleep", {{"sleepy", "Postvine", "", "block", me, 1}}, false},
      {"nothing listed", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(LogindKeepAwake::holdsSleepInhibitor(c.list, me), c.holds) << c.name;

  struct Login {
    std::string gdm;
    bool autoLogin;
  };
  const std::string name = getpwuid(me)->pw_name;
  const Login logins[] = {
      {"[daemon]\nAutomaticLoginEnable = true\nAutomaticLogin = " + name + "\n", true},
      {"[daemon]\nAutomaticLogin=" + name + "\n", false},
      {"[daemon]\n# AutomaticLoginEnable=true\nAutomaticLoginEnable=false\nAutomaticLogin=" + name + "\n", false},
      {"[security]\nAutomaticLoginEnable=true\nAutomaticLogin=" + name + "\n", false},
      {"[daemon]\nAutomaticLoginEnable=True\nAutomaticLogin=someone\n", false},
  };
  testing::FakeLogind logind;
  ASSERT_TRUE(logind.serving());
  for (const auto& l : logins) {
    std::ofstream(root / "custom.conf") << l.gdm;
    LogindKeepAwake system(settings(logind.address(), root / "custom.conf"));
    Dict want{{"neverSleep", false}, {"restartAfterPower", true}, {"autoLogin", l.autoLogin}, {"autoLoginBlocked", false}};
    EXPECT_EQ(await(SetupKeepAwake::status(system)), want) << l.gdm;
  }
}

// Applying takes the inhibitor from logind and answers with the status read once it is held; a
// second apply keeps the one held; the inhibitor ends with the object.
TEST_F(LinuxSetupTest, ApplyHoldsABlockingSleepInhibitorUntilTheAppLetsGo) {
  testing::FakeLogind logind;
  ASSERT_TRUE(logind.serving());
  {
    LogindKeepAwake system(settings(logind.address(), root / "none.conf"));
    auto r = await(SetupKeepAwake::apply(system));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->get<Dict>()->at("neverSleep"), Any(true));
    auto live = logind.live();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].what, "sleep:idle");
    EXPECT_EQ(live[0].who, "Postvine");
    EXPECT_EQ(live[0].why, "Postvine wants to keep this computer awake so your messages keep flowing.");
    EXPECT_EQ(live[0].mode, "block");
    ASSERT_TRUE(await(SetupKeepAwake::apply(system)).has_value());
    EXPECT_EQ(logind.inhibitCalls, 1);
    EXPECT_EQ(logind.live().size(), 1u);
  }
  EXPECT_TRUE(logind.live().empty());
}

// Nothing held means no success: logind refusing, answering without a descriptor, absent from its
// bus, or no bus at all.
TEST_F(LinuxSetupTest, ApplyFailsWhenNothingIsHeld) {
  testing::FakeLogind refusing, silent, absent(false);
  refusing.refuse = true;
  silent.silent = true;
  for (const std::string& address : {refusing.address(), silent.address(), absent.address(),
                                     "unix:path=" + (root / "no-bus").string()}) {
    LogindKeepAwake system(settings(address, root / "none.conf"));
    auto r = await(SetupKeepAwake::apply(system));
    ASSERT_FALSE(r.has_value()) << address;
    auto coded = pv::as<CodedError>(r.error());
    ASSERT_TRUE(coded);
    EXPECT_EQ(coded->code, "apply_failed");
    EXPECT_EQ(coded->message, "macOS didn't accept the change.");
  }
  EXPECT_EQ(refusing.inhibitCalls, 1);
  EXPECT_EQ(refusing.polkitChecks, 1) << "an outright refusal is told from a dismissed prompt";
  EXPECT_EQ(silent.inhibitCalls, 1);
  EXPECT_TRUE(silent.live().empty());
}

// logind answers a dismissed authorisation prompt with access denied; polkit, asked without a
// prompt, says the action still needs the user to authenticate. That is the user cancelling:
// nothing is held or recorded, and the start-up take (never interactive) does not ask polkit.
TEST_F(LinuxSetupTest, ADismissedPromptIsCancelledAndChangesNothing) {
  testing::FakeLogind logind;
  ASSERT_TRUE(logind.serving());
  logind.refuse = true;
  logind.challenge = true;
  UserDefaults defaults(root / "defaults.json");
  auto s = settings(logind.address(), root / "none.conf");
  s.defaults = &defaults;
  LogindKeepAwake system(s);
  auto r = await(SetupKeepAwake::apply(system));
  ASSERT_FALSE(r.has_value());
  auto coded = pv::as<CodedError>(r.error());
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->code, "cancelled");
  EXPECT_EQ(coded->message, "Nothing was changed.");
  EXPECT_EQ(logind.polkitChecks, 1);
  EXPECT_EQ(logind.polkitFlags, 0u) << "the check itself brings up no prompt";
  EXPECT_TRUE(logind.live().empty());
  EXPECT_FALSE(defaults.boolValue(LogindKeepAwake::kChoiceKey));

  ASSERT_TRUE(defaults.set(LogindKeepAwake::kChoiceKey, true).has_value());
  EXPECT_FALSE(await(system.restore()));
  EXPECT_EQ(logind.polkitChecks, 1);
}

// logind checks a sleep-and-idle inhibitor as one action, not as the sleep one. Under site rules
// that answer the two differently, what the refusal was is read from the action logind checked: an
// outright refusal there is a failure although the sleep action would prompt, and a prompt there
// is the user cancelling although the sleep action is refused.
TEST_F(LinuxSetupTest, ARefusalIsToldByTheActionLogindChecked) {
  const std::string lid = "org.freedesktop.login1.inhibit-handle-lid-switch",
                    sleep = "org.freedesktop.login1.inhibit-block-sleep";
  using Rule = testing::FakeLogind::Rule;
  struct Case {
    const char* name;
    Rule lidRule, sleepRule;
    const char* code;
  };
  const Case cases[] = {
      {"refused outright, sleep would prompt", {false, false}, {false, true}, "apply_failed"},
      {"a prompt dismissed, sleep refused outright", {false, true}, {false, false}, "cancelled"},
      {"a prompt dismissed, sleep granted", {false, true}, {true, false}, "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeLogind logind;
    ASSERT_TRUE(logind.serving());
    logind.checkAs("sleep:idle", lid);
    logind.polkitRule(lid, c.lidRule);
    logind.polkitRule(sleep, c.sleepRule);
    LogindKeepAwake system(settings(logind.address(), root / "none.conf"));
    auto r = await(SetupKeepAwake::apply(system));
    ASSERT_FALSE(r.has_value());
    auto coded = pv::as<CodedError>(r.error());
    ASSERT_TRUE(coded);
    EXPECT_EQ(coded->code, c.code);
    EXPECT_EQ(logind.lastPolkitAction(), lid);
    EXPECT_TRUE(logind.live().empty());
  }
  // Granted at once under the action checked, whatever the sleep action's rule says.
  testing::FakeLogind logind;
  logind.checkAs("sleep:idle", lid);
  logind.polkitRule(lid, {true, false});
  logind.polkitRule(sleep, {false, false});
  LogindKeepAwake system(settings(logind.address(), root / "none.conf"));
  ASSERT_TRUE(await(SetupKeepAwake::apply(system)).has_value());
  EXPECT_EQ(logind.live().size(), 1u);
}

// An inhibitor that logind no longer lists (logind restarted) is taken anew.
TEST_F(LinuxSetupTest, ApplyTakesAnewWhatLogindNoLongerLists) {
  testing::FakeLogind logind;
  LogindKeepAwake system(settings(logind.address(), root / "none.conf"));
  ASSERT_TRUE(await(SetupKeepAwake::apply(system)).has_value());
  logind.forget();
  auto r = await(SetupKeepAwake::apply(system));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->get<Dict>()->at("neverSleep"), Any(true));
  EXPECT_EQ(logind.inhibitCalls, 2);
  EXPECT_EQ(logind.live().size(), 1u);
}

// An applied "never sleep" outlasts the app: the next start (a new object on the same defaults, as
// after a reboot, a relaunch or a crash) takes the inhibitor again and the status says so. Only a
// successful apply is recorded, and a start-up whose logind refuses reads false, as it is.
TEST_F(LinuxSetupTest, AnAppliedNeverSleepIsTakenAgainAtTheNextStart) {
  testing::FakeLogind logind;
  ASSERT_TRUE(logind.serving());
  auto with = [&](UserDefaults& defaults) {
    auto s = settings(logind.address(), root / "none.conf");
    s.defaults = &defaults;
    return s;
  };
  {
    UserDefaults defaults(root / "defaults.json");
    LogindKeepAwake first(with(defaults));
    EXPECT_FALSE(await(first.restore())) << "nothing applied yet";
    EXPECT_EQ(logind.inhibitCalls, 0);
    logind.refuse = true;
    EXPECT_FALSE(await(SetupKeepAwake::apply(first)).has_value());
    EXPECT_FALSE(defaults.boolValue(LogindKeepAwake::kChoiceKey)) << "a failed apply is not recorded";
    logind.refuse = false;
    ASSERT_TRUE(await(SetupKeepAwake::apply(first)).has_value());
  }
  ASSERT_TRUE(logind.live().empty()) << "the first run's inhibitor ended with it";
  UserDefaults next(root / "defaults.json");  // what the next process reads from disk
  for (int start = 0; start < 2; ++start) {
    LogindKeepAwake app(with(next));
    EXPECT_EQ(await(SetupKeepAwake::status(app)).at("neverSleep"), Any(false));
    EXPECT_TRUE(await(app.restore())) << start;
    EXPECT_EQ(logind.live().size(), 1u) << start;
    EXPECT_EQ(await(SetupKeepAwake::status(app)).at("neverSleep"), Any(true)) << start;
  }
  logind.refuse = true;
  LogindKeepAwake refused(with(next));
  EXPECT_FALSE(await(refused.restore()));
  EXPECT_EQ(await(SetupKeepAwake::status(refused)).at("neverSleep"), Any(false));
}

// The inhibitor dies with the process, however it ends: a child that holds one is killed with
// SIGKILL, and logind lists nothing afterwards.
TEST_F(LinuxSetupTest, TheInhibitorDoesNotOutliveAKilledApp) {
  if (const char* bus = getenv("PV_KEEPAWAKE_HOLDER")) {  // the child's part
    std::filesystem::remove_all(root);  // the parent kills this process: nothing is left to tidy
    LogindKeepAwake system(settings(bus, root / "none.conf"));
    bool held = await(SetupKeepAwake::apply(system)).has_value();
    std::printf(held ? "held\n" : "failed\n");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    std::_Exit(0);
  }
  testing::FakeLogind logind;
  ASSERT_TRUE(logind.serving());
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string env = "PV_KEEPAWAKE_HOLDER=" + logind.address();
  std::vector<std::string> args{self, "--gtest_filter=LinuxSetupTest.TheInhibitorDoesNotOutliveAKilledApp"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp{env.data()};
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(toChild[0]);
  close(fromChild[1]);
  std::string out;  // gtest's banner, then the holder's one line
  char c;
  while (out.find("held\n") == std::string::npos && out.find("failed\n") == std::string::npos &&
         read(fromChild[0], &c, 1) == 1)
    out += c;
  EXPECT_NE(out.find("held\n"), std::string::npos) << out;
  EXPECT_EQ(logind.live().size(), 1u);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(toChild[1]);
  close(fromChild[0]);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(logind.live().empty());
}

TEST_F(LinuxSetupTest, FullDiskProbeReadsTheMessageStoresOthersAreGranted) {
  LinuxPermissions system({root.string(), {}, {}});
  UserDefaults defaults(root / "defaults.json");
  Permissions perms(system, defaults);
  Dict want{{"fullDisk", "notAsked"}, {"accessibility", "granted"}, {"contacts", "granted"}, {"automation", "granted"}};
  EXPECT_EQ(await(perms.statusDict()), want);
  std::filesystem::create_directories(root / "Library/Messages");
  std::ofstream(root / "Library/Messages/chat.db") << "x";
  EXPECT_TRUE(perms.fullDiskGranted());
}

}  // namespace
}  // namespace postvine::gtk
