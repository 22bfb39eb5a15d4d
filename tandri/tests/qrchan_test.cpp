// The QR channel on a ManualClock: the pacing of the codes (checked against the timer the emitter
// arms, not only the item's field), rotation, the final items, a reader that does not read, and
// the channel's context bounding every put. The client is not connected: events are dispatched
// by the test as the pairing parts would.
#include "tandri/client.hpp"

#include "common/encoding.hpp"
#include "tandri/store/sqlstore/container.hpp"
#include "tandri/store/sqlstore/upgrades/tests/temp_db.hpp"
#include "tandri/tests/recording_logger.hpp"
#include "testing/devices/linked_device.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

namespace tandri {
namespace {

using namespace std::chrono_literals;

// A clock per test that lives to the end of the process (see TearDown).
ManualClock& keptClock() {
  static auto* clocks = new std::deque<ManualClock>();
  static std::mutex m;
  std::lock_guard l(m);
  return clocks->emplace_back();
}

class QRChan : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = store::Container::NewWithDB(db.db, "sqlite3", nullptr);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Upgrade(bg));
    device = (*c)->NewDevice();
    cli = Client::NewClient(device, log, {}, clock);
    std::tie(base, cancelAll) = bg.withCancel();
  }
  // Every channel's context ends, so every emitter ends too; the clock is never freed, so an
  // emitter still on its way out never touches a destroyed clock.
  void TearDown() override { cancelAll(); }

  // A client of its own for each channel: an ending channel disconnects its client, which marks
  // the disconnection as expected until the client connects again.
  Chan<QRChannelItem> open() { return open(base); }
  Chan<QRChannelItem> open(const Context& ctx) {
    cli = Client::NewClient(device, log, {}, clock);
    auto ch = cli->GetQRChannel(ctx);
    EXPECT_TRUE(ch) << (ch ? "" : ch.error().message());
    return *ch;
  }

  template <class E>
  void dispatch(std::shared_ptr<E> e) {
    (void)cli->dispatchEvent(e);
  }
  void showCodes(std::vector<std::string> codes) {
    auto e = std::make_shared<events::QR>();
    e->Codes = std::move(codes);
    dispatch(e);
  }

  // The emitter has armed a timer of `d` from now (the only timer on this clock).
  bool timerArmed(Duration d) {
    for (int i = 0; i < 5000; ++i) {
      if (clock.nextDeadline() == clock.now() + d) return true;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "next deadline in " << (clock.nextDeadline() - clock.now()).count() << " ns, pending " << clock.pending();
    return false;
  }

  static std::optional<QRChannelItem> next(const Chan<QRChannelItem>& ch) {
    auto [ctx, cancel] = Context::background().withTimeout(10s);
    auto it = ch.recv(ctx);
    cancel();
    if (!it) return std::nullopt;
    return *it;
  }
  static bool closed(const Chan<QRChannelItem>& ch) {
    auto [ctx, cancel] = Context::background().withTimeout(10s);
    auto it = ch.recv(ctx);
    cancel();
    return !it && pv::is(it.error(), ErrChanClosed);
  }

  const Context bg = Context::background();
  ManualClock& clock = keptClock();
  Context base;
  Context::CancelFunc cancelAll;
  store::testing::TempDB db;
  std::shared_ptr<store::Device> device;
  std::shared_ptr<testsupport::RecordingLogger> log = std::make_shared<testsupport::RecordingLogger>();
  std::shared_ptr<Client> cli;
};

