// The at-least-once rule with the service database failing under the queue (the fault file
// layer below the encrypting one): a record that cannot be stored fails the handler, so the
// client withholds its acknowledgement, and the redelivered event is stored once; a history
// chunk, which is not redelivered, is stored whole on a later attempt or not at all. A batch of
// received messages commits all of its records or none, and answers only once committed; the
// acks' checkpoints keep the drain's syncs few.
#include "services/wa/tests/history_chunks.hpp"
#include "services/wa/tests/received.hpp"
#include "tandri/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "tandri/store/cryptvfs/cryptvfs.hpp"
#include "testing/faultvfs/faultvfs.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace pv::wa {
namespace {

namespace ev = tandri::events;
namespace fv = pv::faultvfs;

constexpr const char* kFault = "pvwa-fault";
constexpr const char* kCryptOverFault = "pvwa-crypt-over-fault";

// The receiver rig's database reopened through the fault layer.
struct FaultRig {
  test::TempDir dir;
  std::shared_ptr<tandri::sqldb::DB> db;
  std::unique_ptr<Queue> q;
  test::CapturedLog cap;
  test::FakeDirectory names;
  test::FakeGroups groups;
  tandri::ManualClock clock;
  std::unique_ptr<Receiver> recv;

  // `crashes`: the fault layer records synced content from the start, for powerLoss().
  explicit FaultRig(ReceiverSettings settings = {.historyAttempts = 3, .historyRetryPause = {}}, bool crashes = false) {
    test::openTestDB(dir)->close();  // creates the service tables
    fv::install(kFault);
    fv::track(crashes);
    if (!tandri::cryptvfs::registerVfs(kCryptOverFault, kFault)) throw std::runtime_error("vfs");
    open();
    restart(settings);
  }
  void open() {
    auto opened = tandri::sqldb::DB::open("file:" + dir.path() + "/wa.db?vfs=" + kCryptOverFault,
                                          [](tandri::sqldb::Conn& c) -> pv::Status {
                                            auto r = c.exec("PRAGMA key = '" + std::string(64, 'a') + "'");
                                            if (!r) return pv::fail(r.error());
                                            return {};
                                          });
    if (!opened) throw std::runtime_error(opened.error().message());
    db = *opened;
  }
  // The machine stops: every file as a power loss could leave it (torn by `seed`), then the
  // service starts again on it, with the fault layer quiet.
  void powerLoss(uint64_t seed, ReceiverSettings settings = {}) {
    recv.reset();
    q.reset();
    db->close();
    db.reset();
    fv::crash(fv::Crash::Tear, seed);
    std::filesystem::remove(dir.path() + "/wa.db-shm");  // shared memory does not survive it
    fv::disarm();
    fv::track(false);
    open();
    restart(settings);
  }
  // A new receiver and queue on the same database, as the next run of the service has them.
  void restart(ReceiverSettings settings) {
    recv.reset();
    q = std::make_unique<Queue>(*db);
    recv = std::make_unique<Receiver>(*db, *q, *cap.log, names, &groups, nullptr, clock, settings);
  }
  ~FaultRig() { fv::disarm(); }
  // Streamed chunks whose position is still kept.
  int64_t resumeRows() {
    auto row = db->queryRow(tandri::Context::background(), "SELECT count(*) FROM pv_kv WHERE key LIKE 'history_resume:%'");
    int64_t n = -1;
    if (row && *row) (void)(*row)->scan(n);
    return n;
  }
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    auto events = q->After(0, 1000);
    for (const auto& e : *events) out.push_back(e.Body);
    return out;
  }
};

