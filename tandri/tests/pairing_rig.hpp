// What the pairing tests share: the loopback chat server with the fake phone, an unpaired device
// in a fresh store, a client for it with shortened durations, and every event it dispatched.
#pragma once

#include "tandri/tests/event_log.hpp"
#include "tandri/client.hpp"
#include "tandri/store/sqlstore/container.hpp"
#include "tandri/store/sqlstore/upgrades/tests/temp_db.hpp"
#include "tandri/tests/recording_logger.hpp"
#include "testing/fakephone/fake_phone.hpp"
#include "testing/fakewa/fake_wa.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace tandri::testsupport {

using namespace std::chrono_literals;

using Events = EventLog;

class PairingRig : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fw = testing::FakeWA::start({});
    ASSERT_TRUE(fw) << fw.error().message();
    server = std::move(*fw);
    phone = std::make_unique<testing::FakePhone>(*server, phoneOptions());
    ChatEndpoint::useForTesting({server->url(), "https://web.whatsapp.com", server->rootPublicKey(),
                                 HTTPClient{false, server->caPEM()}});
    auto c = store::Container::NewWithDB(db.db, "sqlite3", nullptr);
    ASSERT_TRUE(c);
    container = *c;
    ASSERT_TRUE(container->Upgrade(bg));
    newClient();
  }
  void TearDown() override {
    if (cli) cli->Disconnect();
    server.reset();
  }
  virtual testing::FakePhoneOptions phoneOptions() { return {}; }
  // A new unpaired device and its client, with a new event record.
  void newClient() {
    device = container->NewDevice();
    events = std::make_shared<Events>();
    cli = Client::NewClient(device, log, settings());
    cli->AddEventHandler([ev = events](const events::EventPtr& e) { ev->add(e); });
  }
  static ClientSettings settings() {
    ClientSettings s;
    s.requestTimeout = 3s;
    s.handshakeTimeout = 2s;
    s.reconnectStep = 50ms;
    s.handlerQueueCloseWait = 1s;
    s.frameCloseTimeout = 1s;
    return s;
  }

  const Context bg = Context::background();
  store::testing::TempDB db;
  std::shared_ptr<store::Container> container;
  std::shared_ptr<store::Device> device;
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::unique_ptr<testing::FakeWA> server;
  std::unique_ptr<testing::FakePhone> phone;
  std::shared_ptr<Client> cli;
  std::shared_ptr<Events> events;
};

}  // namespace tandri::testsupport
