// `scripts/run --fake` as the README walks a new user through it, the script itself in its own
// process group as a terminal runs it: `scripts/run --fake pair` pairs a new data folder through
// fakewa's phone and is stopped with a Ctrl-C; `scripts/run --fake` on the same folder (new runs of
// fakewa and of the service) takes the typed `text hello`, and then every command it prints is run
// as printed, in the printed order, each answer read as a user would read it. And `scripts/run pair`
// on a machine without a route anywhere, which must say why no QR code comes and end. The data
// folder's path and the scripts' TMPDIR hold a space and a quote, as a user's folders may.
#include "services/wa/tests/client.hpp"
#include "services/wa/tests/event_stream.hpp"
#include "services/wa/tests/fixture.hpp"
#include "services/wa/tests/proc.hpp"
#include "services/wa/tests/pty.hpp"
#include "services/wa/tests/spawned_sender.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace pv::wa {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

bool has(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// The loopback road logs as a sound account on a sound server does: none of the lines that a
// loopback server cutting corners causes (a peer sent without its LID, a phone whose Signal
// identity is not the account key the device stored at pairing, no privacy settings), and no
// store call that waited for the database's write lock until it gave up.
void expectQuietRoad(const std::vector<std::string>& log) {
  for (const char* noise : {"No LID found for", "untrusted identity (-1010) error while trying to decrypt prekey message",
                            "Failed to fetch privacy settings", "database is locked"})
    EXPECT_FALSE(has(log, noise)) << noise << "\n" << ::testing::PrintToString(log);
}

// A run that a Ctrl-C stopped: nothing above info from its start to its end, and the service's
// "wa_stopped" the last line the terminal shows (after the "^C" it echoed).
void expectStoppedQuietly(std::vector<std::string> lines) {
  for (const auto& l : lines)
    EXPECT_TRUE(l.find("\"level\":\"warn\"") == std::string::npos && l.find("\"level\":\"error\"") == std::string::npos)
        << l;
  expectQuietRoad(lines);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  ASSERT_FALSE(lines.empty());
  std::string last = lines.back();
  if (last.rfind("^C", 0) == 0) last.erase(0, 2);
  EXPECT_TRUE(last.rfind("log: {", 0) == 0 && last.find("\"msg\":\"wa_stopped\"") != std::string::npos)
      << ::testing::PrintToString(lines);
}

// The last lines of what a terminal showed, for a failure's message (the API list is long).
std::string tail(const std::vector<std::string>& lines, size_t n = 15) {
  std::string out;
  for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); i++) out += lines[i] + "\n";
  return out;
}

// The line after the first that holds `part`, without its indent: a command the script printed.
std::string printedAfter(const std::vector<std::string>& lines, const std::string& part) {
  for (size_t i = 0; i + 1 < lines.size(); i++)
    if (lines[i].find(part) != std::string::npos && lines[i + 1].rfind("  ", 0) == 0) return lines[i + 1].substr(2);
  return "";
}

// The script's run folder, from a printed command that writes to its "phone" FIFO (the path as
// the shell reads it: a backslash quotes the character after it).
std::string runFolder(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    size_t at = l.find(" >/");
    if (l.rfind("  echo ", 0) != 0 || at == std::string::npos) continue;
    std::string quoted = l.substr(at + 2, l.find("/phone", at) - at - 2), path;
    for (size_t i = 0; i < quoted.size(); i++)
      path += quoted[i] == '\\' && i + 1 < quoted.size() ? quoted[++i] : quoted[i];
    return path;
  }
  return "";
}

