// The service's sending actions: the text, reply, mention and preview rules, the edit and revoke
// windows (tested before the chat is parsed) and reaction senders; and the spawned service on the
// loopback server: "POST /v1/send" reaches the peer, which decrypts it, and the reaction, read
// mark, edit and revoke routes put their stanzas on the wire.
#include "services/wa/edit.hpp"
#include "services/wa/sendtext.hpp"
#include "services/wa/tests/client.hpp"
#include "services/wa/tests/fixture.hpp"
#include "services/wa/tests/loopback.hpp"
#include "services/wa/tests/proc.hpp"
#include "services/wa/tests/spawned_sender.hpp"
#include "services/wa/db.hpp"
#include "services/wa/waclient.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "common/encoding.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>

namespace pv::wa {
namespace {

using namespace std::chrono_literals;
using tandri::JID;
using E2E = WAWebProtobufsE2E::Message;
// Calls the message builders and time checks directly, then runs the service as its own process
// and follows requests from HTTP to the stanzas it sends. The direct tests share fixed JIDs and
// often reuse one protobuf message, so a builder must also remove what an earlier call left in it.
// The process tests depend on order: the protocol server is up and the service connected before
// the first request goes out.
JID jid(const char* s) { return tandri::ParseJID(s).value(); }
// The error is read only after st has failed, and its code only when asAPIError finds one, so
// another kind of failure gives false instead of a null access.
bool isBad(const pv::Status& st) { return !st && asAPIError(st.error()) && asAPIError(st.error())->code == "bad_request"; }

const JID group = jid("120363000000000001@g.us");
const JID bob = jid("4915550001@s.whatsapp.net");
const JID me = jid("4915100000001@s.whatsapp.net");

TEST(TextMessage, MentionRules) {
  E2E m;
  EXPECT_TRUE(isBad(textMessage(bob, me, "hi", std::nullopt, {}, true, m))) << "mention of all outside a group";
  ASSERT_TRUE(textMessage(group, me, "hi", std::nullopt, {}, true, m));
  EXPECT_EQ(m.extendedtextmessage().contextinfo().nonjidmentions(), 1u);
  EXPECT_EQ(m.extendedtextmessage().contextinfo().mentionedjid_size(), 0);

  // Three entries become two: 4915550001:3 loses its device number and then equals the second
  // entry, so the user is listed once, at the first place.
  ASSERT_TRUE(textMessage(group, me, "hi", std::nullopt,
                          {"4915550001:3@s.whatsapp.net", "4915550001@s.whatsapp.net", "77@lid"}, false, m));
  // ctx points into m, so it must be read before the next textMessage call writes to m.
  const auto& ctx = m.extendedtextmessage().contextinfo();
  ASSERT_EQ(ctx.mentionedjid_size(), 2);
  EXPECT_EQ(ctx.mentionedjid(0), "4915550001@s.whatsapp.net");
  EXPECT_EQ(ctx.mentionedjid(1), "77@lid");
  for (const char* bad : {"1203@g.us", "@s.whatsapp.net", "x:y:z@lid"})
    EXPECT_TRUE(isBad(textMessage(group, me, "hi", std::nullopt, {bad}, false, m))) << bad;
  // The limit counts entries before duplicates are dropped: 256 copies of one JID pass and 257
  // fail, though both name a single user.
  std::vector<std::string> many(256, "1@lid");
  EXPECT_TRUE(textMessage(group, me, "hi", std::nullopt, many, false, m));
  many.push_back("1@lid");
  EXPECT_TRUE(isBad(textMessage(group, me, "hi", std::nullopt, many, false, m)));

  // m still holds the extended message with the mentions. Text without extras must go to
  // conversation, and the old extended part must be gone.
  ASSERT_TRUE(textMessage(bob, me, "plain", std::nullopt, {}, false, m));
  EXPECT_EQ(m.conversation(), "plain");
  EXPECT_FALSE(m.has_extendedtextmessage());
}

TEST(TextMessage, ReplyRules) {
  E2E m;
  Ref r{"QUOTED", "", false, std::string(5000, 'q')};
  ASSERT_TRUE(textMessage(bob, me, "re", r, {}, false, m));
  const auto& ctx = m.extendedtextmessage().contextinfo();
  EXPECT_EQ(ctx.stanzaid(), "QUOTED");
  EXPECT_EQ(ctx.participant(), "4915550001@s.whatsapp.net") << "a one-to-one reply quotes the chat";
  EXPECT_EQ(ctx.quotedmessage().conversation().size(), 4096u);
  EXPECT_TRUE(isBad(textMessage(group, me, "re", r, {}, false, m))) << "a group reply names the sender";
  // fromMe makes up for the missing sender: the own JID becomes the participant, so the group
  // reply that just failed now passes.
  r.fromMe = true;
  ASSERT_TRUE(textMessage(group, me, "re", r, {}, false, m));
  EXPECT_EQ(m.extendedtextmessage().contextinfo().participant(), me.toString());
  // 4095 bytes and two 2-byte characters make 4099, and a cut at 4096 falls inside the first of
  // them. That character is kept whole, giving 4097 bytes, since half of it would be invalid
  // UTF-8.
  Ref multibyte{"Q", "77@lid", false, std::string(4095, 'a') + "\xC3\xA9\xC3\xA9"};
  ASSERT_TRUE(textMessage(group, me, "re", multibyte, {}, false, m));
  EXPECT_EQ(m.extendedtextmessage().contextinfo().quotedmessage().conversation(), std::string(4095, 'a') + "\xC3\xA9");
  EXPECT_TRUE(isBad(textMessage(group, me, "re", Ref{"Q", "not a jid:x:y@z", false, ""}, {}, false, m)));
}

TEST(LinkPreview, Rules) {
  // Starts from a fresh message on each call. The message is copied out whatever the status, so
  // the status has to be checked before out is used.
  auto with = [](const std::string& text, LinkPreview p, E2E* out = nullptr) {
    E2E m;
    m.set_conversation(text);
    auto st = withLinkPreview(m, text, p);
    if (out) *out = m;
    return st;
  };
  E2E m;
  // The text has the link without its scheme, so matchedtext must be the shorter form that stands
  // in the text, not the URL passed in.
  ASSERT_TRUE(with("see example.org/a", {"https://example.org/a", "T", "", "", 0, 0}, &m));
  EXPECT_EQ(m.extendedtextmessage().text(), "see example.org/a");
  EXPECT_EQ(m.extendedtextmessage().matchedtext(), "example.org/a");
  EXPECT_EQ(m.extendedtextmessage().title(), "T");
  EXPECT_TRUE(m.extendedtextmessage().has_previewtype());
  ASSERT_TRUE(with("see https://example.org/a", {"https://example.org/a", "", "", "", 0, 0}, &m));
  EXPECT_EQ(m.extendedtextmessage().matchedtext(), "https://example.org/a");
  EXPECT_TRUE(isBad(with("nothing here", {"https://example.org/a", "", "", "", 0, 0})));
  EXPECT_TRUE(isBad(with("x", {"", "", "", "", 0, 0})));
  EXPECT_TRUE(isBad(with("u", {"u", std::string(1201, 't'), "", "", 0, 0})));
  EXPECT_TRUE(isBad(with("u", {"u", "", "", "\xFF\xD8\xFF", 0, 0}))) << "3 bytes are no JPEG";
  // The marker bytes count: 3 + 30718 is 30721 and fails, 3 + 30717 is 30720, exactly 30 KiB, and
  // passes.
  EXPECT_TRUE(isBad(with("u", {"u", "", "", "\xFF\xD8\xFF" + std::string(30718, 'j'), 0, 0})));
  ASSERT_TRUE(with("u", {"u", "", "", "\xFF\xD8\xFF" + std::string(30717, 'j'), 10, 0}, &m));
  EXPECT_FALSE(m.extendedtextmessage().has_thumbnailwidth()) << "only with both sizes";
}

TEST(Windows, EditAndRevokeLimits) {
  TimePoint now{std::chrono::milliseconds(1700000000000)};
  int64_t ms = 1700000000000;
  // A send time of 0 passes although 1970 is far outside the window; later tests use it to get
  // past this check.
  EXPECT_TRUE(withinWindow(0, editWindow, now));
  EXPECT_TRUE(withinWindow(ms - 959000, editWindow, now));
  EXPECT_TRUE(withinWindow(ms - 960000, editWindow, now));
  EXPECT_FALSE(withinWindow(ms - 961000, editWindow, now));
  EXPECT_TRUE(withinWindow(ms + 5000, editWindow, now)) << "a send time in the future";
  // Past the last time point (about the year 2262) a send time is still in the future.
  EXPECT_TRUE(withinWindow(int64_t(1) << 62, editWindow, now));
  // This many milliseconds would overflow if turned into the 64-bit nanoseconds of a time point,
  // so the check must do without that conversion.
  EXPECT_TRUE(withinWindow(std::numeric_limits<int64_t>::max(), revokeWindow, now));
  EXPECT_TRUE(withinWindow(ms, editWindow, TimePoint::max()) == false);
  // From the earliest time point, about the year 1677, to ms is some 346 years, more than the 292
  // that 64-bit nanoseconds hold, so a plain subtraction would overflow.
  EXPECT_TRUE(withinWindow(ms, editWindow, TimePoint::min()));
  // 172800 seconds are two days. An age 30 seconds beyond that still passes and one 61 seconds
  // beyond does not.
  EXPECT_TRUE(withinWindow(ms - (172800 + 30) * 1000, revokeWindow, now));
  EXPECT_FALSE(withinWindow(ms - (172800 + 61) * 1000, revokeWindow, now));

  // For an own message an empty sender is a success. For another's message the sender is required,
  // and its device number is dropped.
  EXPECT_TRUE(reactionSender(Ref{"X", "", true, ""}).value().isEmpty());
  EXPECT_EQ(reactionSender(Ref{"X", "77:2@lid", false, ""}).value(), jid("77@lid"));
  EXPECT_FALSE(reactionSender(Ref{"X", "", false, ""}));
}

// Reports an account that is linked and logged in, so that a refusal in the test below cannot come
// from those two answers. Pairing fails; the other actions succeed without doing anything.
class LoggedInLink final : public Link {
 public:
  bool linked() override { return true; }
  bool loggedIn() override { return true; }
  std::string me() override { return "4915100000001@s.whatsapp.net"; }
  std::string meLID() override { return ""; }
  pv::Result<tandri::Chan<QRItem>> startPairing(const tandri::Context&) override { return pv::fail("no"); }
  pv::Status connect(const tandri::Context&) override { return {}; }
  void disconnect() override {}
  pv::Status logout(const tandri::Context&) override { return {}; }
};

TEST(Windows, TestedBeforeTheChatIsParsed) {
  test::TempDir dir;
  auto db = test::openTestDB(dir);
  Queue q(*db);
  test::CapturedLog cap;
  tandri::ManualClock clock{TimePoint(1700000000000ms)};
  waClient wa(*db, q, *cap.log, std::make_unique<LoggedInLink>(), clock);
  const auto bg = tandri::Context::background();
  int64_t old = 1700000000000 - 961000;
  // The age is one second past the edit window and the chat cannot be parsed, so window_expired
  // proves which check came first.
  EXPECT_EQ(asAPIError(wa.Edit(bg, "::not a chat", "ID", "t", old).error())->code, "window_expired");
  EXPECT_EQ(asAPIError(wa.Revoke(bg, "::not a chat", "ID", 1).error())->code, "window_expired");
  // Inside the window the chat is parsed; without a protocol client nothing is sent.
  EXPECT_EQ(asAPIError(wa.Edit(bg, "4915550001@s.whatsapp.net", "ID", "t", 0).error())->code, "not_connected");
}

// --- the spawned service ---------------------------------------------------------------------

using test::attrText;
using test::SpawnedSender;
const std::string kKey = SpawnedSender::dbKey;

TEST(SpawnedService, SendReachesThePeerAndTheActionsGoOut) {
  SpawnedSender s;
  // With this mapping the message must go to bob's LID, while peer_recipient_pn keeps the phone
  // number that the request named.
  s.directory->setLID(bob, jid("777000111@lid"));
  s.addUser(jid("777000111@lid"), {0});
  ASSERT_TRUE(s.connected());
  auto [status, body] = s.post("/v1/send", R"({"chat":"4915550001@s.whatsapp.net","id":"ABCDEF0123456789","text":"hello from the service"})");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body, "{\"id\":\"ABCDEF0123456789\",\"ts\":1700000000000}\n");

