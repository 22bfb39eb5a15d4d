// Two more soaks of the at-least-once promise through the service program, beside the plain one:
// - a handler that fails now and then: the service's event table refuses a random eighth of its
//   inserts (a trigger in its own database) while the service is killed and restarted, so some
//   stanzas of a batch are left unanswered while the others of the same commit are answered;
// - many chats at once: 24 peers send interleaved bursts. First without kills, where every
//   chat's records must be in the stream in the order its peer sent them; then with kills.
// In both every message that the server saw answered must be in the stream at least once.
//
// Seed: PV_SOAK_SEED in the environment repeats a run; otherwise a new one is drawn and printed.
#include "services/wa/tests/recv_rig.hpp"
#include "testing/fakepeer/mailbox.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

namespace pv::wa {
namespace {

using namespace std::chrono_literals;
namespace fake = tandri::testing;

uint64_t soakSeed() {
  uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("PV_SOAK_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::printf("soak seed %llu\n", static_cast<unsigned long long>(seed));
  return seed;
}

// Message records in the stream: id → how often, and each chat's ids in stream order (first
// occurrences only).
struct StreamView {
  std::map<std::string, int> count;
  std::map<std::string, std::vector<std::string>> byChat;
};

StreamView readStream(test::RecvService& s) {
  StreamView v;
  for (const auto& r : s.storedRecords()) {
    auto j = nlohmann::json::parse(r.data);
    if (j.value("type", "") != "message") continue;
    std::string id = j["message"].value("id", "");
    if (v.count[id]++ == 0) v.byChat[j["message"].value("chat", "")].push_back(id);
  }
  return v;
}

// Every answered id is in the stream, and the stream holds nothing else; the missing count.
int checkAnswered(const fake::Mailbox& box, const StreamView& v, size_t sent) {
  auto answered = box.answered();
  EXPECT_EQ(answered.size(), sent);
  int missing = 0;
  for (const auto& id : answered) {
    if (!v.count.count(id)) {
      ++missing;
      ADD_FAILURE() << id << " was answered but is not in the stream";
    }
  }
  EXPECT_EQ(v.count.size(), answered.size()) << "the stream holds only what was sent";
  return missing;
}

// Kills the service and starts it again; the new login makes the server send what it keeps.
void restart(test::RecvService& s, int kills) {
  size_t conns = s.server->connections().size();
  s.kill();
  ASSERT_TRUE(s.start()) << "restart " << kills;
  ASSERT_TRUE(s.waitLoggedIn(conns)) << "restart " << kills;
}

// The service started and logged in, its pre-keys uploaded.
void startLoggedIn(test::RecvService& s) {
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitLoggedIn(0));
  ASSERT_TRUE(s.server->waitForPreKeyUploads(1));
}

TEST(RecvSoak, AHandlerThatFailsNowAndThenLosesNothingAcrossKills) {
  constexpr int kMessages = 1200;
  std::mt19937_64 rng(soakSeed());
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  test::RecvService s;
  ASSERT_NO_FATAL_FAILURE(startLoggedIn(s));
  fake::FakePeer peer(tandri::ParseJID("5550019:1@s.whatsapp.net").value());
  ASSERT_TRUE(peer.startSession(*s.server, s.self));
  fake::Mailbox box(*s.server);
  ASSERT_TRUE(s.failPushes(true, 8));

  int sent = 0, kills = 0;
  while (sent < kMessages) {
    int burst = uniform(1, 80);
    for (int n = burst; n > 0 && sent < kMessages; --n) {
      auto part = peer.encrypt(s.self, fake::textMessage("flaky " + std::to_string(sent)));
      ASSERT_TRUE(part) << part.error().message();
      box.deliver(fake::messageStanza(peer.jid(), "FLAKY" + std::to_string(sent++), {fake::encNode(*part)}));
    }
    // Those whose record was refused stay kept, so the wait may not be met: the kill comes at a
    // random moment either way (a stalled service shows in the final wait).
    (void)box.waitKeptAtMost(static_cast<size_t>(uniform(0, burst)), 3s);
    std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, 15)));
    restart(s, ++kills);
  }
  ASSERT_TRUE(s.failPushes(false));
  restart(s, ++kills);
  ASSERT_TRUE(box.waitKeptAtMost(0, 60s)) << box.kept() << " messages never answered";
  auto v = readStream(s);
  int missing = checkAnswered(box, v, kMessages);
  EXPECT_EQ(missing, 0);
  std::printf("soak: %d messages, %d kills, %llu redelivered, %d missing\n", kMessages, kills,
              static_cast<unsigned long long>(box.redeliveries()), missing);
  EXPECT_EQ(s.stop(), 0);
}