// One printed command run by bash as pasted: its exit status and what it printed.
struct Ran {
  int status = -1;
  std::string out;
};
Ran runPasted(const std::string& dir, const std::string& command) {
  std::string file = dir + "/pasted.sh";
  std::ofstream(file) << command << "\n";
  Ran r;
  FILE* p = ::popen(("cd " + dir + " && bash " + file + " 2>&1").c_str(), "r");
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// The words of a printed command line as bash splits and unquotes them.
std::vector<std::string> words(const std::string& dir, const std::string& command) {
  Ran r = runPasted(dir, "printf '%s\\n' " + command);
  std::vector<std::string> out;
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(r.out.substr(at, nl - at));
  return out;
}

// A folder whose path holds a space and a quote, inside a temporary folder of its own.
class AwkwardDir {
 public:
  AwkwardDir() : path_(base_.path() + "/Jo's data folder") { std::filesystem::create_directory(path_); }
  const std::string& path() const { return path_; }

 private:
  test::TempDir base_;
  std::string path_;
};

// The port of the service's listening line among the script's lines, 0 without one.
int listeningPort(const std::vector<std::string>& lines) {
  for (const auto& l : lines)
    if (l.rfind("{\"listening\"", 0) == 0) return json::parse(l, nullptr, false).value("listening", 0);
  return 0;
}

class ScriptsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PV_BUILD_DIR", PV_BINARY_DIR, 1);
    ::setenv("TMPDIR", tmp.path().c_str(), 1);  // where the scripts make their run folders
    // The launcher file the script would make on its first run, with the tests' token.
    std::ofstream(data.path() + "/launcher.json") << "{\"token\":\"" << test::kToken << "\",\"dbKey\":\"" << std::string(64, 'e')
                                                  << "\"}\n";
  }
  // scripts/run with `args` on the test's data folder, through bash or through `launcher` (a
  // program and its arguments, which then start bash).
  std::unique_ptr<test::Proc> script(std::vector<std::string> args, std::vector<std::string> launcher = {}) {
    args.insert(args.begin(), std::string(PV_SOURCE_DIR) + "/scripts/run");
    args.insert(args.end(), {"--data", data.path()});
    std::string program = "/bin/bash";
    if (!launcher.empty()) {
      program = launcher.front();
      args.insert(args.begin(), launcher.begin() + 1, launcher.end());
    }
    auto p = std::make_unique<test::Proc>(args, program.c_str(), true);
    p->keepReadingLog();
    return p;
  }
  // scripts/run on the test's data folder under a terminal of its own, from the repository root:
  // `scripts/run --data <folder> args…`, through bash or through `launcher` as above.
  static std::unique_ptr<test::PtyProc> terminalOn(const std::string& dir, std::vector<std::string> args,
                                                   std::vector<std::string> launcher = {}) {
    args.insert(args.begin(), {"/bin/bash", "scripts/run", "--data", dir});
    args.insert(args.begin(), launcher.begin(), launcher.end());
    return std::make_unique<test::PtyProc>(args, PV_SOURCE_DIR);
  }
  std::unique_ptr<test::PtyProc> terminal(std::vector<std::string> args, std::vector<std::string> launcher = {}) {
    return terminalOn(data.path(), std::move(args), std::move(launcher));
  }
  // A command the script printed, typed at a terminal in the repository root.
  static std::unique_ptr<test::PtyProc> typed(const std::string& command) {
    return std::make_unique<test::PtyProc>(std::vector<std::string>{"/bin/bash", "-c", command}, PV_SOURCE_DIR);
  }
  // Ctrl-C on a running script: it ends with 130, quietly; what the terminal showed.
  static std::vector<std::string> ctrlC(test::PtyProc& t) {
    t.type("\x03");
    EXPECT_EQ(t.wait(30s), 130);
    auto all = t.allLines();
    expectStoppedQuietly(all);
    return all;
  }

  // Standard output lines up to the first that holds `until` (included), within `limit`.
  static std::vector<std::string> linesUntil(test::Proc& p, const std::string& until, std::chrono::seconds limit) {
    std::vector<std::string> lines;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::string l = p.stdoutLine(1s);
      if (l.empty()) continue;
      l.pop_back();
      lines.push_back(l);
      if (l.find(until) != std::string::npos) break;
    }
    return lines;
  }

  void TearDown() override { ::unsetenv("TMPDIR"); }

  AwkwardDir data, tmp;
  test::TempDir cwd;
};

