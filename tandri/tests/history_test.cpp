// History sync: download and decoding of a notification's blob, the state kept from it, and the
// worker's promise that a notification survives a failed handler, a failed download and a
// restart.
#include "tandri/tests/notif_fixture.hpp"

#include "tandri/history_blob.hpp"
#include "tandri/tests/failing_pending.hpp"

#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"

#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tandri::notiftest {
namespace {

using WAWebProtobufsE2E::HistorySyncNotification;
using WAWebProtobufsHistorySync::HistorySync;

std::string zlibOf(const std::string& raw) {
  uLongf len = compressBound(raw.size());
  std::string out(len, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6), Z_OK);
  out.resize(len);
  return out;
}

std::shared_ptr<HistorySyncNotification> inlineNotif(const HistorySync& hs, const std::string& path = "") {
  auto n = std::make_shared<HistorySyncNotification>();
  n->set_initialhistbootstrapinlinepayload(zlibOf(hs.SerializeAsString()));
  if (!path.empty()) n->set_directpath(path);
  return n;
}

HistorySync chunk(int type, uint32_t order) {
  HistorySync hs;
  hs.set_synctype(type);
  hs.set_chunkorder(order);
  hs.set_progress(50);
  return hs;
}

class History : public NotifClient {
 protected:
  ClientSettings clientSettings() override {
    ClientSettings s;
    s.historySyncIdle = 200ms;
    s.historySyncRetryDelay = retryDelay;
    s.historySyncMaxAttempts = 3;
    s.historySyncMaxInflated = 64 * 1024;
    return s;
  }
  size_t pending() { return device->PendingHistory->GetPendingHistorySyncs(bg).value().size(); }
  Duration retryDelay = 20ms;
};

TEST_F(History, DownloadAndDecodeTable) {
  HistorySyncNotification empty;
  empty.set_initialhistbootstrapinlinepayload("");
  HistorySyncNotification remote;
  remote.set_directpath("/v/t62/abc");
  HistorySyncNotification bomb;
  bomb.set_initialhistbootstrapinlinepayload(zlibOf(std::string(200 * 1024, 'A')));
  HistorySyncNotification garbage;
  garbage.set_initialhistbootstrapinlinepayload(zlibOf("\xff\xff\xff\xff"));
  HistorySyncNotification notZlib;
  notZlib.set_initialhistbootstrapinlinepayload("plain text");
  HistorySync noID = chunk(HistorySync::RECENT, 1);
  noID.add_conversations();  // without its required ID
  HistorySyncNotification incomplete;
  incomplete.set_initialhistbootstrapinlinepayload(zlibOf(noID.SerializePartialAsString()));
  HistorySyncNotification truncated;
  truncated.set_initialhistbootstrapinlinepayload(zlibOf(chunk(3, 1).SerializeAsString()).substr(0, 6));
  struct Case {
    const char* name;
    const HistorySyncNotification* notif;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"empty inline payload is not downloaded", &empty, "failed to prepare to decompress: EOF"},
      {"not inline, not connected for the download", &remote, "failed to download: failed to refresh media connections"},
      {"inflates past the bound", &bomb, "failed to decompress: inflated history sync blob exceeds 65536 bytes"},
      {"not a HistorySync", &garbage, "failed to unmarshal: "},
      {"no zlib header", &notZlib, "failed to prepare to decompress: zlib: invalid header"},
      {"a conversation without its ID", &incomplete,
       "failed to unmarshal: proto: required field not set in WAWebProtobufsHistorySync.HistorySync: conversations[0].ID"},
      {"cut short", &truncated, "failed to decompress: "},
  };
  for (const Case& c : cases) {
    auto r = cli->DownloadHistorySync(bg, *c.notif, true);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message().rfind(c.wantPrefix, 0), 0u) << c.name << ": " << r.error().message();
  }

  HistorySync hs = chunk(HistorySync::RECENT, 4);
  auto good = cli->DownloadHistorySync(bg, *inlineNotif(hs), true);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ((*good)->chunkorder(), 4u);
  EXPECT_EQ(log->count("Received history sync (type RECENT, chunk 4, progress 50)"), 1u);

  cli->Seams.downloadHistory = [&](const Context&, const HistorySyncNotification& n) -> pv::Result<pv::Bytes> {
    EXPECT_EQ(n.directpath(), "/v/t62/abc");
    std::string z = zlibOf(hs.SerializeAsString());
    return pv::Bytes(z.begin(), z.end());
  };
  auto fetched = cli->DownloadHistorySync(bg, remote, true);
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ((*fetched)->chunkorder(), 4u);
}