TEST_F(QRChan, CodesArePacedAndTheLastOneEndsWithTimeout) {
  struct Case {
    size_t codes;
    std::vector<Duration> shown;
  } cases[] = {
      {6, {60s, 20s, 20s, 20s, 20s, 20s}},
      {5, {20s, 20s, 20s, 20s, 20s}},
      {0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codes);
    auto ch = open();
    std::vector<std::string> codes;
    for (size_t i = 0; i < c.codes; ++i) codes.push_back("code-" + std::to_string(i));
    TimePoint start = clock.now();
    showCodes(codes);
    for (size_t i = 0; i < c.shown.size(); ++i) {
      auto it = next(ch);
      ASSERT_TRUE(it);
      EXPECT_EQ(it->Event, "code");
      EXPECT_EQ(it->Code, codes[i]);
      EXPECT_EQ(it->Timeout, c.shown[i]);
      ASSERT_TRUE(timerArmed(c.shown[i]));
      clock.advance(c.shown[i]);
    }
    auto last = next(ch);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Event, "timeout");
    EXPECT_TRUE(closed(ch));
    EXPECT_EQ(clock.now() - start, c.codes == 6 ? Duration(160s) : Duration(c.codes * 20s));
  }
  // Codes are never logged.
  for (const auto& ln : log->lines()) EXPECT_EQ(ln.text.find("code-"), std::string::npos) << ln.text;
}

TEST_F(QRChan, RotationReplacesTheSecretInTheCurrentAndRemainingCodes) {
  auto ch = open();
  std::vector<std::string> codes;
  for (int i = 0; i < 6; ++i) codes.push_back("ref" + std::to_string(i) + ",OLD,x,OLD");
  showCodes(codes);
  auto rotate = [&](std::string from, std::string to) {
    auto r = std::make_shared<events::RotateADVSecret>();
    r->OldSecret = std::move(from);
    r->NewSecret = std::move(to);
    dispatch(r);
  };
  ASSERT_EQ(next(ch)->Timeout, 60s);
  ASSERT_TRUE(timerArmed(60s));
  // While the first of six is shown: shown again at once, rotated, for 60 s again.
  rotate("OLD", "NEW");
  auto again = next(ch);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Code, "ref0,NEW,x,OLD");  // only the first occurrence
  EXPECT_EQ(again->Timeout, 60s);
  ASSERT_TRUE(timerArmed(60s));
  clock.advance(60s);
  auto second = next(ch);
  EXPECT_EQ(second->Code, "ref1,NEW,x,OLD");
  ASSERT_TRUE(timerArmed(20s));
  rotate("NEW", "NEWER");
  auto rotated = next(ch);
  EXPECT_EQ(rotated->Code, "ref1,NEWER,x,OLD");
  EXPECT_EQ(rotated->Timeout, 20s);
  ASSERT_TRUE(timerArmed(20s));
  clock.advance(20s);
  EXPECT_EQ(next(ch)->Code, "ref2,NEWER,x,OLD");
}

// The client's own rotation: OldSecret is the text in the codes shown so far; a rotation request
// from anyone but the server is ignored.
TEST_F(QRChan, ServerRotationRequestRotatesTheDevicesSecret) {
  auto ch = open();
  std::string old = pv::base64Encode(device->AdvSecretKey.view());
  showCodes({"r," + old + ",1", "r2," + old + ",1"});
  ASSERT_TRUE(timerArmed(20s));
  auto request = [](AttrValue from) {
    return std::make_shared<const Node>(Node{"notification", AttrMap{{"from", std::move(from)}, {"type", "companion_reg_refresh"}},
                                             NodeList{Node{"pair-device-rotate-qr", std::nullopt, {}}}});
  };
  cli->handleCompanionRegRefresh(bg, request(NewJID("123", "s.whatsapp.net")));
  EXPECT_EQ(pv::base64Encode(device->AdvSecretKey.view()), old);
  cli->handleCompanionRegRefresh(bg, request(ServerJID));
  std::string now = pv::base64Encode(device->AdvSecretKey.view());
  EXPECT_NE(now, old);
  EXPECT_EQ(device->AdvSecretKey.size(), 32u);
  EXPECT_EQ(next(ch)->Code, "r," + old + ",1");
  EXPECT_EQ(next(ch)->Code, "r," + now + ",1");
}

