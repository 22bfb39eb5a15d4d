// The service program (its loopback build, otherwise the product's start-up) against the loopback
// chat server: a stored linked device connects and the event stream says so; the server unlinking
// the device shows as "logged_out"; SIGTERM while connected ends in time with a closing handshake.
#include "common/encoding.hpp"
#include "services/wa/db.hpp"
#include "services/wa/tests/client.hpp"
#include "services/wa/tests/fixture.hpp"
#include "services/wa/tests/loopback.hpp"
#include "services/wa/tests/proc.hpp"
#include "tandri/binary/attrs.hpp"
#include "testing/fakewa/script.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <thread>

namespace pv::wa {
namespace {

using namespace std::chrono_literals;
using test::kToken;
using test::Proc;
using test::RawClient;
namespace fake = tandri::testing;

const std::string kKey(64, 'd');

struct Spawned {
  test::TempDir dir;
  std::unique_ptr<fake::FakeWA> server;
  std::unique_ptr<Proc> proc;
  int port = 0;

  // `prepare` sets the server up before the service first dials it.
  explicit Spawned(fake::FakeWAOptions opts = {}, const std::function<void(fake::FakeWA&)>& prepare = {}) {
    auto s = fake::FakeWA::start(std::move(opts));
    EXPECT_TRUE(s) << s.error().message();
    server = std::move(*s);
    if (prepare) prepare(*server);
    {
      auto db = openDB(dir.path() + "/wa.db", kKey);
      EXPECT_TRUE(db) << db.error().message();
      test::storeLinkedDevice(*db);
      (*db)->close();
    }
    proc = std::make_unique<Proc>(test::loopbackArgs(*server),
                                  PV_WA_LOOPBACK_BINARY);
    port = proc->start(test::serviceConfig(kKey, dir.path()));
    EXPECT_GT(port, 0);
  }

  // The "state" records of the event stream, in order, until `until` is among them.
  std::vector<std::string> statesUntil(const std::string& until) {
    RawClient c(port);
    c.send(RawClient::request("GET", "/v1/events?after=0", "127.0.0.1:" + std::to_string(port), "Bearer " + kToken));
    auto h = c.head();
    EXPECT_TRUE(h && h->status == 200);
    std::vector<std::string> states;
    std::string pending;
    while (auto chunk = c.chunk()) {
      if (chunk->empty()) break;
      pending += *chunk;
      size_t pos;
      while ((pos = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, pos);
        pending.erase(0, pos + 1);
        if (line.rfind("data: ", 0) != 0) continue;
        auto j = nlohmann::json::parse(line.substr(6));
        if (j.value("type", "") != "state") continue;
        states.push_back(j.value("state", "") + "/" + j.value("reason", ""));
        if (states.back() == until) return states;
      }
    }
    return states;
  }