TEST_F(History, StoresWhatTheClientNeeds) {
  HistorySync hs = chunk(HistorySync::INITIAL_BOOTSTRAP, 1);
  auto* m = hs.add_phonenumbertolidmappings();
  m->set_pnjid("4411@c.us");
  m->set_lidjid("7711@lid");
  auto* bad = hs.add_phonenumbertolidmappings();
  bad->set_pnjid("1.2.3@s.whatsapp.net");
  bad->set_lidjid("1@lid");

  auto* group = hs.add_conversations();
  group->set_id("123-456@g.us");
  group->set_tctoken("ignored for groups");
  auto* fromOther = group->add_messages()->mutable_message();
  fromOther->mutable_key()->set_id("G1");
  fromOther->mutable_key()->set_participant("4411@s.whatsapp.net");
  fromOther->set_messagesecret(std::string(32, 'a'));
  auto* fromMe = group->add_messages()->mutable_message();
  fromMe->mutable_key()->set_id("G2");
  fromMe->mutable_key()->set_fromme(true);
  fromMe->set_messagesecret(std::string(32, 'b'));
  auto* direct = hs.add_conversations();
  direct->set_id("4411@s.whatsapp.net");
  direct->set_tctoken("tok");  // no timestamps
  hs.mutable_globalsettings()->set_chatdblidmigrationtimestamp(0);
  hs.set_companionmetanonce("nonce-1");
  hs.set_nctsalt("salt");

  // PN-LID pairs are stored before the conversation's token looks its owner up.
  ASSERT_TRUE(cli->DownloadHistorySync(bg, *inlineNotif(hs), true));
  EXPECT_EQ(device->LIDs->GetLIDForPN(bg, jid("4411@s.whatsapp.net")).value(), jid("7711@lid"))
      << "a legacy-server phone number is stored on the user server";
  EXPECT_EQ(log->count("Failed to parse phone number from history sync"), 1u);
  auto s1 = device->MsgSecrets->GetMessageSecret(bg, jid("123-456@g.us"), jid("4411@s.whatsapp.net"), "G1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->secret, pv::Bytes(32, 'a'));
  auto s2 = device->MsgSecrets->GetMessageSecret(bg, jid("123-456@g.us"), jid("1234567890@s.whatsapp.net"), "G2");
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->secret, pv::Bytes(32, 'b')) << "own messages are stored under the own address without device";
  EXPECT_FALSE(device->PrivacyTokens->GetPrivacyToken(bg, jid("123-456@g.us")).value()) << "no token for a group";
  auto tok = device->PrivacyTokens->GetPrivacyToken(bg, jid("7711@lid")).value();
  ASSERT_TRUE(tok) << "the token of a phone-number chat goes under its LID";
  EXPECT_EQ(tok->Token, pv::Bytes({'t', 'o', 'k'}));
  EXPECT_EQ(tok->Timestamp, TimePoint{});
  EXPECT_EQ(device->LIDMigrationTimestamp, 0) << "a migration time of 0 is not stored";
  EXPECT_EQ(device->CompanionMetaNonce, "nonce-1");
  EXPECT_EQ(device->NCTSalt->GetNCTSalt(bg).value(), pv::Bytes({'s', 'a', 'l', 't'}));

  HistorySync later = chunk(HistorySync::PUSH_NAME, 2);
  later.mutable_globalsettings()->set_chatdblidmigrationtimestamp(1700000000);
  auto* conv = later.add_conversations();
  conv->set_id("5522@s.whatsapp.net");
  auto* msg = conv->add_messages()->mutable_message();
  msg->mutable_key()->set_id("P1");
  msg->set_messagesecret(std::string(32, 'c'));
  ASSERT_TRUE(cli->DownloadHistorySync(bg, *inlineNotif(later), true));
  EXPECT_EQ(device->LIDMigrationTimestamp, 1700000000);
  EXPECT_FALSE(device->MsgSecrets->GetMessageSecret(bg, jid("5522@s.whatsapp.net"), jid("5522@s.whatsapp.net"), "P1").value().secret.size())
      << "a push-name chunk stores no message secrets";
  later.mutable_globalsettings()->set_chatdblidmigrationtimestamp(1800000000);
  ASSERT_TRUE(cli->DownloadHistorySync(bg, *inlineNotif(later), true));
  EXPECT_EQ(device->LIDMigrationTimestamp, 1700000000) << "a known migration time is kept";
}

