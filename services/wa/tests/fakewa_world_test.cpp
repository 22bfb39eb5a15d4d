// The fakewa program's world, as `scripts/run --fake` offers it, read through the service
// program (its loopback build): the group of the two contacts (its metadata, a group send that
// each member's device decrypts), the directory behind "POST /v1/check", and the pictures. And
// every route of the API against the program with its phone, as the printed commands call them:
// a new data folder paired through the phone, each route answered 2xx, and where a route reaches
// a peer, what fakewa says that peer saw (a contact decrypting, the phone reading a patch with
// the account's key, the phone answering a history request).
#include "services/wa/db.hpp"
#include "services/wa/tests/client.hpp"
#include "services/wa/tests/event_stream.hpp"
#include "services/wa/tests/fixture.hpp"
#include "services/wa/tests/proc.hpp"
#include "services/wa/tests/spawned_sender.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>

namespace pv::wa {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string kKey(64, 'e');

std::string field(std::string line, const std::string& key) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line.rfind(key + " ", 0) == 0 ? line.substr(key.size() + 1) : "";
}

// Which of `want` fakewa has not printed (each line it printed goes to `log`) within about ten
// seconds.
std::vector<std::string> unprinted(test::Proc& fakewa, std::vector<std::string> want, std::vector<std::string>& log) {
  for (int i = 0; i < 10 && !want.empty(); i++) {
    for (const auto& line : fakewa.logLines()) {
      log.push_back(line);
      std::erase_if(want, [&](const std::string& w) { return line.find(w) != std::string::npos; });
    }
  }
  return want;
}

// The fakewa program (with `fakewaArgs`) and the service program's loopback build dialling it,
// on a data folder that holds a linked device when `linked` is set.
class FakewaProgram : public ::testing::Test {
 protected:
  void startBoth(std::vector<std::string> fakewaArgs, bool linked, std::vector<std::string> serviceArgs = {}) {
    fakewa.emplace(std::move(fakewaArgs), PV_FAKEWA_BINARY);
    std::string url = field(fakewa->stdoutLine(), "url"), ca = field(fakewa->stdoutLine(), "ca"),
                root = field(fakewa->stdoutLine(), "root-key");
    ASSERT_FALSE(url.empty() || ca.empty() || root.empty());
    if (linked) {
      auto db = openDB(dir.path() + "/wa.db", kKey);
      ASSERT_TRUE(db) << db.error().message();
      test::storeLinkedDevice(*db);
      (*db)->close();
    }
    std::vector<std::string> args{"--endpoint", url, "--ca", ca, "--root-key", root};
    args.insert(args.end(), serviceArgs.begin(), serviceArgs.end());
    service.emplace(args, PV_WA_LOOPBACK_BINARY);
    port = service->start(test::serviceConfig(kKey, dir.path()));
    ASSERT_GT(port, 0);
    service->keepReadingLog();
  }
  void TearDown() override {
    if (service) {
      service->signal(SIGTERM);
      EXPECT_EQ(service->wait(5s), 0);
    }
    if (fakewa) {
      fakewa->signal(SIGTERM);
      EXPECT_EQ(fakewa->wait(5s), 0);
    }
  }

  test::TempDir dir;
  std::optional<test::Proc> fakewa, service;
  int port = 0;
};

class FakewaWorld : public FakewaProgram {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startBoth({}, true));
    fakewa->closeIn();
    ASSERT_TRUE(test::awaitConnected(port));
  }

  std::pair<int, json> post(const std::string& path, const json& body) {
    test::RawClient c(port);
    c.send(test::RawClient::request("POST", path, "127.0.0.1:" + std::to_string(port), "Bearer " + test::kToken, body.dump(),
                                    "Content-Type: application/json\r\n"));
    auto h = c.head(30s);
    if (!h) return {0, {}};
    return {h->status, json::parse(c.body(*h).value_or("{}"), nullptr, false)};
  }

  std::vector<std::string> missing(std::vector<std::string> want) { return unprinted(*fakewa, std::move(want), log); }

  std::vector<std::string> log;
};

