// App-state changes across a crash of the service: another own device archives a chat and marks
// it read, the server says so ("server_sync", kept until acknowledged, as offline notifications
// are), and the service program is killed with SIGKILL just before its Nth database write after
// that, for N = 1, 2, … until a run gets through without dying. Each killed run is started again
// on the same data directory and server. Whatever write it died at, both changes reach the event
// stream, the first of each in the order the device made them; the kept mutations and the
// collection's version end where a run without a kill leaves them.
#include "services/wa/tests/recv_rig.hpp"
#include "tandri/appstate/patch_info.hpp"
#include "testing/fakeappstate/other_device.hpp"
#include "testing/fakepeer/mailbox.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace pv::wa {
namespace {

using namespace std::chrono_literals;
namespace fake = tandri::testing;

const pv::Bytes kKeyID = {0, 0, 0, 0, 0x3C};
const pv::Bytes kKeyData = pv::toBytes("app state key of the account");

tandri::Node serverSync(const std::string& id) {
  return tandri::Node{"notification",
                      tandri::AttrMap{{"id", id}, {"type", std::string("server_sync")}, {"from", tandri::ServerJID},
                                      {"t", std::string("1700000000")}},
                      tandri::NodeList{tandri::Node{
                          "collection", tandri::AttrMap{{"name", std::string("regular_low")}, {"version", std::string("1")}}, {}}}};
}

// Which change each chatstate record of `chat` in the stream is: "archived" or "read".
std::vector<std::string> changesOf(const std::vector<test::StreamRecord>& records, const std::string& chat) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    auto j = nlohmann::json::parse(r.data, nullptr, false);
    if (!j.is_object() || j.value("type", "") != "chatstate" || j.value("jid", "") != chat) continue;
    out.push_back(j.contains("archived") ? "archived" : j.contains("read") ? "read" : "other");
  }
  return out;
}

struct Ending {
  bool killed = false;
  std::vector<std::string> changes;  // of the chat, in stream order
  int64_t kept = -1;                 // kept mutations left in the device store
  int64_t version = -1;              // of regular_low
  std::vector<std::string> records;
  std::vector<std::string> log;      // of the run, and of the next one after a kill
};

// The kept mutations and the collection's version, read beside the running service.
void read(test::RecvService& s, Ending& end) {
  tandri::Context bg = tandri::Context::background();
  auto db = openDB(s.dir.path() + "/wa.db", test::kRigDBKey);
  ASSERT_TRUE(db);
  if (auto row = (*db)->queryRow(bg, "SELECT count(*) FROM tandri_app_state_pending"); row && *row) {
    (void)(*row)->scan(end.kept);
  }
  if (auto row = (*db)->queryRow(bg, "SELECT version FROM tandri_app_state_version WHERE name='regular_low'"); row && *row) {
    (void)(*row)->scan(end.version);
  }
  (*db)->close();
}

