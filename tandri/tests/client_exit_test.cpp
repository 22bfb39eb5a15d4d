// A process that exits while the client's own tasks still hold the last reference to the client:
// exit waits for them, they end by themselves, and the client with its database is gone before
// the TLS library's and the file layer's exit clean-up.
#include "tandri/client.hpp"

#include "tandri/store/sqlstore/container.hpp"
#include "tandri/store/sqlstore/upgrades/tests/temp_db.hpp"
#include "tandri/tests/recording_logger.hpp"
#include "testing/devices/linked_device.hpp"
#include "testing/fakewa/fake_wa.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

namespace tandri {
namespace {

using namespace std::chrono_literals;

// What the child leaves to its exit, checked by a handler that runs after the client's exit
// handling (registered before any joined work exists, so it runs after the handler that waits).
struct LeftAtExit {
  testing::FakeWA* server = nullptr;
  store::testing::TempDB* db = nullptr;
  std::weak_ptr<Client> client;
  std::weak_ptr<sqldb::DB> database;
};
LeftAtExit* leftAtExit = nullptr;

void checkAtExit() {
  const bool clientGone = leftAtExit->client.expired(), dbGone = leftAtExit->database.expired();
  std::fprintf(stderr, "client gone %d, database closed %d\n", clientGone, dbGone);
  if (!clientGone || !dbGone) return;  // the rest may still be in use: leave it
  delete leftAtExit->server;
  delete leftAtExit->db;
}

// Connects, drops every reference of its own once connected (the keep-alive loop, the handler
// loop and whatever the login started still hold the client), then exits at once or after an
// automatic reconnect has started waiting.
[[noreturn]] void exitWhileTasksHoldTheClient(bool midReconnect) {
  std::atexit(checkAtExit);
  leftAtExit = new LeftAtExit();
  auto fw = testing::FakeWA::start({});
  if (!fw) std::_Exit(2);
  leftAtExit->server = fw->release();
  auto* server = leftAtExit->server;
  ChatEndpoint::useForTesting({server->url(), "https://web.whatsapp.com", server->rootPublicKey(),
                               HTTPClient{false, server->caPEM()}});
  leftAtExit->db = new store::testing::TempDB();
  const Context bg = Context::background();
  ClientSettings settings;
  settings.keepAliveIntervalMin = 20ms;
  settings.keepAliveIntervalMax = 30ms;
  settings.reconnectStep = 1h;  // the second attempt waits (the first starts at once)
  {
    auto container = store::Container::NewWithDB(leftAtExit->db->db, "sqlite3", nullptr).value();
    if (!container->Upgrade(bg)) std::_Exit(3);
    auto device = container->NewDevice();
    testing::markLinked(*device, ParseJID("1234567890:5@s.whatsapp.net").value());
    if (!container->PutDevice(bg, *device)) std::_Exit(4);
    auto log = std::make_shared<testsupport::RecordingLogger>();
    auto cli = Client::NewClient(device, log, settings);
    auto connected = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    cli->AddEventHandler([connected, once](const events::EventPtr& e) {
      if (e->kind() == events::Kind::Connected) std::call_once(*once, [&] { connected->set_value(); });
    });
    if (!cli->Connect()) std::_Exit(5);
    if (connected->get_future().wait_for(10s) != std::future_status::ready) std::_Exit(6);
    if (midReconnect) {
      // The first attempt dials at once and fails; the second waits an hour.
      server->pause();
      if (!log->waitCount("Automatically reconnecting after", 2)) std::_Exit(7);
    }
    leftAtExit->client = cli;
    leftAtExit->database = leftAtExit->db->db;
  }
  leftAtExit->db->db.reset();
  std::exit(0);
}

TEST(ClientExit, TasksHoldingTheClientEndBeforeExitCleanUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // What this checks is the order of teardown at exit, not leaks: the TLS library's own objects
  // still held at exit would change the child's exit status under LeakSanitizer.
  const char* old = std::getenv("ASAN_OPTIONS");
  const std::string kept = old ? old : "";
  ::setenv("ASAN_OPTIONS", (kept + " detect_leaks=0").c_str(), 1);
  for (bool midReconnect : {false, true}) {
    SCOPED_TRACE(midReconnect ? "during a reconnect" : "connected");
    EXPECT_EXIT(exitWhileTasksHoldTheClient(midReconnect), ::testing::ExitedWithCode(0),
                "client gone 1, database closed 1");
  }
  old ? (void)::setenv("ASAN_OPTIONS", kept.c_str(), 1) : (void)::unsetenv("ASAN_OPTIONS");
}

// What the client's own stop does to work in flight (a wait cancelled, the connection gone) is
// told from every other failure, and only once it has stopped.
TEST(ClientExit, OnlyTheOwnStopsCancellationsAreItsOwn) {
  store::testing::TempDB db;
  auto container = store::Container::NewWithDB(db.db, "sqlite3", nullptr).value();
  ASSERT_TRUE(container->Upgrade(Context::background()));
  auto cli = Client::NewClient(container->NewDevice(), nullptr, {});
  const pv::Error cancelled = pv::errorf("failed to read: %w", ErrCanceled),
                  cut = pv::errorf("send: %w", ErrNotConnected), closed = pv::errorf("ack: %w", ErrSocketClosed),
                  other = pv::Error::make("disk I/O error"), deadline = pv::errorf("query: %w", ErrDeadlineExceeded),
                  answered = pv::errorf("failed to get prekey count: %w", ErrIQDisconnected);
  for (const auto& e : {cancelled, cut, closed, answered, other, deadline}) {
    EXPECT_FALSE(cli->endedByOwnStop(e)) << e.message();
  }
  cli->Disconnect();
  EXPECT_TRUE(cli->endedByOwnStop(cancelled));
  EXPECT_TRUE(cli->endedByOwnStop(cut));
  EXPECT_TRUE(cli->endedByOwnStop(closed));
  EXPECT_TRUE(cli->endedByOwnStop(answered)) << "a query the own Disconnect answered with the stream's end";
  EXPECT_FALSE(cli->endedByOwnStop(other));
  EXPECT_FALSE(cli->endedByOwnStop(deadline));
  cli->stopForExit();
  EXPECT_TRUE(cli->endedByOwnStop(cancelled));
  EXPECT_FALSE(cli->endedByOwnStop(other));
}

}  // namespace
}  // namespace tandri