TEST_F(FakewaWorld, GroupMetadataAndAGroupSendThatEachMemberDecrypts) {
  auto [code, chat] = post("/v1/chat", {{"chat", "120363000000000001@g.us"}});
  ASSERT_EQ(code, 200) << chat.dump();
  EXPECT_EQ(chat.value("name", ""), "Loopback Club");
  EXPECT_EQ(chat.value("isGroup", false), true);
  ASSERT_EQ(chat["members"].size(), 2u) << chat.dump();
  EXPECT_EQ(chat["members"][0], json({{"jid", "15550001234000@lid"}, {"alt", "15550001234@s.whatsapp.net"}, {"role", "superadmin"}}));
  EXPECT_EQ(chat["members"][1].value("alt", ""), "15550005678@s.whatsapp.net");

  auto [scode, sent] = post("/v1/send", {{"chat", "120363000000000001@g.us"}, {"id", "3EB0C0FFEE000001"}, {"text", "hello club"}});
  ASSERT_EQ(scode, 200) << sent.dump();
  auto notSeen = missing({"peer 15550001234: got \"hello club\" in 120363000000000001@g.us",
                          "peer 15550005678: got \"hello club\" in 120363000000000001@g.us"});
  EXPECT_TRUE(notSeen.empty()) << notSeen.front();
  if (!notSeen.empty())
    for (const auto& line : log) ADD_FAILURE() << "fakewa: " << line;
}

TEST_F(FakewaWorld, CheckFindsTheContactsAndPicturesAnswer) {
  auto [code, checked] = post("/v1/check", {{"phones", {"+15550001234", "+15550005678", "+15550009999"}}});
  ASSERT_EQ(code, 200) << checked.dump();
  EXPECT_EQ(checked, json({{"results",
                            {{{"query", "+15550001234"}, {"isIn", true}, {"jid", "15550001234@s.whatsapp.net"}},
                             {{"query", "+15550005678"}, {"isIn", true}, {"jid", "15550005678@s.whatsapp.net"}},
                             {{"query", "+15550009999"}, {"isIn", false}}}}}));

  EXPECT_EQ(post("/v1/picture", {{"chat", "15550001234@s.whatsapp.net"}, {"known", "LOOP1"}}),
            std::make_pair(200, json({{"status", "unchanged"}, {"id", "LOOP1"}})));
  EXPECT_EQ(post("/v1/picture", {{"chat", "120363000000000001@g.us"}}), std::make_pair(200, json({{"status", "none"}})));
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class FakewaRoutes : public FakewaProgram {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(startBoth({"--phone"}, false, {"--picture-hosts", "loopback"})); }

  struct Answer {
    int status = 0;
    std::string body;
    json parsed() const { return json::parse(body, nullptr, false); }
  };
  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& type = "application/json") {
    test::RawClient c(port);
    c.send(test::RawClient::request(method, target, "127.0.0.1:" + std::to_string(port), "Bearer " + test::kToken, body,
                                    body.empty() ? "" : "Content-Type: " + type + "\r\n"));
    auto h = c.head(30s);
    if (!h) return {};
    return {h->status, c.body(*h).value_or("")};
  }
  Answer post(const std::string& path, const json& body) { return call("POST", path, body.dump()); }

  // A new data folder paired through fakewa's phone, up to the phone's first history chunk.
  void pairThroughPhone(test::EventStream& st) {
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st.await("state"));
    ASSERT_EQ(call("POST", "/v1/pair").status, 200);
    auto qr = st.await("qr");
    ASSERT_TRUE(qr);
    fakewa->write("scan " + qr->value("code", "") + "\n");
    ASSERT_TRUE(test::awaitConnected(port));
    auto initial = st.await("history");
    ASSERT_TRUE(initial);
    EXPECT_EQ(initial->value("syncType", ""), "INITIAL_BOOTSTRAP");
  }
};

