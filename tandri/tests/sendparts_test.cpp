// The pieces of the sending road that need no connection: the participant hash, message ids,
// stanza classifiers, builders, device-list parsing and the three kinds of tokens, each against
// values worked out by hand or with OpenSSL directly.
#include "tandri/builders.hpp"
#include "tandri/cstoken.hpp"
#include "tandri/reportingtoken.hpp"
#include "tandri/send.hpp"
#include "tandri/stanza.hpp"
#include "tandri/tctoken.hpp"
#include "tandri/usync.hpp"

#include "tandri/store/sqlstore/container.hpp"
#include "tandri/store/sqlstore/upgrades/tests/temp_db.hpp"
#include "testing/devices/linked_device.hpp"

#include "waE2E/WAWebProtobufsE2E.pb.h"

#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <set>

namespace tandri {
namespace {

using E2E = WAWebProtobufsE2E::Message;
// For well-formed literals only: the parse result is unwrapped without a check.
JID jid(const char* s) { return ParseJID(s).value(); }
TimePoint secs(int64_t s) { return TimePoint(std::chrono::seconds(s)); }

TEST(ParticipantHash, OrderFreeDuplicatesCountAndEmptyList) {
  std::vector<JID> a{jid("1:2@s.whatsapp.net"), jid("5@lid"), jid("1@s.whatsapp.net")};
  // The same three addresses, rotated by one place.
  std::vector<JID> b{a[2], a[0], a[1]};
  EXPECT_EQ(participantListHashV2(a), participantListHashV2(b));
  // Two characters for the "2:" prefix and eight for the first six bytes of the digest in base64,
  // which come out even and need no padding.
  EXPECT_EQ(participantListHashV2(a).size(), 10u);
  // A device listed twice changes the hash, so whoever builds the list has to remove duplicates
  // first.
  EXPECT_NE(participantListHashV2(a), participantListHashV2({a[0], a[1], a[2], a[2]}));
  // SHA-256 of the empty text begins e3 b0 c4 42 98 fc.
  EXPECT_EQ(participantListHashV2({}), "2:47DEQpj8");
  // Agent and device 0 are written out: "1.0:0@s.whatsapp.net" hashes differently from "1@...".
  EXPECT_EQ(jid("1@s.whatsapp.net").adString(), "1.0:0@s.whatsapp.net");
}

TEST(MessageIDs, DefaultAndMessengerForms) {
  JID own = jid("1234567890:5@s.whatsapp.net");
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    // Odd rounds pass the own address and even rounds none. Both forms must have the same shape:
    // 3EB0 and 18 more upper-case hex digits.
    std::string id = GenerateMessageID(i % 2 ? &own : nullptr);
    ASSERT_EQ(id.size(), 22u);
    EXPECT_EQ(id.substr(0, 4), "3EB0");
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u) << "random bytes make ids of one second differ";
  int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t fb = GenerateFacebookMessageID();
  int64_t after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The bits above the lowest 22 hold the time in milliseconds. The bounds include equality
  // because all three readings can fall into the same millisecond.
  EXPECT_GE(fb >> 22, before);
  EXPECT_LE(fb >> 22, after);
}

TEST(StanzaClassifiers, TypeMediaEditAndButtons) {
  // A case fills an empty message and lists what the four classifiers must return for it. An empty
  // string means that the classifier has nothing to report.
  struct Case {
    const char* name;
    std::function<void(E2E&)> fill;
    std::string type, media, edit, button;
  };
  const Case cases[] = {
      {"text", [](E2E& m) { m.set_conversation("x"); }, "text", "", "", ""},
      {"link", [](E2E& m) { m.mutable_extendedtextmessage()->set_title(""); }, "media", "url", "", ""},
      {"voice in ephemeral",
       [](E2E& m) { m.mutable_ephemeralmessage()->mutable_message()->mutable_audiomessage()->set_ptt(true); }, "media",
       "ptt", "", ""},
      {"gif", [](E2E& m) { m.mutable_videomessage()->set_gifplayback(true); }, "media", "gif", "", ""},
      {"reaction removed", [](E2E& m) { m.mutable_reactionmessage()->set_text(""); }, "reaction", "", "7", ""},
      {"poll vote", [](E2E& m) { m.mutable_pollupdatemessage(); }, "poll", "", "", ""},
      {"own revoke",
       [](E2E& m) {
         // With fromme set the edit value is 7. The admin case below has a key without it and
         // gives 8; it also leaves the type unset, which reads as 0, the same value that is set
         // here.
         m.mutable_protocolmessage()->mutable_key()->set_fromme(true);
         m.mutable_protocolmessage()->set_type(0);
       },
       "text", "", "7", ""},
      {"admin revoke", [](E2E& m) { m.mutable_protocolmessage()->mutable_key(); }, "text", "", "8", ""},
      {"edit",
       [](E2E& m) {
         // An edit is recognised through its wrapper: the protocol message with its key and type
         // 14 sits inside editedmessage, not at the top level.
         auto* pm = m.mutable_editedmessage()->mutable_message()->mutable_protocolmessage();
         pm->mutable_key();
         pm->set_type(14);
         pm->mutable_editedmessage()->set_conversation("new");
       },
       "text", "", "1", ""},
      {"key request (no edit)",
       [](E2E& m) {
         // A key alone does not make an edit. With type 7 the attribute stays empty.
         m.mutable_protocolmessage()->mutable_key();
         m.mutable_protocolmessage()->set_type(7);
       },
       "text", "", "", ""},
      {"pin", [](E2E& m) { m.mutable_pininchatmessage(); }, "text", "", "2", ""},
      {"single-select list", [](E2E& m) { m.mutable_listmessage()->set_listtype(1); }, "media", "list", "", "list"},
  };
  for (const Case& c : cases) {
    // A new message for each case, so that no field set by an earlier one is left to classify.
    E2E m;
    c.fill(m);
    EXPECT_EQ(getTypeFromMessage(m), c.type) << c.name;
    EXPECT_EQ(getMediaTypeFromMessage(m), c.media) << c.name;
    EXPECT_EQ(getEditAttribute(m).str(), c.edit) << c.name;
    EXPECT_EQ(getButtonTypeFromMessage(m), c.button) << c.name;
  }
  E2E list;
  list.mutable_listmessage()->set_listtype(1);
  AttrMap want{{"v", "2"}, {"type", "single_select"}};
  EXPECT_EQ(getButtonAttributes(list), want);
}

TEST(MarshalMessage, DeviceSentCopyOnlyOutsideGroups) {
  E2E m;
  m.set_conversation("hi");
  // The secret is expected on the outer level of the device-sent copy as well, so a reader finds
  // it without unwrapping the message.
  m.mutable_messagecontextinfo()->set_messagesecret("s");
  auto dm = marshalMessage(jid("1@lid"), &m);
  ASSERT_TRUE(dm && dm->dsmPlaintext);
  E2E dsm;
  ASSERT_TRUE(dsm.ParseFromArray(dm->dsmPlaintext->data(), int(dm->dsmPlaintext->size())));
  EXPECT_EQ(dsm.devicesentmessage().destinationjid(), "1@lid");
  EXPECT_EQ(dsm.devicesentmessage().message().conversation(), "hi");
  EXPECT_EQ(dsm.messagecontextinfo().messagesecret(), "s");
  // In a group the own phone reads the same sender-key message as everybody else, so no separate
  // copy is made.
  EXPECT_FALSE(marshalMessage(jid("1@g.us"), &m)->dsmPlaintext);
  // A null message is allowed and gives an empty plaintext, not an error.
  auto none = marshalMessage(jid("1@newsletter"), nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->plaintext.empty());
}

TEST(DeviceLists, ParseHostedAndSkipped) {
  JID user = jid("77@lid");
  // Of the four entries two survive: "x" is not a number, and key-index-list is passed over by its
  // tag although its id would parse. The id 65539 is 65536 + 3, so its low 16 bits give device 3.
  Node devs{"devices", std::nullopt,
            NodeList{Node{"device-list", std::nullopt,
                          NodeList{Node{"device", AttrMap{{"id", "0"}}, {}},
                                   Node{"device", AttrMap{{"id", "x"}}, {}},
                                   Node{"key-index-list", AttrMap{{"id", "3"}}, {}},
                                   Node{"device", AttrMap{{"id", "65539"}, {"is_hosted", "true"}}, {}}}}}};
  auto got = parseDeviceList(user, devs);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], jid("77@lid"));
  EXPECT_EQ(got[1], jid("77:3@hosted.lid")) << "low 16 bits, hosted server of a LID user";
  // The hosted server follows the user's own: hosted.lid for a LID, hosted for a phone number.
  EXPECT_EQ(parseDeviceList(jid("77@s.whatsapp.net"), devs)[1].Server, "hosted");
  // A user node without a device list gives an empty result, not an error.
  EXPECT_TRUE(parseDeviceList(user, Node{"user", std::nullopt, NodeList{}}).empty());
  // In this form the device entries sit directly under devices, with no device-list level between,
  // and the hash is an attribute of the same node.
  Node fb{"devices", AttrMap{{"dhash", "abc"}}, NodeList{Node{"device", AttrMap{{"id", "4"}}, {}}}};
  auto fbList = parseFBDeviceList(jid("9@msgr"), fb);
  EXPECT_EQ(fbList.dhash, "abc");
  EXPECT_EQ(fbList.devices, std::vector<JID>{jid("9:4@msgr")});
}