TEST_F(ScriptsRun, EveryPrintedCommandWorksInTheReadmeOrder) {
  // Pairing, then a group send so that both members hold sessions that the next run of fakewa
  // (new keys) cannot read: the printed group send must reach both again through retry receipts.
  {
    auto pair = script({"--fake", "pair"});
    auto out = linesUntil(*pair, "\"state\": \"connected\"", 60s);
    ASSERT_TRUE(has(out, "the fake phone scans the code")) << ::testing::PrintToString(out) << ::testing::PrintToString(pair->logLines());
    ASSERT_TRUE(has(out, "\"state\": \"connected\"")) << ::testing::PrintToString(out);
    int port = listeningPort(out);
    ASSERT_GT(port, 0) << ::testing::PrintToString(out);
    test::RawClient c(port);
    c.send(test::RawClient::request("POST", "/v1/send", "127.0.0.1:" + std::to_string(port), "Bearer " + test::kToken,
                                    R"({"chat":"120363000000000001@g.us","id":"3EB0C0FFEE0000A1","text":"first run"})"));
    auto h = c.head(30s);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->status, 200) << c.body(*h).value_or("");
    pair->signalGroup(SIGINT);  // Ctrl-C
    EXPECT_EQ(pair->wait(30s), 130);
    auto log = pair->logLines();
    EXPECT_TRUE(has(log, "fakewa: peer 15550005678: got \"first run\" in 120363000000000001@g.us")) << ::testing::PrintToString(log);
    EXPECT_TRUE(has(log, "log: ") && has(log, "\"wa_stopped\"")) << ::testing::PrintToString(log);
    expectQuietRoad(log);
    std::string folder = runFolder(out);
    EXPECT_FALSE(folder.empty() || std::filesystem::exists(folder)) << folder;  // the script cleaned up
  }

  auto run = script({"--fake"});
  auto out = linesUntil(*run, "fakewa commands (type here)", 60s);
  ASSERT_TRUE(has(out, "fakewa commands (type here)")) << ::testing::PrintToString(out);
  // A user whose pasted command is refused is told where this folder's token is.
  EXPECT_TRUE(has(out, "An answer {\"error\":\"unauthorized\"} means") &&
              has(out, "token lives in " + data.path() + "/auth-header"))
      << ::testing::PrintToString(out);
  std::vector<std::string> commands;
  for (const auto& l : out)
    if (l.rfind("  curl ", 0) == 0 || l.rfind("  echo ", 0) == 0) commands.push_back(l.substr(2));
  int port = listeningPort(out);
  ASSERT_GT(port, 0) << ::testing::PrintToString(out);
  ASSERT_TRUE(test::awaitConnected(port));
  test::EventStream st(port, 0);
  ASSERT_TRUE(st.ok());
  // The stream's next message record with `id`.
  auto message = [&](const std::string& id) {
    std::optional<json> m;
    while ((m = st.await("message")) && m->value("message", json::object()).value("id", "") != id) {
    }
    return m;
  };
  run->write("text hello\n");  // typed at the script
  auto hello = message("FAKEWA1");
  ASSERT_TRUE(hello);

  for (const auto& cmd : commands) {
    SCOPED_TRACE(cmd);
    if (cmd.find("/v1/events") != std::string::npos) {  // the stream never ends by itself
      test::Proc curl({"-c", cmd}, "/bin/bash", true);
      EXPECT_TRUE(has(linesUntil(curl, "\"FAKEWA1\"", 15s), "\"text\":\"hello\""));
      curl.signalGroup(SIGINT);
      continue;
    }
    Ran r = runPasted(cwd.path(), cmd);
    EXPECT_EQ(r.status, 0) << r.out;
    if (cmd.rfind("echo 'image'", 0) == 0) {
      EXPECT_TRUE(message("FAKEWA2"));
    } else if (cmd.rfind("echo 'text hi there'", 0) == 0) {
      EXPECT_TRUE(message("FAKEWA3"));
    } else if (cmd.find("/v1/media") != std::string::npos) {
      EXPECT_NE(r.out.find("HTTP/1.1 200"), std::string::npos) << r.out;
    } else if (cmd.find("/v1/pair") != std::string::npos) {
      EXPECT_EQ(json::parse(r.out, nullptr, false), json({{"error", "already_paired"}})) << r.out;
    } else if (cmd.rfind("curl", 0) == 0) {
      auto j = json::parse(r.out, nullptr, false);
      EXPECT_TRUE(j.is_object() && !j.contains("error")) << r.out;
    }
    if (cmd.find("/v1/history") != std::string::npos) {
      auto h = st.await("history");
      EXPECT_TRUE(h && h->value("syncType", "") == "ON_DEMAND");
    }
  }

  run->closeIn();  // Ctrl-D
  EXPECT_EQ(run->wait(30s), 0);
  auto log = run->logLines();
  for (const char* want : {"fakewa: peer 15550001234: got \"hello\"",
                           "fakewa: peer 15550001234: got \"hello club\" in 120363000000000001@g.us",
                           "fakewa: peer 15550005678: got \"hello club\" in 120363000000000001@g.us",
                           "fakewa: peer 15550001234: got image image/jpeg, 40000 bytes, downloaded and checked",
                           "fakewa: peer 15550001234: got a contact \"Ada\"",
                           "fakewa: peer 15550001234: got a location 52.52,13.405 \"Berlin\"",
                           "fakewa: peer 15550001234: got an edit of 3EB0AABBCCDDEEFF0011: \"hello again\"",
                           "fakewa: peer 15550001234: got a reaction 👍 to 3EB0AABBCCDDEEFF0011",
                           "fakewa: peer 15550001234: got a revoke of 3EB0AABBCCDDEEFF0011",
                           "fakewa: peer 5550100: read FAKEWA3", "\"wa_stopped\""})
    EXPECT_TRUE(has(log, want)) << want << "\n" << ::testing::PrintToString(log);
  // What the README shows the phone printing for the app-state routes, line by line in its order.
  std::vector<std::string> shown;
  std::ifstream readme(std::string(PV_SOURCE_DIR) + "/README.md");
  for (std::string l; std::getline(readme, l);)
    if (l.rfind("    phone: ", 0) == 0) shown.push_back("fakewa: " + l.substr(4));
  ASSERT_FALSE(shown.empty());
  auto at = log.begin();
  for (const auto& line : shown) {
    at = std::find(at, log.end(), line);
    EXPECT_TRUE(at != log.end()) << line << "\n" << ::testing::PrintToString(log);
  }
  expectQuietRoad(log);
  std::string folder = runFolder(out);
  EXPECT_FALSE(folder.empty() || std::filesystem::exists(folder)) << folder;
}

