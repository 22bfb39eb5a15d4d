// App state through the service against the loopback chat server's collections. The routes
// "POST /v1/chatstate" and "POST /v1/delete-for-me" of the service program (its loopback build):
// another own device with the same key reads back the patches they sent. And the rule for a record
// that cannot be stored during a sync: the service database fails under the queue (the fault file
// layer below the encrypting one), and the "chatstate" record still appears, once, when it works.
#include "common/encoding.hpp"
#include "services/wa/db.hpp"
#include "services/wa/tests/client.hpp"
#include "services/wa/tests/fixture.hpp"
#include "services/wa/tests/loopback.hpp"
#include "services/wa/tests/proc.hpp"
#include "services/wa/tests/received.hpp"
#include "services/wa/tests/spawned_sender.hpp"
#include "tandri/store/cryptvfs/cryptvfs.hpp"
#include "tandri/store/sqlstore/upgrades/tests/temp_db.hpp"
#include "tandri/tests/recording_logger.hpp"
#include "testing/fakeappstate/other_device.hpp"
#include "testing/faultvfs/faultvfs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <future>
#include <thread>

namespace pv::wa {
namespace {

using namespace std::chrono_literals;
using test::kToken;
namespace fake = tandri::testing;
namespace fv = pv::faultvfs;

const std::string kDBKey(64, 'f');
const pv::Bytes kKeyID = {0, 0, 0, 0, 0x2B};
const pv::Bytes kKeyData = pv::toBytes("app state key of the account");

class AppStateRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fake::FakeWA::start({});
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    appState = std::make_unique<fake::FakeAppState>(*server);
    other.addKey(kKeyID, kKeyData);
    auto db = openDB(dir.path() + "/wa.db", kDBKey);
    ASSERT_TRUE(db) << db.error().message();
    test::storeLinkedDevice(*db);
    auto dev = tandri::store::Container::NewWithDB(*db, "sqlite3", nullptr).value()->GetFirstDevice(bg).value();
    ASSERT_TRUE(dev->AppStateKeys->PutAppStateSyncKey(bg, kKeyID, {kKeyData, {}, 1}));
    (*db)->close();
    proc = std::make_unique<test::Proc>(test::loopbackArgs(*server),
                                        PV_WA_LOOPBACK_BINARY);
    port = proc->start(test::serviceConfig(kDBKey, dir.path()));
    ASSERT_GT(port, 0);
    for (int i = 0; i < 1000 && status() != "connected"; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(status(), "connected");
  }
  void TearDown() override {
    if (!proc) return;
    proc->signal(SIGTERM);
    EXPECT_EQ(proc->wait(5s), 0);
  }

