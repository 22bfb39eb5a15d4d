// Connection state, status record and pairing over a fake link, the queue's wait, and the QR text
// read back by an independent decoder.
#include "common/encoding.hpp"
#include "services/wa/db.hpp"
#include "services/wa/qr.hpp"
#include "services/wa/records.hpp"
#include "services/wa/tests/fixture.hpp"
#include "services/wa/waclient.hpp"
#include "services/wa/tests/loopback.hpp"
#include "services/wa/tests/qr_decode.hpp"
#include "tandri/client.hpp"
#include "tandri/proto/runtime.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/store/sqlstore/container.hpp"
#include "tandri/util/hkdfutil.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace pv::wa {
namespace {

using namespace std::chrono_literals;

// A link with no network behind it: a test sets the two flags, feeds pairing items through `ch`,
// and reads from the counters which calls waClient made.
class FakeLink final : public Link {
 public:
  bool isLinked = false, isLoggedIn = false;
  tandri::Chan<QRItem> ch{16};
  // Atomic, since the pairing task may count a call while the test thread reads.
  std::atomic<int> starts{0}, disconnects{0};
  bool linked() override { return isLinked; }
  bool loggedIn() override { return isLoggedIn; }
  std::string me() override { return "4915100000000@s.whatsapp.net"; }
  std::string meLID() override { return ""; }
  pv::Result<tandri::Chan<QRItem>> startPairing(const tandri::Context&) override {
    starts++;
    // The copy handed out shares its queue with `ch`: what a test later sends to `ch`, and its
    // close, reach the pairing task.
    return ch;
  }
  // Fails, so no test gets online through this link.
  pv::Status connect(const tandri::Context&) override { return pv::fail("no route"); }
  void disconnect() override { disconnects++; }
  pv::Status logout(const tandri::Context&) override { return {}; }
};

// A waClient over a fresh database, with its log captured and its clock standing still at
// 1700000000000 ms. `wa` is declared last, so it is destroyed first, while the queue, log and
// clock it was built on still exist; keep it last when adding members.
struct Rig {
  test::TempDir dir;
  std::shared_ptr<tandri::sqldb::DB> db = test::openTestDB(dir);
  Queue q{*db};
  test::CapturedLog cap;
  tandri::ManualClock clock{TimePoint(1700000000000ms)};
  // Not owned: the link belongs to `wa`. It stays null in a rig built without a link.
  FakeLink* link = nullptr;
  std::unique_ptr<waClient> wa;

  // Without a link waClient gets a null pointer, the case of a service that has no protocol
  // client.
  explicit Rig(bool withLink) {
    std::unique_ptr<Link> l;
    if (withLink) {
      auto f = std::make_unique<FakeLink>();
      // Taken before the moves below, which leave `f` empty.
      link = f.get();
      l = std::move(f);
    }
    wa = std::make_unique<waClient>(*db, q, *cap.log, std::move(l), clock);
  }
  // The bodies of up to 1000 unacknowledged records, oldest first; an acknowledged record would be
  // missing here.
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    auto events = q.After(0, 1000);
    for (const auto& e : *events) out.push_back(e.Body);
    return out;
  }
};

TEST(waClient, UnpairedWithoutAClient) {
  Rig r(false);
  r.wa->start();
  auto st = r.wa->Status();
  EXPECT_EQ(st.State, "unpaired");
  // Comparing the whole text pins the omissions too: no "me" or "reason" key appears, while a
  // pending count of 0 and an empty version are kept.
  EXPECT_EQ(pv::json::write(toJson(st)),
            "{\"state\":\"unpaired\",\"pending\":0,\"version\":\"\",\"features\":[\"mention_all\",\"share\","
            "\"link_preview\",\"delete_for_me\"]}");
  EXPECT_EQ(r.bodies(), (std::vector<std::string>{"{\"reason\":\"\",\"state\":\"unpaired\",\"type\":\"state\"}"}));
  struct Case {
    // SendText and Media return values of their own; the `map` calls drop these so that all four
    // results fit one type. The calls run while the array is built, in the order listed.
    pv::Status got;
    int status;
  } cases[] = {
      {r.wa->SendText(tandri::Context::background(), "c", "ID", "t", std::nullopt, {}, false, std::nullopt)
           .map([](TimePoint) {}),
       409},
      {r.wa->Logout(tandri::Context::background()), 409},
      {r.wa->Pair(tandri::Context::background()), 503},
      {r.wa->Media(tandri::Context::background(), "", "x", false).map([](MediaBytes) {}), 404},  // nothing stored
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got);
    // Checked before the next line dereferences it: an error that is no API error must fail the
    // test, not crash it.
    ASSERT_TRUE(asAPIError(c.got.error()));
    EXPECT_EQ(asAPIError(c.got.error())->status, c.status);
  }
}

