// The real `Postvine WhatsApp` binary, spawned: exit statuses, its log and standard output, the
// guard on the wire, the unpaired answers, stopping with an open stream, and its event stream
// read by Python's standard library as an independent reader.
#include "services/wa/tests/client.hpp"
#include "services/wa/tests/fixture.hpp"
#include "services/wa/tests/proc.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

// Drives the service as a child process that takes one JSON configuration line on standard input
// and serves HTTP on loopback. configLine builds that line. Tests that expect a running service
// pass it to Proc::start and use the returned port with RawClient; tests that expect a refusal
// write it and wait for the exit status. A stop is asked for by signal or by closing the input,
// and the log is read after the wait, when it can no longer grow. The Running fixture wraps one
// start and stop around tests that need nothing special from either. The data directory is the
// state that carries over between processes, so tests that start several on one directory depend
// on their order.
extern char** environ;

namespace pv::wa {
namespace {

using namespace std::chrono_literals;
using test::kToken;
using test::Proc;
using test::RawClient;

// 64 hexadecimal digits; the refused cases below show that 63, 65 or a "g" among them is not
// accepted as a key.
const std::string kKey(64, 'c');

// Plain concatenation with no JSON escaping, so dir, token and key must hold no quotes or
// backslashes. The port goes in as a bare number, which lets a test pass -1 or 65536 through
// unchanged. The closing line feed is part of the result.
std::string configLine(const std::string& dir, int port = 0, const std::string& token = kToken,
                       const std::string& key = kKey) {
  return "{\"token\":\"" + token + "\",\"dbKey\":\"" + key + "\",\"dataDir\":\"" + dir +
         "\",\"port\":" + std::to_string(port) + "}\n";
}


// Parsing throws on a line that is not JSON, so a malformed log line fails the test; a line
// without "msg" gives "".
std::string msgOf(const std::string& line) { return nlohmann::json::parse(line).value("msg", ""); }

TEST(Binary, VersionCommand) {
  // The second argument shows that extra words after the command change nothing.
  Proc p({"version", "ignored"});
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.restOfStdout(), "postvine wa 0.0.0\n");
  EXPECT_TRUE(p.logLines().empty());
}

TEST(Binary, BadConfigurationsExit64WithOneLine) {
  test::TempDir dir;
  const std::string d = dir.path() + "/data";
  // Each entry is meant to fail for one reason: a token of 31 characters, a key one digit short,
  // one long or with a non-hex digit, a relative or empty directory, a port just outside 0 to
  // 65535, a missing key, a token that is a number, then input that is not an object, not JSON or
  // not there.
  const std::string cases[] = {
      configLine(d, 0, std::string(31, 't')),
      configLine(d, 0, kToken, std::string(63, 'a')),
      configLine(d, 0, kToken, std::string(65, 'a')),
      configLine(d, 0, kToken, std::string(63, 'a') + "g"),
      configLine("relative/dir"),
      configLine(""),
      configLine(d, 65536),
      configLine(d, -1),
      "{\"token\":\"" + kToken + "\",\"dataDir\":\"" + d + "\"}\n",
      "{\"token\":" + std::string("1") + ",\"dbKey\":\"" + kKey + "\",\"dataDir\":\"" + d + "\"}\n",
      "not json\n",
      "[]\n",
      "",
  };
  for (const auto& cfg : cases) {
    Proc p;
    p.write(cfg);
    // The empty case has no line to read, so only the end of input can tell the service that
    // nothing more will come.
    p.closeIn();
    EXPECT_EQ(p.wait(), 64) << cfg;
    EXPECT_EQ(p.restOfStdout(), "") << cfg;
    auto lines = p.logLines();
    ASSERT_EQ(lines.size(), 1u) << cfg;
    EXPECT_EQ(msgOf(lines[0]), "bad_config");
    EXPECT_NE(lines[0].find("\"level\":\"error\""), std::string::npos);
    // A refused configuration must not be echoed with its secret, even where the token itself was
    // valid.
    EXPECT_EQ(lines[0].find(kToken), std::string::npos);
  }
  // Checked once after the loop: if any of the refused starts had created the directory, it would
  // still be here.
  EXPECT_FALSE(std::filesystem::exists(d));
}

TEST(Binary, StopsInOrderOnSignalsAndClosedInput) {
  test::TempDir dir;
  enum How { Term, Int, CloseIn };
  // The three rounds share one directory, so a round also shows that the stop before it released
  // the lock and left a database that opens again with the same key.
  for (How how : {Term, Int, CloseIn}) {
    Proc p;
    int port = p.start(configLine(dir.path(), 0, kToken, kKey) );
    ASSERT_GT(port, 0);
    // The client stays open until the round ends, so the service has to stop without waiting for
    // the client to hang up.
    RawClient c(port);
    c.send(RawClient::request("GET", "/v1/status", "localhost:" + std::to_string(port), "Bearer " + kToken));
    auto h = c.head();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    if (how == Term) p.signal(SIGTERM);
    if (how == Int) p.signal(SIGINT);
    if (how == CloseIn) p.closeIn();
    EXPECT_EQ(p.wait(), 0) << how;
    EXPECT_EQ(p.restOfStdout(), "");
    auto lines = p.logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(msgOf(lines.back()), "wa_stopped");
    bool started = false;
    for (const auto& l : lines) {
      // The version must stand in the same line as the start message. Without such a line the flag
      // stays false and the check after the loop fails.
      if (msgOf(l) == "wa_started") started = l.find("\"version\":\"0.0.0\"") != std::string::npos;
      EXPECT_EQ(l.find(kToken), std::string::npos);
      EXPECT_EQ(l.find(kKey), std::string::npos);
    }
    EXPECT_TRUE(started);
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/wa.db").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others. Both files outlive the process, so they can be examined after the last
  // stop.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/wa.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The end of input right after the line is a stop request at once: it either lands during the
// device-store set-up (which then fails: status 1) or after it (listening line, then status 0).
TEST(Binary, ConfigWithoutLineFeedThenEndOfInputIsAcceptedAndStops) {
  test::TempDir dir;
  Proc p;
  // Neither level exists yet, so the service has to create the parent as well.
  std::string cfg = configLine(dir.path() + "/new/nested");
  // Takes off the line feed, leaving the end of input to finish the line.
  cfg.pop_back();
  p.write(cfg);
  p.closeIn();
  // Read before the wait because either outcome is possible; a start that fails prints no line,
  // which shows here as "".
  std::string line = p.stdoutLine();
  int status = p.wait();
  auto lines = p.logLines();
  ASSERT_FALSE(lines.empty());
  if (status == 0) {
    // rfind with position 0 matches only at the start of the line, so this is a prefix test.
    EXPECT_EQ(line.rfind("{\"listening\":", 0), 0u) << line;
    EXPECT_NE(line.find(",\"version\":\"0.0.0\"}\n"), std::string::npos) << line;
    EXPECT_EQ(msgOf(lines.back()), "wa_stopped");
  } else {
    EXPECT_EQ(status, 1);
    EXPECT_EQ(line, "");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(msgOf(lines[0]), "whatsapp_init_failed");
  }
  // The directory is made before either outcome is decided, so its mode is checked for both.
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/new/nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Binary, SecondInstanceExits66WhileTheFirstKeepsServing) {
  test::TempDir dir;
  Proc first;
  int port = first.start(configLine(dir.path()));
  ASSERT_GT(port, 0);
  Proc second;
  // Both configurations ask for port 0, so the two cannot clash over a port; the directory is what
  // they compete for. The input stays open, so the second has to exit by itself.
  second.write(configLine(dir.path()));
  EXPECT_EQ(second.wait(), 66);
  auto lines = second.logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(msgOf(lines[0]), "already_running");
  EXPECT_EQ(second.restOfStdout(), "");
  // Asked after the second has gone: its failed start must not have disturbed the first one's lock
  // or listener.
  RawClient c(port);
  c.send(RawClient::request("GET", "/v1/status", "127.0.0.1:" + std::to_string(port), "Bearer " + kToken));
  auto h = c.head();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

TEST(Binary, StartFailuresExit1Or65WithOneErrorLine) {
  test::TempDir dir;
  // A regular file where a parent directory is needed: "/file/sub" can then not be created. The
  // temporary stream closes at the end of the statement, so the content is on disk before a
  // service starts.
  std::ofstream(dir.path() + "/file") << "x";
  // A directory under the database's name, so opening it as a file fails.
  std::filesystem::create_directories(dir.path() + "/dbdir/wa.db");
  std::filesystem::create_directories(dir.path() + "/notdb");
  // A file that opens but holds no readable database. It is reported like a wrong key, status 65,
  // and not like a failed open, status 1.
  std::ofstream(dir.path() + "/notdb/wa.db") << std::string(8192, '\x5a');
  // A port that is taken.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one at bind; getsockname then writes the chosen
  // port back into the same struct. The socket keeps listening until the loop is done, which is
  // what makes the last case fail.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  int takenPort = ntohs(a.sin_port);

  struct Case {
    std::string cfg;
    int status;
    std::string msg;
  } cases[] = {
      {configLine(dir.path() + "/file/sub"), 1, "lock_failed"},
      {configLine(dir.path() + "/dbdir"), 1, "db_open_failed"},
      {configLine(dir.path() + "/notdb"), 65, "db_key_mismatch"},
      {configLine(dir.path() + "/listen", takenPort), 1, "listen_failed"},
  };
  for (const auto& c : cases) {
    Proc p;
    p.write(c.cfg);
    EXPECT_EQ(p.wait(), c.status) << c.msg;
    EXPECT_EQ(p.restOfStdout(), "");
    // Only error lines are counted, since a start that gets as far as listening may already have
    // logged other things.
    std::vector<std::string> errors;
    for (const auto& l : p.logLines()) {
      if (l.find("\"level\":\"error\"") != std::string::npos) errors.push_back(l);
    }
    ASSERT_EQ(errors.size(), 1u) << c.msg;
    EXPECT_EQ(msgOf(errors[0]), c.msg);
    // Status 1 stands for a system failure, so the line must also carry the cause in "error".
    if (c.status == 1) {
      EXPECT_NE(errors[0].find("\"error\":\""), std::string::npos) << errors[0];
    }
    if (c.msg == "listen_failed") {  // the port is named, not masked
      EXPECT_NE(errors[0].find("127.0.0.1:" + std::to_string(takenPort) + ": "), std::string::npos) << errors[0];
    }
  }
  ::close(taken);
}

TEST(Binary, AnotherKeyOrAPlainDatabaseExits65) {
  test::TempDir dir;
  {
    // Creates the database under the default key. It has to be stopped before the next starts, or
    // they would end with 66 for the held lock instead of 65.
    Proc p;
    ASSERT_GT(p.start(configLine(dir.path())), 0);
    p.closeIn();
    ASSERT_EQ(p.wait(), 0);
  }
  std::string plain = dir.path() + "/plain";
  std::filesystem::create_directories(plain);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((plain + "/wa.db").c_str(), &db), SQLITE_OK);
  // Opening alone leaves an empty file; creating the table writes real unencrypted pages for the
  // service to trip over.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // First the encrypted database with a different key, then the plain one with the usual key.
  for (const auto& cfg : {configLine(dir.path(), 0, kToken, std::string(64, 'd')), configLine(plain)}) {
    Proc p;
    p.write(cfg);
    EXPECT_EQ(p.wait(), 65);
    auto lines = p.logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(msgOf(lines[0]), "db_key_mismatch");
    EXPECT_EQ(lines[0].find("\"error\":"), std::string::npos);
  }
  // The right key still opens the first database: its record and the new start's.
  Proc p;
  int port = p.start(configLine(dir.path()));
  ASSERT_GT(port, 0);
  RawClient c(port);
  c.send(RawClient::request("GET", "/v1/status", "127.0.0.1:" + std::to_string(port), "Bearer " + kToken));
  auto h = c.head();
  ASSERT_TRUE(h);
  // A fresh database has one pending record after its first start, as UnpairedAnswers shows. Two
  // here means one from each successful start, with none added by the attempt under the wrong key.
  EXPECT_NE(c.body(*h)->find("\"pending\":2"), std::string::npos);
  p.closeIn();
  EXPECT_EQ(p.wait(), 0);
}

// Gives each test its own directory and its own running service, and checks a clean stop
// afterwards.
class Running : public ::testing::Test {
 protected:
  void SetUp() override {
    port = proc.start(configLine(dir.path()));
    ASSERT_GT(port, 0);
    // The port is part of the name: the guard answers 421 to a bare "localhost".
    host = "127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override {
    proc.signal(SIGTERM);
    EXPECT_EQ(proc.wait(), 0);
  }
  // Opens a new connection for each call. An empty h stands for the right host, and status 0 means
  // no answer came. The body is read by its Content-Length, so this does not suit the event
  // stream.
  std::pair<int, std::string> call(const std::string& method, const std::string& target, const std::string& body = "",
                                   const std::string& h = "", const std::string& auth = "Bearer " + kToken) {
    RawClient c(port);
    c.send(RawClient::request(method, target, h.empty() ? host : h, auth, body));
    auto head = c.head();
    if (!head) return {0, ""};
    auto b = c.body(*head);
    return {head->status, b.value_or("")};
  }
  // Declared before proc, so it is destroyed after it and the directory outlives the process
  // object.
  test::TempDir dir;
  Proc proc;
  int port = 0;
  std::string host;
};

TEST_F(Running, GuardOnTheWire) {
  const std::string p = std::to_string(port);
  // A neighbouring port that is still valid: one up, or 65534 when the service got 65535.
  const std::string other = std::to_string(port == 65535 ? port - 1 : port + 1);
  // An empty body means that only the status is compared. The two "/v2/nothing" rows show the
  // order of the checks: with a wrong token the answer is 401, and only a caller with the right
  // one learns by 404 that the path does not exist.
  struct Case {
    std::string method, target, host, auth;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/v1/status", "example.com:" + p, "Bearer " + kToken, 421, "{\"error\":\"bad_host\"}\n"},
      {"GET", "/v1/status", "127.0.0.1:" + other, "Bearer " + kToken, 421, "{\"error\":\"bad_host\"}\n"},
      {"GET", "/v1/status", "localhost", "Bearer " + kToken, 421, "{\"error\":\"bad_host\"}\n"},
      {"GET", "/v1/status", "localhost:" + p, "Bearer " + kToken + "0", 401, "{\"error\":\"unauthorized\"}\n"},
      {"GET", "/v1/status", "localhost:" + p, "Bearer " + kToken.substr(0, 31) + "X", 401,
       "{\"error\":\"unauthorized\"}\n"},
      {"GET", "/v2/nothing", "localhost:" + p, "Bearer nope", 401, "{\"error\":\"unauthorized\"}\n"},
      {"GET", "/v2/nothing", "localhost:" + p, "Bearer " + kToken, 404, ""},
      {"DELETE", "/v1/status", "localhost:" + p, "Bearer " + kToken, 405, ""},
      {"GET", "/v1/status", "localhost:" + p, "Bearer " + kToken, 200, ""},
  };
  for (const auto& c : cases) {
    auto [status, body] = call(c.method, c.target, "", c.host, c.auth);
    EXPECT_EQ(status, c.status) << c.host << " " << c.auth;
    if (!c.body.empty()) {
      EXPECT_EQ(body, c.body);
    }
  }
}

// Neither a token nor a Host header is needed to send one: the refusal must not end the service
// (TearDown's exit status 0 says it is still running).
TEST_F(Running, ALongHeaderFieldIsRefusedAndTheServiceGoesOn) {
  for (size_t n : {size_t(65534), size_t(1) << 20}) {
    RawClient c(port);
    // The result is left unchecked because the server may refuse and close before the whole
    // megabyte is sent; what counts is the answer read next.
    c.sendAll("GET /v1/status HTTP/1.1\r\nX-Long: " + std::string(n, 'v') + "\r\n\r\n");
    auto h = c.head();
    ASSERT_TRUE(h) << n;
    EXPECT_EQ(h->status, 431) << n;
  }
  auto [status, body] = call("GET", "/v1/status");
  EXPECT_EQ(status, 200);
}

TEST_F(Running, UnpairedAnswers) {
  // The one pending record is the "unpaired" state event written at the start; it has sequence
  // number 1, which the last case below acknowledges.
  auto [s, status] = call("GET", "/v1/status");
  EXPECT_EQ(s, 200);
  EXPECT_EQ(status,
            "{\"state\":\"unpaired\",\"pending\":1,\"version\":\"0.0.0\",\"features\":[\"mention_all\",\"share\","
            "\"link_preview\",\"delete_for_me\"]}\n");
  struct Case {
    std::string target, body;
    int status;
    std::string answer;
  } cases[] = {
      {"/v1/send", "{\"chat\":\"1@s.whatsapp.net\",\"id\":\"ABCDEF0123456789\",\"text\":\"hi\"}", 409, "not_paired"},
      {"/v1/chat", "{\"chat\":\"120363000000000001@g.us\"}", 409, "not_paired"},
      {"/v1/check", "{\"phones\":[\"+4915100000\"]}", 409, "not_paired"},
      {"/v1/media", "{\"id\":\"X\"}", 404, "not_found"},  // stored media needs no pairing; none is stored
      {"/v1/logout", "", 409, "not_paired"},
      {"/v1/send-media?chat=c&id=ABCDEF0123456789&kind=image&mime=image/png&name=a.png", "PNG", 409, "not_paired"},
      {"/v1/ack", "{\"seq\":1}", 200, ""},
  };
  // "/v1/pair" is left out: the product would dial WhatsApp (the loopback build's tests pair).
  for (const auto& c : cases) {
    // The logout case sends no body, but the client still adds "Content-Length: 0" to a POST.
    auto [st, body] = call("POST", c.target, c.body);
    EXPECT_EQ(st, c.status) << c.target;
    EXPECT_EQ(body, c.answer.empty() ? "{}\n" : "{\"error\":\"" + c.answer + "\"}\n") << c.target;
  }
  // The acknowledgement ran last in the table and emptied the queue. The field starts at offset
  // 20: one brace, then "state" in quotes (7), a colon, "unpaired" in quotes (10) and a comma. The
  // match therefore also pins the text before it in length.
  EXPECT_EQ(call("GET", "/v1/status").second.find("\"pending\":0"), 20u);
}

// libcurl and the two dozen libraries it needs are mapped only by the first media or picture
// transfer: a serving service that has made none has none of them.
TEST_F(Running, ServesWithoutLoadingLibcurl) {
  // The request comes first, so the map shows a process that has already served.
  ASSERT_EQ(call("GET", "/v1/status").first, 200);
  std::ifstream maps("/proc/" + std::to_string(proc.pid()) + "/maps");
  std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  // Proves that the map was really read; an empty string would pass all the checks for absent
  // libraries.
  ASSERT_NE(all.find("libc.so.6"), std::string::npos);
  for (const char* lib : {"libcurl", "libgnutls", "libkrb5", "libldap", "libssh2"}) {
    EXPECT_EQ(all.find(lib), std::string::npos) << lib << " is mapped";
  }
}

TEST_F(Running, PythonReadsTheEventStream) {
  // Python's http.client and a by-the-book event-stream parser (fields split at the first colon,
  // one leading space dropped, comments ignored, an empty line dispatches).
  const std::string script = R"PY(
import http.client, json, sys
port, token = int(sys.argv[1]), sys.argv[2]
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
conn.request("GET", "/v1/events?after=0", headers={"Authorization": "Bearer " + token})
r = conn.getresponse()
assert r.status == 200, r.status
assert r.getheader("Content-Type") == "text/event-stream"
event = {"data": []}
while True:
    line = r.fp.readline().decode("utf-8")
    if line == "":
        sys.exit("stream ended")
    line = line.rstrip("\n").rstrip("\r")
    if line == "":
        if event["data"]:
            print(json.dumps({"id": event.get("id"), "data": json.loads("\n".join(event["data"]))}))
            break
        continue
    if line.startswith(":"):
        continue
    field, _, value = line.partition(":")
    if value.startswith(" "):
        value = value[1:]
    if field == "data":
        event["data"].append(value)
    elif field == "id":
        event["id"] = value
)PY";
  std::string path = dir.path() + "/sse.py";
  // The unnamed stream is flushed and closed at the end of this statement, before Python opens the
  // file.
  std::ofstream(path) << script;
  std::string cmd = "python3 '" + path + "' " + std::to_string(port) + " " + kToken;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t k;
  while ((k = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, k);
  // Zero needs a normal exit with status 0. A failed assert, a read that times out or a stream
  // that ends early makes Python exit with another status.
  EXPECT_EQ(::pclose(p), 0);
  // json.dumps keeps the order in which the keys arrived and puts a space after colons and commas,
  // so this also fixes the key order the service sends. The id is text because event-stream fields
  // are.
  EXPECT_EQ(out, "{\"id\": \"1\", \"data\": {\"reason\": \"\", \"state\": \"unpaired\", \"type\": \"state\"}}\n");
}

TEST(Binary, StopWithAnOpenStreamEndsWithinTheGrace) {
  test::TempDir dir;
  Proc p;
  int port = p.start(configLine(dir.path()));
  ASSERT_GT(port, 0);
  RawClient c(port);
  c.send(RawClient::request("GET", "/v1/events", "127.0.0.1:" + std::to_string(port), "Bearer " + kToken));
  ASSERT_TRUE(c.head());
  // Waiting for this first comment makes sure that the stream is open before the signal is sent;
  // otherwise the stop could overtake the request.
  EXPECT_EQ(c.chunk(), ": ok\n\n");
  auto t0 = std::chrono::steady_clock::now();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(8s), 0);
  auto took = std::chrono::steady_clock::now() - t0;
  // The open stream holds the server for its 5 s grace; what follows (the client's disconnect, the
  // database's close) took up to 1.3 s on a machine running the whole suite beside a build.
  EXPECT_LT(took, 7s);
  // Reads past whatever was still sent until the connection ends, so leftover events do not
  // matter.
  EXPECT_TRUE(c.closedByPeer(2s));
}

}  // namespace
}  // namespace pv::wa
