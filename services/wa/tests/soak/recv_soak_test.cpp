// Soak of the at-least-once promise: a fake peer sends 2,000 messages through the loopback server
// while the service program is killed with SIGKILL at random moments and started again. The
// server keeps every message until the device answers it and sends the kept ones again on each
// new login (testing/fakepeer Mailbox), as the real server does. Meanwhile a parent reads the
// event stream and acknowledges what it handled (stream_parent.hpp), so the queue is emptied as
// it goes. Afterwards every message the server saw answered with a receipt or an ack must have
// reached the parent, no record may have come out of order and nothing may be left unacked; the
// duplicates (a kill between storing a record and clearing the decrypted-event buffer, or before
// the parent's ack landed) are counted and reported, never failed on.
//
// Seed: PV_SOAK_SEED in the environment repeats a run; otherwise a new one is drawn and printed.
#include "services/wa/tests/recv_rig.hpp"
#include "services/wa/tests/soak/stream_parent.hpp"
#include "testing/fakepeer/mailbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

namespace pv::wa {
namespace {

using namespace std::chrono_literals;
namespace fake = tandri::testing;

constexpr int kMessages = 2000;

TEST(RecvSoak, EveryAnsweredMessageIsInTheStreamAcrossKills) {
  uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("PV_SOAK_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::printf("soak seed %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  auto began = std::chrono::steady_clock::now();
  test::RecvService s;
  std::atomic<int> port{0};  // the parent's view of the service: 0 while it is away
  ASSERT_TRUE(s.start());
  port = s.port;
  test::StreamParent parent(port, seed + 1);
  ASSERT_TRUE(s.waitLoggedIn(0));
  ASSERT_TRUE(s.server->waitForPreKeyUploads(1));
  fake::FakePeer peer(tandri::ParseJID("5550009:1@s.whatsapp.net").value());
  ASSERT_TRUE(peer.startSession(*s.server, s.self));
  fake::Mailbox box(*s.server);

  auto send = [&](int i) {
    auto part = peer.encrypt(s.self, fake::textMessage("soak " + std::to_string(i)));
    ASSERT_TRUE(part) << part.error().message();
    box.deliver(fake::messageStanza(peer.jid(), "SOAK" + std::to_string(i), {fake::encNode(*part)}));
  };

  // Rounds: a burst of messages; the kill at a random moment while the service works on them
  // (once a random part of the burst is answered, and a few milliseconds more); a few messages
  // while it is away, which the server keeps; a restart.
  int sent = 0, kills = 0;
  while (sent < kMessages) {
    int burst = uniform(1, 80);
    for (int n = burst; n > 0 && sent < kMessages; --n) send(sent++);
    ASSERT_TRUE(box.waitKeptAtMost(static_cast<size_t>(uniform(0, burst)), 60s));
    std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, 15)));
    size_t conns = s.server->connections().size();
    port = 0;
    s.kill();
    ++kills;
    for (int n = uniform(0, 5); n > 0 && sent < kMessages; --n) send(sent++);
    ASSERT_TRUE(s.start()) << "restart " << kills;
    port = s.port;
    ASSERT_TRUE(s.waitLoggedIn(conns)) << "restart " << kills;
  }
  ASSERT_TRUE(box.waitKeptAtMost(0, 60s)) << box.kept() << " messages never answered";

  // The parent has handled and acknowledged every stored record.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (s.pending() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.pending(), 0) << "records the parent never acknowledged";
  parent.stop();
  const auto tally = parent.tally();
  const auto& inStream = tally.handled;
  auto answered = box.answered();
  EXPECT_EQ(answered.size(), static_cast<size_t>(kMessages));
  int missing = 0, duplicates = 0;
  for (const auto& id : answered) {
    auto it = inStream.find(id);
    if (it == inStream.end()) {
      ++missing;
      ADD_FAILURE() << id << " was answered but never reached the parent";
    } else {
      duplicates += it->second - 1;
    }
  }
  EXPECT_EQ(tally.reordered, 0) << "records out of sequence order";
  EXPECT_EQ(inStream.size(), answered.size()) << "the stream holds only what was sent";
  EXPECT_EQ(missing, 0);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf(
      "soak: %d messages, %d kills, %llu redelivered by the server, %zu answered, %d missing, "
      "%d duplicates and %d reordered at the parent over %d acked chunks, %.1f s\n",
      kMessages, kills, static_cast<unsigned long long>(box.redeliveries()), answered.size(), missing, duplicates,
      tally.reordered, tally.chunks, secs);
  RecordProperty("kills", kills);
  RecordProperty("duplicates", duplicates);
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace pv::wa