// A service database beside a chat server that refuses every connection for good (HTTP 403 at
// the upgrade, not retryable), for start-ups over the real device store.
struct RefusingServer {
  // Declared first, so the server is up before the other members are built and goes after them.
  // Tests declare their client after the rig, so the client goes before the server and the
  // database.
  std::unique_ptr<tandri::testing::FakeWA> server = start();
  test::TempDir dir;
  std::shared_ptr<tandri::sqldb::DB> db = test::openTestDB(dir);
  Queue q{*db};
  test::CapturedLog cap;

  static std::unique_ptr<tandri::testing::FakeWA> start() {
    tandri::testing::FakeWAOptions opts;
    opts.defaultScript.refuseStatus = 403;
    auto s = tandri::testing::FakeWA::start(opts);
    // Thrown because this runs in a member's initializer, where a fatal gtest assertion cannot be
    // used: it needs a function returning void. gtest reports the exception as a failure of the
    // test.
    if (!s) throw std::runtime_error(s.error().message());
    test::useLoopbackEndpoint(**s);
    return std::move(*s);
  }
};

// Start-up over the real device store: a fresh database has no device (unpaired); a stored,
// linked device shows in the status, and a first connection refused for good (HTTP 403 at the
// upgrade, not retryable) is reported as "connect_failed".
TEST(waClient, StartUpReadsTheStoredDevice) {
  RefusingServer rig;
  auto& db = rig.db;
  Queue& q = rig.q;
  test::CapturedLog& cap = rig.cap;
  {
    // This client's scope ends before the device is stored, so the next one has to find the device
    // in the database.
    auto wa = newWAClient(tandri::Context::background(), db, q, *cap.log);
    ASSERT_TRUE(wa) << wa.error().message();
    EXPECT_EQ((*wa)->Status().State, "unpaired");
    EXPECT_EQ((*wa)->Status().Me, "");
  }
  test::storeLinkedDevice(db);

  auto wa = newWAClient(tandri::Context::background(), db, q, *cap.log);
  ASSERT_TRUE(wa) << wa.error().message();
  // Read without any wait: newWAClient returns after the first connection attempt is over, and a
  // refused connection is a state to report, not a failure of the start-up.
  auto st = (*wa)->Status();
  EXPECT_EQ(st.State, "disconnected");
  EXPECT_EQ(st.Reason, "connect_failed");
  EXPECT_EQ(st.Me, "4915100000001@s.whatsapp.net");
  EXPECT_EQ(st.MeLID, "123456789@lid");
  // Record 1 was left by the unpaired client above. Exactly two more also shows that the refusal
  // was not followed by another attempt.
  auto events = q.After(1, 10);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].Body, "{\"reason\":\"\",\"state\":\"connecting\",\"type\":\"state\"}");
  EXPECT_EQ((*events)[1].Body, "{\"reason\":\"connect_failed\",\"state\":\"disconnected\",\"type\":\"state\"}");
  auto sent = (*wa)->SendText(tandri::Context::background(), "c", "ID", "t", std::nullopt, {}, false, std::nullopt);
  ASSERT_FALSE(sent);
  EXPECT_EQ(asAPIError(sent.error())->code, "not_connected");
  // A stored device counts as paired even though its connection failed, so pairing is refused for
  // a different reason than sending.
  EXPECT_EQ(asAPIError((*wa)->Pair(tandri::Context::background()).error())->code, "already_paired");
  bool warned = false;
  for (const auto& l : cap.lines()) warned |= l.find("\"msg\":\"connect_failed\"") != std::string::npos;
  EXPECT_TRUE(warned);

  // A context cancelled beforehand makes the start-up itself fail, unlike the refused connection
  // above.
  auto [stopped, cancel] = tandri::Context::background().withCancel();
  cancel();
  EXPECT_FALSE(newWAClient(stopped, db, q, *cap.log));
}

