// The phone's end-to-end side through the service program (its loopback build): the app-state
// keys the fake phone shares at a login, with which "POST /v1/chatstate" and
// "POST /v1/delete-for-me" seal patches that another own device reads back verified; and history:
// the initial chunk a phone sends after linking, and "POST /v1/history" answered by the phone
// inline and through the media host, each read from the event stream.
#include "services/wa/db.hpp"
#include "services/wa/tests/client.hpp"
#include "services/wa/tests/event_stream.hpp"
#include "services/wa/tests/fixture.hpp"
#include "services/wa/tests/loopback.hpp"
#include "services/wa/tests/proc.hpp"
#include "testing/fakeappstate/other_device.hpp"
#include "testing/fakephone/fake_phone.hpp"
#include "testing/fakewa/directory.hpp"
#include "testing/mediahost/media_host.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

namespace pv::wa {
namespace {

using namespace std::chrono_literals;
using test::kToken;
using json = nlohmann::json;
namespace fake = tandri::testing;

const std::string kKey(64, 'd');

std::vector<std::string> texts(const json& history) {
  std::vector<std::string> out;
  for (const auto& m : history.value("messages", json::array())) out.push_back(m.value("text", ""));
  return out;
}

// The loopback server with the phone's end-to-end side, its collections and a media host, the
// directory that acknowledges messages, and the service program on a data folder.
struct PhoneWorld {
  test::TempDir dir;
  std::unique_ptr<fake::FakeWA> server;
  std::optional<fake::ServedMediaHost> media;
  std::unique_ptr<fake::FakePhone> phone;
  std::unique_ptr<fake::FakeAppState> appState;
  std::unique_ptr<fake::FakeDirectory> directory;
  std::unique_ptr<test::Proc> proc;
  int port = 0;

  explicit PhoneWorld(fake::FakePhoneOptions opts) {
    auto s = fake::FakeWA::start({});
    EXPECT_TRUE(s) << s.error().message();
    server = std::move(*s);
    auto m = fake::serveMediaHost(*server);
    EXPECT_TRUE(m) << m.error().message();
    media = std::move(*m);
    fake::PhonePeerOptions peer;
    peer.media = media->host.get();
    opts.messages = peer;
    // Before the directory, whose acknowledgement ends the asking of extensions.
    phone = std::make_unique<fake::FakePhone>(*server, opts);
    appState = std::make_unique<fake::FakeAppState>(*server);
    directory = std::make_unique<fake::FakeDirectory>(*server);
  }
  ~PhoneWorld() {
    if (!proc) return;
    proc->signal(SIGTERM);
    EXPECT_EQ(proc->wait(5s), 0);
  }
  void start() {
    std::string caFile = dir.path() + "/ca.pem";
    std::ofstream(caFile) << media->caPEM;
    proc = std::make_unique<test::Proc>(test::loopbackArgs(*server, caFile), PV_WA_LOOPBACK_BINARY);
    port = proc->start(test::serviceConfig(kKey, dir.path()));
    ASSERT_GT(port, 0);
    proc->keepReadingLog();
  }
  std::pair<int, json> call(const std::string& method, const std::string& path, const json& body = nullptr) {
    test::RawClient c(port);
    std::string text = body.is_null() ? "" : body.dump();
    c.send(test::RawClient::request(method, path, "127.0.0.1:" + std::to_string(port), "Bearer " + kToken, text,
                                    text.empty() ? "" : "Content-Type: application/json\r\n"));
    auto h = c.head();
    if (!h) return {0, {}};
    return {h->status, json::parse(c.body(*h).value_or("{}"), nullptr, false)};
  }
  std::string state() { return call("GET", "/v1/status").second.value("state", ""); }
  bool connected() {
    for (int i = 0; i < 1000 && state() != "connected"; ++i) std::this_thread::sleep_for(10ms);
    return state() == "connected";
  }
};

// The account of storeLinkedDevice: 4915100000001, LID 123456789.
fake::FakePhoneOptions storedAccount() {
  fake::FakePhoneOptions o;
  o.user = "4915100000001";
  o.lidUser = "123456789";
  return o;
}

TEST(PhoneKeyShare, PatchesSealedWithTheSharedKeyAreReadByAnotherOwnDevice) {
  PhoneWorld w(storedAccount());
  {
    auto db = openDB(w.dir.path() + "/wa.db", kKey);
    ASSERT_TRUE(db) << db.error().message();
    test::storeLinkedDevice(*db);  // no app-state key of its own
    (*db)->close();
  }
  w.start();
  ASSERT_TRUE(w.connected());
  ASSERT_TRUE(w.phone->messages()->waitKeysShared(1)) << ::testing::PrintToString(w.phone->messages()->problems());
  EXPECT_EQ(w.phone->messages()->keysSharedWith()[0].toString(), "4915100000001:7@s.whatsapp.net");
  // Having stored the keys, the client fetches every collection it has not synced yet.
  ASSERT_TRUE(w.server->waitUntil([&] { return w.appState->fetches() >= 5; }));

  auto [code, body] = w.call("POST", "/v1/chatstate", {{"chat", "15550001234@s.whatsapp.net"}, {"archive", true}, {"mute", true}});
  ASSERT_EQ(code, 200) << body.dump();
  auto [dcode, dbody] = w.call("POST", "/v1/delete-for-me", {{"chat", "15550001234@s.whatsapp.net"},
                                                            {"target", {{"id", "3EB0GONE"}, {"fromMe", true}}},
                                                            {"sentAt", 1700000000000}});
  ASSERT_EQ(dcode, 200) << dbody.dump();

  fake::OtherDevice other;
  const auto key = fake::loopbackAppStateKey();
  other.addKey(key.keyID, key.keyData);
  auto low = other.read(*w.appState, tandri::WAPatchRegularLow);
  ASSERT_TRUE(low) << low.error().message();
  EXPECT_EQ(fake::indexTexts(*low), (std::vector<std::string>{"archive 15550001234@s.whatsapp.net", "pin_v1 15550001234@s.whatsapp.net"}));
  EXPECT_TRUE((*low)[0].Action->archivechataction().archived());
  auto high = other.read(*w.appState, tandri::WAPatchRegularHigh);
  ASSERT_TRUE(high) << high.error().message();
  EXPECT_EQ(fake::indexTexts(*high), (std::vector<std::string>{"mute 15550001234@s.whatsapp.net",
                                                      "deleteMessageForMe 15550001234@s.whatsapp.net 3EB0GONE 1 0"}));
  EXPECT_TRUE((*high)[0].Action->muteaction().muted());
  EXPECT_EQ((*high)[1].Action->deletemessageformeaction().messagetimestamp(), 1700000000);

  // A device that was not given the key cannot read them: the patches are sealed, not plain.
  fake::OtherDevice stranger;
  stranger.addKey(key.keyID, pv::toBytes(std::string_view("some other key of the same id....")));
  EXPECT_FALSE(stranger.read(*w.appState, tandri::WAPatchRegularHigh));
  EXPECT_TRUE(w.phone->messages()->problems().empty()) << ::testing::PrintToString(w.phone->messages()->problems());
}

TEST(PhoneHistory, InitialChunkAfterLinkingThenRequestsAnsweredInlineAndHosted) {
  PhoneWorld w({});
  w.start();
  test::EventStream st(w.port, 0);
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(w.call("POST", "/v1/pair").first, 200);
  auto qr = st.await("qr");
  ASSERT_TRUE(qr);
  ASSERT_TRUE(w.phone->scan(qr->value("code", "")));

  // After the link the phone shares its keys and sends the first chunk inline.
  auto initial = st.await("history");
  ASSERT_TRUE(initial) << ::testing::PrintToString(w.phone->messages()->problems());
  const json& first = *initial;
  EXPECT_EQ(first.value("syncType", ""), "INITIAL_BOOTSTRAP");
  EXPECT_EQ(first.value("chat", ""), "15550001234@s.whatsapp.net");
  EXPECT_EQ(texts(first), (std::vector<std::string>{"welcome to the loopback", "glad to be here"}));
  auto name = st.await("name");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->value("pushName", ""), "Loopback Ada");
  ASSERT_TRUE(st.await("history_progress"));

