// The Linux "launchctl" and "open" of the swap: the agent's commands run as the service port gives
// them (quotes in words included), and "open" starts the bundle's Postvine with the arguments.
#include "apps/mac/update/swap_tools.hpp"

#include "apps/mac/update/staging.hpp"
#include "testing/fakeprogram/fake_program.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace postvine::update {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Each test starts with no root folder, so writeSwapTools has to work from a path that does not
// exist yet. The process id in the name keeps parallel test processes apart; tests within one
// process reuse the path, hence the removal both before and after.
class SwapTools : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("pv-swaptools-" + std::to_string(::getpid()));
    fs::remove_all(root);
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(SwapTools, LaunchctlRunsTheAgentServiceCommands) {
  postvine::testing::FakeProgram systemctl("systemctl");
  // No other expectation in this test uses 3, so getting it back from "print" shows that launchctl
  // passes on the exit status of the agent's own command.
  systemctl.answer("is-active", 3);
  // Read unquoted by a shell, this word would be split at its spaces and $HOME would be expanded.
  // The recorded calls must hold it as one unchanged argument.
  const std::string unit = "it's \"the\" unit $HOME";
  auto dir = writeSwapTools(root, {{systemctl.path(), "--user", "is-active", "--quiet", unit},
                                   {systemctl.path(), "--user", "restart", unit}});
  ASSERT_TRUE(dir) << dir.error().message();
  struct stat st{};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string launchctl = (*dir / "launchctl").string();
  EXPECT_EQ(runTool(launchctl, {"print", "gui/0/app.tolvex.postvine.agent"}), 3);
  EXPECT_EQ(runTool(launchctl, {"kickstart", "-k", "gui/0/app.tolvex.postvine.agent"}), 0);
  // A verb other than print and kickstart ends with 64 and runs no command: the call list below
  // has two entries, not three.
  EXPECT_EQ(runTool(launchctl, {"bootout", "gui/0/app.tolvex.postvine.agent"}), 64);
  EXPECT_EQ(systemctl.calls(), (std::vector<Args>{{"--user", "is-active", "--quiet", unit}, {"--user", "restart", unit}}));
}

TEST_F(SwapTools, WithoutAgentCommandsNothingIsLoaded) {
  auto dir = writeSwapTools(root, {});
  ASSERT_TRUE(dir);
  // With no commands given, "print" reports failure. The swap script takes a failed print as an
  // agent that is not loaded and skips the kickstart.
  EXPECT_EQ(runTool((*dir / "launchctl").string(), {"print", "gui/0/x"}), 1);
  EXPECT_EQ(runTool((*dir / "launchctl").string(), {"kickstart", "-k", "gui/0/x"}), 0);
}

TEST_F(SwapTools, OpenStartsTheBundlesProgramDetached) {
  auto dir = writeSwapTools(root, {});
  ASSERT_TRUE(dir);
  const fs::path bundle = root / "My Apps" / "Postvine.app";
  const fs::path seen = root / "seen";
  fs::create_directories(bundle);
  // Writes its arguments, one a line, then publishes the file whole.
  std::ofstream(bundle / "Postvine") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << seen.string()
                                     << ".tmp\"\nmv \"" << seen.string() << ".tmp\" \"" << seen.string() << "\"\n";
  ::chmod((bundle / "Postvine").c_str(), 0755);
  // "1 5" must arrive as one argument, so as one line in the file. The words up to and including
  // --args are for open itself and must not reach the program.
  EXPECT_EQ(runTool((*dir / "open").string(), {"-g", "-a", bundle.string(), "--args", "--rolled-back-from", "1 5", "--quiet"}), 0);
  // open may return before the program has written its file, so poll for up to ten seconds. On a
  // timeout the text read is empty and the comparison fails.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(seen) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(seen);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "--rolled-back-from\n1 5\n--quiet\n");
  EXPECT_EQ(runTool((*dir / "open").string(), {"-g", bundle.string()}), 64);
}

}  // namespace
}  // namespace postvine::update