  std::string status() {
    test::RawClient c(port);
    c.send(test::RawClient::request("GET", "/v1/status", host(), "Bearer " + kToken));
    auto h = c.head();
    if (!h) return "";
    return nlohmann::json::parse(c.body(*h).value_or("{}")).value("state", "");
  }
  std::pair<int, nlohmann::json> post(const std::string& path, const nlohmann::json& body) {
    test::RawClient c(port);
    c.send(test::RawClient::request("POST", path, host(), "Bearer " + kToken, body.dump(),
                                    "Content-Type: application/json\r\n"));
    auto h = c.head();
    if (!h) return {0, {}};
    return {h->status, nlohmann::json::parse(c.body(*h).value_or("{}"))};
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  // What the service has sent that reaches the account or the server: messages, receipts, user
  // queries.
  size_t outgoing() const {
    size_t n = 0;
    for (const auto& r : server->received()) {
      const auto& tag = r.node.Tag;
      if (tag == "message" || tag == "receipt" || (tag == "iq" && test::attrText(r.node, "xmlns") == "usync")) n++;
    }
    return n;
  }

  const tandri::Context bg = tandri::Context::background();
  test::TempDir dir;
  std::unique_ptr<fake::FakeWA> server;
  std::unique_ptr<fake::FakeAppState> appState;
  fake::OtherDevice other;
  std::unique_ptr<test::Proc> proc;
  int port = 0;
};

TEST_F(AppStateRoutes, AChatStateSendsArchiveThenMuteThenReadPatches) {
  auto [code, body] = post("/v1/chatstate", {{"chat", "120363000000000001@g.us"},
                                             {"archive", true},
                                             {"mute", false},
                                             {"read", true},
                                             {"last", {{"id", "3EB0LAST"}, {"sender", "4915122@s.whatsapp.net"}}},
                                             {"lastAt", 1700000000999}});
  ASSERT_EQ(code, 200) << body.dump();
  EXPECT_EQ(body, nlohmann::json::object());

  auto low = other.read(*appState, tandri::WAPatchRegularLow);
  ASSERT_TRUE(low) << low.error().message();
  EXPECT_EQ(fake::indexTexts(*low), (std::vector<std::string>{"archive 120363000000000001@g.us",
                                                     "pin_v1 120363000000000001@g.us",
                                                     "markChatAsRead 120363000000000001@g.us"}));
  EXPECT_EQ(appState->patches("regular_low").size(), 2u);  // archive (with its unpin), then read
  const auto& archive = (*low)[0].Action->archivechataction();
  EXPECT_TRUE(archive.archived());
  ASSERT_EQ(archive.messagerange().messages_size(), 1);
  EXPECT_EQ(archive.messagerange().lastmessagetimestamp(), 1700000000);
  const auto& key = archive.messagerange().messages(0).key();
  EXPECT_EQ(key.id(), "3EB0LAST");
  EXPECT_EQ(key.participant(), "4915122@s.whatsapp.net");
  EXPECT_FALSE(key.fromme());
  EXPECT_TRUE((*low)[2].Action->markchatasreadaction().read());

  auto high = other.read(*appState, tandri::WAPatchRegularHigh);
  ASSERT_TRUE(high) << high.error().message();
  ASSERT_EQ(high->size(), 1u);
  EXPECT_FALSE((*high)[0].Action->muteaction().muted());
  EXPECT_FALSE((*high)[0].Action->muteaction().has_muteendtimestamp());

  // A bad chat is refused before anything is sent.
  EXPECT_EQ(post("/v1/chatstate", {{"chat", "@@"}, {"archive", true}}).first, 400);
  EXPECT_EQ(appState->patches("regular_low").size(), 2u);
}

TEST_F(AppStateRoutes, ADeletionForOneselfIsOnePatchNamingTheMessage) {
  auto [code, body] = post("/v1/delete-for-me", {{"chat", "120363000000000001@g.us"},
                                                 {"target", {{"id", "3EB0DEL"}, {"sender", "4915122:3@s.whatsapp.net"}}},
                                                 {"sentAt", 1700000000999}});
  ASSERT_EQ(code, 200) << body.dump();
  ASSERT_EQ(post("/v1/delete-for-me", {{"chat", "4915122@s.whatsapp.net"},
                                       {"target", {{"id", "3EB0OWN"}, {"fromMe", true}}},
                                       {"sentAt", 0}})
                .first,
            200);
  auto high = other.read(*appState, tandri::WAPatchRegularHigh);
  ASSERT_TRUE(high) << high.error().message();
  EXPECT_EQ(fake::indexTexts(*high), (std::vector<std::string>{
                                "deleteMessageForMe 120363000000000001@g.us 3EB0DEL 0 4915122@s.whatsapp.net",
                                "deleteMessageForMe 4915122@s.whatsapp.net 3EB0OWN 1 0"}));
  ASSERT_EQ(high->size(), 2u);
  EXPECT_EQ((*high)[0].Version, 3);
  const auto& first = (*high)[0].Action->deletemessageformeaction();
  EXPECT_TRUE(first.has_deletemedia());
  EXPECT_FALSE(first.deletemedia());
  EXPECT_EQ(first.messagetimestamp(), 1700000000);
  EXPECT_FALSE((*high)[1].Action->deletemessageformeaction().has_messagetimestamp());
}

// What the account keeps and every device reads back is built only from an address a chat can
// have; a send refused for its address never asks the server about it. Each refusal is 400 with
// a message naming the field.
TEST_F(AppStateRoutes, AddressesThatAreNotChatsAreRefusedBeforeAnythingGoesOut) {
  const size_t before = outgoing();
  const std::vector<std::string> notChats = {
      std::string("1555\0" "0001234@s.whatsapp.net", 27), "15550001234@example.com",
      std::string(5000, '1') + "@s.whatsapp.net", "1555\n0001234@s.whatsapp.net", "status@broadcast",
      "120363000000000099@newsletter"};
  const nlohmann::json id = "3EB0TARGET";
  for (const auto& chat : notChats) {
    for (const auto& [path, body] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"/v1/chatstate", {{"chat", chat}, {"mute", true}}},
             {"/v1/delete-for-me", {{"chat", chat}, {"target", {{"id", id}}}}},
             {"/v1/read", {{"chat", chat}, {"ids", {id}}}},
             {"/v1/history", {{"chat", chat}, {"oldest", {{"id", id}}}, {"at", 1700000000000}}},
         }) {
      auto [code, answer] = post(path, body);
      EXPECT_EQ(code, 400) << path << " " << chat.substr(0, 40);
      EXPECT_EQ(answer.value("error", ""), "bad_request");
      EXPECT_EQ(answer.value("message", "").rfind("chat: ", 0), 0u) << answer.dump();
    }
  }
  const std::vector<std::string> notRecipients = {
      "abc@s.whatsapp.net", "15550001234@c.us", "15550001234@example.com", "15550001234@hosted",
      "15550001234@interop", "123@broadcast", std::string("1555\0" "0001234@s.whatsapp.net", 27)};
  for (const auto& chat : notRecipients) {
    auto [code, answer] = post("/v1/send", {{"chat", chat}, {"id", "ABCDEF0123456789"}, {"text", "hi"}});
    EXPECT_EQ(code, 400) << chat;
    EXPECT_EQ(answer.value("message", "").rfind("chat: ", 0), 0u) << answer.dump();
  }
  // A sender is written into the key or index as given: it must be a person's address.
  const std::string group = "120363000000000001@g.us";
  for (const auto& [path, body, field] : std::vector<std::tuple<std::string, nlohmann::json, std::string>>{
           {"/v1/chatstate", {{"chat", group}, {"read", true}, {"last", {{"id", id}, {"sender", "1555\n@s.whatsapp.net"}}}},
            "last.sender"},
           {"/v1/delete-for-me", {{"chat", group}, {"target", {{"id", id}, {"sender", "15550001234@example.com"}}}},
            "target.sender"},
           {"/v1/read", {{"chat", group}, {"ids", {id}}, {"sender", group}}, "sender"},
       }) {
    auto [code, answer] = post(path, body);
    EXPECT_EQ(code, 400) << path;
    EXPECT_EQ(answer.value("message", "").rfind(field + ": ", 0), 0u) << answer.dump();
  }
  EXPECT_EQ(appState->sends(), 0);
  EXPECT_EQ(outgoing(), before);
}