// The service tells the receiver when the protocol client gives a history notification up, so
// the position kept for a part-stored chunk of it goes: nothing would resume it.
TEST(waClient, AHistoryNotificationTheClientGivesUpLeavesNoPosition) {
  RefusingServer rig;
  auto& db = rig.db;
  Queue& q = rig.q;
  test::CapturedLog& cap = rig.cap;
  test::storeLinkedDevice(db);
  tandri::ClientSettings settings;
  // With one attempt allowed, the first failed fetch is already the point of giving up, so the
  // test needs no retry delays.
  settings.historySyncMaxAttempts = 1;
  auto wa = newWAClient(tandri::Context::background(), db, q, *cap.log, tandri::Clock::real(), settings);
  ASSERT_TRUE(wa) << wa.error().message();
  auto cli = (*wa)->protocolClient();
  ASSERT_TRUE(cli);

  // Not connected, the notification's blob cannot be fetched: its one attempt fails.
  WAWebProtobufsE2E::HistorySyncNotification notif;
  notif.set_directpath("/v/t62/given-up");
  // The receiver keeps a streamed chunk's position under the notification's digest.
  const auto encoded = tandri::proto::encode(notif);
  ASSERT_TRUE(encoded);
  const auto digest = tandri::sha256(pv::ByteView(encoded->data(), encoded->size()));
  // The key must match the receiver's byte for byte: 64 hex digits of the SHA-256 of the encoded
  // notification. The message queued below is a copy of the one encoded here; a field set in
  // between would change the digest, and this entry would never be cleared.
  const std::string key = "history_resume:" + pv::hexEncode(pv::ByteView(digest.data(), digest.size()));
  // Stored before the notification is queued, since the client may give it up at any moment after
  // that.
  ASSERT_TRUE(kvPut(tandri::Context::background(), *db, key, "{\"messages\":3}"));
  ASSERT_TRUE(cli->queueHistorySyncNotification(tandri::Context::background(),
                                                std::make_shared<WAWebProtobufsE2E::HistorySyncNotification>(notif)));
  // The removal happens outside this thread, so it is polled for, with 10 s as the limit. Running
  // out of time is not an error here; the check of the key below decides.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!kvGet(*db, key).empty() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  bool gaveUp = false;
  for (const auto& l : cap.lines()) gaveUp |= l.find("Giving up history sync notification after 1 attempts") != l.npos;
  EXPECT_TRUE(gaveUp);
  EXPECT_EQ(kvGet(*db, key), "") << "the given-up chunk's position stayed";
  (*wa)->close();
}

TEST(waClient, StateChangesAreRecordedOnce) {
  Rig r(false);
  r.wa->setState("connected", "");
  // The same state with the same reason adds nothing. The next two calls share a state but differ
  // in reason, so both are recorded: four calls, three records, and as many log lines.
  r.wa->setState("connected", "");
  r.wa->setState("disconnected", "connect_failure_401");
  r.wa->setState("disconnected", "");
  EXPECT_EQ(r.bodies(), (std::vector<std::string>{
                            "{\"reason\":\"\",\"state\":\"connected\",\"type\":\"state\"}",
                            "{\"reason\":\"connect_failure_401\",\"state\":\"disconnected\",\"type\":\"state\"}",
                            "{\"reason\":\"\",\"state\":\"disconnected\",\"type\":\"state\"}",
                        }));
  auto lines = r.cap.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("\"msg\":\"wa_state\",\"reason\":\"connect_failure_401\",\"state\":\"disconnected\""),
            std::string::npos);
  r.wa->phoneSeen();
  r.wa->setKeepAliveSince(1699999999000);
  auto st = r.wa->Status();
  // The time comes from the rig's clock, which nobody advances, hence the exact value.
  EXPECT_EQ(st.PhoneSeenAt, 1700000000000);
  EXPECT_EQ(st.KeepAliveFailingSince, 1699999999000);
  // Written behind waClient's back: Status takes the time from the database instead of remembering
  // it, and text that is no number reads as 0.
  kvSet(*r.db, "phone_seen_at", "garbage");
  EXPECT_EQ(r.wa->Status().PhoneSeenAt, 0);
}