// A client on a real temporary database that never connects, for code that needs only the stores
// and the clock. The order in SetUp matters: the tables must exist and the device must be linked
// before PutDevice, and the client is built on the finished device.
class Offline : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = store::Container::NewWithDB(db.db, "sqlite3", nullptr);
    ASSERT_TRUE(c);
    container = *c;
    ASSERT_TRUE(container->Upgrade(bg));
    device = container->NewDevice();
    testing::markLinked(*device, jid("1234567890:5@s.whatsapp.net"));
    device->LID = jid("111:5@lid");
    ASSERT_TRUE(container->PutDevice(bg, *device));
    cli = Client::NewClient(device, nullptr, {}, clock);
  }
  const Context bg = Context::background();
  // Buckets are 604800 s, or seven days, long. Three days into bucket 10 leaves room to tell a
  // change of bucket from seven days having passed. The clock and the database are declared before
  // the client, so they are destroyed after it.
  ManualClock clock{secs(10 * 604800 + 3 * 86400)};  // bucket 10
  store::testing::TempDB db;
  std::shared_ptr<store::Container> container;
  std::shared_ptr<store::Device> device;
  std::shared_ptr<Client> cli;
};

TEST_F(Offline, UsyncRefusesBeforeSending) {
  // Two extras are refused by their count alone, even when both are empty. The message also shows
  // that this is checked before the missing connection is noticed.
  auto two = cli->usync(bg, {}, "query", "message", {}, {{}, {}});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "only one extra parameter may be provided to usync()");
  // One unsuitable address fails the whole call, although the first one is a valid user.
  auto group = cli->GetUserDevices(bg, {jid("1@s.whatsapp.net"), jid("120363@g.us")});
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().message(), "unknown user server 'g.us'");
}

