// The move-in with the real helper tool, old and new, on a private Secret Service; launchctl is
// a scripted program. A wrapper in the application helper's place misbehaves on its Nth run
// (wrong bytes on a read, exit status 2, a hang until killed, a crash) to drive the failure paths.
#include <signal.h>

#include "apps/mac/movein/tests/move_in_fixture.hpp"
#include "testing/fakeprogram/fake_program.hpp"
#include "testing/keyring/keyring_session.hpp"

namespace postvine::movein::test {
namespace {

// The items as the helper tool reads them.
struct RealKeychain {
  std::optional<std::string> item(const std::string& service, const std::string& account) const {
    auto r = SetupProcess::runBlocking(DESKAID_HELPER, {"keychain", "get", "--service", service, "--account", account});
    if (r.code == 3) return std::nullopt;
    EXPECT_EQ(r.code, 0) << service << " " << account;
    return std::string(r.out.text());
  }
  void set(const std::string& service, const std::string& account, const std::string& value) const {
    pv::SecureBytes in{std::string_view(value)};
    auto r = SetupProcess::runBlocking(DESKAID_HELPER, {"keychain", "set", "--service", service, "--account", account}, &in);
    ASSERT_EQ(r.code, 0) << account;
  }
  void remove(const std::string& service, const std::string& account) const {
    auto r = SetupProcess::runBlocking(DESKAID_HELPER, {"keychain", "delete", "--service", service, "--account", account});
    ASSERT_EQ(r.code, 0) << account;
  }
};

// In the application helper's place: runs the real helper, except on the run numbered in "at",
// where it does what "mode" says.
constexpr const char* kWrapper = R"SH(#!/bin/sh
dir=$(dirname "$0")
n=$(cat "$dir/count" 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" > "$dir/count"
if [ "$n" = "$(cat "$dir/at" 2>/dev/null)" ]; then
  case "$(cat "$dir/mode")" in
    wrong) "$REAL" "$@" >/dev/null; st=$?; printf 'wrong bytes'; exit $st ;;
    exit2) exit 2 ;;
    hang) echo $$ > "$dir/hang.pid"; exec sleep 600 ;;
    crash) kill -SEGV $$ ;;
  esac
fi
exec "$REAL" "$@"
)SH";

class KeyringMoveInTest : public MoveInFixture {
 public:
  static void SetUpTestSuite() {
    char tmpl[] = "/dev/shm/pvkeyring-XXXXXX";
    dir_ = mkdtemp(tmpl);
    session_ = new testing::KeyringSession(dir_);
    // The helper runs inherit the process's environment: no display, so nothing can prompt.
    setenv("DBUS_SESSION_BUS_ADDRESS", session_->address().c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    fs::remove_all(dir_);
  }

  void SetUp() override {
    MoveInFixture::SetUp();
    ASSERT_TRUE(session_->ready()) << "the keyring session did not start:\n" << session_->log();
    launchd = std::make_unique<testing::FakeProgram>("launchctl");
    launchd->answer("print", 113);  // not loaded
    keychain.launchctlPath = launchd->path();
  }

  // The old install with its secrets in the real keyring; the old helper is a copy of the real
  // one (with its keychain module beside it), the application's helper the wrapper.
  void installReal(const std::string& service) {
    installOld(service);
    keychain.items.clear();
    for (const char* s : {service.c_str(), SetupMoveIn::service, SetupMoveIn::backupService})
      for (const auto& [account, secret] : oldSecrets()) real.remove(s, account);
    for (const auto& [account, secret] : oldSecrets()) real.set(service, account, secret);
    for (const auto& [from, to] : {std::pair{DESKAID_HELPER, oldHelperPath()},
                                   std::pair{DESKAID_KEYCHAIN_MODULE, oldHelperPath().parent_path() /
                                                                          fs::path(DESKAID_KEYCHAIN_MODULE).filename()}})
      fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(oldHelperPath(), kProgramMode);
    writeFile(newHelperPath(), kWrapper, kProgramMode);
    writeFile(newHelperPath().parent_path() / "at", "0");
    setenv("REAL", DESKAID_HELPER, 1);
  }
  void misbehave(const char* mode, int at) {
    writeFile(newHelperPath().parent_path() / "mode", mode);
    writeFile(newHelperPath().parent_path() / "at", std::to_string(at));
    fs::remove(newHelperPath().parent_path() / "count");
  }

  // A move-in with real child programs. A hanging helper is killed once it has started.
  pv::Result<Dict> runReal() {
    auto m = std::make_unique<SetupMoveIn>(environment(nullptr), actor);
    std::optional<pv::Result<Dict>> out;
    spawn<pv::Result<Dict>>(main, [&] { return m->run(main); }, [&](pv::Result<Dict> r) { out = std::move(r); });
    const fs::path pidFile = newHelperPath().parent_path() / "hang.pid";
    EXPECT_TRUE(main.runUntil(
        [&] {
          std::ifstream in(pidFile);
          if (pid_t pid = 0; in >> pid && pid > 0) {
            kill(pid, SIGKILL);
            fs::remove(pidFile);
          }
          return out.has_value();
        },
        std::chrono::seconds(120)));
    return out ? std::move(*out) : pv::Result<Dict>(pv::fail("did not end"));
  }

  static inline testing::KeyringSession* session_ = nullptr;
  static inline fs::path dir_;
  std::unique_ptr<testing::FakeProgram> launchd;
  RealKeychain real;
};

TEST_F(KeyringMoveInTest, EndToEndWithTheRealHelpers) {
  installReal(kOldService);
  auto r = runReal();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Dict{{"moved", true}}));
  EXPECT_EQ(takeEvents(), successEvents());
  expectMovedIn(real);
  auto calls = launchd->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"bootout", "gui/" + std::to_string(getuid()) + "/app.tolvex.postvine.bridge"}));
}

TEST_F(KeyringMoveInTest, OldServiceIsTheApplicationsOwn) {
  installReal(SetupMoveIn::service);
  auto r = runReal();
  ASSERT_TRUE(r) << r.error().message();
  for (const auto& [account, secret] : oldSecrets()) {
    EXPECT_EQ(real.item(SetupMoveIn::service, account), secret) << account;
    EXPECT_EQ(real.item(SetupMoveIn::backupService, account), std::nullopt) << account;
  }
  EXPECT_FALSE(fs::exists(moveInFolder()));
}

TEST_F(KeyringMoveInTest, AMisbehavingHelperFailsTheKeyStepAndEverythingComesBack) {
  // The application helper's runs for the first account: 1 set backup, 2 get backup, 3 set new,
  // 4 get new, 5 delete backup; then 6 the next account's backup.
  struct Case {
    const char* mode;
    int at;
  };
  const Case cases[] = {{"wrong", 2}, {"wrong", 4}, {"exit2", 5}, {"hang", 3}, {"crash", 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " on run " + std::to_string(c.at));
    startOver();
    installReal(kOldService);
    misbehave(c.mode, c.at);
    auto r = runReal();
    EXPECT_EQ(codeOf(r), (std::pair<std::string, std::string>{
                             "move_in_failed",
                             "Moving in didn't work, so your bridge is back the way it was. Step: keys. A saved key "
                             "couldn't be moved."}));
    expectRestored(real);
    takeEvents();
  }
  // And once the helper behaves, the same install moves in.
  misbehave("none", 0);
  auto r = runReal();
  ASSERT_TRUE(r) << r.error().message();
  expectMovedIn(real);
}

}  // namespace
}  // namespace postvine::movein::test