TEST(waClient, PairingRunsOneTaskAndTurnsChannelItemsIntoRecords) {
  Rig r(true);
  r.wa->start();
  ASSERT_TRUE(r.wa->Pair(tandri::Context::background()));
  // A second request while pairing runs succeeds but joins the running task, so the link is
  // started once.
  ASSERT_TRUE(r.wa->Pair(tandri::Context::background()));
  EXPECT_EQ(r.link->starts, 1);
  EXPECT_EQ(r.wa->Status().State, "pairing");
  auto send = [&](QRItem it) { ASSERT_TRUE(r.link->ch.send(tandri::Context::background(), std::move(it))); };
  send({"code", "2@abc,def,ghi", 60s, {}});
  send({"error", "", {}, pv::Error::make("bad pairing 12345678")});
  send({"passkey-request", "", {}, {}});
  send({"success", "", {}, {}});
  send({"err-client-outdated", "", {}, {}});
  send({"timeout", "", {}, {}});
  r.link->ch.close();
  // The items are handled on the pairing task; waiting for its end makes the records, log lines
  // and counters below complete.
  r.wa->waitPairingDone();
  EXPECT_EQ(r.wa->Status().State, "unpaired");
  EXPECT_GE(r.link->disconnects, 2);  // before pairing and after the time-out
  auto b = r.bodies();
  // One record from before the first item, then five for the six items sent: "success" adds none,
  // so b[4] already belongs to "err-client-outdated".
  ASSERT_EQ(b.size(), 6u);
  auto art = renderQR("2@abc,def,ghi");
  ASSERT_TRUE(art);
  EXPECT_EQ(b[1], pv::json::write(toJson(QREvent{"2@abc,def,ghi", *art, 60000}), kRecordJson));
  // The line above builds its expectation with the same functions as the service; this literal
  // start pins the field names and order independently. The 60 s of the item become 60000 ms.
  EXPECT_EQ(b[1].rfind("{\"code\":\"2@abc,def,ghi\",\"terminal\":\"", 0), 0u);
  EXPECT_EQ(b[2], "{\"result\":\"error\",\"type\":\"pair\"}");
  EXPECT_EQ(b[3], "{\"result\":\"passkey_required\",\"type\":\"pair\"}");
  EXPECT_EQ(b[4], "{\"result\":\"err-client-outdated\",\"type\":\"pair\"}");
  EXPECT_EQ(b[5], "{\"result\":\"timeout\",\"type\":\"pair\"}");
  bool sawPairError = false;
  for (const auto& l : r.cap.lines()) {
    if (l.find("pair_error") != std::string::npos) {
      sawPairError = true;
      // The run of digits in the error text is masked as "#" in the log, and the record b[2]
      // carries no error text at all.
      EXPECT_NE(l.find("\"error\":\"bad pairing #\""), std::string::npos) << l;
    }
    // Whoever reads the code text could use it to link a device, so it may appear in the record
    // but in no log line.
    EXPECT_EQ(l.find("2@abc"), std::string::npos) << "QR text in a log line: " << l;
  }
  EXPECT_TRUE(sawPairError);

  // A plain bool, changed only now that the pairing task has ended.
  r.link->isLinked = true;
  auto again = r.wa->Pair(tandri::Context::background());
  ASSERT_FALSE(again);
  EXPECT_EQ(asAPIError(again.error())->code, "already_paired");
  EXPECT_EQ(r.wa->Status().Me, "4915100000000@s.whatsapp.net");
  // Linked but not logged in: not ready for sending, yet the log-out below still goes through.
  auto rd = r.wa->ready();
  EXPECT_EQ(asAPIError(rd.error())->code, "not_connected");
  ASSERT_TRUE(r.wa->Logout(tandri::Context::background()));
  EXPECT_EQ(r.bodies().back(), "{\"reason\":\"logout\",\"state\":\"logged_out\",\"type\":\"state\"}");
}

TEST(Queue, WaitEndsWithItsContextAndAckBoundaries) {
  test::TempDir dir;
  auto db = test::openTestDB(dir);
  Queue q(*db);
  tandri::ManualClock clock;
  auto [ctx, cancel] = tandri::Context::background().withTimeout(1s, clock);
  // The queue is empty, so only the context can end the wait. Moving the clock 2 s passes the 1 s
  // limit whether it happens before or during the wait.
  std::thread t([&clock] { clock.advance(2s); });
  auto got = q.Wait(ctx, 0, 200);
  // Joined before the first fatal assertion: that would return from the test, and destroying a
  // joinable thread ends the program.
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(pv::is(got.error(), tandri::ErrDeadlineExceeded));
  for (int i = 0; i < 3; i++) ASSERT_TRUE(q.Push(pv::json::Value::object()));
  // Numbers start at 1, so acknowledging 0 deletes nothing. A negative start reads like 0, and the
  // start itself is excluded: after 1 comes 2.
  ASSERT_TRUE(q.Ack(0));
  EXPECT_EQ(q.Pending(), 3);
  EXPECT_EQ(q.After(-7, 200)->size(), 3u);
  EXPECT_EQ(q.After(1, 1)->front().Seq, 2);
}