TEST_F(Offline, TrustedContactBucketsAndCutoff) {
  TimePoint now = clock.now();
  // The cut-off is the start of the bucket three before the current one, 10 - 3 = 7, so tokens
  // from buckets 7 to 10 are still good.
  EXPECT_EQ(currentTCTokenCutoffTimestamp(now), secs(7 * 604800));
  EXPECT_FALSE(isTCTokenExpired(secs(7 * 604800), now)) << "exactly at the cut-off";
  EXPECT_TRUE(isTCTokenExpired(secs(7 * 604800 - 1), now));
  EXPECT_TRUE(isTCTokenExpired(TimePoint{}, now));
  EXPECT_FALSE(shouldSendNewTCToken(secs(10 * 604800), now));
  // What counts is the bucket, not the age: one second before bucket 10 is only three days and a
  // second ago, yet it lies in bucket 9 and a new token is due.
  EXPECT_TRUE(shouldSendNewTCToken(secs(10 * 604800 - 1), now));
  EXPECT_TRUE(shouldSendNewTCToken(TimePoint{}, now));
  for (const char* j : {"0@s.whatsapp.net", "0@lid", "1313555" "1234@s.whatsapp.net", "1@g.us", "1@newsletter", "1@bot"})
    EXPECT_FALSE(shouldSendTCTokenInChatAction(jid(j))) << j;
  // A device part in the address does not matter.
  EXPECT_TRUE(shouldSendTCTokenInChatAction(jid("49155:3@s.whatsapp.net")));

  // A phone-number contact with a known LID keeps its token under the LID.
  JID pn = jid("49155@s.whatsapp.net"), lid = jid("777@lid");
  // The LID comes first in this call and the phone number second.
  ASSERT_TRUE(device->LIDs->PutLIDMapping(bg, lid, pn));
  EXPECT_EQ(resolveTCTokenStorageLID(*cli, bg, jid("49155:2@s.whatsapp.net")), lid);
  // The token's own time is the oldest still accepted, the start of bucket 7. The second time, in
  // bucket 9, is when this side last issued one.
  ASSERT_TRUE(device->PrivacyTokens->PutPrivacyTokens(bg, {{lid, pv::Bytes{1, 2}, secs(7 * 604800), secs(9 * 604800)}}));
  EXPECT_EQ(ensureTCToken(*cli, bg, pn).value(), (pv::Bytes{1, 2}));
  EXPECT_EQ(getTCTokenSenderTS(*cli, lid), secs(9 * 604800)) << "the stored issue time is adopted";
  // A remembered time stays, even when the stored one is newer.
  EXPECT_TRUE(validateAndSetTCTokenSenderTS(*cli, lid, secs(10 * 604800)));
  // The call above was given a time in bucket 10 and returned true, yet the time read back is
  // still the one from bucket 9.
  EXPECT_EQ(getTCTokenSenderTS(*cli, lid), secs(9 * 604800));
  // A token from bucket 6 is no longer attached.
  ASSERT_TRUE(device->PrivacyTokens->PutPrivacyTokens(bg, {{jid("888@lid"), pv::Bytes{3}, secs(7 * 604800 - 1), {}}}));
  // An expired token gives a successful result with no bytes, so callers must test for empty as
  // well as for an error.
  EXPECT_TRUE(ensureTCToken(*cli, bg, jid("888@lid")).value().empty());
}