  struct Case {
    fake::HistoryDelivery how;
    int count;
  };
  for (const Case& c : {Case{fake::HistoryDelivery::Inline, 3}, Case{fake::HistoryDelivery::Hosted, 2}}) {
    SCOPED_TRACE(c.how == fake::HistoryDelivery::Inline ? "inline" : "hosted");
    w.phone->messages()->setOnDemand(c.how);
    size_t asked = w.phone->messages()->historyRequests().size();
    auto [code, body] = w.call("POST", "/v1/history", {{"chat", "15550001234@s.whatsapp.net"},
                                                       {"oldest", {{"id", "HIST0001"}, {"sender", "15550001234@s.whatsapp.net"}}},
                                                       {"at", 1700000000000},
                                                       {"count", c.count}});
    ASSERT_EQ(code, 200) << body.dump();
    auto rec = st.await("history");
    if (!rec) {
      w.proc->signal(SIGTERM);
      w.proc->wait(5s);
      for (auto& l : w.proc->logLines()) std::fprintf(stderr, "%s\n", l.c_str());
      for (auto& r : w.media->host->requests()) std::fprintf(stderr, "media %s %s\n", r.method.c_str(), r.target.c_str());
    }
    ASSERT_TRUE(rec) << ::testing::PrintToString(w.phone->messages()->problems());
    auto requests = w.phone->messages()->historyRequests();
    ASSERT_EQ(requests.size(), asked + 1);
    EXPECT_EQ(requests.back().chat, "15550001234@s.whatsapp.net");
    EXPECT_EQ(requests.back().oldestID, "HIST0001");
    EXPECT_FALSE(requests.back().oldestFromMe);
    EXPECT_EQ(requests.back().count, c.count);
    EXPECT_EQ(requests.back().oldestTimestampMS, 1700000000);  // seconds, whatever the field's name says
    const json& h = *rec;
    EXPECT_EQ(h.value("syncType", ""), "ON_DEMAND");
    std::vector<std::string> want;
    for (int i = c.count; i >= 1; --i) want.push_back("older message " + std::to_string(i));
    EXPECT_EQ(texts(h), want);
    ASSERT_TRUE(st.await("history_progress"));
  }
  EXPECT_TRUE(w.phone->messages()->problems().empty()) << ::testing::PrintToString(w.phone->messages()->problems());
}

}  // namespace
}  // namespace pv::wa
