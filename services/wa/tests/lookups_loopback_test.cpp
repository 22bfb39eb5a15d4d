// The lookup routes of the service program (its loopback build) against the loopback chat server
// with its group, picture and user-query answers: /v1/check, /v1/chat, /v1/resolve, /v1/picture.
#include "common/encoding.hpp"
#include "services/wa/db.hpp"
#include "services/wa/tests/client.hpp"
#include "services/wa/tests/fixture.hpp"
#include "services/wa/tests/loopback.hpp"
#include "services/wa/tests/proc.hpp"
#include "common/encoding.hpp"
#include "testing/fakewa/lookups.hpp"
#include "testing/mediahost/media_host.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

namespace pv::wa {
namespace {

using namespace std::chrono_literals;
using test::kToken;
using test::Proc;
using test::RawClient;
using tandri::AttrMap;
using tandri::Node;
using tandri::NodeList;
namespace fake = tandri::testing;

// Both the test's own openDB calls and the service's configuration use this key, since they open
// the same wa.db.
const std::string kKey(64, 'e');
tandri::JID jid(std::string_view s) { return tandri::ParseJID(s).value(); }
// Builds a protocol node for the scripted answers. The content may be child nodes, a string or a
// blob.
Node el(std::string tag, AttrMap attrs = {}, tandri::NodeContent content = {}) {
  return Node{std::move(tag), std::move(attrs), std::move(content)};
}

// The own account is 4915100000001 / 123456789@lid (storeLinkedDevice).
class LookupRoutes : public ::testing::Test {
 protected:
  // Prepares everything the service will find, without starting it: the chat server, its lookup
  // answers and a database with a linked device. Each test starts the service itself, after it has
  // set its answers.
  void SetUp() override {
    fake::FakeWAOptions opts;
    opts.defaultScript.login = fake::Login::success("123456789@lid");
    auto s = fake::FakeWA::start(std::move(opts));
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    lookups.emplace(*server);
    {
      auto db = openDB(dir.path() + "/wa.db", kKey);
      ASSERT_TRUE(db) << db.error().message();
      // The device has to be stored before seeding, because seed() asks the container for its
      // first device.
      test::storeLinkedDevice(*db);
      seed(*db);
      (*db)->close();
    }
  }

  // A service still running must exit with 0 within 5 s of SIGTERM. Tests that stop it themselves
  // reset `proc`, so that it is not signalled and awaited a second time here.
  void TearDown() override {
    if (proc) {
      proc->signal(SIGTERM);
      EXPECT_EQ(proc->wait(5s), 0);
    }
  }

  // Contacts and pairs the device store knows before the service starts.
  void seed(const std::shared_ptr<tandri::sqldb::DB>& db) {
    auto c = tandri::store::Container::NewWithDB(db, "sqlite3", nullptr).value();
    auto dev = c->GetFirstDevice(bg).value();
    ASSERT_TRUE(dev);
    // This pair lets the service turn 77777@lid into a phone number without asking the server.
    ASSERT_TRUE(dev->LIDs->PutLIDMapping(bg, jid("77777@lid"), jid("4915700000007@s.whatsapp.net")));
    // The name is stored under the phone number, not under the LID. A lookup by LID finds it only
    // by going through the pair above, and the tests below rely on that difference.
    ASSERT_TRUE(dev->Contacts->PutContactName(bg, jid("4915700000007@s.whatsapp.net"), "Gus", "Gus Grün"));
    ASSERT_TRUE(dev->Contacts->PutContactName(bg, jid("4915200000002@s.whatsapp.net"), "Ann", "Ann Adler"));
  }

