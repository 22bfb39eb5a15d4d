// fakewa --phone: the phone's commands on standard input and its reports on standard error, and
// SIGTERM still ends the program while the command reader waits on its input.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// POSIX leaves it to the program to declare this. It is passed on so that the child gets the
// test's environment.
extern char** environ;

namespace {

// Returns one line without its newline, or "" at end of file. A line of more than 1023 characters
// would come back in pieces.
std::string line(FILE* f) {
  char buf[1024];
  if (!std::fgets(buf, sizeof buf, f)) return "";
  std::string s(buf);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

TEST(FakeWAProgram, PhoneTakesCommandsAndReportsThem) {
  int in[2], out[2], err[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // The child must not keep the parent's ends of the pipes. With its own copy of in[1] it could
  // not see its input end.
  for (int fd : {in[1], out[0], err[0]}) posix_spawn_file_actions_addclose(&fa, fd);
  const char* argv[] = {PV_FAKEWA_BINARY, "--phone", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, PV_FAKEWA_BINARY, &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent gives up the child's ends, so that reading reports end of file if the child dies
  // instead of blocking.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  FILE* o = fdopen(out[0], "r");
  FILE* e = fdopen(err[0], "r");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(line(o).empty());

  // All four commands go out in one write, and each must produce one report, in the same order.
  // The unknown one is reported and doesn't stop the program.
  const std::string commands = "fault wrong-hmac\nscan https://example.com/not-a-code\nhistory inline\nfly away\n";
  ASSERT_EQ(write(in[1], commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
  EXPECT_EQ(line(e), "phone: fault wrong-hmac");
  EXPECT_EQ(line(e), "phone: scan refused: not a linking code");
  EXPECT_EQ(line(e), "phone: history answers inline");
  EXPECT_EQ(line(e), "fakewa: unknown command fly away");

  // in[1] stays open until the child has exited, so the exit can't be due to its input ending.
  kill(pid, SIGTERM);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(in[1]);
  fclose(o);
  fclose(e);
}