// A message id goes into what the account keeps (an app-state index) or what goes to the server
// (a read receipt, an edit, a reaction, a history request): every field that names one refuses
// junk with 400 naming the field (a list's element by its index, "ids[1]"), without echoing it,
// before anything goes out. Where a Ref may be
// left out (a reply's quote, a chat state's last message) an empty id names nothing, as before.
TEST_F(AppStateRoutes, MessageIDsThatAreJunkAreRefusedBeforeAnythingGoesOut) {
  using json = nlohmann::json;
  const size_t before = outgoing();
  const std::string chat = "4915122@s.whatsapp.net";
  const std::string huge(200000, 'A');
  struct Junk {
    const char* name;
    json id;
    bool empty;  // reads as no id at all
  };
  const std::vector<Junk> junk = {
      {"empty", "", true},
      {"null", nullptr, true},
      {"a number", 7, false},
      {"a NUL", std::string("3EB0\0AA", 7), false},
      {"a line feed", "3EB0\nAA", false},
      {"a space", "3EB0 AA", false},
      {"DEL", "3EB0\x7f", false},
      {"UTF-8", "3EB0\u00e9", false},
      {"129 bytes", std::string(129, 'A'), false},
      {"200,000 bytes", huge, false},
  };
  struct Field {
    std::string path, field;
    std::function<json(const json& id)> body;
    bool optional = false;
  };
  const std::vector<Field> fields = {
      {"/v1/read", "ids",
       [&](const json& id) {
         return json{{"chat", chat}, {"ids", {"3EB0GOOD", id}}};
       }},
      {"/v1/delete-for-me", "target.id",
       [&](const json& id) {
         return json{{"chat", chat}, {"target", {{"id", id}, {"fromMe", true}}}};
       }},
      {"/v1/react", "target.id",
       [&](const json& id) {
         return json{{"chat", chat}, {"target", {{"id", id}, {"fromMe", true}}}, {"emoji", "x"}};
       }},
      {"/v1/chatstate", "last.id",
       [&](const json& id) {
         return json{{"chat", chat}, {"read", true}, {"last", {{"id", id}, {"fromMe", true}}}};
       },
       true},
      {"/v1/edit", "id",
       [&](const json& id) {
         return json{{"chat", chat}, {"id", id}, {"text", "t"}};
       }},
      {"/v1/revoke", "id",
       [&](const json& id) {
         return json{{"chat", chat}, {"id", id}};
       }},
      {"/v1/history", "oldest.id",
       [&](const json& id) {
         return json{{"chat", chat}, {"oldest", {{"id", id}}}, {"at", 1700000000000}};
       }},
      {"/v1/media", "id",
       [&](const json& id) {
         return json{{"chat", chat}, {"id", id}, {"askPhone", true}};
       }},
      {"/v1/send", "replyTo.id",
       [&](const json& id) {
         return json{
             {"chat", chat}, {"id", "3EB0AABBCCDDEEFF"}, {"text", "t"}, {"replyTo", {{"id", id}, {"fromMe", true}}}};
       },
       true},
  };
  for (const auto& f : fields) {
    for (const auto& j : junk) {
      if (f.optional && j.empty) continue;
      auto [code, answer] = post(f.path, f.body(j.id));
      EXPECT_EQ(code, 400) << f.path << " " << j.name;
      EXPECT_EQ(answer.value("error", ""), "bad_request") << f.path << " " << j.name;
      const std::string message = answer.value("message", "");
      EXPECT_EQ(message.rfind(f.field, 0), 0u) << f.path << " " << j.name << ": " << message;
      if (f.field == "ids" && !j.id.is_number())
        EXPECT_EQ(message.rfind("ids[1]: ", 0), 0u) << j.name << ": " << message;
      EXPECT_LT(message.size(), 80u) << f.path << " " << j.name << ": the id is not echoed";
    }
  }
  EXPECT_EQ(appState->sends(), 0);
  EXPECT_EQ(outgoing(), before);

  // The longest id is taken: its read receipt goes out.
  auto [code, answer] = post("/v1/read", {{"chat", chat}, {"ids", {std::string(128, 'A')}}});
  EXPECT_EQ(code, 200) << answer.dump();
  EXPECT_TRUE(server->waitUntil([&] { return outgoing() > before; }));
}

