// The first connect with InitialAutoReconnect (linked and unpaired devices), the login-time
// stream error 515 when its reconnect is left to the program, the "ib" children, and the
// pre-key upload's repeat guard on a manual clock.
#include "tandri/tests/kept_clock.hpp"
#include "tandri/tests/loopback_fixture.hpp"

#include "tandri/socket/errors.hpp"

#include <atomic>

namespace tandri {
namespace {

using namespace std::chrono_literals;
using testing::Login;
using K = events::Kind;

class ConnectPaths : public testsupport::Loopback {
 protected:
  // A first connection refused at the upgrade with `status`, then the default script.
  void refuseFirst(int status) {
    testing::ConnectionScript refused;
    refused.refuseStatus = status;
    server->queueScript(refused);
  }
};

TEST_F(ConnectPaths, RetryableFirstFailureReconnectsInTheBackground) {
  cli->InitialAutoReconnect = true;
  refuseFirst(503);
  ASSERT_TRUE(cli->Connect()) << "the failure is turned into a background reconnect";
  EXPECT_EQ(log->count("Initial connection failed but reconnecting in background"), 1u) << log->dump();
  ASSERT_TRUE(events.wait(K::Disconnected)) << log->dump();
  ASSERT_TRUE(events.wait(K::Connected)) << log->dump();
  EXPECT_EQ(server->connections().size(), 2u);
  EXPECT_EQ(log->count("Automatically reconnecting after 0s"), 1u) << "the first attempt is immediate";
}

TEST_F(ConnectPaths, FirstFailureReturnedWhenNoReconnectWouldFollow) {
  struct Case {
    const char* name;
    int status;
    bool linked;
  } cases[] = {
      {"upgrade refused with 403", 403, true},
      // Retryable, but an unpaired device is never reconnected: the pairing must see the error.
      {"unpaired device, upgrade 503", 503, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    events.clear();
    log = std::make_shared<testsupport::RecordingLogger>();
    startServer({}, c.linked);
    cli->InitialAutoReconnect = true;
    refuseFirst(c.status);
    auto st = cli->Connect();
    ASSERT_FALSE(st);
    EXPECT_TRUE(pv::is(st.error(), ErrDialFailed)) << st.error().message();
    const auto* refused = pv::as<ErrWithStatusCode>(st.error());
    ASSERT_NE(refused, nullptr) << st.error().message();
    EXPECT_EQ(refused->StatusCode, c.status);
    EXPECT_EQ(log->count("Initial connection failed"), 0u) << log->dump();
    EXPECT_EQ(events.count(K::Disconnected), 0u);
    EXPECT_FALSE(cli->IsConnected());
    // The caller may connect again at once: nothing of the failed attempt is left running.
    ASSERT_TRUE(cli->Connect()) << log->dump();
    EXPECT_TRUE(server->waitForHandshake(1));
    EXPECT_EQ(server->connections().size(), 2u);
  }
}

TEST_F(ConnectPaths, StreamError515LeftToTheProgram) {
  cli->DisableLoginAutoReconnect = true;
  testing::ConnectionScript s;
  s.login = Login::streamError("515");
  server->queueScript(s);
  ASSERT_TRUE(cli->Connect());
  ASSERT_TRUE(events.wait(K::ManualLoginReconnect)) << log->dump();
  EXPECT_EQ(log->count("Got 515 code, but login autoreconnect is disabled, not reconnecting"), 1u);
  EXPECT_EQ(log->count("Got 515 code, reconnecting..."), 0u);
  // The client does not end the stream itself; the server's close after the error is an
  // unexpected drop like any other, with its event and automatic reconnect.
  ASSERT_TRUE(events.wait(K::Disconnected)) << log->dump();
  ASSERT_TRUE(events.wait(K::Connected)) << log->dump();
  auto all = events.snapshot();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0]->kind(), K::ManualLoginReconnect);
  EXPECT_EQ(server->connections()[0].clientCloseCode, 0) << "the client did not close the first connection";
}

TEST_F(ConnectPaths, InfoBroadcastChildren) {
  testing::ConnectionScript s;
  s.afterLogin = {testing::nodes::ibChildren(NodeList{
      Node{"offline_preview",
           AttrMap{{"count", "40"}, {"appdata", "3"}, {"message", "many"}, {"notification", "5"}, {"receipt", "11"}},
           {}},
      Node{"unknown_child", AttrMap{{"count", "1"}}, {}},
      Node{"downgrade_webclient", std::nullopt, {}},
  })};
  server->queueScript(s);
  ASSERT_TRUE(cli->Connect());
  auto preview = events.wait<events::OfflineSyncPreview>();
  ASSERT_TRUE(preview) << log->dump();
  EXPECT_EQ(preview->Total, 40);
  EXPECT_EQ(preview->AppDataChanges, 3);
  EXPECT_EQ(preview->Messages, 0) << "an unreadable count reads as 0";
  EXPECT_EQ(preview->Notifications, 5);
  EXPECT_EQ(preview->Receipts, 11);
  ASSERT_TRUE(events.wait(K::QRScannedWithoutMultidevice)) << log->dump();
  ASSERT_TRUE(events.wait(K::Connected));
  EXPECT_EQ(events.count(K::OfflineSyncCompleted), 0u);
  EXPECT_EQ(events.count(K::QRScannedWithoutMultidevice), 1u);
}

class PreKeyGuard : public testsupport::Loopback {
 protected:
  void SetUp() override {
    manual = &testsupport::keptClock();
    clock = manual;
    // Nothing else is due on the clock while it is moved by minutes.
    settings.keepAliveIntervalMin = settings.keepAliveIntervalMax = 24h;
    settings.requestTimeout = 1h;
    Loopback::SetUp();
  }