// A machine with no route anywhere: a network namespace of its own with only its loopback up, so
// that nothing leaves it whatever the product's endpoint resolves to.
TEST_F(ScriptsRun, PairWithoutARouteSaysWhyAndEnds) {
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no network namespace for this user";
  auto pair =
      terminal({"pair"}, {"/usr/bin/unshare", "-rn", "/bin/sh", "-c", "ip link set lo up && exec \"$@\"", "sh"});
  // Whether the pairing request itself fails or its codes never come, the user is told why.
  auto out = pair->linesUntil("loopback server", 60s);
  EXPECT_TRUE(has(out, "pairing ") && has(out, "chat server of WhatsApp") && has(out, "connection of this computer"))
      << ::testing::PrintToString(out);
  EXPECT_EQ(pair->wait(30s), 1);  // it ends by itself, and the service with it
  auto all = pair->allLines();
  EXPECT_TRUE(has(all, "\"wa_stopped\""));
  // There was never a service to try.
  EXPECT_FALSE(has(all, "Try the API") || has(all, "Ctrl-C stops the service")) << ::testing::PrintToString(all);
}

// The log line of the new device's first history chunk: pairing is over and its first sync handled.
const std::string kPairedAndSynced = "\"syncType\":\"INITIAL_BOOTSTRAP\"";

