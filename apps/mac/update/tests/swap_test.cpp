// The swap script run for real by /bin/sh in a temporary tree, against a `sleep` process standing
// for the application, with fake "launchctl" and "open" first on PATH: which bundle ends up where,
// and the argument vectors the platform programs receive.
#include "apps/mac/update/swap.hpp"

#include "apps/mac/update/bundle_move.hpp"
#include "apps/mac/update/swap_tools.hpp"
#include "apps/mac/update/tests/child_wait.hpp"

#include "testing/fakeprogram/fake_program.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace postvine::update {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using postvine::testing::FakeProgram;

std::string marker(const fs::path& bundle) {
  std::ifstream in(bundle / "marker");
  std::string s;
  std::getline(in, s);
  return in ? s : "";
}

void makeBundle(const fs::path& dir, const std::string& mark) {
  fs::create_directories(dir);
  std::ofstream(dir / "marker") << mark << "\n";
}

pid_t spawnSleep() {
  pid_t pid = 0;
  const char* argv[] = {"/bin/sleep", "30", nullptr};
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  return pid;
}

class SwapScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // Spaces, quotes and a command substitution in the paths: every expansion must be quoted.
    root = fs::temp_directory_path() / ("pv-swap " + std::to_string(::getpid()) + " $(touch pwned) 'q'");
    fs::remove_all(root);
    fs::create_directories(root);
    request.target = root / "Applications" / "Postvine.app";
    request.newBundle = root / "staging" / "WORK" / "Postvine.app";
    request.previousDir = root / "support" / "previous";
    request.label = "app.tolvex.postvine.agent";
    makeBundle(request.target, "old");
    makeBundle(request.newBundle, "new");
    launchctl = std::make_unique<FakeProgram>("launchctl");
    open = std::make_unique<FakeProgram>("open");
    pathPrefix = fs::path(launchctl->path()).parent_path().string() + ":" + fs::path(open->path()).parent_path().string();
  }
  void TearDown() override { fs::remove_all(root); }

  // Runs the script against a live process, checks that nothing moves while it lives, ends it and
  // waits for the script.
  void run() {
    request.pid = spawnSleep();
    auto script = startSwap(request, "/bin/sh", pathPrefix);
    ASSERT_TRUE(script) << script.error().message();
    const auto watchUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < watchUntil) {
      ASSERT_EQ(::waitpid(*script, nullptr, WNOHANG), 0) << "the script ended while the application ran";
      ASSERT_EQ(marker(request.target), "old");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(request.pid, SIGTERM);
    ::waitpid(request.pid, nullptr, 0);
    EXPECT_GE(testing::waitForChild(*script, std::chrono::seconds(20)), 0);
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
    EXPECT_FALSE(fs::exists(request.previousDir / "Postvine.app.swap"));
  }
  Args service() const { return {"gui/" + std::to_string(::getuid()) + "/app.tolvex.postvine.agent"}; }
  Args print() const { return {"print", service()[0]}; }
  Args kick() const { return {"kickstart", "-k", service()[0]}; }
  Args opened(Args args) const {
    Args out{"-g", "-a", request.target.string(), "--args"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }

  std::unique_ptr<FakeProgram> launchctl, open;
  std::string pathPrefix;
  fs::path root;
  SwapRequest request;
};

