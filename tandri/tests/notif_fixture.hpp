// A linked client on a temporary device database, not connected, with every dispatched event
// recorded: for the sans-I/O tests of the notification, call, presence, channel and history
// handlers. Node builders keep the test tables short.
#pragma once

#include "tandri/tests/event_log.hpp"
#include "tandri/client.hpp"

#include "tandri/binary/attrs.hpp"
#include "tandri/store/sqlstore/container.hpp"
#include "tandri/store/sqlstore/upgrades/tests/temp_db.hpp"
#include "tandri/tests/recording_logger.hpp"
#include "testing/devices/linked_device.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace tandri::notiftest {

using namespace std::chrono_literals;

using EventLog = testsupport::EventLog;

// Attributes as the decoder gives them: addresses ("…@server", or a bare "s.whatsapp.net") as
// JIDs, everything else as text.
using TextAttrs = std::initializer_list<std::pair<std::string, std::string>>;
inline AttrValue attrValue(const std::string& v) {
  if (v.find('@') != std::string::npos || v == "s.whatsapp.net") {
    if (auto j = ParseJID(v)) return *j;
  }
  return v;
}
inline Node node(std::string tag, TextAttrs attrs = {}, NodeContent content = {}) {
  std::optional<AttrMap> m;
  if (attrs.size()) {
    m.emplace();
    for (const auto& [k, v] : attrs) m->set(k, attrValue(v));
  }
  return Node{std::move(tag), std::move(m), std::move(content)};
}
inline NodeRef ref(Node n) { return std::make_shared<const Node>(std::move(n)); }
inline Blob blob(std::string_view s) { return Blob(pv::Bytes(s.begin(), s.end())); }
inline JID jid(std::string_view s) { return ParseJID(s).value(); }

class NotifClient : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override { cli.reset(); }

  // A new client on the same device database (a restart when called again after reopen()).
  void open() {
    auto c = store::Container::NewWithDB(db.db, "sqlite3", nullptr);
    ASSERT_TRUE(c);
    container = *c;
    ASSERT_TRUE(container->Upgrade(bg));
    auto first = container->GetFirstDevice(bg);
    ASSERT_TRUE(first);
    device = *first;
    if (!device->ID) {
      testing::markLinked(*device, jid("1234567890:5@s.whatsapp.net"));
      device->LID = jid("98765:5@lid");
      ASSERT_TRUE(container->PutDevice(bg, *device));
    }
    cli = Client::NewClient(device, log, clientSettings(), clientClock());
    cli->AddEventHandlerWithSuccessStatus([log = eventLog, fail = failures](const events::EventPtr& e) {
      const bool ok = fail->fetch_sub(1) <= 0;  // before the event is seen, so a test may set it then
      log->add(e);
      return ok;
    });
  }

  virtual ClientSettings clientSettings() { return {}; }
  virtual Clock& clientClock() { return Clock::real(); }

  const Context bg = Context::background();
  store::testing::TempDB db;
  std::shared_ptr<store::Container> container;
  std::shared_ptr<store::Device> device;
  std::shared_ptr<testsupport::RecordingLogger> log = std::make_shared<testsupport::RecordingLogger>();
  std::shared_ptr<Client> cli;
  // Shared with the handler: tasks of a finished test's client may still dispatch.
  std::shared_ptr<EventLog> eventLog = std::make_shared<EventLog>();
  // The handler reports failure while this is above 0, counting down.
  std::shared_ptr<std::atomic<int>> failures = std::make_shared<std::atomic<int>>(0);
  EventLog& events = *eventLog;
};

}  // namespace tandri::notiftest
