// The recovery kit's password store against a real Secret Service: a gnome-keyring-daemon of its
// own on a private session bus with a fresh HOME (testing/keyring), read back with libsecret's own
// command-line tool. Stored, replaced, refused by a locked keyring whose prompt cannot show (as a
// dismissed one), and no Secret Service at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "apps/mac/core/executor.hpp"
#include "apps/mac/core/log.hpp"
#include "apps/mac/core/native_error.hpp"
#include "apps/mac/platform/secret_service_kit_store.hpp"
#include "apps/mac/platform/tests/await_on_loop.hpp"
#include "testing/keyring/keyring_session.hpp"

namespace postvine::gtk {
namespace {

namespace fs = std::filesystem;
using Outcome = KitPasswordStore::Outcome;

// A private keyring session under a temporary folder, and commands run on its bus.
struct Keyring {
  Keyring()
      : home([] {
          char tmpl[] = "/dev/shm/pvkitkeyring-XXXXXX";
          return fs::path(mkdtemp(tmpl));
        }()),
        session(home) {}
  ~Keyring() { fs::remove_all(home); }
  // The standard output of `command` run with the session's environment and no display.
  std::string run(const std::string& command) const {
    std::string line = "env -u DISPLAY -u WAYLAND_DISPLAY";
    for (const auto& [k, v] : session.env()) line += " '" + k + "=" + v + "'";
    FILE* p = popen((line + " " + command + " 2>/dev/null").c_str(), "r");
    std::string out;
    char buf[512];
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (p) pclose(p);
    return out;
  }
  std::string lookup(const std::string& application) const {
    return run("secret-tool lookup xdg:schema app.tolvex.postvine.RecoveryKit application " + application);
  }
  std::string search(const std::string& application) const {
    return run("secret-tool search --all --unlock application " + application);
  }
  fs::path home;
  postvine::testing::KeyringSession session;
};

class KitStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::setSink([this](LogLevel, const std::string& category, std::string_view m) {
      std::lock_guard lk(mu);
      logs += category + ": " + std::string(m) + "\n";
    });
    MainActor::set(&loop);
    unsetenv("DISPLAY");  // nothing may prompt
    unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    Log::setSink({});
    EXPECT_EQ(logs.find("pv1-"), std::string::npos) << "no kit is logged:\n" << logs;
  }
  // A save with the session bus at `address`.
  pv::Result<Outcome> store(const std::string& address, const std::string& application, const std::string& kit) {
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    SecretServiceKitStore passwords({application});
    return awaitOn(loop, passwords.store(pv::view(kit)));
  }
  static std::string codeOf(const pv::Result<Outcome>& r) {
    if (r) return "ok";
    const auto* c = pv::as<CodedError>(r.error());
    return c ? c->code + ": " + c->message : r.error().message();
  }
  PollLoop loop;
  std::mutex mu;
  std::string logs;
};

TEST_F(KitStoreTest, TheKitIsOneItemOfItsOwnThatALaterSaveReplaces) {
  Keyring k;
  ASSERT_TRUE(k.session.ready()) << k.session.log();
  auto first = store(k.session.address(), "app.test.one", "pv1-4f2a first kit");
  ASSERT_TRUE(first) << codeOf(first);
  EXPECT_EQ(*first, Outcome::stored);
  EXPECT_EQ(k.lookup("app.test.one"), "pv1-4f2a first kit");

  auto second = store(k.session.address(), "app.test.one", "pv1-77 second kit");
  ASSERT_TRUE(second) << codeOf(second);
  EXPECT_EQ(k.lookup("app.test.one"), "pv1-77 second kit");
  const std::string items = k.search("app.test.one");
  EXPECT_EQ(items.find("label = Postvine recovery kit\n"), items.rfind("label = Postvine recovery kit\n")) << items;
  EXPECT_NE(items.find("label = Postvine recovery kit\n"), std::string::npos) << items;
  EXPECT_NE(items.find("schema = app.tolvex.postvine.RecoveryKit\n"), std::string::npos) << items;
  EXPECT_EQ(items.find("first kit"), std::string::npos) << "the older kit is gone";
  // Another application's kit is an item apart.
  ASSERT_TRUE(store(k.session.address(), "app.test.two", "pv1-other"));
  EXPECT_EQ(k.lookup("app.test.one"), "pv1-77 second kit");
  EXPECT_EQ(k.lookup("app.test.two"), "pv1-other");
}

// Locked through the Secret Service, the login keyring is unlocked only through a prompt, and no
// prompter can start without a display: the prompt ends dismissed, and nothing is stored.
TEST_F(KitStoreTest, ALockedKeyringWhosePromptIsDismissedKeepsNothing) {
  Keyring k;
  ASSERT_TRUE(k.session.ready()) << k.session.log();
  const std::string call =
      "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets --method "
      "org.freedesktop.Secret.Service.";
  ASSERT_NE(k.run(call + "Lock \"['/org/freedesktop/secrets/collection/login']\"").find("collection/login"),
            std::string::npos);
  auto r = store(k.session.address(), "app.test.locked", "pv1-never stored");
  ASSERT_TRUE(r) << codeOf(r);
  EXPECT_EQ(*r, Outcome::dismissed);
  // Locked items still show in a search (their attributes, not their secrets): there is none.
  EXPECT_EQ(k.run(call + "SearchItems \"{'application': 'app.test.locked'}\""), "(@ao [], @ao [])\n");
}

// A bus without any service to start: D-Bus's own session configuration without its service
// folders, which would start a keyring daemon of the user's own when the Secret Service's name is
// asked for.
struct BareBus {
  explicit BareBus(const fs::path& dir) {
    std::ifstream in("/usr/share/dbus-1/session.conf");
    std::ofstream out(dir / "bus.conf");
    for (std::string line; std::getline(in, line);) {
      if (line.find("servicedir") != std::string::npos || line.find("<include") != std::string::npos) continue;
      if (line.find("<listen>") != std::string::npos) line = "<listen>unix:dir=" + dir.string() + "</listen>";
      out << line << "\n";
    }
    out.close();
    const std::string command =
        "dbus-daemon --fork --print-address=1 --print-pid=1 --config-file=" + (dir / "bus.conf").string();
    FILE* p = popen(command.c_str(), "r");
    char line[512];
    if (p && fgets(line, sizeof line, p)) address = line;
    if (p && fgets(line, sizeof line, p)) pid = std::atoi(line);
    if (p) pclose(p);
    while (!address.empty() && address.back() == '\n') address.pop_back();
  }
  ~BareBus() {
    if (pid > 0) kill(pid, SIGTERM);
  }
  std::string address;
  pid_t pid = -1;
};

TEST_F(KitStoreTest, NoSecretServiceIsAClearError) {
  char tmpl[] = "/tmp/pvkitnobus-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  {
    auto r = store("unix:path=" + (dir / "none").string(), "app.test.none", "pv1-nowhere");
    EXPECT_EQ(codeOf(r), "passwords_unavailable: No password manager is running to keep the kit.") << logs;
  }
  {
    BareBus bare(dir);
    ASSERT_FALSE(bare.address.empty());
    auto r = store(bare.address, "app.test.none", "pv1-nowhere");
    EXPECT_EQ(codeOf(r), "passwords_unavailable: No password manager is running to keep the kit.") << logs;
  }
  std::error_code ec;  // the bus may still be removing its socket
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace postvine::gtk
