// The permission and keep-awake actions from the page through the setup action table to their
// logic, and their status inside "setup.state".
#include "apps/mac/core/setup.hpp"
#include "apps/mac/core/tests/app_fixture.hpp"
#include "apps/mac/core/tests/scripted_systems.hpp"

namespace postvine {
namespace {

class SetupPermissionActionsTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    agent->start();
    // Permissions works on the scripted system and the fixture's settings, which both outlive it:
    // permSystem is declared before it, and the settings belong to the base class.
    permissions = std::make_unique<Permissions>(permSystem, *defaults);
    features.permissions = permissions.get();
    features.keepAwake = &keepAwake;
    // Old static state is cleared before the new environment is set and the actions are
    // registered, so that no handler from an earlier test remains.
    Setup::resetForTesting();
    Setup::setEnvironment({socket.get(), defaults.get(), &features});
    Setup::registerAll();
  }
  ScriptedPermissions permSystem;
  ScriptedKeepAwake keepAwake;
  std::unique_ptr<Permissions> permissions;
  SetupFeatures features;
};

TEST_F(SetupPermissionActionsTest, RequestsReachTheLogicOnlyBlueBubblesInLowerCaseSelectsIt) {
  // The app name is matched by exact case: "BlueBubbles" does not select that app, and the guide
  // logged is the one for Postvine.
  post("perm.request", "own", R"({"kind":"fullDisk","app":"BlueBubbles"})");
  EXPECT_EQ(reply("own")->at("result"), Any(Dict{{"kind", "fullDisk"}, {"state", "denied"}}));
  post("perm.request", "bb", R"({"kind":"accessibility","app":"bluebubbles"})");
  EXPECT_EQ(reply("bb")->at("result"), Any(Dict{{"kind", "accessibility"}, {"state", "notAsked"}}));
  EXPECT_EQ(permSystem.log,
            (std::vector<std::string>{"guide fullDisk Postvine 1/2", "guide accessibility BlueBubbles 1/1"}));
  // An unknown kind is turned down with an error.
  post("perm.request", "bad", R"({"kind":"camera"})");
  EXPECT_EQ(outcome("bad"), std::make_pair(std::string("bad_args"), std::string("Unknown permission.")));
}

TEST_F(SetupPermissionActionsTest, KeepAwakeApplyErrorsReachThePageAndStateHasBothStatuses) {
  // A failure with code -128 reaches the page as "cancelled", not as a general failure.
  keepAwake.outcome = {ApplyOutcome::Kind::failed, -128};
  post("keepAwake.apply", "apply");
  EXPECT_EQ(outcome("apply"), std::make_pair(std::string("cancelled"), std::string("Nothing was changed.")));

  // "sleep 0" is what makes neverSleep true. The text has no entry for restarting after a power
  // loss, and restartAfterPower is still reported true.
  keepAwake.custom = "AC Power:\n sleep 0\n";
  post("setup.state", "state");
  auto state = reply("state")->at("result");
  const Dict& d = *state.get<Dict>();
  EXPECT_EQ(d.at("keepAwake"), Any(Dict{{"neverSleep", true}, {"restartAfterPower", true}, {"autoLogin", false},
                                        {"autoLoginBlocked", false}}));
  // No permission was requested in this test, so each one is still notAsked, unlike fullDisk after
  // its request in the test above.
  EXPECT_EQ(d.at("permissions"), Any(Dict{{"fullDisk", "notAsked"}, {"accessibility", "notAsked"},
                                          {"contacts", "notAsked"}, {"automation", "notAsked"}}));
}

}  // namespace
}  // namespace postvine