TEST_F(SwapScript, UpdateKeepsTheReplacedBundleAndRelaunches) {
  struct Case {
    const char* name;
    bool hidden;
    bool olderPrevious;  // an earlier previous bundle is there and must go
    Args relaunch;
  } cases[] = {
      {"window shown", false, false, {"--quiet"}},
      {"window closed", true, true, {"--quiet", "--hidden"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.olderPrevious) makeBundle(request.previousDir / "Postvine.app", "older");
    request.hidden = c.hidden;
    request.relaunchArgs = Args{"--quiet"};
    run();
    EXPECT_EQ(marker(request.target), "new");
    EXPECT_EQ(marker(request.previousDir / "Postvine.app"), "old");
    EXPECT_FALSE(fs::exists(request.newBundle));
    EXPECT_EQ(launchctl->calls(), (std::vector<Args>{print(), kick()}));
    EXPECT_EQ(open->calls(), (std::vector<Args>{opened(c.relaunch)}));
  }
}

// The previous-app folder may still hold a version older than the one rolled back to (kept there
// while that one lay beside the app for want of room): after a rollback there is no previous
// version, so no second rollback goes further back.
TEST_F(SwapScript, RollbackDeletesTheLeftBundle) {
  request.keepReplaced = false;
  request.relaunchArgs = Args{"--rolled-back-from", "1.5", "--quiet"};
  makeBundle(request.previousDir / "Postvine.app", "older");
  run();
  EXPECT_EQ(marker(request.target), "new");
  EXPECT_FALSE(fs::exists(request.target.string() + ".pv-discard"));
  EXPECT_FALSE(fs::exists(request.previousDir / "Postvine.app"));
  EXPECT_EQ(open->calls(), (std::vector<Args>{opened({"--rolled-back-from", "1.5", "--quiet"})}));
}

TEST_F(SwapScript, FailedMoveOfTheNewBundleRestoresTheOldOne) {
  fs::remove_all(request.newBundle);
  request.relaunchArgs = Args{"--quiet"};
  run();
  EXPECT_EQ(marker(request.target), "old");
  EXPECT_FALSE(fs::exists(request.previousDir / "Postvine.app"));
  // The agent is still restarted and the application still reopened.
  EXPECT_EQ(launchctl->calls(), (std::vector<Args>{print(), kick()}));
  EXPECT_EQ(open->calls(), (std::vector<Args>{opened({"--quiet"})}));
}

// A bundle may hold a relative link that points at nothing (the archive checks let it in: it
// stays inside the bundle). Its syncs skip links rather than follow them, so the new bundle is
// installed and the replaced one kept, each link copied as a link. The move between the
// previous-app and staging folders keeps the same rule.
void addLinks(const fs::path& bundle) {
  fs::create_directories(bundle / "Resources");
  fs::create_symlink("Missing/file", bundle / "Resources" / "dangling");
  fs::create_symlink("Resources", bundle / "alias");
}

void expectLinks(const fs::path& bundle) {
  std::error_code ec;
  EXPECT_TRUE(fs::is_symlink(bundle / "Resources" / "dangling", ec)) << bundle;
  EXPECT_EQ(fs::read_symlink(bundle / "Resources" / "dangling", ec), "Missing/file");
  EXPECT_EQ(fs::read_symlink(bundle / "alias", ec), "Resources");
}

TEST_F(SwapScript, DanglingLinkInABundleIsKeptAsALink) {
  addLinks(request.target);
  addLinks(request.newBundle);
  makeBundle(request.previousDir / "Postvine.app", "older");
  request.relaunchArgs = Args{"--quiet"};
  run();
  EXPECT_EQ(marker(request.target), "new");
  expectLinks(request.target);
  EXPECT_EQ(marker(request.previousDir / "Postvine.app"), "old");
  expectLinks(request.previousDir / "Postvine.app");
  std::set<std::string> beside;
  for (const auto& e : fs::directory_iterator(request.target.parent_path()))
    beside.insert(e.path().filename().string());
  EXPECT_EQ(beside, std::set<std::string>{"Postvine.app"});

  const fs::path moved = root / "staging" / "rollback" / "Postvine.app";
  fs::create_directories(moved.parent_path());
  auto copied = copyBundleAcross(request.previousDir / "Postvine.app", moved);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(marker(moved), "old");
  expectLinks(moved);
}

// The last swap left its replaced bundle beside the target, marked, for want of room in the
// previous-app folder (which kept "older"). This update's replaced bundle takes its place: the
// marked one and its mark go once the new bundle is in place, and the new previous version goes
// into the folder (there is room now) instead of being left beside the target too.
TEST_F(SwapScript, BundleLeftAsideForWantOfRoomGivesWayToTheNextReplaced) {
  const fs::path aside = request.target.string() + ".pv-keep";
  makeBundle(aside, "stale");
  std::ofstream(aside.string() + ".pv-noroom");
  makeBundle(request.previousDir / "Postvine.app", "older");
  request.relaunchArgs = Args{"--quiet"};
  run();
  EXPECT_EQ(marker(request.target), "new");
  EXPECT_EQ(marker(request.previousDir / "Postvine.app"), "old");
  std::set<std::string> beside;
  for (const auto& e : fs::directory_iterator(request.target.parent_path()))
    beside.insert(e.path().filename().string());
  EXPECT_EQ(beside, std::set<std::string>{"Postvine.app"});
}

TEST_F(SwapScript, UnknownAgentIsNotKickedAndNoRelaunchOpensNothing) {
  launchctl->answer("print", 113);
  run();  // installing at quit: no relaunch arguments
  EXPECT_EQ(marker(request.target), "new");
  EXPECT_EQ(launchctl->calls(), (std::vector<Args>{print()}));
  EXPECT_TRUE(open->calls().empty());
}

// The product's pair: the script with the Linux launchctl and open. The agent is restarted through
// the service's commands and the bundle now in place is started with the relaunch arguments.
TEST_F(SwapScript, LinuxToolsRestartTheAgentAndStartTheNewBundle) {
  FakeProgram systemctl("systemctl");
  auto tools = writeSwapTools(root / "staging", {{systemctl.path(), "--user", "is-active", "--quiet", "agent.service"},
                                                 {systemctl.path(), "--user", "restart", "agent.service"}});
  ASSERT_TRUE(tools) << tools.error().message();
  pathPrefix = tools->string();
  // Records its own path and arguments beside itself, then publishes the file whole.
  std::ofstream(request.newBundle / "Postvine")
      << "#!/bin/sh\nd=$(dirname \"$0\")\n{ echo \"$0\"; for a in \"$@\"; do echo \"$a\"; done; } > \"$d/started.tmp\"\n"
      << "mv \"$d/started.tmp\" \"$d/started\"\n";
  ::chmod((request.newBundle / "Postvine").c_str(), 0755);
  request.relaunchArgs = Args{"--quiet"};
  request.hidden = true;
  run();
  EXPECT_EQ(systemctl.calls(), (std::vector<Args>{{"--user", "is-active", "--quiet", "agent.service"},
                                                  {"--user", "restart", "agent.service"}}));
  const fs::path seen = request.target / "started";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(seen) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(seen);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), (request.target / "Postvine").string() + "\n--quiet\n--hidden\n");
}

TEST(SwapArguments, ParametersInOrderThenTheRelaunchArguments) {
  SwapRequest r;
  r.pid = 77;
  r.newBundle = "/s/new.app";
  r.target = "/A/Postvine.app";
  r.previousDir = "/p";
  r.keepReplaced = false;
  r.relaunchArgs = Args{"--rolled-back-from", "1.5"};
  r.hidden = true;
  r.label = "lbl";
  auto a = swapArguments(r);
  ASSERT_EQ(a.size(), 13u);
  EXPECT_EQ(a[0], "-c");
  EXPECT_EQ(a[1], swapScript());
  EXPECT_EQ(Args(a.begin() + 2, a.end()),
            (Args{"sh", "77", "/s/new.app", "/A/Postvine.app", "/p", "0", "1", "1", "lbl", "--rolled-back-from", "1.5"}));
  r.relaunchArgs.reset();
  r.keepReplaced = true;
  r.hidden = false;
  a = swapArguments(r);
  EXPECT_EQ(Args(a.begin() + 7, a.end()), (Args{"1", "0", "0", "lbl"}));
}

}  // namespace
}  // namespace postvine::update