  nlohmann::json status() {
    RawClient c(port);
    c.send(RawClient::request("GET", "/v1/status", "127.0.0.1:" + std::to_string(port), "Bearer " + kToken));
    auto h = c.head();
    if (!h) return {};
    return nlohmann::json::parse(c.body(*h).value_or("{}"));
  }
};

TEST(SpawnedService, ConnectsThenStopsWithAClosingHandshake) {
  Spawned s;
  EXPECT_EQ(s.statesUntil("connected/"), (std::vector<std::string>{"connecting/", "connected/"}));
  EXPECT_EQ(s.status().value("state", ""), "connected");
  ASSERT_TRUE(s.server->waitForPreKeyUploads(1));

  auto begun = std::chrono::steady_clock::now();
  s.proc->signal(SIGTERM);
  EXPECT_EQ(s.proc->wait(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  ASSERT_TRUE(s.server->waitForClosed(0));
  EXPECT_EQ(s.server->connections()[0].clientCloseCode, 1000);
  EXPECT_EQ(s.server->connections().size(), 1u) << "a deliberate stop does not reconnect";
}

// A stop while the first login's pre-key upload waits for its answer: the stop's own Disconnect
// cuts the query off, which is logged at debug, and "wa_stopped" is the last line.
TEST(SpawnedService, AStopDuringThePreKeyUploadLogsWaStoppedLast) {
  std::promise<void> uploading;
  std::atomic<bool> seen{false};
  Spawned s({}, [&](fake::FakeWA& server) {
    server.addStanzaHandler([&](int, const tandri::Node& n) {
      auto a = n.AttrGetter();
      if (n.Tag != "iq" || a.OptionalString("xmlns") != "encrypt" || a.OptionalString("type") != "set") {
        return fake::IqReply::builtin();
      }
      if (!seen.exchange(true)) uploading.set_value();
      return fake::IqReply::ignore();
    });
  });
  ASSERT_EQ(uploading.get_future().wait_for(20s), std::future_status::ready);
  s.proc->signal(SIGTERM);
  EXPECT_EQ(s.proc->wait(test::kStopWait), 0);
  auto log = s.proc->logLines();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("\"msg\":\"wa_stopped\""), std::string::npos) << ::testing::PrintToString(log);
  for (const auto& l : log) EXPECT_EQ(l.find("prekeys"), std::string::npos) << l;
}

TEST(SpawnedService, ServerUnlinkShowsLoggedOutAndUnpaired) {
  fake::FakeWAOptions opts;
  opts.defaultScript.login = fake::Login::streamError("401", "device_removed");
  Spawned s(opts);
  EXPECT_EQ(s.statesUntil("logged_out/unlinked"), (std::vector<std::string>{"connecting/", "logged_out/unlinked"}));
  // The device row goes right after the event; the status then names no account.
  nlohmann::json st;
  for (int i = 0; i < 500; ++i) {
    st = s.status();
    if (!st.contains("me")) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(st.value("state", ""), "logged_out");
  EXPECT_FALSE(st.contains("me")) << st.dump();
  s.proc->signal(SIGTERM);
  EXPECT_EQ(s.proc->wait(5s), 0);
  EXPECT_EQ(s.server->connections().size(), 1u);
}

// Logouts at once: one reaches the server and answers {}; the others wait for it and then see the
// state it left, not a second unlink of a client that is already gone.
TEST(SpawnedService, ConcurrentLogoutsAnswerOnceThenNotPaired) {
  Spawned s;
  // The server forgets the companion the way the phone does, after a moment: the logouts overlap.
  std::atomic<int> removals{0};
  s.server->setIqHandler([&](int, const tandri::Node& iq) {
    const auto& kids = iq.GetChildren();
    if (kids.size() != 1 || kids[0].Tag != "remove-companion-device") return fake::IqReply::builtin();
    removals++;
    return fake::IqReply::answer(fake::nodes::iqResult(iq), 50ms);
  });
  ASSERT_EQ(s.statesUntil("connected/").back(), "connected/");
  constexpr int kLogouts = 10;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kLogouts; ++i) clients.push_back(std::make_unique<RawClient>(s.port));
  const std::string host = "127.0.0.1:" + std::to_string(s.port);
  std::latch go(kLogouts);
  std::vector<std::string> answers(kLogouts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLogouts; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      clients[i]->send(RawClient::request("POST", "/v1/logout", host, "Bearer " + kToken));
      auto h = clients[i]->head();
      answers[i] = h ? std::to_string(h->status) + " " + clients[i]->body(*h).value_or("") : "no answer";
    });
  }
  for (auto& t : threads) t.join();
  std::sort(answers.begin(), answers.end());
  std::vector<std::string> want(kLogouts, "409 {\"error\":\"not_paired\"}\n");
  want[0] = "200 {}\n";
  EXPECT_EQ(answers, want);
  EXPECT_EQ(removals, 1);
  EXPECT_EQ(s.status().value("state", ""), "logged_out");
  s.proc->signal(SIGTERM);
  EXPECT_EQ(s.proc->wait(5s), 0);
}

}  // namespace
}  // namespace pv::wa