TEST(AtLeastOnce, AFailedPushWithholdsTheAcknowledgement) {
  auto receipt = std::make_shared<ev::Receipt>();
  receipt->Chat = receipt->Sender = test::jid("4915111@s.whatsapp.net");
  receipt->MessageIDs = {"A"};
  auto name = std::make_shared<ev::PushName>();
  name->JID = test::jid("4915111@s.whatsapp.net");
  name->NewPushName = "Ann";
  auto picture = std::make_shared<ev::Picture>();
  picture->JID = name->JID;
  auto joined = std::make_shared<ev::JoinedGroup>();
  joined->JID = test::jid("120363000000000001@g.us");
  auto renamed = std::make_shared<ev::GroupInfo>();
  renamed->JID = joined->JID;
  renamed->Name = std::make_shared<tandri::GroupName>();
  renamed->Join = {test::jid("123456789@lid")};  // and the own account joins: two records
  auto left = std::make_shared<ev::GroupInfo>();
  left->JID = joined->JID;
  left->Leave = {test::jid("4915111@s.whatsapp.net")};
  auto image = std::make_shared<ev::Message>(test::message([](test::Content& c) { c.mutable_imagemessage(); }));
  struct {
    const char* name;
    ev::EventPtr evt;
    fv::Op op;
    size_t records = 1;
  } cases[] = {
      {"text message", std::make_shared<ev::Message>(test::message([](test::Content& c) { c.set_conversation("hi"); })),
       fv::Op::Write},
      {"media message: its row", image, fv::Op::Write},
      {"media message: its record (the row's write passes)", image, fv::Op::Sync},
      {"receipt", receipt, fv::Op::Write},
      {"push name", name, fv::Op::Write},
      {"picture", picture, fv::Op::Write},
      {"joined group", joined, fv::Op::Write},
      {"group renamed and joined: both records or none", renamed, fv::Op::Write, 2},
      {"group member left", left, fv::Op::Write},
  };
  for (const auto& c : cases) {
    FaultRig r;
    // The media record's case lets the row's commit through and fails the record's.
    fv::arm(c.op, c.op == fv::Op::Sync ? 2 : 1, true, false);
    EXPECT_FALSE(r.recv->handle(c.evt)) << c.name;
    fv::disarm();
    EXPECT_EQ(r.bodies().size(), 0u) << c.name;
    EXPECT_TRUE(r.recv->handle(c.evt)) << c.name;  // delivered again
    EXPECT_EQ(r.bodies().size(), c.records) << c.name;
  }
}