// A stop while the codes of a pairing are showing, none scanned (a Ctrl-C on `scripts/run pair`):
// the pairing ends with the service, which stops as from any other state.
TEST_F(FakewaRoutes, AStopDuringAnUnscannedPairingEndsTheService) {
  for (bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "SIGINT" : "end of input");
    if (!service) {  // the next case on new runs of both
      fakewa->signal(SIGTERM);
      EXPECT_EQ(fakewa->wait(5s), 0);
      fakewa.reset();
      ASSERT_NO_FATAL_FAILURE(startBoth({"--phone"}, false));
    }
    {
      test::EventStream st(port, 0);
      ASSERT_TRUE(st.ok());
      ASSERT_EQ(call("POST", "/v1/pair").status, 200);
      ASSERT_TRUE(st.await("qr"));
    }
    bySignal ? service->signal(SIGINT) : service->closeIn();
    EXPECT_EQ(service->wait(15s), 0);
    auto log = service->logLines();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("\"wa_stopped\""), std::string::npos) << ::testing::PrintToString(log);
    service.reset();
  }
}

TEST_F(FakewaRoutes, EveryRouteAnswers2xx) {
  EXPECT_EQ(call("GET", "/v1/status").status, 200);
  test::EventStream st(port, 0);  // GET /v1/events
  ASSERT_NO_FATAL_FAILURE(pairThroughPhone(st));  // POST /v1/pair

  fakewa->write("image\n");  // fakewa's peer sends FAKEWA1
  std::optional<json> image;
  while ((image = st.await("message")) && image->value("message", json::object()).value("id", "") != "FAKEWA1") {
  }
  ASSERT_TRUE(image);

  const std::string contact = "15550001234@s.whatsapp.net", group = "120363000000000001@g.us", peer = "5550100@s.whatsapp.net";
  struct Route {
    std::string path;
    json body;
  };
  const std::vector<Route> routes{
      {"/v1/ack", {{"seq", 1}}},
      {"/v1/send", {{"chat", contact}, {"id", "3EB0AABBCCDDEEFF0011"}, {"text", "hello"}}},
      {"/v1/send", {{"chat", group}, {"id", "3EB0AABBCCDDEEFF0033"}, {"text", "hello club"}}},
      {"/v1/send-share", {{"chat", contact}, {"id", "3EB0AABBCCDDEEFF0044"}, {"contact", {{"name", "Ada"}, {"vcard", "BEGIN:VCARD\nVERSION:3.0\nFN:Ada\nEND:VCARD"}}}}},
      {"/v1/send-share", {{"chat", contact}, {"id", "3EB0AABBCCDDEEFF0055"}, {"location", {{"lat", 52.52}, {"lng", 13.405}, {"name", "Berlin"}}}}},
      {"/v1/edit", {{"chat", contact}, {"id", "3EB0AABBCCDDEEFF0011"}, {"text", "hello again"}, {"sentAt", nowMs()}}},
      {"/v1/react", {{"chat", contact}, {"target", {{"id", "3EB0AABBCCDDEEFF0011"}, {"fromMe", true}}}, {"emoji", "👍"}}},
      {"/v1/revoke", {{"chat", contact}, {"id", "3EB0AABBCCDDEEFF0011"}, {"sentAt", nowMs()}}},
      {"/v1/read", {{"chat", peer}, {"sender", peer}, {"ids", {"FAKEWA1"}}}},
      {"/v1/check", {{"phones", {"+15550001234", "+15550005678", "+15550009999"}}}},
      {"/v1/chat", {{"chat", group}}},
      {"/v1/resolve", {{"chat", group}, {"users", {"15550001234000", "15550005678"}}}},
      {"/v1/picture", {{"chat", contact}, {"known", "LOOP1"}}},
      {"/v1/picture", {{"chat", contact}}},
      {"/v1/picture", {{"chat", group}}},
      {"/v1/chatstate", {{"chat", contact}, {"archive", true}}},
      {"/v1/delete-for-me", {{"chat", contact}, {"target", {{"id", "3EB0AABBCCDDEEFF0011"}, {"fromMe", true}}}, {"sentAt", nowMs()}}},
      {"/v1/history", {{"chat", contact}, {"oldest", {{"id", "HIST0001"}, {"sender", contact}}}, {"at", 1700000000000}, {"count", 4}}},
      {"/v1/media", {{"chat", peer}, {"id", "FAKEWA1"}}},
  };
  for (const auto& r : routes) {
    auto a = post(r.path, r.body);
    EXPECT_GE(a.status, 200) << r.path << " " << r.body.dump() << " -> " << a.body;
    EXPECT_LT(a.status, 300) << r.path << " " << r.body.dump() << " -> " << a.body;
    if (r.path == "/v1/picture" && !r.body.contains("known") && r.body["chat"] == contact) {
      EXPECT_EQ(a.parsed().value("status", ""), "set") << a.body;  // downloaded from fakewa's media host
    }
  }
  auto media = call("POST", "/v1/send-media?chat=15550001234%40s.whatsapp.net&id=3EB0AABBCCDDEEFF0022&kind=image&mime=image%2Fjpeg&name=p.jpg",
                    std::string("\xFF\xD8\xFF\xE0", 4) + std::string(3000, 'p'), "image/jpeg");
  EXPECT_EQ(media.status, 200) << media.body;

  auto history = st.await("history");
  ASSERT_TRUE(history);
  EXPECT_EQ(history->value("syncType", ""), "ON_DEMAND");
  EXPECT_EQ(history->value("messages", json::array()).size(), 4u);
  fakewa->write("appstate\n");  // the phone reads the patches of the chat-state and delete-for-me routes
  EXPECT_EQ(post("/v1/logout", json::object()).status, 200);

  std::vector<std::string> want{"phone: shared 1 app-state key(s) with 15551234567:11@s.whatsapp.net",
                                "phone: sent the initial history (2 messages)",
                                "peer 15550001234: got \"hello\"",
                                "peer 15550005678: got \"hello club\" in 120363000000000001@g.us",
                                "peer 15550001234: got image image/jpeg, 3004 bytes, downloaded and checked",
                                "phone: answered the history request for 15550001234@s.whatsapp.net (4 messages before HIST0001) on the media host",
                                "phone: regular_low v1 set archive 15550001234@s.whatsapp.net",
                                "phone: regular_high v1 set deleteMessageForMe 15550001234@s.whatsapp.net 3EB0AABBCCDDEEFF0011 1 0"};
  std::vector<std::string> log;
  want = unprinted(*fakewa, std::move(want), log);
  EXPECT_TRUE(want.empty()) << ::testing::PrintToString(want) << "\n" << ::testing::PrintToString(log);
}