TEST(RecvSoak, ManyChatsAtOnceKeepEachChatsOrderAndLoseNothingAcrossKills) {
  constexpr int kPeers = 24, kPerPeerCalm = 40, kPerPeerKilled = 40;
  std::mt19937_64 rng(soakSeed());
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  test::RecvService s;
  ASSERT_NO_FATAL_FAILURE(startLoggedIn(s));
  std::vector<std::unique_ptr<fake::FakePeer>> peers;
  for (int p = 0; p < kPeers; ++p) {
    peers.push_back(std::make_unique<fake::FakePeer>(tandri::ParseJID("55501" + std::to_string(100 + p) + ":1@s.whatsapp.net").value()));
    ASSERT_TRUE(peers.back()->startSession(*s.server, s.self));
  }
  fake::Mailbox box(*s.server);
  std::vector<int> next(kPeers, 0);
  std::map<std::string, std::vector<std::string>> sentByChat;
  int sent = 0;
  auto sendOne = [&](int p) {
    auto& peer = *peers[size_t(p)];
    std::string id = "C" + std::to_string(p) + "-" + std::to_string(next[size_t(p)]++);
    auto part = peer.encrypt(s.self, fake::textMessage("chat " + id));
    ASSERT_TRUE(part) << part.error().message();
    box.deliver(fake::messageStanza(peer.jid(), id, {fake::encNode(*part)}));
    sentByChat[peer.jid().ToNonAD().toString()].push_back(id);
    ++sent;
  };

  // Calm: interleaved bursts, no kills; each chat's records in its send order.
  while (sent < kPeers * kPerPeerCalm) {
    int p = uniform(0, kPeers - 1);
    if (next[size_t(p)] >= kPerPeerCalm) continue;
    for (int n = uniform(1, 6); n > 0 && next[size_t(p)] < kPerPeerCalm; --n) sendOne(p);
  }
  ASSERT_TRUE(box.waitKeptAtMost(0, 60s)) << box.kept();
  {
    auto v = readStream(s);
    EXPECT_EQ(checkAnswered(box, v, size_t(sent)), 0);
    for (const auto& [chat, ids] : sentByChat) EXPECT_EQ(v.byChat[chat], ids) << chat;
  }

  // Killed: the same across kills at random moments.
  int kills = 0;
  const int total = kPeers * (kPerPeerCalm + kPerPeerKilled);
  while (sent < total) {
    int burst = uniform(10, 120);
    for (int n = 0; n < burst && sent < total;) {
      int p = uniform(0, kPeers - 1);
      if (next[size_t(p)] >= kPerPeerCalm + kPerPeerKilled) continue;
      sendOne(p);
      ++n;
    }
    ASSERT_TRUE(box.waitKeptAtMost(static_cast<size_t>(uniform(0, burst)), 60s));
    std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, 15)));
    restart(s, ++kills);
  }
  ASSERT_TRUE(box.waitKeptAtMost(0, 60s)) << box.kept() << " messages never answered";
  auto v = readStream(s);
  int missing = checkAnswered(box, v, size_t(total));
  EXPECT_EQ(missing, 0);
  std::printf("soak: %d chats, %d messages, %d kills, %llu redelivered, %d missing\n", kPeers, total, kills,
              static_cast<unsigned long long>(box.redeliveries()), missing);
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace pv::wa