TEST_F(AppStateRoutes, AFailedPatchStopsTheOnesAfterIt) {
  appState->setConflictAlways(true);  // every send is answered 409
  auto [code, body] = post("/v1/chatstate", {{"chat", "4915122@s.whatsapp.net"}, {"archive", true}, {"read", true}});
  EXPECT_EQ(code, 502) << body.dump();
  EXPECT_EQ(body.value("error", ""), "whatsapp_error");
  EXPECT_EQ(appState->sends(), 2);  // the archive patch and its one resend; no read patch
  EXPECT_TRUE(appState->patches("regular_low").empty());
}

// A patch still in flight when a logout the parent asked for unlinks the device answers what the
// logout left (409 not_paired), not a server fault: the server never answers it, and the logout's
// disconnect ends its wait.
TEST_F(AppStateRoutes, APatchInFlightDuringALogoutAnswersNotPaired) {
  std::promise<void> sent;
  std::atomic<bool> held{false};
  server->setIqHandler([&](int, const tandri::Node& iq) {
    const auto& kids = iq.GetChildren();
    if (kids.size() == 1 && kids[0].Tag == "remove-companion-device") return fake::IqReply::answer(fake::nodes::iqResult(iq));
    if (test::attrText(iq, "xmlns") != "w:sync:app:state" || held.exchange(true)) return fake::IqReply::builtin();
    sent.set_value();
    return fake::IqReply::ignore();
  });
  std::pair<int, nlohmann::json> patch;
  std::thread t([&] { patch = post("/v1/chatstate", {{"chat", "4915122@s.whatsapp.net"}, {"archive", true}}); });
  bool inFlight = sent.get_future().wait_for(10s) == std::future_status::ready;
  auto [code, answer] = post("/v1/logout", nlohmann::json::object());
  t.join();
  ASSERT_TRUE(inFlight);
  EXPECT_EQ(code, 200) << answer.dump();
  EXPECT_EQ(patch, std::make_pair(409, nlohmann::json({{"error", "not_paired"}})));
}