TEST_F(History, WorkerDeliversDeletesAndKeepsWhatFailed) {
  std::mutex m;
  std::vector<std::string> deleted;
  cli->Seams.deleteMedia = [&](const Context&, const std::string& type, const std::string& path, pv::ByteView,
                               const std::string&) -> pv::Status {
    std::lock_guard l(m);
    deleted.push_back(type + " " + path);
    return {};
  };
  ASSERT_TRUE(cli->queueHistorySyncNotification(bg, inlineNotif(chunk(HistorySync::RECENT, 1), "/path/1")));
  auto first = events.wait<events::HistorySync>(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Data->chunkorder(), 1u);
  EXPECT_EQ(first->Notification->directpath(), "/path/1");
  ASSERT_TRUE(log->waitCount("History sync notification handled", 1));
  EXPECT_EQ(pending(), 0u);
  {
    std::lock_guard l(m);
    EXPECT_EQ(deleted, std::vector<std::string>{"WhatsApp History Keys /path/1"});
  }

  // A handler that fails twice: the event comes again after the retry delay, and the blob stays
  // on the server until a handler took it.
  failures->store(2);
  ASSERT_TRUE(cli->queueHistorySyncNotification(bg, inlineNotif(chunk(HistorySync::RECENT, 2), "/path/2")));
  ASSERT_TRUE(log->waitCount("History sync notification handled", 2));
  EXPECT_EQ(events.count(events::Kind::HistorySync), 4u) << "one event, then three for the second chunk";
  EXPECT_EQ(log->count("History sync event handler failed"), 2u);
  EXPECT_EQ(pending(), 0u);
  std::lock_guard l(m);
  EXPECT_EQ(deleted, (std::vector<std::string>{"WhatsApp History Keys /path/1", "WhatsApp History Keys /path/2"}));
}

// The worker hands out the record without its conversations and the blob they are read from;
// what the client keeps of the conversations (message secrets) is read from the blob too.
TEST_F(History, TheWorkerStreamsTheConversations) {
  HistorySync hs = chunk(HistorySync::RECENT, 5);
  for (const char* id : {"4411@s.whatsapp.net", "4422@s.whatsapp.net"}) {
    auto* c = hs.add_conversations();
    c->set_id(id);
    auto* m = c->add_messages()->mutable_message();
    m->mutable_key()->set_id(std::string("S-") + id);
    m->set_messagesecret(std::string(32, 's'));
  }
  hs.add_pushnames()->set_pushname("Ann");
  ASSERT_TRUE(cli->queueHistorySyncNotification(bg, inlineNotif(hs, "/path/5")));
  auto evt = events.wait<events::HistorySync>(1);
  ASSERT_TRUE(evt);
  ASSERT_TRUE(evt->Blob);
  EXPECT_EQ(evt->Data->conversations_size(), 0);
  EXPECT_EQ(evt->Data->pushnames_size(), 1) << "the other fields stay in the record";
  std::vector<std::string> ids;
  ASSERT_TRUE(forEachConversation(*evt, [&](const WAWebProtobufsHistorySync::Conversation& c) {
    ids.push_back(c.id());
    return pv::Status{};
  }));
  EXPECT_EQ(ids, (std::vector<std::string>{"4411@s.whatsapp.net", "4422@s.whatsapp.net"}));
  ASSERT_TRUE(log->waitCount("Stored 2 message secret keys from history sync", 1)) << log->dump();
  auto secret = device->MsgSecrets->GetMessageSecret(bg, jid("4422@s.whatsapp.net"), jid("4422@s.whatsapp.net"),
                                                     "S-4422@s.whatsapp.net");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->secret, pv::Bytes(32, 's'));
}

// Given up after the last attempt, the notification leaves the store and the program is told,
// once, so that it can drop what it kept of the notification's progress.
TEST_F(History, GivesUpAfterTheLastAttempt) {
  struct GivenUp {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> paths;
  };
  auto givenUp = std::make_shared<GivenUp>();
  cli->HistorySyncGivenUp = [givenUp](const Context&, const HistorySyncNotification& n) {
    std::lock_guard l(givenUp->m);
    givenUp->paths.push_back(n.directpath());
    givenUp->cv.notify_all();
  };
  HistorySyncNotification remote;
  remote.set_directpath("/gone");
  ASSERT_TRUE(cli->queueHistorySyncNotification(bg, std::make_shared<HistorySyncNotification>(remote)));
  ASSERT_TRUE(log->waitCount("Giving up history sync notification after 3 attempts", 1)) << log->dump();
  EXPECT_EQ(log->count("Failed to download history sync: failed to download: failed to refresh media connections"), 3u);
  EXPECT_EQ(pending(), 0u);
  std::unique_lock l(givenUp->m);
  ASSERT_TRUE(givenUp->cv.wait_for(l, 10s, [&] { return !givenUp->paths.empty(); }));
  EXPECT_EQ(givenUp->paths, std::vector<std::string>{"/gone"}) << "told once, after the last attempt";
}

