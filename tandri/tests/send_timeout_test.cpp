// The wait for a sent message's ack on a manual clock: the full 75 s of the default settings,
// and the resend after a reconnect with its own 75 s, without real waiting.
#include "tandri/tests/kept_clock.hpp"
#include "tandri/tests/send_fixture.hpp"

#include <future>

namespace tandri::sendtest {
namespace {

using testsupport::keptClock;

const JID bobPN = jid("4915550001@s.whatsapp.net");
const JID bobLID = jid("777000111@lid");

// A send running in its own thread on the manual clock. Should a check fail while it still
// waits, time moves on far enough to end it before it is joined.
struct PendingSend {
  ManualClock& clock;
  std::future<pv::Result<SendResponse>> result;
  ~PendingSend() {
    if (result.valid() && result.wait_for(0s) != std::future_status::ready) clock.advance(24h);
  }

  // The send ends with the ack time-out exactly when 75 s have passed on the clock, counted from
  // now (the clock stands still until then).
  void expectTimeOutAfter75s(const testsupport::RecordingLogger& log) {
    const TimePoint from = clock.now();
    ASSERT_TRUE(clock.waitForTimer(from + 75s, 10s)) << log.dump();
    clock.advance(75s - 1ms);
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "ended before its 75 s";
    clock.advance(1ms);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << log.dump();
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(pv::is(r.error(), ErrMessageTimedOut)) << r.error().message();
  }
};

class SendTimeout : public SendFixture {
 protected:
  PendingSend send(ManualClock& clock, E2E msg) {
    return {clock, std::async(std::launch::async, [this, m = std::move(msg)]() mutable { return cli->SendMessage(bg, bobPN, m); })};
  }
};

TEST_F(SendTimeout, AckWaitOf75sOnTheClientClock) {
  ManualClock& clock = keptClock();
  settings = ClientSettings{};
  settings.handshakeTimeout = 2s;
  // No pings in the span, and info queries (the device lists, the privacy token after a send)
  // wait longer than the ack, so the only timer due in 75 s is the ack wait's.
  settings.keepAliveIntervalMin = settings.keepAliveIntervalMax = 24h;
  settings.requestTimeout = 10min;
  ASSERT_EQ(settings.messageSendTimeout, 75s);
  pairLID(bobPN, bobLID);
  addUser(bobLID, {0, 2});
  addUser(ownLID.ToNonAD(), {0, 5});
  connect(clock);
  directory->setAckPlan([](const Node&, int) { return AckPlan::silent(); });

  {
    PendingSend first = send(clock, text("a"));
    messageStanza(0);
    first.expectTimeOutAfter75s(*log);
  }

  // The connection is cut while the next send waits; the resend on the new connection waits its
  // own 75 s and times out as well.
  directory->setAckPlan([](const Node&, int i) { return i == 1 ? AckPlan::drop() : AckPlan::silent(); });
  PendingSend second = send(clock, text("b"));
  Node sent = messageStanza(1), resent = messageStanza(2);
  ASSERT_EQ(sent, resent) << "the same stanza goes out again on the new connection";
  second.expectTimeOutAfter75s(*log);
}

}  // namespace
}  // namespace tandri::sendtest
