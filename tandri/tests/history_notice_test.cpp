// A history-sync notice from the own phone, as the message handling takes it: queued for the
// worker only once it is kept in the pending store, receipted "hist_sync" by the two options'
// rules, and a notice that cannot be kept fails its message (no receipt, no acknowledgement, no
// Message event) until the phone sends it again.
#include "tandri/tests/failing_pending.hpp"
#include "tandri/tests/history_chunk.hpp"
#include "tandri/tests/recv_fixture.hpp"

#include "tandri/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"


namespace tandri::recvtest {
namespace {


struct NoticeCase {
  const char* name;
  bool manual = false, noReceipt = false;
  bool queued = false, histReceipt = false;
};

class NoticeFixture : public RecvTest {
 protected:
  void SetUp() override {
    RecvTest::SetUp();
    pending = std::make_shared<testsupport::FailingPending>(device->PendingHistory);
    device->PendingHistory = pending;
  }
  std::set<std::string> receiptTypes(const std::string& id) {
    std::set<std::string> out;
    for (auto& r : sent("receipt", id)) out.insert(attr(r, "type"));
    return out;
  }
  std::shared_ptr<testsupport::FailingPending> pending;
};

class HistoryNotice : public NoticeFixture, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(HistoryNotice, QueuedAndReceiptedByTheOptions) {
  const NoticeCase& c = GetParam();
  cli->ManualHistorySyncDownload = c.manual;
  cli->DisableManualHistorySyncReceipt = c.noReceipt;
  connect();
  FakePeer phone(jid("1234567890:0@s.whatsapp.net"));
  PeerLink own(*server, phone, self);
  ASSERT_TRUE(own.sendPlaintext("H1", testing::inlineHistoryMessage(compressedPushNameChunk("n1"))));
  ASSERT_TRUE(waitSent("receipt", "H1", 1));
  settle(own);

  EXPECT_EQ(pending->puts.load(), c.queued ? 1 : 0) << "kept for the worker";
  if (c.histReceipt) ASSERT_TRUE(server->waitUntil([&] { return receiptTypes("H1").count("hist_sync") > 0; }));
  // The receipt task may be late: one after the settle marker's ack would have to be at least as
  // late as this second marker.
  settle(own);
  std::set<std::string> want{"sender"};
  if (c.histReceipt) want.insert("hist_sync");
  EXPECT_EQ(receiptTypes("H1"), want);

  auto msgs = events->of<events::Message>();
  ASSERT_FALSE(msgs.empty());
  const auto& notice = msgs.front()->Msg->protocolmessage().historysyncnotification();
  if (c.queued) {
    auto chunk = events->wait<events::HistorySync>();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->Data->pushnames(0).pushname(), "n1");
  } else {
    // The application downloads it itself, with the same decoding.
    auto hs = cli->DownloadHistorySync(bg, notice, true);
    ASSERT_TRUE(hs) << hs.error().message();
    EXPECT_EQ((*hs)->pushnames(0).pushname(), "n1");
    EXPECT_EQ(events->count(events::Kind::HistorySync), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Options, HistoryNotice,
                         ::testing::Values(NoticeCase{"Default", false, false, true, true},
                                           NoticeCase{"ReceiptOptionAlone", false, true, true, true},
                                           NoticeCase{"Manual", true, false, false, true},
                                           NoticeCase{"ManualWithoutReceipt", true, true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

using HistoryNoticeStore = NoticeFixture;

TEST_F(HistoryNoticeStore, ANoticeThatCannotBeKeptFailsItsMessage) {
  connect();
  FakePeer phone(jid("1234567890:0@s.whatsapp.net"));
  PeerLink own(*server, phone, self);
  pending->failPut = true;
  ASSERT_TRUE(own.sendPlaintext("H1", testing::inlineHistoryMessage(compressedPushNameChunk("kept later"))));
  settle(own);
  settle(own);  // and any receipt task of H1 has had its turn
  EXPECT_EQ(pending->puts.load(), 1);
  EXPECT_TRUE(sent("receipt", "H1").empty());
  EXPECT_TRUE(sent("ack", "H1").empty());
  EXPECT_TRUE(events->of<events::Message>().empty());
  EXPECT_EQ(log->count("Failed to keep history sync notification, leaving its message unacknowledged: disk I/O error"), 1u);

  // The phone sends it again; now it is kept, queued and receipted.
  pending->failPut = false;
  ASSERT_TRUE(own.redeliver("H1"));
  ASSERT_TRUE(waitSent("receipt", "H1", 1));
  auto chunk = events->wait<events::HistorySync>();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->Data->pushnames(0).pushname(), "kept later");
  ASSERT_TRUE(server->waitUntil([&] { return receiptTypes("H1") == std::set<std::string>{"hist_sync", "sender"}; }));
  EXPECT_EQ(events->of<events::Message>().size(), 1u);
}

}  // namespace
}  // namespace tandri::recvtest
