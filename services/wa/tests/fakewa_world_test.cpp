// The fakewa program's world, as `scripts/run --fake` offers it, read through the service
// program (its loopback build): the group of the two contacts (its metadata, a group send that
// each member's device decrypts), the directory behind "POST /v1/check", and the pictures.
#include "services/wa/db.hpp"
#include "services/wa/tests/client.hpp"
#include "services/wa/tests/fixture.hpp"
#include "services/wa/tests/proc.hpp"
#include "services/wa/tests/spawned_sender.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pv::wa {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string kKey(64, 'e');

std::string field(std::string line, const std::string& key) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line.rfind(key + " ", 0) == 0 ? line.substr(key.size() + 1) : "";
}

class FakewaWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    fakewa.emplace(std::vector<std::string>{}, PV_FAKEWA_BINARY);
    fakewa->closeIn();
    std::string url = field(fakewa->stdoutLine(), "url"), ca = field(fakewa->stdoutLine(), "ca"),
                root = field(fakewa->stdoutLine(), "root-key");
    ASSERT_FALSE(url.empty() || ca.empty() || root.empty());
    {
      auto db = openDB(dir.path() + "/wa.db", kKey);
      ASSERT_TRUE(db) << db.error().message();
      test::storeLinkedDevice(*db);
      (*db)->close();
    }
    service.emplace(std::vector<std::string>{"--endpoint", url, "--ca", ca, "--root-key", root}, PV_WA_LOOPBACK_BINARY);
    port = service->start(test::serviceConfig(kKey, dir.path()));
    ASSERT_GT(port, 0);
    ASSERT_TRUE(test::awaitConnected(port));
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

  std::pair<int, json> post(const std::string& path, const json& body) {
    test::RawClient c(port);
    c.send(test::RawClient::request("POST", path, "127.0.0.1:" + std::to_string(port), "Bearer " + test::kToken, body.dump(),
                                    "Content-Type: application/json\r\n"));
    auto h = c.head(30s);
    if (!h) return {0, {}};
    return {h->status, json::parse(c.body(*h).value_or("{}"), nullptr, false)};
  }

  // Whether fakewa printed each of `want` within about ten seconds.
  std::vector<std::string> missing(std::vector<std::string> want) {
    for (int i = 0; i < 10 && !want.empty(); i++) {
      for (const auto& line : fakewa->logLines()) {
        log.push_back(line);
        std::erase_if(want, [&](const std::string& w) { return line.find(w) != std::string::npos; });
      }
    }
    return want;
  }

  test::TempDir dir;
  std::optional<test::Proc> fakewa, service;
  int port = 0;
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

}  // namespace
}  // namespace pv::wa