// `scripts/run --fake pair`, stopped, then `scripts/run --fake` on the same data folder: new runs of
// fakewa (its phone a new Signal identity, its collections empty) and of the service; the phone
// shares the keys again at the device's login, and a chat-state patch is read with them.
TEST_F(FakewaRoutes, ANewRunOfBothSharesTheKeysAgain) {
  {
    test::EventStream st(port, 0);
    ASSERT_NO_FATAL_FAILURE(pairThroughPhone(st));
  }
  TearDown();
  service.reset();
  fakewa.reset();
  ASSERT_NO_FATAL_FAILURE(startBoth({"--phone"}, false));
  std::vector<std::string> log;
  EXPECT_EQ(unprinted(*fakewa, {"phone: shared 1 app-state key(s) with 15551234567:11@s.whatsapp.net"}, log),
            std::vector<std::string>{})
      << ::testing::PrintToString(log);
  ASSERT_TRUE(test::awaitConnected(port));
  auto a = post("/v1/chatstate", {{"chat", "15550005678@s.whatsapp.net"}, {"archive", true}});
  EXPECT_EQ(a.status, 200) << a.body;
  fakewa->write("appstate\n");
  EXPECT_EQ(unprinted(*fakewa, {"phone: regular_low v1 set archive 15550005678@s.whatsapp.net"}, log), std::vector<std::string>{})
      << ::testing::PrintToString(log);
}

}  // namespace
}  // namespace pv::wa
