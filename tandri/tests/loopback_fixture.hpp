// The client of one device against the loopback chat server, with durations scaled down (2 s of
// reconnect step become 50 ms) and every dispatched event recorded. The device is linked unless a
// test calls startServer with `linked` false; the client runs on `clock`, which a test may set
// before startServer (a manual clock must outlive the client's tasks).
#pragma once

#include "tandri/client.hpp"
#include "tandri/store/sqlstore/container.hpp"
#include "tandri/store/sqlstore/upgrades/tests/temp_db.hpp"
#include "tandri/tests/event_log.hpp"
#include "tandri/tests/recording_logger.hpp"
#include "testing/devices/linked_device.hpp"
#include "testing/fakewa/fake_wa.hpp"

#include <gtest/gtest.h>

namespace tandri::testsupport {

inline ClientSettings scaledLoopbackSettings() {
  using namespace std::chrono_literals;
  ClientSettings s;
  s.requestTimeout = 3s;
  s.handshakeTimeout = 2s;
  s.keepAliveResponseDeadline = 500ms;
  s.keepAliveIntervalMin = 40ms;
  s.keepAliveIntervalMax = 60ms;
  s.keepAliveMaxFailTime = 1s;
  s.reconnectStep = 50ms;
  s.retryReconnectWait = 2s;
  s.handlerQueueCloseWait = 1s;
  s.frameCloseTimeout = 1s;
  return s;
}

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override { startServer({}); }

  void startServer(::tandri::testing::FakeWAOptions opts, bool linked = true) {
    auto fw = ::tandri::testing::FakeWA::start(std::move(opts));
    ASSERT_TRUE(fw) << fw.error().message();
    server = std::move(*fw);
    ChatEndpoint::useForTesting({server->url(), "https://web.whatsapp.com", server->rootPublicKey(),
                                 HTTPClient{false, server->caPEM()}});
    auto c = store::Container::NewWithDB(db.db, "sqlite3", nullptr);
    ASSERT_TRUE(c);
    container = *c;
    ASSERT_TRUE(container->Upgrade(bg));
    device = container->NewDevice();
    if (linked) {
      ::tandri::testing::markLinked(*device, ParseJID("1234567890:5@s.whatsapp.net").value());
      ASSERT_TRUE(container->PutDevice(bg, *device));
    }
    cli = Client::NewClient(device, log, settings, *clock);
    cli->AddEventHandler([log = eventLog](const events::EventPtr& e) { log->add(e); });
  }

  void TearDown() override {
    if (cli) cli->Disconnect();
    server.reset();
  }

  int64_t deviceRows() { return db.count("SELECT count(*) FROM tandri_device"); }

  const Context bg = Context::background();
  ClientSettings settings = scaledLoopbackSettings();
  Clock* clock = &Clock::real();
  store::testing::TempDB db;
  std::shared_ptr<store::Container> container;
  std::shared_ptr<store::Device> device;
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::unique_ptr<::tandri::testing::FakeWA> server;
  std::shared_ptr<Client> cli;
  // Shared with the handler: tasks of a finished test's client may still dispatch.
  std::shared_ptr<EventLog> eventLog = std::make_shared<EventLog>();
  EventLog& events = *eventLog;
};

}  // namespace tandri::testsupport