  size_t countQueries() {
    size_t n = 0;
    for (const auto& r : server->received()) {
      n += r.node.Tag == "iq" && r.node.AttrGetter().OptionalString("xmlns") == "encrypt" &&
           !r.node.GetChildren().empty() && r.node.GetChildren().front().Tag == "count";
    }
    return n;
  }

  ManualClock* manual = nullptr;
};

TEST_F(PreKeyGuard, RepeatWithinTenMinutesNeedsTheServerBelowFifty) {
  // While `failCount` is set the server answers the count query with an error.
  auto failCount = std::make_shared<std::atomic<bool>>(false);
  server->setIqHandler([failCount](int, const Node& iq) {
    bool count = iq.AttrGetter().OptionalString("xmlns") == "encrypt" && !iq.GetChildren().empty() &&
                 iq.GetChildren().front().Tag == "count";
    if (count && failCount->load())
      return testing::IqReply::answer(testing::nodes::iqError(iq, 500, "internal-server-error"));
    return testing::IqReply::builtin();
  });
  ASSERT_TRUE(cli->Connect());
  ASSERT_TRUE(events.wait(K::Connected)) << log->dump();
  ASSERT_EQ(server->preKeyUploads().size(), 1u);  // the first login's 812
  const char* cancelled = "Canceling prekey upload request due to likely race condition";

  struct Step {
    const char* name;
    Duration advance;
    uint32_t serverCount;
    bool sent;
    bool asked;  // whether the count was queried first
    bool countFails = false;
  } steps[] = {
      {"server holds 812", 0s, 812, false, true},
      {"server holds 49", 0s, 49, true, true},
      {"server holds exactly 50", 0s, 50, false, true},
      {"a failed count counts as 0", 0s, 812, true, true, true},
      {"a moment short of 10 minutes", 10min - 1ms, 500, false, true},
      {"10 minutes after the last upload", 1ms, 500, true, false},
  };
  size_t uploads = 1, logged = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    manual->advance(st.advance);
    server->setPreKeyCount(st.serverCount);
    failCount->store(st.countFails);
    size_t queried = countQueries();
    cli->uploadPreKeys(bg, false);
    uploads += st.sent;
    logged += !st.sent;
    ASSERT_EQ(server->preKeyUploads().size(), uploads) << log->dump();
    EXPECT_EQ(log->count(cancelled), logged);
    EXPECT_EQ(countQueries(), queried + st.asked);
    if (st.sent) {
      EXPECT_EQ(server->preKeyUploads().back().keys.size(), 50u);
      EXPECT_EQ(server->preKeyUploads().back().problem, "");
    }
  }
}

