// Running programs to their end: exit statuses, standard input and output, and what the child
// inherits (descriptors, signal dispositions); and the System Settings addresses.
#include "apps/mac/core/setup_process.hpp"
#include "apps/mac/core/setup_settings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace postvine {
namespace {

SetupProcess::Result sh(const std::string& script, std::optional<std::string> input = std::nullopt) {
  pv::SecureBytes in(input.value_or(""));
  return SetupProcess::runBlocking("/bin/sh", {"-c", script}, input ? &in : nullptr);
}

TEST(SetupProcess, StatusesAndOutput) {
  struct Case {
    const char* script;
    int code;
    std::string out;
  } cases[] = {
      {"exit 3", 3, ""},
      {"echo out; echo err >&2", 0, "out\n"},
      {"echo only-err >&2; exit 1", 1, ""},
      {"cat", 0, ""},  // no input given: end of input at once
      {"kill -TERM $$", 128 + SIGTERM, ""},
  };
  for (const auto& c : cases) {
    auto r = sh(c.script);
    EXPECT_EQ(r.code, c.code) << c.script;
    EXPECT_EQ(r.out.text(), c.out) << c.script;
  }
  auto missing = SetupProcess::runBlocking("/nonexistent/program", {});
  EXPECT_EQ(missing.code, -1);
  EXPECT_TRUE(missing.out.empty());
}

TEST(SetupProcess, InputIsWrittenInFullAndOutputReadToItsEnd) {
  std::string secret(100000, 's');
  auto echoed = sh("cat", secret);
  EXPECT_EQ(echoed.code, 0);
  EXPECT_EQ(echoed.out.size(), secret.size());
  // Far more than a pipe holds, written before the program exits.
  auto big = sh("head -c 3000000 /dev/zero");
  EXPECT_EQ(big.out.size(), 3000000u);
  // A program that ignores its input and exits: the write fails quietly, the application lives.
  auto ignoring = sh("exit 0", std::string(1 << 20, 'x'));
  EXPECT_EQ(ignoring.code, 0);
}

TEST(SetupProcess, ChildGetsOnlyItsThreeDescriptorsAndDefaultSignals) {
  int leaked = open("/dev/null", O_RDONLY);  // no close-on-exec, as a careless library would
  ASSERT_GE(leaked, 0);
  signal(SIGPIPE, SIG_IGN);
  // The shell lists its own descriptors through a child ("; :" keeps it from exec-ing ls).
  auto fds = sh("ls /proc/$$/fd; :");
  EXPECT_EQ(fds.out.text(), "0\n1\n2\n");
  // An ignored SIGPIPE would be inherited past exec; `trap` lists it then.
  auto traps = sh("trap");
  EXPECT_EQ(traps.out.text().find("PIPE"), std::string_view::npos) << traps.out.text();
  close(leaked);
}

TEST(SetupProcess, AwaitingResumesOnTheCallersExecutor) {
  PollLoop loop;
  std::optional<SetupProcess::Result> got;
  bool onLoop = false;
  std::vector<std::string> args{"-c", "read x; echo \"got $x\""};
  spawn<int>(
      loop,
      [&]() -> Task<int> {
        auto r = co_await SetupProcess::run("/bin/sh", args, pv::SecureBytes("hi\n"), &loop);
        onLoop = loop.isCurrent();
        got = std::move(r);
        co_return 0;
      },
      [](int) {});
  ASSERT_TRUE(loop.runUntil([&] { return got.has_value(); }));
  EXPECT_TRUE(onLoop);
  EXPECT_EQ(got->out.text(), "got hi\n");
}

}  // namespace
}  // namespace postvine

namespace postvine {
namespace {

TEST(SetupSettings, AddressesAreJoinedAsGivenAndOpenedThroughTheOpener) {
  EXPECT_EQ(SetupSettings::privacyURL("Privacy_Contacts"),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_Contacts");
  EXPECT_EQ(SetupSettings::usersAndGroups(), "x-apple.systempreferences:com.apple.Users-Groups-Settings.extension");
  std::vector<std::string> opened;
  SetupSettings::setOpener([&](const std::string& u) { opened.push_back(u); });
  SetupSettings::open(SetupSettings::privacyURL("Privacy_AllFiles"));
  SetupSettings::setOpener({});
  SetupSettings::open("x-apple.systempreferences:dropped");
  EXPECT_EQ(opened, std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"});
}

}  // namespace
}  // namespace postvine