  // Runs the loopback build, with the default arguments for this fixture's server when `args` is
  // empty, and keeps the port it reports. A failed assertion in here leaves only this helper, so
  // the calling test goes on.
  void start(std::vector<std::string> args = {}) {
    proc = std::make_unique<Proc>(args.empty() ? test::loopbackArgs(*server) : args, PV_WA_LOOPBACK_BINARY);
    port = proc->start(test::serviceConfig(kKey, dir.path()));
    ASSERT_GT(port, 0);
  }
  // Asks for the status up to 1000 times, 10 ms apart, so it waits at least 10 s before it gives
  // up on the connection.
  void startConnected(std::vector<std::string> args = {}) {
    start(std::move(args));
    for (int i = 0; i < 1000 && status().value("state", "") != "connected"; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(status().value("state", ""), "connected");
  }

  nlohmann::json status() {
    RawClient c(port);
    c.send(RawClient::request("GET", "/v1/status", host(), "Bearer " + kToken));
    auto h = c.head();
    if (!h) return {};
    return nlohmann::json::parse(c.body(*h).value_or("{}"));
  }
  // Sends an authorized JSON request on a new connection and returns the HTTP status with the
  // parsed body. Status 0 means that no response head arrived; a missing body is read as an empty
  // object.
  std::pair<int, nlohmann::json> post(const std::string& path, const nlohmann::json& body) {
    RawClient c(port);
    c.send(RawClient::request("POST", path, host(), "Bearer " + kToken, body.dump(), "Content-Type: application/json\r\n"));
    auto h = c.head();
    if (!h) return {0, {}};
    auto b = c.body(*h);
    return {h->status, nlohmann::json::parse(b.value_or("{}"))};
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  // Members are destroyed in reverse order: the process goes first, then the lookup answers, then
  // the server they were built on, and the directory with the database last.
  test::TempDir dir;
  std::unique_ptr<fake::FakeWA> server;
  std::optional<fake::LookupsServer> lookups;
  std::unique_ptr<Proc> proc;
  int port = 0;
  const tandri::Context bg = tandri::Context::background();
};

TEST_F(LookupRoutes, ChatOfAPersonWorksWithoutAConnection) {
  // The server accepts connections but stays silent at login, so the service never becomes
  // connected. The script is replaced before start() so that the first connection already meets
  // it.
  fake::ConnectionScript silent;
  silent.login = fake::Login::silence();
  server->setDefaultScript(silent);
  start();
  // Everything in this answer comes from the seeded device store: the number from the pair, and
  // the name from the contact stored under that number.
  auto [code, body] = post("/v1/chat", {{"chat", "77777@lid"}});
  EXPECT_EQ(code, 200) << body.dump();
  EXPECT_EQ(body, nlohmann::json({{"jid", "77777@lid"}, {"alt", "4915700000007@s.whatsapp.net"}, {"isGroup", false}, {"name", "Gus Grün"}}));
  // A group's details have to be asked of the server, so without a connection the answer is 503.
  auto [gcode, gbody] = post("/v1/chat", {{"chat", "100@g.us"}});
  EXPECT_EQ(gcode, 503) << gbody.dump();
  EXPECT_EQ(gbody.value("error", ""), "not_connected");
  // An address that does not parse is refused with 400 even while disconnected, so this route
  // reads the chat before it checks readiness.
  auto [bcode, bbody] = post("/v1/chat", {{"chat", "@@"}});
  EXPECT_EQ(bcode, 400);
  // A history request checks readiness before it reads the chat.
  auto [hcode, hbody] = post("/v1/history", {{"chat", "@@"}, {"oldest", {{"id", "3EB0AA"}}}, {"at", 1700000000000}});
  EXPECT_EQ(hcode, 503) << hbody.dump();
  EXPECT_EQ(post("/v1/picture", {{"chat", "@@"}}).first, 400);  // a picture the other way round
}

TEST_F(LookupRoutes, GroupChatResolveAndCheck) {
  // Three members that differ in what is known of them: a LID with its phone number, a LID with
  // only a display name, and a phone number without a LID. The expectations below depend on which
  // of these is present.
  lookups->answer("w:g2", "100@g.us",
                  el("group", AttrMap{{"id", "100"}, {"subject", "Club"}, {"creator", jid("77777@lid")}, {"creation", "1700000000"}},
                     NodeList{el("participant", AttrMap{{"jid", jid("77777@lid")}, {"type", "superadmin"},
                                                        {"phone_number", jid("4915700000007@s.whatsapp.net")}}),
                              el("participant", AttrMap{{"jid", jid("88888@lid")}, {"display_name", "+49 ••• 88"}}),
                              el("participant", AttrMap{{"jid", jid("4915300000003@s.whatsapp.net")}, {"type", "admin"}}),
                              el("description", AttrMap{{"id", "d"}, {"t", "1"}}, NodeList{el("body", {}, tandri::Blob(pv::toBytes("Hello")))})}));
  // The server's 403 for this group is what the route reports as "not_in_group".
  lookups->fail("w:g2", "403@g.us", 403, "forbidden");
  // User answers are keyed by the number in the form it is queried, with a plus sign and @c.us.
  // The contact type "in" means registered and "out" means not.
  lookups->setUser("+4915200000002@c.us",
                   el("user", AttrMap{{"jid", jid("4915200000002@s.whatsapp.net")}},
                      NodeList{el("contact", AttrMap{{"type", "in"}}, std::string("+4915200000002@c.us"))}));
  lookups->setUser("+4915900000009@c.us",
                   el("user", AttrMap{{"jid", jid("4915900000009@s.whatsapp.net")}},
                      NodeList{el("contact", AttrMap{{"type", "out"}}, std::string("+4915900000009@c.us"))}));
  startConnected();

  auto [code, chat] = post("/v1/chat", {{"chat", "100@g.us"}});
  ASSERT_EQ(code, 200) << chat.dump();
  EXPECT_EQ(chat.value("name", ""), "Club");
  EXPECT_EQ(chat.value("isGroup", false), true);
  EXPECT_EQ(chat.value("announce", true), false);  // present, and false
  EXPECT_EQ(chat.value("topic", ""), "Hello");
  EXPECT_EQ(chat.value("created", 0), 1700000000);
  EXPECT_EQ(chat.value("creator", ""), "77777@lid");
  EXPECT_EQ(chat.value("creatorAlt", ""), "4915700000007@s.whatsapp.net");  // from the LID store
  // The group node has four children, but the description is not a member; it supplies the topic.
  ASSERT_EQ(chat["members"].size(), 3u);
  // The name is the one stored under the member's own address (here none: Gus is stored by number).
  EXPECT_EQ(chat["members"][0], nlohmann::json({{"jid", "77777@lid"}, {"alt", "4915700000007@s.whatsapp.net"}, {"role", "superadmin"}}));
  EXPECT_EQ(chat["members"][2].value("role", ""), "admin");
  // This member is known by phone number alone, and no pair is stored for it, so the field is left
  // out instead of being sent empty.
  EXPECT_FALSE(chat["members"][2].contains("alt"));

  auto [fcode, forbidden] = post("/v1/chat", {{"chat", "403@g.us"}});
  EXPECT_EQ(fcode, 403);
  EXPECT_EQ(forbidden.value("error", ""), "not_in_group");
  // Taken after both groups have been asked for once. The two repeated requests must leave the
  // count as it is, which shows that the answers came from memory.
  int groupQueries = lookups->count("w:g2");
  (void)post("/v1/chat", {{"chat", "403@g.us"}});  // the refusal is remembered
  (void)post("/v1/chat", {{"chat", "100@g.us"}});  // and the group
  EXPECT_EQ(lookups->count("w:g2"), groupQueries);

  // One user per outcome: the own account, a member with a stored pair, a member with only a
  // display name, a member known by number, and a stranger. Results keep the order of the request.
  auto [rcode, resolved] = post("/v1/resolve", {{"chat", "100@g.us"}, {"users", {"123456789", "77777", "88888", "4915300000003", "55555"}}});
  ASSERT_EQ(rcode, 200) << resolved.dump();
  const auto& r = resolved["results"];
  ASSERT_EQ(r.size(), 5u);
  // The own account is recognized by its LID and marked "me". It is not in this group's list, so
  // "member" is missing.
  EXPECT_EQ(r[0], nlohmann::json({{"user", "123456789"}, {"jid", "123456789@lid"}, {"alt", "4915100000001@s.whatsapp.net"}, {"me", true}}));
  // Unlike the member list above, resolving goes through the phone number and so finds the stored
  // contact name.
  EXPECT_EQ(r[1], nlohmann::json({{"user", "77777"}, {"jid", "77777@lid"}, {"alt", "4915700000007@s.whatsapp.net"}, {"name", "Gus Grün"}, {"member", true}}));
  // There is no contact for this LID, so the display name from the group's own answer is used.
  EXPECT_EQ(r[2], nlohmann::json({{"user", "88888"}, {"jid", "88888@lid"}, {"name", "+49 ••• 88"}, {"member", true}}));
  EXPECT_EQ(r[3], nlohmann::json({{"user", "4915300000003"}, {"jid", "4915300000003@s.whatsapp.net"}, {"member", true}}));
  // Digits that match nobody are returned with the user field alone, so the caller still gets one
  // result per entry.
  EXPECT_EQ(r[4], nlohmann::json({{"user", "55555"}}));

  // The third number has no scripted answer and is missing from the results, which differs from
  // the second, where the server says the number is not registered.
  auto [ccode, checked] = post("/v1/check", {{"phones", {"+4915200000002", "+4915900000009", "+4915000000000"}}});
  ASSERT_EQ(ccode, 200) << checked.dump();
  EXPECT_EQ(checked, nlohmann::json({{"results",
                                      {{{"query", "+4915200000002"}, {"isIn", true}, {"jid", "4915200000002@s.whatsapp.net"}},
                                       {{"query", "+4915900000009"}, {"isIn", false}}}}}));
}

// A group query reveals a member's two addresses; the device store refuses them (a trigger in the
// service's own database, made while it runs). The lookup still answers with the pair from the
// group, and the warning's error is masked: the number in the store's error text never reaches
// the log.
TEST_F(LookupRoutes, GroupPairsTheStoreRefusesAreLoggedAndStillAnswered) {
  lookups->answer("w:g2", "100@g.us",
                  el("group", AttrMap{{"id", "100"}, {"subject", "Club"}, {"creation", "1700000000"}},
                     NodeList{el("participant", AttrMap{{"jid", jid("66666@lid")}, {"phone_number", jid("4915600000006@s.whatsapp.net")}})}));
  startConnected();
  {
    // A second connection to the database of the running service. The trigger has to be in place
    // before the first group request, since that is when the pair would be stored.
    auto db = openDB(dir.path() + "/wa.db", kKey);
    ASSERT_TRUE(db) << db.error().message();
    auto made = (*db)->exec(bg,
                            "CREATE TRIGGER pv_test_refuse_lid_pairs BEFORE INSERT ON tandri_lid_map "
                            "BEGIN SELECT RAISE(ABORT, 'injected: the LID map refuses 4915600000006'); END");
    (*db)->close();
    // Checked after the close, so that a failure here does not leave the second connection open.
    ASSERT_TRUE(made) << made.error().message();
  }

  auto [code, resolved] = post("/v1/resolve", {{"chat", "100@g.us"}, {"users", {"66666"}}});
  ASSERT_EQ(code, 200) << resolved.dump();
  EXPECT_EQ(resolved["results"], nlohmann::json::array({{{"user", "66666"}, {"jid", "66666@lid"},
                                                         {"alt", "4915600000006@s.whatsapp.net"}, {"member", true}}}));
  // The group comes from the cache this time, so the pair is not stored again and no second
  // warning appears.
  auto [ccode, chat] = post("/v1/chat", {{"chat", "100@g.us"}});
  ASSERT_EQ(ccode, 200) << chat.dump();
  EXPECT_EQ(chat["members"], nlohmann::json::array({{{"jid", "66666@lid"}, {"alt", "4915600000006@s.whatsapp.net"}}}));

  // The service is stopped before its log is read, so lines written during shutdown are covered as
  // well.
  proc->signal(SIGTERM);
  ASSERT_EQ(proc->wait(5s), 0);
  std::vector<nlohmann::json> warnings;
  for (const auto& line : proc->logLines()) {
    EXPECT_EQ(line.find("4915600000006"), std::string::npos) << line;
    // Parsing without exceptions: a line that is not JSON gives a discarded value, which is not an
    // object and is passed over.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("msg", "") == "lid_store_failed") warnings.push_back(j);
  }
  // The process has already exited, so TearDown must not find it.
  proc.reset();
  ASSERT_EQ(warnings.size(), 1u);  // one group query, one store of what it revealed
  // The time differs from run to run; without it the rest of the line can be compared exactly.
  warnings[0].erase("t");
  EXPECT_EQ(warnings[0], nlohmann::json({{"level", "warn"}, {"msg", "lid_store_failed"}, {"error", "injected: the LID map refuses #"}}));
}

TEST_F(LookupRoutes, PictureStatuses) {
  // Each outcome has its own address: a 401 becomes "hidden", a 304 becomes "unchanged", and the
  // number with no scripted answer becomes "none".
  lookups->fail("w:profile:picture", "4915200000002@s.whatsapp.net", 401, "not-authorized");
  lookups->answer("w:profile:picture", "4915300000003@s.whatsapp.net", el("picture", AttrMap{{"status", "304"}}));
  // A picture on a host outside the WhatsApp network is never downloaded.
  lookups->answer("w:profile:picture", "4915400000004@s.whatsapp.net",
                  el("picture", AttrMap{{"id", "P"}, {"url", "https://127.0.0.1:1/p.jpg"}, {"type", "preview"}, {"direct_path", "/p"}}));
  startConnected();
  EXPECT_EQ(post("/v1/picture", {{"chat", "4915200000002@s.whatsapp.net"}}).second, nlohmann::json({{"status", "hidden"}}));
  EXPECT_EQ(post("/v1/picture", {{"chat", "4915000000000@s.whatsapp.net"}}).second, nlohmann::json({{"status", "none"}}));
  // The 304 carries no picture id, so the answer repeats the id the caller sent.
  EXPECT_EQ(post("/v1/picture", {{"chat", "4915300000003@s.whatsapp.net"}, {"known", "K1"}}).second,
            nlohmann::json({{"status", "unchanged"}, {"id", "K1"}}));
  // Here the server does send a picture, but its id equals the known one. That is answered as
  // unchanged without touching the URL, which could not be downloaded from this host.
  EXPECT_EQ(post("/v1/picture", {{"chat", "4915400000004@s.whatsapp.net"}, {"known", "P"}}).second,
            nlohmann::json({{"status", "unchanged"}, {"id", "P"}}));
  // Without a known id the same picture has to be downloaded, and its host is refused.
  auto [code, body] = post("/v1/picture", {{"chat", "4915400000004@s.whatsapp.net"}});
  EXPECT_EQ(code, 502);
  EXPECT_EQ(body.value("error", ""), "picture_download_failed");
}

// The loopback build's "--picture-hosts loopback": a picture on the loopback media host (the one
// the world of `fakewa` serves) is downloaded, as over `scripts/run --fake`; the same picture
// without the option is refused, as the product refuses it.
TEST_F(LookupRoutes, PictureFromTheLoopbackHostOnlyWithTheOption) {
  auto media = fake::serveMediaHost(*server);
  ASSERT_TRUE(media) << media.error().message();
  // A JPEG signature followed by filler, 1004 bytes in all. The data in the response has to match
  // them exactly after base64 decoding.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(1000, 'j');
  media->host->put("/pp/p2.jpg", pv::toBytes(jpeg));
  lookups->answer("w:profile:picture", "4915400000004@s.whatsapp.net",
                  el("picture", AttrMap{{"id", "P2"}, {"url", "https://" + media->host->hostname() + "/pp/p2.jpg"}, {"type", "preview"},
                                        {"direct_path", "/pp/p2.jpg"}}));
  const std::string caFile = dir.path() + "/ca.pem";
  // The temporary stream is closed at the end of this statement, so the certificate file is
  // complete before the service is started with it.
  std::ofstream(caFile) << media->caPEM;
  struct Case {
    std::vector<std::string> extra;
    int code;
  };
  // Each case starts a new service process on the same database, server and picture.
  for (const Case& c : {Case{{}, 502}, Case{{"--picture-hosts", "loopback"}, 200}}) {
    SCOPED_TRACE(c.extra.empty() ? "product rule" : "loopback host allowed");
    // Both runs get the certificate file, so the extra option is the only difference. The 502 of
    // the first run therefore comes from the host rule and not from a failed TLS handshake.
    startConnected(test::loopbackArgs(*server, caFile, c.extra));
    auto [code, body] = post("/v1/picture", {{"chat", "4915400000004@s.whatsapp.net"}});
    EXPECT_EQ(code, c.code) << body.dump();
    if (code == 200) {
      EXPECT_EQ(body.value("status", ""), "set") << body.dump();
      EXPECT_EQ(body.value("id", ""), "P2");
      EXPECT_EQ(body.value("mime", ""), "image/jpeg");
      EXPECT_EQ(pv::base64Decode(body.value("data", "")).value_or(pv::Bytes{}), pv::toBytes(jpeg));
    } else {
      EXPECT_EQ(body.value("error", ""), "picture_download_failed");
    }
    // The first process must be gone before the next one opens the database, and the reset keeps
    // TearDown from waiting for it again.
    proc->signal(SIGTERM);
    ASSERT_EQ(proc->wait(5s), 0);
    proc.reset();
  }
}

}  // namespace
}  // namespace pv::wa