  auto msgs = s.stanzas("message", 1);
  ASSERT_EQ(msgs.size(), 1u);
  const tandri::Node& st = msgs[0];
  EXPECT_EQ(attrText(st, "id"), "ABCDEF0123456789");
  EXPECT_EQ(attrText(st, "to"), "777000111@lid");
  EXPECT_EQ(attrText(st, "peer_recipient_pn"), bob.toString());
  int opened = 0;
  for (const tandri::Node& to : st.GetChildByTag({"participants"}).GetChildren()) {
    auto parts = s.open(st, attrText(to, "jid"));
    ASSERT_EQ(parts.size(), 1u);
    E2E m;
    ASSERT_TRUE(m.ParseFromArray(parts[0].plaintext.data(), int(parts[0].plaintext.size())));
    // The copy for the own phone comes wrapped in a deviceSentMessage and bob's does not, so the
    // text is read from either place.
    std::string text = m.has_devicesentmessage() ? m.devicesentmessage().message().conversation() : m.conversation();
    EXPECT_EQ(text, "hello from the service") << attrText(to, "jid");
    opened++;
  }
  EXPECT_EQ(opened, 2) << "bob and the own phone";

  auto [rs, rb] = s.post("/v1/react", R"({"chat":"4915550001@s.whatsapp.net","target":{"id":"ABCDEF0123456789","fromMe":true},"emoji":"+1"})");
  EXPECT_EQ(rs, 200) << rb;
  // Without fromMe or a sender nothing says whose message THEIRS is; reactionSender fails in the
  // same way above.
  auto [ns, nb] = s.post("/v1/react", R"({"chat":"4915550001@s.whatsapp.net","target":{"id":"THEIRS"},"emoji":"+1"})");
  EXPECT_EQ(ns, 400) << nb;
  auto [vs, vb] = s.post("/v1/revoke", R"({"chat":"4915550001@s.whatsapp.net","id":"ABCDEF0123456789","sentAt":0})");
  EXPECT_EQ(vs, 200) << vb;
  auto [es, eb] = s.post("/v1/edit", R"({"chat":"4915550001@s.whatsapp.net","id":"ABCDEF0123456789","text":"x","sentAt":1})");
  EXPECT_EQ(es, 409) << eb;
  EXPECT_EQ(eb, "{\"error\":\"window_expired\"}\n");
  // The list starts from the first message again: send, reaction, revoke. If the refused reaction
  // had gone out, it would stand at index 2 and fail the edit check.
  msgs = s.stanzas("message", 3);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(attrText(msgs[1], "type"), "reaction");
  EXPECT_EQ(attrText(msgs[2], "edit"), "7");