// A batch of received messages as the client runs it: one transaction on the handler's thread,
// a savepoint per message that the receiver's record joins, the answers after the commit. Whatever
// write or sync of it fails first, with the machine stopping there: nothing is answered unless the
// commit reported success, and the restarted service holds every record of the batch or none
// (all of them when the commit reported success; a commit that took effect and still failed
// leaves records that the redelivery finds handled).
TEST(AtLeastOnce, ABatchWhoseCommitFailsOrIsTornAnswersNothingAndKeepsAllOrNone) {
  std::vector<ev::EventPtr> batch;
  for (const char* id : {"M1", "M2", "M3"}) {
    batch.push_back(std::make_shared<ev::Message>(test::message([id](test::Content& c) { c.set_conversation(id); },
                                                                [id](ev::Message& m) { m.Info.ID = id; })));
  }
  const tandri::Context bg = tandri::Context::background();
  for (fv::Op op : {fv::Op::Write, fv::Op::Sync}) {
    bool outran = false;
    for (int64_t nth = 1; nth < 200 && !outran; ++nth) {
      SCOPED_TRACE(::testing::Message() << (op == fv::Op::Write ? "write " : "sync ") << nth);
      FaultRig r({}, true);
      fv::arm(op, nth, true, true);
      int answered = 0;
      auto st = r.db->doTxn(bg, [&](const tandri::Context& tx) -> pv::Status {
        for (const auto& evt : batch) {
          (void)r.db->doTxn(tx, [&](const tandri::Context&) -> pv::Status {
            if (!r.recv->handle(evt)) return pv::fail("handler failed");
            r.db->afterCommit(tx, [&answered] { ++answered; });
            return {};
          });
        }
        return {};
      });
      outran = !fv::fired();
      r.powerLoss(uint64_t(nth));
      const size_t kept = r.bodies().size();
      EXPECT_TRUE(kept == 0 || kept == batch.size()) << kept << " records of the batch survived";
      if (st) {
        EXPECT_EQ(kept, batch.size()) << "a batch that reported its commit lost records";
        EXPECT_EQ(answered, 3);
      } else {
        EXPECT_EQ(answered, 0) << "a batch whose commit failed answered";
      }
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(outran) << "the batch never outran the fault";
  }
}

// The stream reads while the parent acks, so the log is seldom free to start over and stays past
// any size once it got there: an ack that asked for a checkpoint whenever the log held 1000
// frames made one (a sync of the log and one of the database) at nearly every ack. Asked for
// once per 1000 frames of growth, the checkpoints stay a few for the whole drain.
TEST(QueueSyncs, AcksWhileAStreamReadsCheckpointByTheLogsGrowth) {
  FaultRig r;
  const std::string body(1000, 'x');
  std::vector<pv::json::Value> records(200, pv::json::Value::object().set("type", "message").set("text", body));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(r.q->PushAll(records));  // 20,000 records
  sqlite3* reader = nullptr;
  const std::string uri = "file:" + r.dir.path() + "/wa.db?vfs=" + kCryptOverFault;
  ASSERT_EQ(sqlite3_open_v2(uri.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, ("PRAGMA key = '" + std::string(64, 'a') + "'").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  auto readChunk = [&] {
    // A stream's next chunk: a read transaction that lasts while the next ack is made.
    (void)sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM pv_events", nullptr, nullptr, nullptr), SQLITE_OK);
  };
  const int64_t syncsBefore = fv::calls(fv::Op::Sync);
  int acks = 0;
  for (int64_t seq = 200; seq <= 20000; seq += 200, ++acks) {
    readChunk();
    ASSERT_TRUE(r.q->Ack(seq));
  }
  (void)sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  r.recv.reset();
  r.q.reset();  // waits for a checkpoint still running
  const int64_t syncs = fv::calls(fv::Op::Sync) - syncsBefore;
  EXPECT_LT(syncs, acks / 4) << syncs << " syncs for " << acks << " acks";
}

std::shared_ptr<ev::HistorySync> twoConversations() {
  auto data = std::make_shared<WAWebProtobufsHistorySync::HistorySync>();
  data->set_synctype(WAWebProtobufsHistorySync::HistorySync::FULL);
  for (const char* id : {"4915111@s.whatsapp.net", "4915222@s.whatsapp.net"}) {
    auto* m = data->add_conversations();
    m->set_id(id);
    auto* wm = m->add_messages()->mutable_message();
    wm->mutable_key()->set_id(std::string("M") + id);
    wm->mutable_key()->set_remotejid(id);
    wm->mutable_message()->set_conversation("old");
  }
  auto e = std::make_shared<ev::HistorySync>();
  e->Data = data;
  return e;
}

TEST(AtLeastOnce, AHistoryChunkIsStoredWholeOnALaterAttempt) {
  FaultRig r;
  fv::arm(fv::Op::Write, 1, false, false);  // the first attempt's commit fails, once
  EXPECT_TRUE(r.recv->handle(twoConversations()));
  fv::disarm();
  auto bodies = r.bodies();
  ASSERT_EQ(bodies.size(), 3u);  // two conversations and the progress record, each once
  EXPECT_EQ(bodies[2], R"({"chunk":0,"messages":2,"progress":0,"syncType":"FULL","type":"history_progress"})");
  auto lines = r.cap.lines();
  auto count = [&](const char* msg) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(std::string("\"msg\":\"") + msg + "\"") != l.npos; });
  };
  EXPECT_EQ(count("history_retry"), 1);
  EXPECT_EQ(count("history_sync"), 1);
}

TEST(AtLeastOnce, AHistoryChunkThatCannotBeStoredLeavesNoPart) {
  FaultRig r;
  fv::arm(fv::Op::Write, 1, true, false);
  EXPECT_FALSE(r.recv->handle(twoConversations()));
  fv::disarm();
  EXPECT_EQ(r.bodies().size(), 0u);
  auto lines = r.cap.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("\"msg\":\"history_retry\"") != l.npos; }),
            2);
  EXPECT_NE(lines.back().find("\"msg\":\"history_failed\""), std::string::npos) << lines.back();
  EXPECT_TRUE(r.recv->handle(twoConversations()));  // a later delivery of the same chunk
  EXPECT_EQ(r.bodies().size(), 3u);
}

// A chunk as the history worker hands it out, its conversations read from the blob, is stored in
// batches that each commit with the position after them. Whatever write or sync fails, and
// however long (every later one of the run failing, then the next run of the service taking the
// chunk again; a failing sync leaves its commit in the log, so it takes effect and reports
// failure), each record ends up stored once and in order, as the whole chunk in memory gives
// them, and once the chunk is stored no position of it is kept (unless the fault hit its
// deletion, after the chunk counts as stored).
// A chunk of 8 conversations (13 messages, one conversation with none) and a push name: 7
// history records and the name's before the progress record.
WAWebProtobufsHistorySync::HistorySync eightConversations() {
  WAWebProtobufsHistorySync::HistorySync hs;
  hs.set_synctype(WAWebProtobufsHistorySync::HistorySync::RECENT);
  hs.set_chunkorder(3);
  for (int i = 0; i < 7; ++i) {
    const std::string chat = "49151" + std::to_string(i) + "@s.whatsapp.net";
    auto* c = hs.add_conversations();
    c->set_id(chat);
    for (int j = 0; j <= i % 3; ++j) {
      auto* wm = c->add_messages()->mutable_message();
      wm->mutable_key()->set_id("M" + std::to_string(i) + "-" + std::to_string(j));
      wm->mutable_key()->set_remotejid(chat);
      wm->mutable_message()->set_conversation("old " + std::to_string(j));
    }
  }
  hs.add_conversations()->set_id("status@broadcast");  // yields no record, still counted
  auto* p = hs.add_pushnames();
  p->set_id("4915110@s.whatsapp.net");
  p->set_pushname("Ann");
  return hs;
}