// What a `pair` run shows up to both the stream's "connected" state and the first history chunk's
// log line, which come in either order.
std::vector<std::string> untilPairedAndSynced(test::PtyProc& t) {
  auto out = t.linesUntil(kPairedAndSynced, 60s);
  if (!has(out, "\"state\": \"connected\"")) {
    auto more = t.linesUntil("\"state\": \"connected\"", 30s);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

// Ctrl-C once the road is up, in both modes: pairing a new folder through the fake phone, and
// serving the paired folder. Then the printed logout, after which the next run says how to pair
// again, and that command, as printed, pairs the folder again.
TEST_F(ScriptsRun, CtrlCInBothModesEndsQuietlyAndAnUnpairedFolderSaysHowToPair) {
  {
    auto pair = terminal({"--fake", "pair"});
    auto out = untilPairedAndSynced(*pair);
    ASSERT_TRUE(has(out, "\"state\": \"connected\"") && has(out, kPairedAndSynced)) << tail(out);
    ctrlC(*pair);
  }
  {
    auto run = terminal({"--fake"});
    auto out = run->linesUntil("fakewa commands (type here)", 60s);
    ASSERT_TRUE(has(out, "fakewa commands (type here)")) << ::testing::PrintToString(out);
    EXPECT_FALSE(has(out, "pair one with")) << ::testing::PrintToString(out);  // it is paired
    ctrlC(*run);
  }
  {
    auto run = terminal({"--fake"});
    auto out = run->linesUntil("fakewa commands (type here)", 60s);
    std::string logout;
    for (const auto& l : out)
      if (l.rfind("  curl ", 0) == 0 && l.find("/v1/logout") != std::string::npos) logout = l.substr(2);
    ASSERT_FALSE(logout.empty()) << ::testing::PrintToString(out);
    ASSERT_TRUE(test::awaitConnected(listeningPort(out)));
    Ran r = runPasted(cwd.path(), logout);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(json::parse(r.out, nullptr, false), json::object()) << r.out;
    ctrlC(*run);
  }
  std::string hint;
  {
    auto run = terminal({"--fake"});
    auto out = run->linesUntil("fakewa commands (type here)", 60s);
    EXPECT_TRUE(has(out, "\"state\":\"unpaired\"")) << ::testing::PrintToString(out);
    hint = printedAfter(out, "pair one with:");
    EXPECT_EQ(words(cwd.path(), hint),
              (std::vector<std::string>{"scripts/run", "--fake", "pair", "--data", data.path()}))
        << hint;
    ctrlC(*run);
  }
  auto again = typed(hint);
  auto out = untilPairedAndSynced(*again);
  EXPECT_TRUE(has(out, "the fake phone scans the code") && has(out, "\"state\": \"connected\"") &&
              has(out, kPairedAndSynced))
      << ::testing::PrintToString(out);
  ctrlC(*again);
}

// What is wrong with an argument is said, and nothing is started.
TEST_F(ScriptsRun, BadArgumentsAreNamedBeforeAnythingStarts) {
  const std::string rule = "a port number from 0 to 65535 (0, the default, lets the system choose a free one)";
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--fake", "--port"}, "scripts/run: --port needs " + rule},
      {{"--fake", "--port", "abc"}, "scripts/run: --port abc: not " + rule},
      {{"--fake", "--port", "65536"}, "scripts/run: --port 65536: not " + rule},
      {{"--fake", "--port", "-1"}, "scripts/run: --port -1: not " + rule},
      {{"--fake", "--port", "--fake"}, "scripts/run: --port --fake: not " + rule},
      {{"--fake", "--data"}, "scripts/run: --data needs a directory"},
      {{"--fake", "--data", ""}, "scripts/run: --data needs a directory"},
      {{"--fake", "--pot", "1"}, "scripts/run: unknown argument --pot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto run = terminal(c.args);
    EXPECT_EQ(run->wait(30s), 2);
    auto all = run->allLines();
    EXPECT_TRUE(has(all, c.says) && has(all, "usage: scripts/run [pair] [--fake] [--data DIR] [--port N]"))
        << ::testing::PrintToString(all);
    for (const char* never : {"unbound variable", "Traceback", "bad_config", "loopback chat server", "log: "})
      EXPECT_FALSE(has(all, never)) << never << "\n" << ::testing::PrintToString(all);
  }
}

// A data folder in use and a port in use are named, before fakewa or the service start; the
// printed way out, run as printed, starts on a folder of its own.
TEST_F(ScriptsRun, AFolderOrAPortInUseIsNamedBeforeAnythingStarts) {
  auto first = terminal({"--fake"});
  auto out = first->linesUntil("fakewa commands (type here)", 60s);
  int port = listeningPort(out);
  ASSERT_GT(port, 0) << ::testing::PrintToString(out);

  auto second = terminal({"--fake"});
  EXPECT_EQ(second->wait(30s), 1);
  auto said = second->allLines();
  EXPECT_TRUE(has(said, "scripts/run: the data directory " + data.path() + " is in use by another Postvine WhatsApp"))
      << ::testing::PrintToString(said);
  std::string elsewhere = printedAfter(said, "on a data directory of its own:");
  EXPECT_EQ(words(cwd.path(), elsewhere),
            (std::vector<std::string>{"scripts/run", "--fake", "--data", data.path() + "-2"}))
      << elsewhere;
  for (const char* never : {"loopback chat server", "log: ", "ended with status"})
    EXPECT_FALSE(has(said, never)) << never << "\n" << ::testing::PrintToString(said);

  test::TempDir other;
  auto busy = terminalOn(other.path(), {"--fake", "--port", std::to_string(port)});
  EXPECT_EQ(busy->wait(30s), 1);
  said = busy->allLines();
  EXPECT_TRUE(has(said, "scripts/run: port " + std::to_string(port) + " on 127.0.0.1 is in use"))
      << ::testing::PrintToString(said);
  for (const char* never : {"loopback chat server", "log: ", "ended with status"})
    EXPECT_FALSE(has(said, never)) << never << "\n" << ::testing::PrintToString(said);

  {
    auto moved = typed(elsewhere);
    auto up = moved->linesUntil("fakewa commands (type here)", 60s);
    EXPECT_TRUE(has(up, "fakewa commands (type here)")) << ::testing::PrintToString(up);
    EXPECT_TRUE(std::filesystem::exists(data.path() + "-2/launcher.json"));
    ctrlC(*moved);
  }
  std::filesystem::remove_all(data.path() + "-2");
  ctrlC(*first);  // the first run served all along
}

// Two runs started at the same moment on a folder that does not exist yet: one serves, and the
// other says that the folder is in use before it starts anything of its own.
TEST_F(ScriptsRun, TwoRunsStartedAtOnceOnANewFolderStartOneService) {
  const std::string fresh = data.path() + "/new";
  std::unique_ptr<test::PtyProc> runs[] = {terminalOn(fresh, {"--fake"}), terminalOn(fresh, {"--fake"})};
  int ended = -1, status = -1;
  for (auto until = std::chrono::steady_clock::now() + 60s; ended < 0 && std::chrono::steady_clock::now() < until;)
    for (int i = 0; i < 2 && ended < 0; i++)
      if ((status = runs[i]->wait(20ms)) >= 0) ended = i;
  ASSERT_GE(ended, 0) << "neither run ended";
  EXPECT_EQ(status, 1);
  auto said = runs[ended]->allLines();
  EXPECT_TRUE(has(said, "scripts/run: the data directory " + fresh + " is in use")) << ::testing::PrintToString(said);
  for (const char* never : {"loopback chat server", "log: ", "already_running", "ended with status"})
    EXPECT_FALSE(has(said, never)) << never << "\n" << ::testing::PrintToString(said);
  auto& served = *runs[1 - ended];
  auto up = served.linesUntil("fakewa commands (type here)", 60s);
  ASSERT_TRUE(has(up, "fakewa commands (type here)")) << ::testing::PrintToString(up);
  ctrlC(served);
}

// --help prints the usage and ends at once: scripts/test installs, builds and tests nothing.
TEST_F(ScriptsRun, HelpPrintsTheUsageAndEnds) {
  struct Case {
    const char* command;
    std::string usage;
  } cases[] = {
      {"scripts/run --help", "usage: scripts/run [pair] [--fake] [--data DIR] [--port N]"},
      {"scripts/run --fake -h", "usage: scripts/run [pair] [--fake] [--data DIR] [--port N]"},
      {"scripts/test --help", "usage: scripts/test [--all] [--preset default|asan|tsan|fuzz]"},
      {"scripts/test --preset asan -h", "usage: scripts/test [--all] [--preset default|asan|tsan|fuzz]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto t = typed(c.command);
    EXPECT_EQ(t->wait(10s), 0);
    auto all = t->allLines();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().rfind(c.usage, 0), 0u) << ::testing::PrintToString(all);
    for (const char* never : {"unknown argument", "ninja", "Test project", "apt", "loopback chat server:", "log: "})
      EXPECT_FALSE(has(all, never)) << never << "\n" << ::testing::PrintToString(all);
  }
}

}  // namespace
}  // namespace pv::wa