  // The time comes in milliseconds and is sent in seconds, 1700000001000 as 1700000001. The first
  // ID goes on the receipt itself, the second into its list.
  auto [ms, mb] = s.post("/v1/read", R"({"chat":"4915550001@s.whatsapp.net","ids":["A1","A2"],"at":1700000001000})");
  EXPECT_EQ(ms, 200) << mb;
  auto receipts = s.stanzas("receipt", 1);
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(attrText(receipts[0], "id"), "A1");
  EXPECT_EQ(attrText(receipts[0], "type"), "read");
  EXPECT_EQ(attrText(receipts[0], "t"), "1700000001");
  EXPECT_EQ(attrText(receipts[0].GetChildByTag({"list", "item"}), "id"), "A2");
}

// The road that "scripts/run --fake" shows: the fakewa program's contact decrypts the service's
// send and prints its text; also after both programs restarted, when the service still holds a
// session with the contact's keys of the first run (the contact asks again with its new keys).
TEST(SpawnedService, FakewaContactPrintsWhatItIsSent) {
  test::TempDir dir;
  {
    // The device is stored and the database closed before the service starts, because the service
    // opens it from another process with the same key.
    auto db = openDB(dir.path() + "/wa.db", kKey);
    ASSERT_TRUE(db) << db.error().message();
    test::storeLinkedDevice(*db);
    (*db)->close();
  }
  // An ASSERT in here leaves only the lambda, so the second run starts even when the first broke
  // off.
  auto run = [&](const std::string& id, const std::string& text) {
    test::Proc fakewa({}, PV_FAKEWA_BINARY);
    fakewa.closeIn();
    std::string url = fakewa.stdoutLine(), ca = fakewa.stdoutLine(), root = fakewa.stdoutLine();
    auto field = [](std::string line, const std::string& key) {
      if (!line.empty() && line.back() == '\n') line.pop_back();
      return line.substr(key.size() + 1);
    };
    test::Proc service({"--endpoint", field(url, "url"), "--ca", field(ca, "ca"), "--root-key", field(root, "root-key")},
                       PV_WA_LOOPBACK_BINARY);
    int port = service.start(test::serviceConfig(kKey, dir.path()));
    ASSERT_GT(port, 0);
    ASSERT_TRUE(test::awaitConnected(port));
    test::RawClient c(port);
    // id and text go into the JSON unescaped, so they must hold no quotes or backslashes.
    c.send(test::RawClient::request("POST", "/v1/send", "127.0.0.1:" + std::to_string(port), "Bearer " + test::kToken,
                                    R"({"chat":"15550001234@s.whatsapp.net","id":")" + id + R"(","text":")" + text + "\"}",
                                    "Content-Type: application/json\r\n"));
    auto h = c.head(30s);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    // The text arrives with the send, or with the resend that the contact's retry receipt asks for.
    std::string want = "peer 15550001234: got \"" + text + "\"";
    std::vector<std::string> lines;
    bool printed = false;
    // Reads up to ten batches of log lines, since a resend takes another round trip, and keeps the
    // lines so that a failure can show them.
    for (int i = 0; i < 10 && !printed; i++) {
      for (auto& line : fakewa.logLines()) {
        printed |= line.find(want) != std::string::npos;
        lines.push_back(std::move(line));
      }
    }
    EXPECT_TRUE(printed) << ::testing::PrintToString(lines);
    // Both programs must end with status 0 within five seconds of SIGTERM, and the service must be
    // gone before the next run opens its database.
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(5s), 0);
    fakewa.signal(SIGTERM);
    EXPECT_EQ(fakewa.wait(5s), 0);
  };
  run("ABCDEF0123456789", "hello fake peer");
  run("ABCDEF0123456790", "hello again");
}

}  // namespace
}  // namespace pv::wa
