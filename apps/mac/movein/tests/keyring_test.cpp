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

// In the old helper's place: the real helper, which after deleting the old item of device-identity
// answers status 2, as if the delete had failed.
constexpr const char* kDeletesAndFails = R"SH(#!/bin/sh
"$REAL" "$@"
st=$?
if [ "$2" = delete ] && [ "$6" = device-identity ]; then exit 2; fi
exit $st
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

  // The old install with `accounts` of its secrets in the real keyring (the others absent); the
  // old helper is a copy of the real one with its keychain module beside it, the application's
  // helper the wrapper. Each test process has a keyring of its own, and every test leaves no item.
  void installReal(const std::string& service, const std::vector<std::string>& accounts) {
    installOld(service);
    keychain.items.clear();
    const auto secrets = oldSecrets();
    for (const auto& account : accounts) {
      real.set(service, account, secrets.at(account));
      installed[account] = secrets.at(account);
    }
    for (const auto& [from, to] : {std::pair{DESKAID_HELPER, oldHelperPath()},
                                   std::pair{DESKAID_KEYCHAIN_MODULE, oldHelperPath().parent_path() /
                                                                          fs::path(DESKAID_KEYCHAIN_MODULE).filename()}})
      fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(oldHelperPath(), kProgramMode);
    writeFile(newHelperPath(), kWrapper, kProgramMode);
    writeFile(newHelperPath().parent_path() / "at", "0");
    setenv("REAL", DESKAID_HELPER, 1);
  }
  static std::vector<std::string> allAccounts() {
    std::vector<std::string> out;
    for (const auto& [account, secret] : oldSecrets()) out.push_back(account);
    return out;
  }
  // Where the installed secrets are: exactly in `service`, and in no backup item.
  void expectOnlyIn(const std::string& service) {
    for (const auto& [account, secret] : installed) {
      EXPECT_EQ(real.item(service, account), secret) << account;
      EXPECT_EQ(real.item(SetupMoveIn::backupService, account), std::nullopt) << account;
      for (const char* other : {kOldService, SetupMoveIn::service})
        if (other != service) {
          EXPECT_EQ(real.item(other, account), std::nullopt) << account;
        }
    }
  }
  void removeInstalled(const std::string& service) {
    for (const auto& [account, secret] : installed) real.remove(service, account);
    installed.clear();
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
    bool ended = main.runUntil(
        [&] {
          std::ifstream in(pidFile);
          if (pid_t pid = 0; in >> pid && pid > 0) {
            kill(pid, SIGKILL);
            fs::remove(pidFile);
          }
          return out.has_value();
        },
        std::chrono::seconds(600));
    if (!ended) stuck();
    return std::move(*out);
  }

  int readCount() const {
    std::ifstream in(newHelperPath().parent_path() / "count");
    int n = 0;
    in >> n;
    return n;
  }

  static inline testing::KeyringSession* session_ = nullptr;
  static inline fs::path dir_;
  std::unique_ptr<testing::FakeProgram> launchd;
  RealKeychain real;
  std::map<std::string, std::string> installed;
};

TEST_F(KeyringMoveInTest, EndToEndWithTheRealHelpers) {
  installReal(kOldService, allAccounts());
  auto r = runReal();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Dict{{"moved", true}}));
  EXPECT_EQ(takeEvents(), successEvents());
  expectOnlyIn(SetupMoveIn::service);
  EXPECT_FALSE(fs::exists(moveInFolder()));
  EXPECT_FALSE(fs::exists(oldPlist()));
  auto calls = launchd->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"bootout", "gui/" + std::to_string(getuid()) + "/app.tolvex.postvine.bridge"}));
  removeInstalled(SetupMoveIn::service);
}

TEST_F(KeyringMoveInTest, OldServiceIsTheApplicationsOwn) {
  installReal(SetupMoveIn::service, {"account-key", "email-accounts", "email-app-password:bo@example.net"});
  auto r = runReal();
  ASSERT_TRUE(r) << r.error().message();
  expectOnlyIn(SetupMoveIn::service);
  EXPECT_FALSE(fs::exists(moveInFolder()));
  removeInstalled(SetupMoveIn::service);
}

TEST_F(KeyringMoveInTest, AMisbehavingHelperFailsTheKeyStepAndEverythingComesBack) {
  // The application helper's runs: 1 its first read (of an item that never exists); for the
  // first account 2 get new (it must be free), 3 set backup, 4 get backup, 5 set new, 6 get new,
  // 7 delete backup; then 8 and 9 the next account's check and backup.
  // The old helper that deletes device-identity's old item and answers status 2 leaves a record
  // that says the old item holds the secret: the move back finds it gone and writes it back from
  // the backup before removing that.
  struct Case {
    const char* mode;
    int at;
    const char* oldHelper = nullptr;  // in place of the old helper
  };
  const Case cases[] = {
      {"none", 0, kDeletesAndFails}, {"wrong", 4}, {"wrong", 6}, {"exit2", 7}, {"hang", 5}, {"crash", 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " on run " + std::to_string(c.at) + (c.oldHelper ? ", old helper" : ""));
    startOver();
    installReal(kOldService, {"account-key", "device-identity"});
    misbehave(c.mode, c.at);
    if (c.oldHelper) writeFile(oldHelperPath(), c.oldHelper, kProgramMode);
    auto r = runReal();
    EXPECT_EQ(codeOf(r), (std::pair<std::string, std::string>{
                             "move_in_failed",
                             "Moving in didn't work, so your bridge is back the way it was. Step: keys. A saved key "
                             "couldn't be moved."}));
    expectOnlyIn(kOldService);
    EXPECT_FALSE(fs::exists(moveInFolder()));
    takeEvents();
  }
  // And once the helper behaves, the same install moves in.
  misbehave("none", 0);
  auto r = runReal();
  ASSERT_TRUE(r) << r.error().message();
  expectOnlyIn(SetupMoveIn::service);
  removeInstalled(SetupMoveIn::service);
}

// The application's helper without its keychain module beside it fails every keychain command.
// Nothing is moved, the old agent is loaded again, and the answer says why: not that part of the
// install could not be put back.
TEST_F(KeyringMoveInTest, AnApplicationHelperThatCannotReachTheKeychainMovesNothing) {
  installReal(kOldService, {"account-key", "device-identity"});
  const fs::path alone = home / "without-module/Postvine Helper";
  fs::create_directories(alone.parent_path());
  fs::copy_file(DESKAID_HELPER, alone);
  fs::permissions(alone, kProgramMode);
  setenv("REAL", alone.c_str(), 1);
  auto r = runReal();
  setenv("REAL", DESKAID_HELPER, 1);
  EXPECT_EQ(codeOf(r), (std::pair<std::string, std::string>{
                           "move_in_failed",
                           "Moving in didn't work, so your bridge is back the way it was. Step: keys. Postvine's "
                           "Keychain helper can't reach the keychain, so nothing was moved."}));
  auto events = takeEvents();
  EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
            (std::vector<std::string>{"keys failed", "restore active", "restore done"}));
  expectOnlyIn(kOldService);
  EXPECT_FALSE(fs::exists(moveInFolder()));
  EXPECT_TRUE(fs::exists(oldPlist()));
  auto calls = launchd->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().at(0), "bootstrap");
  EXPECT_EQ(readCount(), 1) << "one run of the application's helper";
  removeInstalled(kOldService);
}

}  // namespace
}  // namespace postvine::movein::test
