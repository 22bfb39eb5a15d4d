// A connect that meets a server which accepts and then says nothing: one dial (TCP, TLS, the
// WebSocket upgrade) ends at the connect time-out, and a stop (Disconnect, Shutdown) ends a dial
// or handshake in progress at once, instead of waiting behind it for the connection's lock, and
// starts no reconnect.
#include "tandri/connect_retry.hpp"
#include "tandri/tests/loopback_fixture.hpp"
#include "testing/fakewa/silent_server.hpp"

#include <future>
#include <thread>

namespace tandri {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

class ConnectStop : public testsupport::Loopback {
 protected:
  // A new client whose endpoint is `url` (the silent server's, or the loopback server's).
  void clientFor(const std::string& url) {
    ChatEndpoint::useForTesting(
        {url, "https://web.whatsapp.com", server->rootPublicKey(), HTTPClient{false, server->caPEM()}});
    cli = Client::NewClient(device, log, settings, *clock);
  }
  std::future<pv::Status> connectInTask() {
    return std::async(std::launch::async, [c = cli] { return c->Connect(); });
  }
  // Whether `f` ended within `limit`. One that did not is ended through the exit path (which
  // cancels the background context the dial runs under), so a failing test still returns.
  template <class T>
  bool endsWithin(std::future<T>& f, std::chrono::milliseconds limit) {
    if (f.wait_for(limit) == std::future_status::ready) return true;
    cli->stopForExit();
    f.wait();
    return false;
  }
  // Waits until the server has read the upgrade request of connection `index`: the client is
  // then in its upgrade or in the Noise handshake's wait for the server hello.
  bool upgradeSeen(size_t index) {
    for (auto until = Steady::now() + 10s; Steady::now() < until; std::this_thread::sleep_for(5ms)) {
      auto conns = server->connections();
      if (conns.size() > index && !conns[index].target.empty()) return true;
    }
    return false;
  }
};

TEST_F(ConnectStop, ADialEndsAtItsConnectTimeout) {
  testing::SilentServer silent;
  settings.connectTimeout = 300ms;
  clientFor(silent.url());
  const auto begun = Steady::now();
  auto connect = connectInTask();
  ASSERT_TRUE(endsWithin(connect, 10s)) << "the dial outlived its connect time-out";
  const auto took = Steady::now() - begun;
  auto st = connect.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(pv::is(st.error(), ErrDialFailed)) << st.error().message();
  EXPECT_TRUE(pv::is(st.error(), ErrDeadlineExceeded)) << st.error().message();
  EXPECT_TRUE(isRetryableConnectError(st.error()));
  EXPECT_GE(took, 300ms);
  EXPECT_EQ(silent.accepted(), 1u) << "the time-out cut a dial the server had accepted";
}

// With the product's bounds (20 s for the dial and for the server hello), a stop that comes
// while the first connect hangs returns at once, and so does the connect; nothing dials again.
TEST_F(ConnectStop, AStopEndsAHangingDialOrHandshakeAtOnce) {
  settings.connectTimeout = 20s;
  settings.handshakeTimeout = 20s;
  enum class Hang { dial, handshake };
  enum class Stop { disconnect, shutdown };
  for (Hang hang : {Hang::dial, Hang::handshake}) {
    for (Stop stop : {Stop::disconnect, Stop::shutdown}) {
      SCOPED_TRACE(std::string(hang == Hang::dial ? "silent after TCP accept" : "silent after the upgrade") +
                   (stop == Stop::disconnect ? ", Disconnect" : ", Shutdown"));
      testing::SilentServer silent;
      size_t connections = server->connections().size();
      if (hang == Hang::dial) {
        clientFor(silent.url());
      } else {
        testing::ConnectionScript s;
        s.hello = testing::HelloFault::Silence;
        server->queueScript(s);
        clientFor(server->url());
      }
      cli->InitialAutoReconnect = true;  // as the service sets it: a failed first connect would reconnect
      auto connect = connectInTask();
      if (hang == Hang::dial) {
        ASSERT_TRUE(silent.waitAccepted(0, 10s));
      } else {
        ASSERT_TRUE(upgradeSeen(connections));
      }

      const auto begun = Steady::now();
      auto stopped = std::async(std::launch::async, [c = cli, stop] {
        if (stop == Stop::disconnect) {
          c->Disconnect();
        } else {
          EXPECT_TRUE(c->Shutdown());
        }
      });
      ASSERT_TRUE(endsWithin(stopped, 1s)) << "the stop waited for the hanging connect";
      ASSERT_TRUE(endsWithin(connect, 1s));
      EXPECT_LT(Steady::now() - begun, 1s);
      auto st = connect.get();
      ASSERT_FALSE(st) << "a stopped connect is returned as a failure, not turned into a reconnect";
      EXPECT_TRUE(pv::is(st.error(), ErrCanceled)) << st.error().message();
      EXPECT_TRUE(cli->endedByOwnStop(st.error()));
      EXPECT_EQ(log->count("Initial connection failed"), 0u);

      // Nothing dials again: a later attempt would have to go through the same lock and find
      // the stop.
      EXPECT_FALSE(silent.waitAccepted(1, 200ms));
      EXPECT_EQ(server->connections().size(), connections + (hang == Hang::handshake ? 1 : 0));
      cli->Disconnect();
    }
  }
}

// A Disconnect holds connects off only while it runs: the same client connects afterwards.
TEST_F(ConnectStop, AfterADisconnectTheClientConnectsAgain) {
  testing::ConnectionScript s;
  s.hello = testing::HelloFault::Silence;
  server->queueScript(s);
  settings.handshakeTimeout = 20s;
  cli = Client::NewClient(device, log, settings, *clock);
  auto connect = connectInTask();
  ASSERT_TRUE(upgradeSeen(0));
  cli->Disconnect();
  ASSERT_TRUE(endsWithin(connect, 1s));
  EXPECT_FALSE(connect.get());
  auto st = cli->Connect();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(server->waitForHandshake(1));
}

}  // namespace
}  // namespace tandri