// Computes the expected value with OpenSSL directly, so the test does not check the client's MAC
// against itself. The array has the 32 bytes that SHA-256 yields.
std::array<uint8_t, 32> opensslHMAC(const pv::Bytes& key, const std::string& data) {
  std::array<uint8_t, 32> out{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const uint8_t*>(data.data()), data.size(), out.data(), &len);
  return out;
}

TEST_F(Offline, ClientSideTokenIsTheSaltedLIDMac) {
  JID pn = jid("49155@s.whatsapp.net"), lid = jid("777@lid");
  // The steps add one condition at a time: first no salt, then a salt but no LID for the number,
  // then both. A missing condition gives an empty token, not an error.
  EXPECT_TRUE(generateCsToken(*cli, bg, lid).empty()) << "no salt yet";
  pv::Bytes salt{9, 8, 7, 6, 5};
  ASSERT_TRUE(storeNCTSalt(*cli, bg, salt));
  EXPECT_TRUE(generateCsToken(*cli, bg, pn).empty()) << "LID not known";
  ASSERT_TRUE(device->LIDs->PutLIDMapping(bg, lid, pn));
  // The MAC is keyed with the salt and taken over the LID as text, without a device. So 49155:4
  // and the LID itself must give the same token.
  auto want = opensslHMAC(salt, "777@lid");
  EXPECT_EQ(generateCsToken(*cli, bg, jid("49155:4@s.whatsapp.net")), pv::Bytes(want.begin(), want.end()));
  EXPECT_EQ(generateCsToken(*cli, bg, lid), pv::Bytes(want.begin(), want.end()));
  ASSERT_TRUE(storeNCTSalt(*cli, bg, {})) << "an empty salt changes nothing";
  EXPECT_FALSE(generateCsToken(*cli, bg, lid).empty());
  // These have to be tried while a salt is stored. After clearNCTSalt they would be empty for that
  // reason alone.
  for (const char* j : {"1@g.us", "0@lid", "1@bot"}) EXPECT_TRUE(generateCsToken(*cli, bg, jid(j)).empty()) << j;
  ASSERT_TRUE(clearNCTSalt(*cli, bg));
  EXPECT_TRUE(generateCsToken(*cli, bg, lid).empty());
}

