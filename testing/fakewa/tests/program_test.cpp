// The fakewa program: its three lines on standard output are enough to connect and trust the
// chain, and SIGTERM ends it with status 0.
#include "common/encoding.hpp"
#include "testing/fakewa/tests/support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

extern char** environ;

TEST(FakeWAProgram, PrintsEndpointServesAndStopsOnSigterm) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  // With port 0 the test can't know the port in advance and takes it from the printed url.
  const char* argv[] = {PV_FAKEWA_BINARY, "--port", "0", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, PV_FAKEWA_BINARY, &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Without this, fgets below would block forever if the child died early, as the pipe would still
  // have a writer.
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  ASSERT_NE(f, nullptr);

  std::map<std::string, std::string> lines;
  char buf[512];
  for (int i = 0; i < 3 && std::fgets(buf, sizeof buf, f); ++i) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // Splits at the first space, so a value such as the CA path may itself contain spaces.
    auto sp = line.find(' ');
    ASSERT_NE(sp, std::string::npos) << line;
    lines[line.substr(0, sp)] = line.substr(sp + 1);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines["url"].starts_with("wss://127.0.0.1:")) << lines["url"];
  EXPECT_TRUE(lines["url"].ends_with("/ws/chat")) << lines["url"];
  // The "ca" line is a path, not the certificate. It must be read while the program runs, since
  // the file is gone after it exits.
  std::ifstream ca(lines["ca"]);
  std::stringstream pem;
  pem << ca.rdbuf();
  auto root = pv::hexDecode(lines["root-key"]);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 32u);

  fakewatest::Endpoint ep{lines["url"], pem.str(), {}};
  // The size check above keeps this copy within the 32 bytes of the root key.
  std::copy(root->begin(), root->end(), ep.root.begin());
  {
    auto client = fakewatest::ScriptedClient::connect(ep);
    ASSERT_TRUE(client) << client.error().message();
    auto success = (*client)->next();
    ASSERT_TRUE(success);
    EXPECT_EQ(success->Tag, "success");
  }

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Checked after waitpid, when the program's own cleanup is finished.
  EXPECT_FALSE(std::ifstream(lines["ca"]).good()) << "the CA file goes with the server";
  std::fclose(f);
}