TEST_F(QRChan, FinalEventsEndTheStreamAndLaterEventsAreDropped) {
  struct Case {
    events::EventPtr evt;
    std::string item;
  } cases[] = {
      {std::make_shared<events::PairSuccess>(), "success"},
      {[] {
         auto e = std::make_shared<events::PairError>();
         e->Error = ErrPairInvalidDeviceIdentityHMAC;
         return e;
       }(),
       "error"},
      {std::make_shared<events::Disconnected>(), "timeout"},
      {std::make_shared<events::Connected>(), "err-unexpected-state"},
      {std::make_shared<events::LoggedOut>(), "err-unexpected-state"},
      {std::make_shared<events::ClientOutdated>(), "err-client-outdated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    auto ch = open();
    showCodes({"a", "b"});
    ASSERT_EQ(next(ch)->Event, "code");
    ASSERT_TRUE(timerArmed(20s));
    dispatch(std::make_shared<events::QRScannedWithoutMultidevice>());  // not final
    EXPECT_EQ(next(ch)->Event, "err-scanned-without-multidevice");
    (void)cli->dispatchEvent(c.evt);
    auto it = next(ch);
    ASSERT_TRUE(it);
    EXPECT_EQ(it->Event, c.item);
    if (c.item == "error") {
      EXPECT_TRUE(pv::is(it->Error, ErrPairInvalidDeviceIdentityHMAC));
    }
    dispatch(std::make_shared<events::Disconnected>());
    EXPECT_TRUE(closed(ch));
    // The emitter stopped: no timer is left on the clock once the handler is gone.
    for (int i = 0; i < 5000 && clock.pending() > 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(clock.pending(), 0u);
  }
}

TEST_F(QRChan, AReaderThatFallsBehindEndsThePairing) {
  // Six codes and the final item fit without a reader.
  auto fits = open();
  showCodes({"1", "2", "3", "4", "5", "6"});
  for (Duration d : {60s, 20s, 20s, 20s, 20s, 20s}) {
    ASSERT_TRUE(timerArmed(d));
    clock.advance(d);
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(next(fits)->Event, "code");
  EXPECT_EQ(next(fits)->Event, "timeout");
  EXPECT_TRUE(closed(fits));

  // Ten codes: the ninth finds the queue full; closed without a final item. (The fifth is the
  // one shown while six are left, so it gets 60 s.)
  auto behind = open();
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(std::to_string(i));
  showCodes(ten);
  for (int i = 0; i < 8; ++i) {
    Duration d = i == 4 ? Duration(60s) : Duration(20s);
    ASSERT_TRUE(timerArmed(d));
    clock.advance(d);
  }
  ASSERT_TRUE(log->waitCount("Output channel didn't accept code, exiting QR emitter", 1));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(next(behind)->Code, std::to_string(i));
  EXPECT_TRUE(closed(behind));
}

// A reader that stopped reading stalls the dispatching task only until the channel's context
// ends; the end also closes a channel that never got codes (its caller's connect failed).
TEST_F(QRChan, TheChannelsContextBoundsPutsAndClosesIt) {
  auto [ctx, cancel] = base.withCancel();
  auto ch = open(ctx);
  for (int i = 0; i < 8; ++i) dispatch(std::make_shared<events::QRScannedWithoutMultidevice>());
  std::atomic<bool> returned{false};
  std::thread blocked([&] {
    dispatch(std::make_shared<events::QRScannedWithoutMultidevice>());
    returned = true;
  });
  cancel();
  blocked.join();
  EXPECT_TRUE(returned);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(next(ch)->Event, "err-scanned-without-multidevice");
  EXPECT_TRUE(closed(ch));

  auto [ctx2, cancel2] = base.withCancel();
  auto idle = open(ctx2);
  cancel2();
  EXPECT_TRUE(closed(idle));
}

TEST_F(QRChan, RefusedForAPairedDevice) {
  testing::markLinked(*device, ParseJID("1:2@s.whatsapp.net").value());
  auto ch = cli->GetQRChannel(bg);
  ASSERT_FALSE(ch);
  EXPECT_TRUE(pv::is(ch.error(), ErrQRStoreContainsID));
  EXPECT_EQ(ch.error().message(), "GetQRChannel can only be called when there's no user ID in the client's Store");
}

}  // namespace
}  // namespace tandri
