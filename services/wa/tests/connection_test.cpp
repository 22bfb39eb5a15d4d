// The service's WhatsApp side over the real protocol client and the loopback chat server: the
// start-up road of a linked device and the state records of the connection events.
#include "services/wa/records.hpp"
#include "services/wa/tests/fixture.hpp"
#include "services/wa/tests/loopback.hpp"
#include "services/wa/waclient.hpp"
#include "tandri/types/events/events.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace pv::wa {
namespace {

using namespace std::chrono_literals;
namespace fake = tandri::testing;

// No client made by these tests may dial WhatsApp itself: until a test installs its loopback
// server, the endpoint is a loopback port nobody listens on.
struct NoOutsideEndpoint : ::testing::Environment {
  void SetUp() override {
    tandri::ChatEndpoint::useForTesting({"wss://127.0.0.1:1/ws/chat", "https://web.whatsapp.com", {}, {}});
  }
};
const auto* const noOutside = ::testing::AddGlobalTestEnvironment(new NoOutsideEndpoint);

struct Side {
  test::TempDir dir;
  std::shared_ptr<tandri::sqldb::DB> db = test::openTestDB(dir);
  Queue q{*db};
  test::CapturedLog cap;
  std::unique_ptr<fake::FakeWA> server;
  std::unique_ptr<waClient> wa;

  explicit Side(fake::FakeWAOptions opts = {}) {
    auto s = fake::FakeWA::start(std::move(opts));
    EXPECT_TRUE(s) << s.error().message();
    server = std::move(*s);
    test::useLoopbackEndpoint(*server);
    test::storeLinkedDevice(db);
  }
  void start() {
    auto w = newWAClient(tandri::Context::background(), db, q, *cap.log);
    ASSERT_TRUE(w) << w.error().message();
    wa = std::move(*w);
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    auto all = q.After(0, 1000);
    for (const auto& e : *all) {
      if (e.Body.find("\"type\":\"state\"") != std::string::npos) out.push_back(e.Body);
    }
    return out;
  }
  // Waits (10 s at most) until n state records are stored.
  void waitStates(size_t n) {
    auto [ctx, cancel] = tandri::Context::background().withTimeout(10s);
    int64_t after = 0;
    while (states().size() < n) {
      auto got = q.Wait(ctx, after, 1000);
      if (!got) break;
      if (!got->empty()) after = got->back().Seq;
    }
    cancel();
  }
  ~Side() {
    if (wa) wa->close();
    wa.reset();
  }
};

std::string state(const std::string& s, const std::string& reason = "") {
  return "{\"reason\":\"" + reason + "\",\"state\":\"" + s + "\",\"type\":\"state\"}";
}

TEST(ServiceConnection, LinkedDeviceConnectsAndLogsIn) {
  Side side;
  side.start();
  ASSERT_TRUE(side.server->waitForPreKeyUploads(1));
  side.waitStates(2);
  EXPECT_EQ(side.states(), (std::vector<std::string>{state("connecting"), state("connected")}));
  EXPECT_EQ(side.wa->Status().State, "connected");
  EXPECT_TRUE(side.wa->ready());
  // The device settings went out in the login payload.
  auto conns = side.server->connections();
  ASSERT_TRUE(conns[0].handshake);
  EXPECT_EQ(conns[0].handshake->username, 4915100000001u);
  EXPECT_EQ(conns[0].handshake->device, 7u);
}

TEST(ServiceConnection, ServerLogoutShowsLoggedOutAndUnpaired) {
  fake::FakeWAOptions opts;
  opts.defaultScript.login = fake::Login::failure(401);
  Side side(opts);
  side.start();
  side.waitStates(2);
  EXPECT_EQ(side.states(), (std::vector<std::string>{state("connecting"), state("logged_out", "unlinked_401")}));
  // The device is deleted right after LoggedOut is handed to its dispatch task.
  for (int i = 0; i < 1000 && !side.wa->Status().Me.empty(); ++i) std::this_thread::sleep_for(5ms);
  auto st = side.wa->Status();
  EXPECT_EQ(st.State, "logged_out");
  EXPECT_EQ(st.Me, "") << "the device is no longer linked";
  EXPECT_EQ(asAPIError(side.wa->ready().error())->code, "not_paired");
}

// Each connection event moves the state as the table says (in-process, no server needed).
TEST(ServiceConnection, EventRows) {
  test::TempDir dir;
  auto db = test::openTestDB(dir);
  Queue q(*db);
  test::CapturedLog cap;
  waClient wa(*db, q, *cap.log, nullptr);
  namespace ev = tandri::events;
  auto make = [](auto e) { return std::make_shared<decltype(e)>(std::move(e)); };
  ev::ConnectFailure cf;
  cf.Reason = ev::ConnectFailureReason{418};
  ev::LoggedOut onConnect;
  onConnect.OnConnect = true;
  onConnect.Reason = ev::ConnectFailureReason{403};
  ev::LoggedOut later;
  later.Reason = ev::ConnectFailureReason{401};
  ev::TemporaryBan ban;
  ban.Code = ev::TempBanReason{101};
  struct Row {
    tandri::events::EventPtr evt;
    std::string state, reason;
  };
  const Row rows[] = {
      {make(ev::Connected{}), "connected", ""},
      {make(ev::Disconnected{}), "disconnected", ""},
      {make(cf), "disconnected", "connect_failure_418"},
      {make(ev::StreamReplaced{}), "disconnected", "stream_replaced"},
      {make(onConnect), "logged_out", "unlinked_403"},
      {make(later), "logged_out", "unlinked"},
      {make(ev::ClientOutdated{}), "outdated", "client_outdated"},
      {make(ban), "banned", "temp_ban_101"},
  };
  for (const Row& r : rows) {
    EXPECT_TRUE(wa.handle(r.evt));
    auto s = wa.Status();
    EXPECT_EQ(s.State, r.state);
    EXPECT_EQ(s.Reason, r.reason);
  }
  // The keep-alive mark: the first timeout's last success, kept through later ones, cleared on
  // restore and on Connected.
  ev::KeepAliveTimeout t1, t2;
  t1.LastSuccess = tandri::TimePoint(1700000000123ms);
  t2.LastSuccess = tandri::TimePoint(1700000099000ms);
  wa.handle(make(t1));
  wa.handle(make(t2));
  EXPECT_EQ(wa.Status().KeepAliveFailingSince, 1700000000123);
  wa.handle(make(ev::KeepAliveRestored{}));
  EXPECT_EQ(wa.Status().KeepAliveFailingSince, 0);
  wa.handle(make(t2));
  wa.handle(make(ev::Connected{}));
  EXPECT_EQ(wa.Status().KeepAliveFailingSince, 0);
}

}  // namespace
}  // namespace pv::wa