TEST(Records, KeysInByteOrderAndOmissions) {
  struct Case {
    pv::json::Value v;
    std::string want;
  } cases[] = {
      {toJson(ChatEvent{"g@g.us", "A<B"}), "{\"isGroup\":true,\"jid\":\"g@g.us\",\"name\":\"A\\u003cB\",\"type\":\"chat\"}"},
      {toJson(PictureEvent{"u@s.whatsapp.net", false}),
       "{\"jid\":\"u@s.whatsapp.net\",\"removed\":false,\"type\":\"picture\"}"},
      {toJson(NameEvent{"j", "", "N\xe2\x80\xa8", false, "", ""}),
       "{\"jid\":\"j\",\"pushName\":\"N\\u2028\",\"type\":\"name\"}"},
      {toJson(NameEvent{"j", "l@lid", "", true, "", "F"}),
       "{\"alt\":\"l@lid\",\"firstName\":\"\",\"fullName\":\"F\",\"jid\":\"j\",\"type\":\"name\"}"},
      {toJson(GroupEvent{"g", std::nullopt, false, false, true, false, false}),
       "{\"jid\":\"g\",\"meJoined\":true,\"type\":\"group\"}"},
      {toJson(GroupEvent{"g", false, true, false, false, false, false}),
       "{\"announce\":false,\"deleted\":true,\"jid\":\"g\",\"type\":\"group\"}"},
      {toJson(ReceiptEvent{"c", "", {"A", "B"}, "read", true, "s", "", "", 5}),
       "{\"chat\":\"c\",\"ids\":[\"A\",\"B\"],\"kind\":\"read\",\"played\":true,\"sender\":\"s\",\"ts\":5,"
       "\"type\":\"receipt\"}"},
      {toJson(ChatStateEvent{"c", "", std::nullopt, false, std::nullopt, 0, 1000}),
       "{\"jid\":\"c\",\"muted\":false,\"mutedUntil\":1000,\"type\":\"chatstate\"}"},
      {toJson(HistoryProgressEvent{0, 3, 40, "RECENT"}),
       "{\"chunk\":0,\"messages\":3,\"progress\":40,\"syncType\":\"RECENT\",\"type\":\"history_progress\"}"},
      {toJson(HistoryEvent{"g@g.us", "", true, 1000, {ChatMember{"b@s", "a@lid", "", ""}}, {}, "", "FULL"}),
       "{\"chat\":\"g@g.us\",\"isGroup\":true,\"lastTs\":1000,\"members\":[{\"jid\":\"b@s\",\"alt\":\"a@lid\"}],"
       "\"messages\":[],\"name\":\"\",\"syncType\":\"FULL\",\"type\":\"history\"}"},
      {toJson(MessageEvent{"{\"z\":1,\"a\":2}"}), "{\"message\":{\"z\":1,\"a\":2},\"type\":\"message\"}"},
  };
  // Byte order holds for a record's own keys. A member of a history record keeps "jid" before
  // "alt", and a message's JSON is embedded as it stands, with "z" before "a".
  for (const auto& c : cases) EXPECT_EQ(pv::json::write(c.v, kRecordJson), c.want);
}

// Half blocks back to modules, drawn as a bitmap and handed to zbarimg.
TEST(QR, HalfBlockTextDecodesBackToTheCode) {
  const std::string code = "2@Qm9va2luZw==,R0wJHaG4bz8cM1nKtWJt0Fy3Glmrw6/xA4+=,ZmFrZSBpZGVudGl0eQ==,YWR2";
  auto text = renderQR(code);
  ASSERT_TRUE(text);
  std::vector<std::string> rows = test::halfBlockRows(*text);
  size_t n = rows[0].size();
  auto m = qrMatrix(code);
  // The matrix includes the quiet zone, so its side equals the width of the text.
  ASSERT_EQ(m->size(), n);
  // A text line holds two module rows and the side is odd, so the row count is rounded up: a side
  // of 25 would take 13 lines, giving 26 rows.
  EXPECT_EQ(rows.size(), n + 1);  // the odd last row is paired with a light one
  EXPECT_EQ(rows.back(), std::string(n, '0'));
  EXPECT_EQ(rows[0], std::string(n, '0'));  // quiet zone
  EXPECT_EQ(rows[2].substr(0, 2), "00");
  // The quiet zone is two modules wide, so the first dark module sits at row 2, column 2.
  EXPECT_EQ(rows[2][2], '1');  // finder pattern corner

  test::TempDir dir;
  // zbarimg ends its output with a line break, which is not part of the code.
  EXPECT_EQ(test::zbarDecode(rows, dir.path()), code + "\n");
}

}  // namespace
}  // namespace pv::wa