pv::Bytes encode(const E2E& m) {
  std::string s;
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns bytes.
  EXPECT_TRUE(m.SerializeToString(&s));
  return pv::Bytes(s.begin(), s.end());
}

TEST(ReportingToken, ContentWalk) {
  E2E text;
  text.set_conversation("hello");
  EXPECT_EQ(getReportingToken(encode(text)), encode(text));

  E2E ext;
  // Of the four fields set here only the text and the forwarding score are kept. The preview type
  // and the quoted stanza id must be gone, at the top level and in the nested one.
  ext.mutable_extendedtextmessage()->set_text("t");
  ext.mutable_extendedtextmessage()->set_previewtype(0);
  ext.mutable_extendedtextmessage()->mutable_contextinfo()->set_stanzaid("S");
  ext.mutable_extendedtextmessage()->mutable_contextinfo()->set_forwardingscore(3);
  E2E want;
  want.mutable_extendedtextmessage()->set_text("t");
  want.mutable_extendedtextmessage()->mutable_contextinfo()->set_forwardingscore(3);
  EXPECT_EQ(getReportingToken(encode(ext)), encode(want));

  E2E viewOnce;
  // A view-once message contributes nothing, even with a captioned image inside.
  viewOnce.mutable_viewoncemessage()->mutable_message()->mutable_imagemessage()->set_caption("c");
  EXPECT_TRUE(getReportingToken(encode(viewOnce)).empty());

  // A group-start wire type inside a kept level empties that level; fields are sorted.
  pv::Bytes nested{0x32, 0x03, 0x0a, 0x01, 'x'};  // field 6 {1: "x"}
  // 0x32 is field 6 with a length, here 4. Its last byte, 0x0b, is field 1 with wire type 3, the
  // start of a group, and the well-formed {1: "x"} before it is lost with the level.
  pv::Bytes bad{0x32, 0x04, 0x0a, 0x01, 'x', 0x0b};
  pv::Bytes conv{0x0a, 0x01, 'y'};
  // Field 6 stands before field 1 here, and the walk must return field 1 first.
  pv::Bytes mixed = nested;
  mixed.insert(mixed.end(), conv.begin(), conv.end());
  pv::Bytes sorted = conv;
  sorted.insert(sorted.end(), nested.begin(), nested.end());
  EXPECT_EQ(getReportingToken(mixed), sorted);
  EXPECT_TRUE(getReportingToken(bad).empty());
  // A truncated input is never read past its end.
  EXPECT_TRUE(getReportingToken(pv::Bytes{0x32, 0x7f, 0x0a}).empty());
}