// One run of the road with the kill before the `nth` write after the notification.
Ending runKilledAt(int nth) {
  Ending end;
  test::RecvService s;
  tandri::Context bg = tandri::Context::background();
  {
    auto db = openDB(s.dir.path() + "/wa.db", test::kRigDBKey);
    EXPECT_TRUE(db);
    if (!db) return end;
    auto dev = tandri::store::Container::NewWithDB(*db, "sqlite3", nullptr).value()->GetFirstDevice(bg).value();
    EXPECT_TRUE(dev->AppStateKeys->PutAppStateSyncKey(bg, kKeyID, {kKeyData, {}, 1}));
    (*db)->close();
  }
  fake::FakeAppState appState(*s.server);
  fake::OtherDevice other;
  other.addKey(kKeyID, kKeyData);
  fake::Mailbox box(*s.server);
  const auto first = tandri::ParseJID("4915177@s.whatsapp.net").value();
  const auto chat = tandri::ParseJID("4915188@s.whatsapp.net").value();
  const auto now = tandri::Clock::real().now();

  // The collection's first version is a full sync, which gives no events: the device is synced
  // to version 1 before the kill is armed.
  EXPECT_TRUE(other.push(appState, tandri::appstate::BuildArchive(first, true, {}, std::nullopt, now), kKeyID));
  EXPECT_TRUE(s.start({"--kill-at-write", std::to_string(nth)}));
  EXPECT_TRUE(s.waitLoggedIn(0));
  box.deliver(serverSync("SYNC1"));
  EXPECT_TRUE(box.waitKeptAtMost(0, 20s)) << "the first sync was not acknowledged";

  EXPECT_TRUE(other.push(appState, tandri::appstate::BuildArchive(chat, true, {}, std::nullopt, now), kKeyID));
  EXPECT_TRUE(other.push(appState, tandri::appstate::BuildMarkChatAsRead(chat, true, {}, std::nullopt, now), kKeyID));
  s.proc->signal(SIGUSR2);
  EXPECT_EQ(s.proc->stdoutLine(), "armed\n");
  const size_t conns = s.server->connections().size();
  box.deliver(serverSync("SYNC2"));
  // The kill may come at any write from here on: before the acknowledgement, or after it, in the
  // wait below or in the stop. A killed run is started again once, without the kill.
  auto restartIfKilled = [&] {
    if (end.killed || s.proc->wait(0ms) != 128 + SIGKILL) return;
    end.killed = true;
    s.ended();
    end.log = s.lastLog;
    end.log.push_back("--- killed; started again");
    EXPECT_TRUE(s.start()) << "restart after the kill at write " << nth;
    EXPECT_TRUE(s.waitLoggedIn(conns));
  };
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    restartIfKilled();
    if (box.waitKeptAtMost(0, 5ms)) break;
  }
  EXPECT_TRUE(box.waitKeptAtMost(0, 20s)) << "the notification was never acknowledged";
  // The kept mutations are offered after the connect and let go once their events are taken;
  // every record stored before that is in the stream read after it.
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    restartIfKilled();
    read(s, end);
    auto all = s.storedRecords();
    end.changes = changesOf(all, chat.toString());
    end.records.clear();
    for (const auto& r : all) end.records.push_back(std::to_string(r.seq) + " " + r.data);
    if (end.kept == 0 && std::count(end.changes.begin(), end.changes.end(), "read") > 0) break;
    std::this_thread::sleep_for(10ms);
  }
  const int stopped = s.stop();
  if (stopped == 128 + SIGKILL && !end.killed) {
    end.killed = true;  // at a write of the stop itself, after all was checked
  } else {
    EXPECT_EQ(stopped, 0);
  }
  end.log.insert(end.log.end(), s.lastLog.begin(), s.lastLog.end());
  return end;
}

TEST(AppStateAcrossKills, BothChangesReachTheStreamWhicheverWriteTheServiceDiesAt) {
  int duplicates = 0, n = 1;
  for (;; ++n) {
    SCOPED_TRACE("killed before write " + std::to_string(n));
    Ending e = runKilledAt(n);
    EXPECT_EQ(e.changes.empty() ? "" : e.changes.front(), "archived") << "the archive comes first";
    EXPECT_NE(std::find(e.changes.begin(), e.changes.end(), "read"), e.changes.end()) << "the read was lost";
    duplicates += static_cast<int>(e.changes.size()) - 2;
    EXPECT_EQ(e.kept, 0) << "kept mutations were left behind";
    EXPECT_EQ(e.version, 3);
    if (HasFailure()) {
      for (const auto& line : e.log) std::printf("%s\n", line.c_str());
      for (const auto& line : e.records) std::printf("record %s\n", line.c_str());
    }
    if (!e.killed || HasFailure() || n >= 400) break;
  }
  EXPECT_LT(n, 400) << "the road never ended without a kill";
  if (!HasFailure()) {
    std::printf("app state kills: killed before each of writes 1 to %d, then a run without a kill; %d changes "
                "given twice\n", n - 1, duplicates);
  }
}

}  // namespace
}  // namespace pv::wa
