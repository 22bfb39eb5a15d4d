// A client for the lookup tests: a linked device (1234567890:5@s.whatsapp.net) on a fresh store,
// every dispatched event recorded, and on request the loopback chat server with its lookup
// answers and a logged-in connection.
#pragma once

#include "tandri/tests/event_log.hpp"
#include "tandri/client.hpp"

#include "tandri/store/sqlstore/container.hpp"
#include "tandri/store/sqlstore/upgrades/tests/temp_db.hpp"
#include "tandri/tests/recording_logger.hpp"
#include "testing/devices/linked_device.hpp"
#include "testing/fakewa/fake_wa.hpp"
#include "testing/fakewa/lookups.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

namespace tandri::lookuptest {

using namespace std::chrono_literals;

inline JID jid(std::string_view text) { return ParseJID(text).value(); }

using Events = testsupport::EventLog;

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = store::Container::NewWithDB(db.db, "sqlite3", nullptr);
    ASSERT_TRUE(c);
    container = *c;
    ASSERT_TRUE(container->Upgrade(bg));
    device = container->NewDevice();
    testing::markLinked(*device, jid("1234567890:5@s.whatsapp.net"));
    ASSERT_TRUE(container->PutDevice(bg, *device));
    makeClient();
  }

  void TearDown() override {
    if (cli) cli->Disconnect();
    server.reset();
  }

  void makeClient() {
    ClientSettings s;
    s.requestTimeout = 3s;
    s.retryReconnectWait = 1s;
    s.reconnectStep = 50ms;
    cli = Client::NewClient(device, log, s);
    cli->AddEventHandler([e = events](const events::EventPtr& evt) { e->add(evt); });
  }

  // Starts the loopback server with its lookup answers and logs in.
  void connect() {
    auto fw = testing::FakeWA::start({});
    ASSERT_TRUE(fw) << fw.error().message();
    server = std::move(*fw);
    lookups.emplace(*server);
    ChatEndpoint::useForTesting({server->url(), "https://web.whatsapp.com", server->rootPublicKey(),
                                 HTTPClient{false, server->caPEM()}});
    makeClient();
    ASSERT_TRUE(cli->Connect());
    ASSERT_TRUE(cli->WaitForConnection(10s)) << log->dump();
  }

  // The last query of `xmlns` that the server received.
  std::optional<Node> lastQuery(const std::string& xmlns) {
    std::optional<Node> out;
    for (const auto& r : server->received()) {
      const Node& n = r.node;
      const AttrValue* v = n.Attrs ? n.Attrs->find("xmlns") : nullptr;
      const auto* s = v ? std::get_if<std::string>(v) : nullptr;
      if (n.Tag == "iq" && s && *s == xmlns) out = n;
    }
    return out;
  }

  const Context bg = Context::background();
  store::testing::TempDB db;
  std::shared_ptr<store::Container> container;
  std::shared_ptr<store::Device> device;
  std::shared_ptr<testsupport::RecordingLogger> log = std::make_shared<testsupport::RecordingLogger>();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::unique_ptr<testing::FakeWA> server;
  std::optional<testing::LookupsServer> lookups;
  std::shared_ptr<Client> cli;
};

}  // namespace tandri::lookuptest
