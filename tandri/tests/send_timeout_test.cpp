// The wait for a sent message's ack on a manual clock: the full 75 s of the default settings,
// and the resend after a reconnect with its own 75 s, without real waiting.
#include "tandri/tests/send_fixture.hpp"

#include <deque>
#include <future>

namespace tandri::sendtest {
namespace {

// A clock per test that lives to the end of the process: the client's tasks may outlive a test.
ManualClock& keptClock() {
  static auto* clocks = new std::deque<ManualClock>();
  static std::mutex m;
  std::lock_guard l(m);
  return clocks->emplace_back(Clock::real().now());  // the server's certificates are checked on it
}

const JID bobPN = jid("4915550001@s.whatsapp.net");
const JID bobLID = jid("777000111@lid");

E2E text(const std::string& t) {
  E2E m;
  m.set_conversation(t);
  return m;
}

class SendTimeout : public SendFixture {};

TEST_F(SendTimeout, AckWaitOf75sOnTheClientClock) {
  ManualClock& clock = keptClock();
  settings = ClientSettings{};
  settings.handshakeTimeout = 2s;
  settings.keepAliveIntervalMin = settings.keepAliveIntervalMax = 24h;  // no pings in the span
  ASSERT_EQ(settings.messageSendTimeout, 75s);
  pairLID(bobPN, bobLID);
  addUser(bobLID, {0, 2});
  addUser(ownLID.ToNonAD(), {0, 5});
  connect(clock);
  directory->setAckPlan([](const Node&, int) { return AckPlan::silent(); });

  E2E a = text("a");
  const TimePoint start = clock.now();
  auto first = std::async(std::launch::async, [&] { return cli->SendMessage(bg, bobPN, a); });
  // Once the stanza is out, the only timer due in 75 s is the ack wait's (the device-list
  // queries before it were answered).
  messageStanza(0);
  ASSERT_TRUE(clock.waitForTimer(start + 75s, 10s)) << log->dump();
  clock.advance(75s - 1ms);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  clock.advance(1ms);
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(pv::is(r.error(), ErrMessageTimedOut)) << r.error().message();

  // The connection is cut while the next send waits; the resend on the new connection waits its
  // own 75 s and times out as well.
  directory->setAckPlan([](const Node&, int i) { return i == 1 ? AckPlan::drop() : AckPlan::silent(); });
  E2E b = text("b");
  auto second = std::async(std::launch::async, [&] { return cli->SendMessage(bg, bobPN, b); });
  // When a check below fails, time moves on far enough to end the send before it is joined.
  struct Unblock {
    ManualClock& clock;
    std::future<pv::Result<SendResponse>>& send;
    ~Unblock() {
      if (send.valid() && send.wait_for(0s) != std::future_status::ready) clock.advance(24h);
    }
  } unblock{clock, second};
  Node sent = messageStanza(1), resent = messageStanza(2);
  ASSERT_EQ(sent, resent) << "the same stanza goes out again on the new connection";
  const TimePoint resentAt = clock.now();
  ASSERT_TRUE(clock.waitForTimer(resentAt + 75s, 10s)) << log->dump();
  clock.advance(75s - 1ms);
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  clock.advance(1ms);
  auto r2 = second.get();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(pv::is(r2.error(), ErrMessageTimedOut)) << r2.error().message();
}

}  // namespace
}  // namespace tandri::sendtest
