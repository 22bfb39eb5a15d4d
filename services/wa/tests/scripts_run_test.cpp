// `scripts/run --fake` as the README walks a new user through it, the script itself in its own
// process group as a terminal runs it: `scripts/run --fake pair` pairs a new data folder through
// fakewa's phone and is stopped with a Ctrl-C; `scripts/run --fake` on the same folder (new runs of
// fakewa and of the service) takes the typed `text hello`, and then every command it prints is run
// as printed, in the printed order, each answer read as a user would read it. And `scripts/run pair`
// on a machine without a route anywhere, which must say why no QR code comes and end.
#include "services/wa/tests/client.hpp"
#include "services/wa/tests/event_stream.hpp"
#include "services/wa/tests/fixture.hpp"
#include "services/wa/tests/proc.hpp"
#include "services/wa/tests/spawned_sender.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

// The script's run folder, from a printed command that writes to its "phone" FIFO.
std::string runFolder(const std::vector<std::string>& lines) {
  for (const auto& l : lines)
    if (size_t at = l.find(" >/"); l.rfind("  echo ", 0) == 0 && at != std::string::npos)
      return l.substr(at + 2, l.find("/phone", at) - at - 2);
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

  test::TempDir data, cwd;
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
                           "fakewa: phone: regular_low v1 set archive 15550001234@s.whatsapp.net", "\"wa_stopped\""})
    EXPECT_TRUE(has(log, want)) << want << "\n" << ::testing::PrintToString(log);
  expectQuietRoad(log);
  std::string folder = runFolder(out);
  EXPECT_FALSE(folder.empty() || std::filesystem::exists(folder)) << folder;
}

// A machine with no route anywhere: a network namespace of its own with only its loopback up, so
// that nothing leaves it whatever the product's endpoint resolves to.
TEST_F(ScriptsRun, PairWithoutARouteSaysWhyAndEnds) {
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no network namespace for this user";
  auto pair = script({"pair"}, {"/usr/bin/unshare", "-rn", "/bin/sh", "-c", "ip link set lo up && exec /bin/bash \"$@\"", "sh"});
  // Whether the pairing request itself fails or its codes never come, the user is told why.
  auto out = linesUntil(*pair, "loopback server", 60s);
  EXPECT_TRUE(has(out, "pairing ") && has(out, "chat server of WhatsApp") && has(out, "connection of this computer"))
      << ::testing::PrintToString(out);
  EXPECT_EQ(pair->wait(30s), 1);  // it ends by itself, and the service with it
  EXPECT_TRUE(has(pair->logLines(), "\"wa_stopped\""));
}

}  // namespace
}  // namespace pv::wa