TEST(ReportingToken, TokenDependsOnChatAndIsStable) {
  E2E m;
  m.set_conversation("hello");
  m.mutable_messagecontextinfo()->set_messagesecret(std::string(32, 's'));
  // The token needs both forms of the message: the encoded bytes for the content walk and the
  // parsed one for its secret.
  pv::Bytes enc = encode(m);
  JID me = jid("1:5@s.whatsapp.net");
  Node a = getMessageReportingToken(enc, m, me, jid("2@s.whatsapp.net"), "ID1");
  Node b = getMessageReportingToken(enc, m, me, jid("2@s.whatsapp.net"), "ID1");
  // Differs from the first call in the chat alone, so an unequal result can only come from there.
  Node c = getMessageReportingToken(enc, m, me, jid("3@s.whatsapp.net"), "ID1");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  const Node& tok = a.GetChildByTag({"reporting_token"});
  EXPECT_EQ(std::get<Blob>(tok.Content).size(), 16u);
  EXPECT_EQ(a.Tag, "reporting");
}

TEST_F(Offline, BuildersKeysAndRequests) {
  JID group = jid("1203@g.us"), other = jid("49155:2@s.whatsapp.net");
  // Device 7 is not this client's device 5, but it is the same user, so the message counts as the
  // own one. The LID 111 set in SetUp counts likewise.
  auto own = BuildMessageKey(*cli, group, jid("1234567890:7@s.whatsapp.net"), "A");
  EXPECT_TRUE(own.fromme());
  EXPECT_FALSE(own.has_participant());
  EXPECT_TRUE(BuildMessageKey(*cli, group, jid("111@lid"), "A").fromme());
  auto theirs = BuildMessageKey(*cli, group, other, "A");
  EXPECT_FALSE(theirs.fromme());
  // The participant is written without its device part. It is needed in a group only; in a
  // one-to-one chat, as in the next check, the chat already names the other side.
  EXPECT_EQ(theirs.participant(), "49155@s.whatsapp.net");
  EXPECT_FALSE(BuildMessageKey(*cli, jid("49155@s.whatsapp.net"), other, "A").has_participant());

  // An empty text removes the reaction, which is why the edit value below is 7. The time is the
  // client's clock in milliseconds, so the manual clock makes it exact.
  E2E reaction = BuildReaction(*cli, group, {}, "A", "");
  EXPECT_EQ(reaction.reactionmessage().sendertimestampms(),
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count());
  EXPECT_EQ(getEditAttribute(reaction).str(), "7");
  E2E revoke = BuildRevoke(*cli, group, other, "A");
  // The type of a revoke is 0, the same as the default. It must be set explicitly, or the field
  // would be missing from the encoded message.
  EXPECT_TRUE(revoke.protocolmessage().has_type());
  EXPECT_EQ(getEditAttribute(revoke).str(), "8");
  E2E content;
  content.set_conversation("new");
  E2E edit = BuildEdit(*cli, group, "A", content);
  EXPECT_EQ(getEditAttribute(edit).str(), "1");
  // The builder is given no sender, since an edit concerns an own message, and so the key has no
  // participant even in a group.
  EXPECT_FALSE(edit.editedmessage().message().protocolmessage().key().has_participant());

  MessageInfo info;
  info.Chat = group;
  info.ID = "OLD";
  info.Timestamp = secs(1700000000);
  // The count is narrowed to 32 bits: 2^32 + 5 arrives as 5.
  E2E hist = BuildHistorySyncRequest(info, (int64_t(1) << 32) + 5);
  const auto& h = hist.protocolmessage().peerdataoperationrequestmessage().historysyncondemandrequest();
  EXPECT_EQ(h.oldestmsgtimestampms(), 1700000000) << "seconds, not milliseconds";
  EXPECT_EQ(h.ondemandmsgcount(), 5);
}

}  // namespace
}  // namespace tandri