TEST(AtLeastOnce, AStreamedHistoryChunkResumesAfterAFailureAtEveryWrite) {
  const auto hs = eightConversations();
  const ReceiverSettings small{.historyAttempts = 2, .historyRetryPause = {}, .historyBatch = 3};

  std::vector<std::string> want;
  {
    FaultRig whole;
    ASSERT_TRUE(whole.recv->handle(test::wholeChunk(hs)));
    want = whole.bodies();
  }
  ASSERT_EQ(want.size(), 7u + 2u);
  EXPECT_EQ(want.back(), R"({"chunk":3,"messages":13,"progress":0,"syncType":"RECENT","type":"history_progress"})");

  const auto streamed = test::streamedChunk(hs, "/v/t62/chunk-3");
  for (auto [op, what] : {std::pair{fv::Op::Write, "write"}, std::pair{fv::Op::Sync, "sync"}}) {
    bool passed = false;
    for (int64_t nth = 1; nth < 1000 && !passed; ++nth) {
      FaultRig r(small);
      fv::arm(op, nth, true, false);
      const bool first = r.recv->handle(streamed);
      const bool fired = fv::fired();
      fv::disarm();
      if (!fired) {
        EXPECT_TRUE(first) << what << " " << nth;
        EXPECT_EQ(r.bodies(), want) << "no fault from " << what << " " << nth;
        EXPECT_EQ(r.resumeRows(), 0) << what << " " << nth;
        passed = true;
        break;
      }
      if (first) {
        // The fault came after the chunk's last commit, in the deletion of its position: the
        // chunk is stored, once; the position may be left, and only marks it as stored.
        EXPECT_EQ(r.bodies(), want) << what << " " << nth;
        EXPECT_LE(r.resumeRows(), 1) << what << " " << nth;
        continue;
      }
      const size_t before = r.bodies().size();
      r.restart(small);
      EXPECT_TRUE(r.recv->handle(streamed)) << what << " " << nth;
      EXPECT_EQ(r.bodies(), want) << what << " " << nth << " failed; first " << first << ", records before " << before;
      EXPECT_EQ(r.resumeRows(), 0) << what << " " << nth;
      auto logged = r.cap.lines();
      auto done = std::find_if(logged.rbegin(), logged.rend(),
                               [](const std::string& l) { return l.find(R"("msg":"history_sync")") != l.npos; });
      ASSERT_NE(done, logged.rend());
      EXPECT_NE(done->find(R"("conversations":8)"), std::string::npos) << *done;
    }
    EXPECT_TRUE(passed) << "some " << what << " always failed";
  }
}

// Every attempt at a streamed chunk failed part-way: the position stays for the next one. Once
// the protocol client gives the notification up, nothing will resume it, and the position goes.
TEST(AtLeastOnce, AHistoryChunkGivenUpLeavesNoPositionBehind) {
  const auto streamed = test::streamedChunk(eightConversations(), "/v/t62/chunk-5");
  const auto& notif = *streamed->as<ev::HistorySync>()->Notification;
  const ReceiverSettings once{.historyAttempts = 1, .historyRetryPause = {}, .historyBatch = 3};
  bool kept = false;
  for (int64_t nth = 1; nth < 1000 && !kept; ++nth) {
    FaultRig r(once);
    fv::arm(fv::Op::Write, nth, true, false);
    const bool handled = r.recv->handle(streamed);
    const bool fired = fv::fired();
    fv::disarm();
    ASSERT_TRUE(fired) << "no write failed the chunk part-way";
    if (handled || r.resumeRows() != 1) continue;
    kept = true;
    r.recv->forgetHistory(notif);
    EXPECT_EQ(r.resumeRows(), 0);
  }
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace pv::wa
