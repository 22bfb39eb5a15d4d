// Pairing in the service over the real protocol client with shrunk code lifetimes: the "qr"
// records' validity (the first code's, then the others'), the "timeout" record when no code is
// scanned and the disconnection that follows; a pairing whose first connection fails is refused
// with that failure, and the next one works.
#include "services/wa/tests/fixture.hpp"
#include "services/wa/tests/loopback.hpp"
#include "services/wa/waclient.hpp"
#include "tandri/socket/errors.hpp"
#include "testing/fakephone/fake_phone.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pv::wa {
namespace {

using namespace std::chrono_literals;
namespace fake = tandri::testing;

TEST(PairTiming, CodesCarryTheirLifetimesAndExpiryEndsThePairing) {
  test::TempDir dir;
  auto db = test::openTestDB(dir);
  Queue q(*db);
  test::CapturedLog cap;
  auto server = fake::FakeWA::start({});
  ASSERT_TRUE(server);
  fake::FakePhone phone(**server);
  test::useLoopbackEndpoint(**server);
  tandri::ClientSettings cs;
  cs.qrFirstCodeTimeout = 300ms;
  cs.qrCodeTimeout = 100ms;
  cs.handlerQueueCloseWait = 1s;
  cs.frameCloseTimeout = 1s;
  auto made = newWAClient(tandri::Context::background(), db, q, *cap.log, tandri::Clock::real(), cs);
  ASSERT_TRUE(made);
  auto& wa = **made;

  // The server turns the first connection away: an unpaired device is never reconnected in the
  // background, so the failed first connection is the pairing's own failure, returned to its
  // caller; nothing of it stays behind and no record claims the codes ran out.
  fake::ConnectionScript turnedAway;
  turnedAway.refuseStatus = 503;
  (*server)->queueScript(turnedAway);
  auto refused = wa.Pair(tandri::Context::background());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pv::is(refused.error(), tandri::ErrDialFailed)) << refused.error().message();
  EXPECT_EQ(wa.Status().State, "unpaired");
  for (const auto& line : cap.lines()) EXPECT_EQ(line.find("reconnecting in background"), std::string::npos) << line;

  auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(wa.Pair(tandri::Context::background()));
  wa.waitPairingDone();
  auto elapsed = std::chrono::steady_clock::now() - begun;

  std::vector<int64_t> lifetimes;
  std::vector<std::string> pairs;
  auto records = q.After(0, 1000);
  ASSERT_TRUE(records);
  for (const auto& e : *records) {
    auto j = nlohmann::json::parse(e.Body);
    if (j["type"] == "qr") lifetimes.push_back(j["timeoutMs"].get<int64_t>());
    if (j["type"] == "pair") pairs.push_back(j["result"].get<std::string>());
  }
  EXPECT_EQ(lifetimes, (std::vector<int64_t>{300, 100, 100, 100, 100, 100}));
  EXPECT_EQ(pairs, (std::vector<std::string>{"timeout"}));
  EXPECT_GE(elapsed, 800ms);
  EXPECT_NE(wa.Status().State, "pairing");
  // The registration connection (after the one turned away) was ended by the client.
  auto conns = (*server)->connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_FALSE(conns[0].handshake);
  EXPECT_TRUE((*server)->waitForClosed(1));
  for (const auto& line : cap.lines()) EXPECT_EQ(line.find("linked_devices#"), std::string::npos) << line;
  wa.close();
}

}  // namespace
}  // namespace pv::wa