// A server that stops answering keep-alives, on a manual clock: a keep-alive every second, each
// given up after a second, and the connection reset once more than 5 s passed without an answer.
class KeepAliveLoss : public testsupport::Loopback {
 protected:
  void SetUp() override {
    manual = &testsupport::keptClock();
    clock = manual;
    settings.keepAliveIntervalMin = 1s;
    settings.keepAliveIntervalMax = 1001ms;  // the pause is exactly 1 s
    settings.keepAliveResponseDeadline = 1s;
    settings.keepAliveMaxFailTime = 5s;
    settings.requestTimeout = 1h;
    Loopback::SetUp();
    server->setAnswerPings(false);
  }

  // Lets the n-th keep-alive of the connection that started at `start` go out and time out;
  // `pingsBefore` and `missesBefore` are the server's and the event log's counts before it.
  void missKeepAlive(TimePoint start, int n, int pingsBefore, size_t missesBefore = 0) {
    TimePoint sent = start + n * 2s - 1s;
    ASSERT_TRUE(manual->waitForTimer(sent, 5000ms)) << "pause " << n;
    manual->advance(sent - manual->now());
    ASSERT_TRUE(server->waitForPings(pingsBefore + n)) << log->dump();
    ASSERT_TRUE(manual->waitForTimer(sent + 1s, 5000ms)) << "deadline " << n;
    manual->advance(1s);
    ASSERT_TRUE(events.wait(K::KeepAliveTimeout, missesBefore + n)) << log->dump();
  }

  ManualClock* manual = nullptr;
};

TEST_F(KeepAliveLoss, MissesCountUpThenTheConnectionIsReset) {
  for (bool autoReconnect : {true, false}) {
    SCOPED_TRACE(autoReconnect ? "auto-reconnect on" : "auto-reconnect off");
    events.clear();
    cli->EnableAutoReconnect = autoReconnect;
    const size_t forced = log->count("Forcing reconnect due to keepalive failure");
    const int pings = server->pings();
    const size_t conns = server->connections().size();
    ASSERT_TRUE(cli->Connect());
    ASSERT_TRUE(events.wait(K::Connected)) << log->dump();
    const TimePoint start = manual->now();
    // Misses 1 and 2 (4 s without an answer) are only reported; the third (6 s) resets.
    for (int n = 1; n <= 3; ++n) {
      missKeepAlive(start, n, pings);
      auto t = events.of<events::KeepAliveTimeout>();
      ASSERT_EQ(t.size(), size_t(n));
      EXPECT_EQ(t.back()->ErrorCount, n);
      EXPECT_EQ(t.back()->LastSuccess, start);
    }
    if (autoReconnect) {
      ASSERT_TRUE(events.wait(K::Disconnected)) << log->dump();
      EXPECT_EQ(log->count("Forcing reconnect due to keepalive failure"), forced + 1);
      ASSERT_TRUE(events.wait(K::Connected, 2)) << "a new login: " << log->dump();
      EXPECT_EQ(server->connections().size(), conns + 2);
      // The new connection's loop starts with no misses.
      missKeepAlive(manual->now(), 1, server->pings(), 3);
      EXPECT_EQ(events.of<events::KeepAliveTimeout>().back()->ErrorCount, 1);
    } else {
      missKeepAlive(start, 4, pings);
      EXPECT_EQ(events.of<events::KeepAliveTimeout>().back()->ErrorCount, 4);
      EXPECT_EQ(log->count("Forcing reconnect due to keepalive failure"), forced);
      EXPECT_EQ(events.count(K::Disconnected), 0u);
      EXPECT_EQ(server->connections().size(), conns + 1);
      EXPECT_TRUE(cli->IsConnected());
    }
    cli->Disconnect();
  }
}

}  // namespace
}  // namespace tandri
