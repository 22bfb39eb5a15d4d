// The retry tables stay bounded: the counts on their own (lifetime, cap, oldest first), and a
// client flooded with messages that do not decrypt and with retry receipts for its sent messages,
// each with a new message id, keeps no more entries than its settings allow, none of them with
// an id longer than the id rule's.
#include "tandri/fuzz/fuzz_client.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/retry_counts.hpp"

#include <gtest/gtest.h>

namespace tandri {
namespace {

using fuzz::blob;
using fuzz::node;

TEST(RetryCounts, CountsExpireAndTheOldestGoPastTheCap) {
  const TimePoint t0{std::chrono::hours(1000)};
  RetryCounts<std::string> c(std::chrono::minutes(10), 3);
  EXPECT_EQ(c.add("a", t0), 1);
  EXPECT_EQ(c.add("a", t0 + std::chrono::minutes(1)), 2);
  c.add("a", t0) = 7;  // the caller's count is kept
  EXPECT_EQ(c.add("a", t0), 8);
  c.add("b", t0 + std::chrono::minutes(2));
  c.add("c", t0 + std::chrono::minutes(3));
  EXPECT_EQ(c.size(), 3u);
  c.add("d", t0 + std::chrono::minutes(4));                // "a", the oldest, goes
  EXPECT_EQ(c.add("a", t0 + std::chrono::minutes(4)), 1);  // and "b" for it
  EXPECT_EQ(c.add("c", t0 + std::chrono::minutes(4)), 2);
  EXPECT_EQ(c.size(), 3u);
  // Ten minutes after its first count an entry is gone.
  EXPECT_EQ(c.add("c", t0 + std::chrono::minutes(13)), 1);
  EXPECT_EQ(c.size(), 3u);  // "d" and "a" (minute 4) are still kept
  c.add("x", t0 + std::chrono::minutes(14));
  EXPECT_EQ(c.size(), 2u);  // "c" (minute 13) and "x"
  EXPECT_EQ(c.add("c", t0 + std::chrono::minutes(14)), 2);
}

class RetryFlood : public ::testing::Test {
 protected:
  static constexpr size_t Cap = 50;
  static ClientSettings settings() {
    ClientSettings s;
    s.retryCountCap = Cap;
    return s;
  }
  std::shared_ptr<Client> cli = fuzz::makeClient(settings());
  const Context ctx = Context::background();
};

TEST_F(RetryFlood, UndecryptableMessagesLeaveTheTableBounded) {
  for (int i = 0; i < 1000; ++i) {
    Node enc = node("enc", {{"v", "2"}, {"type", "pkmsg"}}, blob(std::string(64, '\x33')));
    Node msg = node("message",
                    {{"from", "5550001:2@s.whatsapp.net"},
                     {"id", "3EB0" + std::to_string(i)},
                     {"t", "1700000000"},
                     {"type", "text"}},
                    NodeList{std::move(enc)});
    cli->handleEncryptedMessage(ctx, std::make_shared<const Node>(std::move(msg)));
  }
  EXPECT_EQ(cli->retryTableSizes().first, Cap);
}

// Ids of 16 KiB (frames go to 16 MiB) break the id rule: the stanzas are refused before
// anything is counted, so the table's entries stay short.
TEST_F(RetryFlood, LongIdsReachNoTable) {
  for (int i = 0; i < 200; ++i) {
    std::string id = std::to_string(i) + std::string(16 << 10, 'A');
    Node msg =
        node("message", {{"from", "5550001:2@s.whatsapp.net"}, {"id", id}, {"t", "1700000000"}, {"type", "text"}},
             NodeList{node("enc", {{"v", "2"}, {"type", "msg"}}, blob(std::string(64, '\x33')))});
    cli->handleEncryptedMessage(ctx, std::make_shared<const Node>(std::move(msg)));
  }
  EXPECT_EQ(cli->retryTableSizes().first, 0u);
}

TEST_F(RetryFlood, RetryReceiptsLeaveTheTableBounded) {
  auto sent = std::make_shared<WAWebProtobufsE2E::Message>();
  sent->set_conversation("sent before");
  cli->GetMessageForRetry = [sent](const JID&, const JID&, const std::string&) { return sent; };
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "3EB0" + std::to_string(i);
    Node receipt =
        node("receipt", {{"from", "5550001:2@s.whatsapp.net"}, {"id", id}, {"t", "1700000000"}, {"type", "retry"}},
             NodeList{node("retry", {{"count", "1"}, {"id", id}, {"t", "1700000000"}, {"v", "1"}}),
                      node("registration", {}, blob(std::string("\x00\x00\x30\x39", 4)))});
    cli->handleReceipt(ctx, std::make_shared<const Node>(std::move(receipt)));
  }
  EXPECT_EQ(cli->retryTableSizes().second, Cap);
}

}  // namespace
}  // namespace tandri