// A store that cannot count the attempts still bounds them: after the last one the notification
// stays in the store for the next login, and no retry is scheduled.
class HistoryUncounted : public History {
 protected:
  ClientSettings clientSettings() override {
    ClientSettings s = History::clientSettings();
    s.historySyncIdle = 1h;
    s.historySyncRetryDelay = 1min;
    return s;
  }
  Clock& clientClock() override { return clock; }
  // The worker waits on this clock: it ends only with the client's background context.
  void TearDown() override {
    if (cli) EXPECT_TRUE(cli->Shutdown());
    History::TearDown();
  }
  ManualClock clock;
};

TEST_F(HistoryUncounted, AttemptsAreBoundedWhenTheStoreCannotCountThem) {
  auto failing = std::make_shared<testsupport::FailingPending>(device->PendingHistory);
  device->PendingHistory = failing;
  failing->failCount = true;
  auto givenUp = std::make_shared<std::atomic<int>>(0);
  cli->HistorySyncGivenUp = [givenUp](const Context&, const HistorySyncNotification&) { ++*givenUp; };
  HistorySyncNotification remote;
  remote.set_directpath("/unreachable");
  ASSERT_TRUE(cli->queueHistorySyncNotification(bg, std::make_shared<HistorySyncNotification>(remote)));
  for (int retry = 1; retry < 3; ++retry) {
    ASSERT_TRUE(clock.waitForTimer(clock.now() + 1min, 10s)) << "retry " << retry << "\n" << log->dump();
    clock.advance(1min);
  }
  ASSERT_TRUE(log->waitCount("Leaving history sync notification for the next login after 3 attempts that could not be counted", 1))
      << log->dump();
  EXPECT_EQ(log->count("Failed to download history sync"), 3u);
  EXPECT_EQ(log->count("Failed to count history sync attempt: disk I/O error"), 3u);
  EXPECT_GT(clock.nextDeadline(), clock.now() + 1min) << "a fourth attempt is scheduled";
  EXPECT_EQ(pending(), 1u) << "the notification is kept for the next login";
  EXPECT_EQ(givenUp->load(), 0) << "nor is it given up";
}

// A retry still waiting when the client stops ends with the stop: Shutdown leaves nothing that
// would queue the notification, and start a worker, after it returned; the notification stays
// in the store for the next login.
using HistoryAtAStop = HistoryUncounted;

TEST_F(HistoryAtAStop, ARetryWaitingAtTheStopEndsWithIt) {
  HistorySyncNotification remote;
  remote.set_directpath("/later");
  ASSERT_TRUE(cli->queueHistorySyncNotification(bg, std::make_shared<HistorySyncNotification>(remote)));
  ASSERT_TRUE(clock.waitForTimer(clock.now() + 1min, 10s)) << "no retry waits\n" << log->dump();
  ASSERT_TRUE(cli->Shutdown());
  EXPECT_EQ(clock.pending(), 0u) << "the stopped client left a retry on its clock";
  clock.advance(1min);
  EXPECT_TRUE(cli->tasks().wait(10s));
  EXPECT_EQ(log->count("Failed to download history sync"), 1u) << log->dump();
  EXPECT_EQ(pending(), 1u) << "the notification is kept for the next login";
}

TEST_F(History, RestartResumesAPendingNotification) {
  HistorySyncNotification remote;
  remote.set_directpath("/later");
  remote.set_chunkorder(9);
  // No downloader in this run: the first attempt fails and the notification stays pending. The
  // retry is far off, so nothing of this run touches the database once the attempt is counted.
  cli.reset();
  retryDelay = 1h;
  open();
  ASSERT_TRUE(cli->queueHistorySyncNotification(bg, std::make_shared<HistorySyncNotification>(remote)));
  ASSERT_TRUE(log->waitCount("Trying the history sync notification again", 1));
  cli.reset();
  device.reset();
  container.reset();
  db.reopen();
  open();
  ASSERT_EQ(pending(), 1u);
  HistorySync hs = chunk(HistorySync::FULL, 9);
  cli->Seams.downloadHistory = [hs](const Context&, const HistorySyncNotification&) -> pv::Result<pv::Bytes> {
    std::string z = zlibOf(hs.SerializeAsString());
    return pv::Bytes(z.begin(), z.end());
  };
  cli->ResumeHistorySync(bg);
  auto evt = events.wait<events::HistorySync>(1);
  ASSERT_TRUE(evt) << log->dump();
  EXPECT_EQ(evt->Notification->directpath(), "/later");
  EXPECT_EQ(evt->Data->synctype(), HistorySync::FULL);
}

}  // namespace
}  // namespace tandri::notiftest
