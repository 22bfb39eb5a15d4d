// The service program (its loopback build) against a chat server that accepts TCP and then says
// nothing. Its start-up connect ends at the connect time-out and the listening line follows; a
// stop (SIGTERM, or the end of standard input) ends it within a second whenever it comes: during
// the start-up connect, or during a reconnect's dial while the HTTP API is up. Each stop is the
// usual one: status 0, nothing logged above info once the stop began, "wa_stopped" last.
#include "common/encoding.hpp"
#include "services/wa/db.hpp"
#include "services/wa/tests/fixture.hpp"
#include "services/wa/tests/loopback.hpp"
#include "services/wa/tests/proc.hpp"
#include "testing/fakewa/fake_wa.hpp"
#include "testing/fakewa/silent_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace pv::wa {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const std::string kKey(64, 'd');

class SilentServerService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fw = tandri::testing::FakeWA::start();
    ASSERT_TRUE(fw) << fw.error().message();
    trust = std::move(*fw);  // only for its CA file and root key: nothing dials it
    auto db = openDB(dir.path() + "/wa.db", kKey);
    ASSERT_TRUE(db) << db.error().message();
    test::storeLinkedDevice(*db);
    (*db)->close();
  }

  // The service on the silent server's address, with `extra` options, its configuration written.
  void spawn(const tandri::testing::SilentServer& silent, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--endpoint",    silent.url(), "--ca",
                                  trust->caFile(), "--root-key", pv::hexEncode(trust->rootPublicKey())};
    args.insert(args.end(), extra.begin(), extra.end());
    proc = std::make_unique<test::Proc>(args, PV_WA_LOOPBACK_BINARY);
    proc->write(test::serviceConfig(kKey, dir.path()));
  }
  static int listeningPort(const std::string& line) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    return j.is_object() ? j.value("listening", 0) : 0;
  }

  // Seconds since the epoch of a log line's "t" (RFC 3339, UTC); 0 when unreadable.
  static double unixSeconds(const std::string& t) {
    std::tm tm{};
    if (t.size() < 20 || !strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return 0;
    double frac = t[19] == '.' ? std::atof(("0" + t.substr(19)).c_str()) : 0;
    return static_cast<double>(timegm(&tm)) + frac;
  }

  // Stops the service the way `how` says and checks that it ended within a second with the
  // usual stop.
  enum class How { sigterm, endOfInput };
  void stopsAtOnce(How how) {
    const double stopAt = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto begun = Steady::now();
    if (how == How::sigterm) {
      proc->signal(SIGTERM);
    } else {
      proc->closeIn();
    }
    const int status = proc->wait(test::kStopWait);
    const auto took = Steady::now() - begun;
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, 1s) << "the stop waited behind a hanging connect";
    auto log = proc->logLines();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("\"msg\":\"wa_stopped\""), std::string::npos) << log.back();
    for (const auto& l : log) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      ASSERT_TRUE(j.is_object()) << l;
      if (unixSeconds(j.value("t", "")) < stopAt) continue;
      EXPECT_EQ(j.value("level", ""), "info") << "logged by the stop: " << l;
    }
  }

  test::TempDir dir;
  std::unique_ptr<tandri::testing::FakeWA> trust;
  std::unique_ptr<test::Proc> proc;
};

TEST_F(SilentServerService, ListensOnceItsStartUpConnectTimesOut) {
  tandri::testing::SilentServer silent;
  const auto begun = Steady::now();
  spawn(silent, {"--connect-timeout", "400"});
  const std::string line = proc->stdoutLine(test::kListenWait);
  const auto took = Steady::now() - begun;
  ASSERT_GT(listeningPort(line), 0) << "no listening line: " << line;
  EXPECT_GE(took, 400ms) << "listened before its first connect ended";
  EXPECT_LT(took, 5s);
  EXPECT_GE(silent.accepted(), 1u);
  stopsAtOnce(How::sigterm);
}

// With the product's 20 s bound, a stop during the start-up connect: the connect ends, the
// listening line is written (the stop is noticed once the API is up) and the service stops.
TEST_F(SilentServerService, AStopDuringTheStartUpConnectEndsItAtOnce) {
  for (How how : {How::sigterm, How::endOfInput}) {
    SCOPED_TRACE(how == How::sigterm ? "SIGTERM" : "end of standard input");
    tandri::testing::SilentServer silent;
    spawn(silent);
    ASSERT_TRUE(silent.waitAccepted(0, test::kListenWait));
    stopsAtOnce(how);
    EXPECT_GT(listeningPort(proc->restOfStdout()), 0);
    EXPECT_EQ(silent.accepted(), 1u) << "the stop dialled again";
  }
}

// The first connect is refused, so the service listens and reconnects in the background; then
// the port starts accepting and a reconnect's dial hangs on it, holding the connection's lock.
TEST_F(SilentServerService, AStopDuringAReconnectsHangingDialEndsItAtOnce) {
  for (How how : {How::sigterm, How::endOfInput}) {
    SCOPED_TRACE(how == How::sigterm ? "SIGTERM" : "end of standard input");
    tandri::testing::SilentServer silent(true);
    spawn(silent);
    ASSERT_GT(listeningPort(proc->stdoutLine(test::kListenWait)), 0);
    silent.listen();
    // Reconnects follow 0, 2, 4 … s apart.
    ASSERT_TRUE(silent.waitAccepted(0, 30s)) << "no reconnect reached the port";
    stopsAtOnce(how);
  }
}

}  // namespace
}  // namespace pv::wa