// The service's receiver on a database that fails under its queue, as the event handler of a
// real client that syncs another device's archive from the loopback server.
TEST(AppStateAtLeastOnce, ARecordThatCouldNotBeStoredAppearsOnceThePushWorks) {
  const tandri::Context bg = tandri::Context::background();
  test::TempDir dir;
  test::openTestDB(dir)->close();
  fv::install("pvwa-as-fault");
  ASSERT_TRUE(tandri::cryptvfs::registerVfs("pvwa-as-crypt-over-fault", "pvwa-as-fault"));
  auto db = tandri::sqldb::DB::open("file:" + dir.path() + "/wa.db?vfs=pvwa-as-crypt-over-fault",
                                    [](tandri::sqldb::Conn& c) -> pv::Status {
                                      auto r = c.exec("PRAGMA key = '" + std::string(64, 'a') + "'");
                                      if (!r) return pv::fail(r.error());
                                      return {};
                                    });
  ASSERT_TRUE(db) << db.error().message();
  Queue q(**db);
  test::CapturedLog cap;
  test::FakeDirectory names;
  // The client's tasks may outlive the test by a little and read its clock: it stays.
  static tandri::ManualClock clock{tandri::Clock::real().now()};
  Receiver recv(**db, q, *cap.log, names, nullptr, nullptr, clock);

  auto s = fake::FakeWA::start({});
  ASSERT_TRUE(s) << s.error().message();
  auto server = std::move(*s);
  fake::FakeAppState appState(*server);
  test::useLoopbackEndpoint(*server);
  fake::OtherDevice other(clock);
  other.addKey(kKeyID, kKeyData);
  const tandri::JID chat = test::jid("4915122@s.whatsapp.net");
  const int64_t at = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  ASSERT_TRUE(other.push(appState, tandri::appstate::BuildArchive(chat, true, {}, std::nullopt, clock.now()), kKeyID));

  tandri::store::testing::TempDB deviceDB;
  auto container = tandri::store::Container::NewWithDB(deviceDB.db, "sqlite3", nullptr).value();
  ASSERT_TRUE(container->Upgrade(bg));
  auto device = container->NewDevice();
  tandri::testing::markLinked(*device, tandri::NewADJID("4915100000001", 0, 7));
  ASSERT_TRUE(container->PutDevice(bg, *device));
  ASSERT_TRUE(device->AppStateKeys->PutAppStateSyncKey(bg, kKeyID, {kKeyData, {}, 1}));
  auto log = std::make_shared<tandri::testsupport::RecordingLogger>();
  tandri::ClientSettings settings;
  settings.appStateEventRetryPause = 1s;
  auto cli = tandri::Client::NewClient(device, log, settings, clock);
  cli->AppState.EmitAppStateEventsOnFullSync = true;  // the first fetch of a collection gives its events
  const uint32_t handler =
      cli->AddEventHandlerWithSuccessStatus([&recv](const tandri::events::EventPtr& e) { return recv.handle(e); });
  ASSERT_TRUE(cli->Connect());
  ASSERT_TRUE(cli->WaitForConnection(10s));

  fv::arm(fv::Op::Write, 1, true, false);
  std::thread fetch([&] { EXPECT_TRUE(cli->FetchAppState(bg, tandri::WAPatchRegularLow, false, false)); });
  // Each failure arms its pause on the client's clock before it logs; the second one still fails.
  EXPECT_TRUE(log->waitCount("Handler failed for app state event Archive", 1)) << log->dump();
  clock.advance(1s);
  EXPECT_TRUE(log->waitCount("Handler failed for app state event Archive", 2)) << log->dump();
  {
    auto during = q.After(0, 100);
    EXPECT_TRUE(!during || during->empty());
  }
  fv::disarm();
  clock.advance(2s);
  fetch.join();
  auto rows = q.After(0, 100);
  ASSERT_TRUE(rows);
  std::vector<std::string> bodies;
  for (const auto& r : *rows) bodies.push_back(r.Body);
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"archived":true,"at":)" + std::to_string(at) +
                                              R"(,"jid":"4915122@s.whatsapp.net","type":"chatstate"})"}));
  cli->RemoveEventHandler(handler);  // the receiver dies with this test; the client may not
  cli->Disconnect();
}

}  // namespace
}  // namespace pv::wa
