// The Linux back ends of keep-awake and the privacy permissions: logind's inhibitor list (from a
// scripted systemd-inhibit printing listings) and GDM's configuration read through the keep-awake
// status, a holder that cannot start, and the Full Disk Access probe on a real home folder.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "apps/mac/core/executor.hpp"
#include "apps/mac/core/native_error.hpp"
#include "apps/mac/core/user_defaults.hpp"
#include "apps/mac/platform/linux_permissions.hpp"
#include "apps/mac/platform/logind_keep_awake.hpp"
#include "apps/mac/platform/tests/await_on_loop.hpp"
#include "testing/fakeprogram/fake_program.hpp"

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

  std::filesystem::path root;
  PollLoop loop;
};

TEST_F(LinuxSetupTest, KeepAwakeStatusFromInhibitorsAndLoginConfiguration) {
  const std::string ours =
      "Postvine 1000 ana 4242 systemd-inhibit sleep:idle Postvine wants to keep this computer awake so your messages "
      "keep flowing. block\n";
  struct Case {
    const char* name;
    std::string listing, gdm;
    bool neverSleep, autoLogin;
  };
  const std::string me = getpwuid(getuid())->pw_name;
  const Case cases[] = {
      {"ours blocks sleep, login enabled for me", "ModemManager 0 root 818 ModemManager sleep reset devices delay\n" + ours,
       "[daemon]\nAutomaticLoginEnable = true\nAutomaticLogin = " + me + "\n", true, true},
      {"someone else's sleep inhibitor", "GNOME Shell 1000 ana 77 gnome-shell sleep locking block\n",
       "[daemon]\nAutomaticLogin=" + me + "\n", false, false},
      {"ours only delays", "Postvine 1000 ana 4242 systemd-inhibit sleep:idle keep awake delay\n",
       "[daemon]\n# AutomaticLoginEnable=true\nAutomaticLoginEnable=false\nAutomaticLogin=" + me + "\n", false, false},
      {"ours inhibits idle only", "Postvine 1000 ana 4242 systemd-inhibit idle:shutdown keep awake block\n",
       "[security]\nAutomaticLoginEnable=true\nAutomaticLogin=" + me + "\n", false, false},
      {"the tool prints nothing", "", "[daemon]\nAutomaticLoginEnable=True\nAutomaticLogin=someone\n", false, false},
  };
  for (const auto& c : cases) {
    testing::FakeProgram inhibit{"systemd-inhibit"};
    inhibit.output("", c.listing);
    std::ofstream(root / "custom.conf") << c.gdm;
    LogindKeepAwake system({inhibit.path(), "/bin/sleep", root / "custom.conf", {}});
    Dict want{{"neverSleep", c.neverSleep}, {"restartAfterPower", true}, {"autoLogin", c.autoLogin}, {"autoLoginBlocked", false}};
    EXPECT_EQ(await(SetupKeepAwake::status(system)), want) << c.name;
    EXPECT_EQ(inhibit.calls(), (std::vector<std::vector<std::string>>{{"--list", "--no-pager", "--no-legend"}})) << c.name;
  }
}

TEST_F(LinuxSetupTest, ApplyStartsABlockingSleepInhibitorHeldByTheApp) {
  testing::FakeProgram inhibit{"systemd-inhibit"};
  {
    LogindKeepAwake system({inhibit.path(), "/bin/sleep", root / "none.conf", {}});
    // The back end alone: a status read would run the fake beside the holder, and the two would
    // write its call log at once.
    EXPECT_EQ(await(system.applyPowerSettings()).kind, ApplyOutcome::Kind::done);
    ASSERT_TRUE(loop.runUntil([&] { return inhibit.calls().size() == 1; }));
  }
  std::vector<std::string> hold{"--what=sleep:idle",
                                "--who=Postvine",
                                "--why=Postvine wants to keep this computer awake so your messages keep flowing.",
                                "--mode=block",
                                "/bin/sleep",
                                "infinity"};
  EXPECT_EQ(inhibit.calls(), std::vector<std::vector<std::string>>{hold});
}

TEST_F(LinuxSetupTest, ApplyFailsWhenTheInhibitorCannotStart) {
  LogindKeepAwake system({(root / "missing").string(), "/bin/sleep", root / "none.conf", {}});
  auto r = await(SetupKeepAwake::apply(system));
  ASSERT_FALSE(r.has_value());
  auto coded = pv::as<CodedError>(r.error());
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->code, "apply_failed");
  EXPECT_EQ(coded->message, "macOS didn't accept the change.");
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
