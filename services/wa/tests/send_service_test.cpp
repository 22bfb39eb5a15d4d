// "POST /v1/send" through the spawned service, read by fake peers: a direct message to a number
// whose LID only the server knows (the stanza tree, every part decrypted with its padding
// stripped, the privacy token attached and its own issued; a device that answered gets normal
// messages, and the device identity goes only with pre-key messages), and a group send (SKDM
// parts, one skmsg, the participant hash; a hash mismatch in the ack drops the group's cached
// data, so the next send asks the server again); a reaction to a group message from a member's
// hosted device.
#include "services/wa/tests/event_stream.hpp"
#include "services/wa/tests/spawned_sender.hpp"

#include "tandri/proto/runtime.hpp"
#include "testing/fakepeer/stanzas.hpp"

#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace pv::wa {
namespace {

using namespace std::chrono_literals;
using tandri::AttrMap;
using tandri::JID;
using tandri::Node;
using tandri::NodeList;
using E2E = WAWebProtobufsE2E::Message;
using test::attrText;
using test::childTags;
using test::content;
using test::SpawnedSender;
namespace fake = tandri::testing;

JID jid(const char* s) {
  return tandri::ParseJID(s).value();
}

std::vector<std::string> attrKeys(const Node& n) {
  std::vector<std::string> out;
  if (n.Attrs)
    for (const auto& [k, v] : *n.Attrs) out.push_back(std::string(k));
  std::sort(out.begin(), out.end());
  return out;
}
// The "to" parts of the stanza: device → the "type" of its one "enc".
std::map<std::string, std::string> partTypes(const Node& stanza) {
  std::map<std::string, std::string> out;
  for (const Node& to : stanza.GetChildByTag({"participants"}).GetChildren()) {
    EXPECT_EQ(to.Tag, "to");
    EXPECT_EQ(childTags(to), std::vector<std::string>{"enc"});
    const Node& enc = to.GetChildByTag({"enc"});
    EXPECT_EQ(attrText(enc, "v"), "2");
    out[attrText(to, "jid")] = attrText(enc, "type");
  }
  return out;
}
E2E decode(const pv::Bytes& b) {
  E2E m;
  EXPECT_TRUE(tandri::proto::decode(b, m));
  return m;
}
pv::Bytes encoded(const E2E& m) {
  std::string s = m.SerializeAsString();
  return pv::Bytes(s.begin(), s.end());
}
E2E conversation(const std::string& text) {
  E2E m;
  m.set_conversation(text);
  return m;
}

const JID bobPN = jid("4915550001@s.whatsapp.net");
const JID bobLID = jid("777000111@lid");
const std::string bob = "777000111@lid", phone = "123456789@lid";
const pv::Bytes bobToken = pv::toBytes("bob's trusted-contact token");

TEST(ServiceSend, DirectMessageStanzaAndThePeersReadEveryPart) {
  std::string account;
  SpawnedSender s([&](tandri::store::Device& dev) {
    account = dev.Account->SerializeAsString();
    // A token bob issued this week; bob's LID is not stored, only the server knows it.
    tandri::store::PrivacyToken t{bobLID, bobToken, std::chrono::system_clock::now(), {}};
    ASSERT_TRUE(dev.PrivacyTokens->PutPrivacyTokens(tandri::Context::background(), {t}));
  });
  s.directory->setLID(bobPN, bobLID);
  s.addUser(bobLID, {0});
  ASSERT_TRUE(s.connected());

  auto [status, body] =
      s.post("/v1/send", R"({"chat":"4915550001@s.whatsapp.net","id":"ABCDEF0123456789","text":"hello bob"})");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body, "{\"id\":\"ABCDEF0123456789\",\"ts\":1700000000000}\n");

  // The LID came from one user-info query (a full usync) about the number.
  std::vector<std::string> asked;
  for (auto& r : s.server->received()) {
    auto [u, found] = r.node.GetOptionalChildByTag({"usync"});
    if (r.node.Tag == "iq" && found && attrText(*u, "mode") == "full")
      asked.push_back(attrText(u->GetChildByTag({"list", "user"}), "jid"));
  }
  EXPECT_EQ(asked, std::vector<std::string>{bobPN.toString()});

  Node st = s.stanzas("message", 1).at(0);
  EXPECT_EQ(attrKeys(st), (std::vector<std::string>{"id", "peer_recipient_pn", "to", "type"}));
  EXPECT_EQ(attrText(st, "id"), "ABCDEF0123456789");
  EXPECT_EQ(attrText(st, "type"), "text");
  EXPECT_EQ(attrText(st, "to"), bob);
  EXPECT_EQ(attrText(st, "peer_recipient_pn"), bobPN.toString());
  // First contact: pre-key messages, so the device identity follows; then bob's token.
  EXPECT_EQ(childTags(st), (std::vector<std::string>{"participants", "device-identity", "tctoken"}));
  EXPECT_EQ(content(st.GetChildByTag({"device-identity"})), pv::toBytes(account));
  EXPECT_EQ(content(st.GetChildByTag({"tctoken"})), bobToken);
  EXPECT_EQ(partTypes(st), (std::map<std::string, std::string>{{bob, "pkmsg"}, {phone, "pkmsg"}}))
      << "bob and the own phone, not this device";

  // After the send the service issues its own token to bob, under his LID.
  auto issued = s.server->waitForNode([](const fake::ReceivedNode& r) {
    return r.node.Tag == "iq" && attrText(r.node, "xmlns") == "privacy" && attrText(r.node, "type") == "set";
  });
  ASSERT_TRUE(issued);
  const Node& token = issued->node.GetChildByTag({"tokens", "token"});
  EXPECT_EQ(attrText(token, "jid"), bob);
  EXPECT_EQ(attrText(token, "type"), "trusted_contact");
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(std::stoll(attrText(token, "t")), now, 60);

  // Each peer gets exactly the encoded message (the padding is checked and stripped).
  auto bobParts = s.open(st, bob);
  ASSERT_EQ(bobParts.size(), 1u);
  EXPECT_EQ(bobParts[0].plaintext, encoded(conversation("hello bob")));
  auto phoneParts = s.open(st, phone);
  ASSERT_EQ(phoneParts.size(), 1u);
  E2E copy = decode(phoneParts[0].plaintext);
  EXPECT_EQ(copy.devicesentmessage().destinationjid(), bob);
  EXPECT_EQ(encoded(copy.devicesentmessage().message()), encoded(conversation("hello bob")));

  // A device that answered over its new session confirms it: once the service has read the
  // answer (its receipt), that device gets a normal message; the device identity goes along for
  // as long as any part is still a pre-key message.
  auto sendAndRead = [&](const char* id, const std::string& text, size_t index) {
    auto [code, answer] = s.post(
        "/v1/send", std::string(R"({"chat":"4915550001@s.whatsapp.net","id":")") + id + R"(","text":")" + text + "\"}");
    EXPECT_EQ(code, 200) << answer;
    Node stanza = s.stanzas("message", index + 1).at(index);
    auto b = s.open(stanza, bob), p = s.open(stanza, phone);
    EXPECT_EQ(b.size(), 1u);
    EXPECT_EQ(p.size(), 1u);
    if (b.size() == 1) {
      EXPECT_EQ(b[0].plaintext, encoded(conversation(text)));
    }
    if (p.size() == 1) {
      EXPECT_EQ(decode(p[0].plaintext).devicesentmessage().message().conversation(), text);
    }
    return stanza;
  };
  fake::PeerLink bobLink(*s.server, s.peer(bob), SpawnedSender::ownDevice);
  ASSERT_TRUE(bobLink.sendText("BOBANSWER0000001", "hi"));
  ASSERT_TRUE(bobLink.waitAnswer("receipt", "BOBANSWER0000001"));
  Node st2 = sendAndRead("ABCDEF0123456790", "second", 1);
  EXPECT_EQ(partTypes(st2), (std::map<std::string, std::string>{{bob, "msg"}, {phone, "pkmsg"}}));
  EXPECT_EQ(childTags(st2), (std::vector<std::string>{"participants", "device-identity", "tctoken"}));

  fake::PeerLink phoneLink(*s.server, s.peer(phone), SpawnedSender::ownDevice);
  ASSERT_TRUE(phoneLink.sendText("PHONEANSWER00001", "note to self"));
  ASSERT_TRUE(phoneLink.waitAnswer("receipt", "PHONEANSWER00001"));
  Node st3 = sendAndRead("ABCDEF0123456791", "third", 2);
  EXPECT_EQ(partTypes(st3), (std::map<std::string, std::string>{{bob, "msg"}, {phone, "msg"}}));
  EXPECT_EQ(childTags(st3), (std::vector<std::string>{"participants", "tctoken"}));
}

Node el(std::string tag, AttrMap attrs = {}, tandri::NodeContent c = {}) {
  return Node{std::move(tag), std::move(attrs), std::move(c)};
}

TEST(ServiceSend, GroupSendWithSenderKeysAndTheHashCheck) {
  const JID group = jid("120363000000000077@g.us");
  const JID carolLID = jid("888000222@lid");
  const std::string carol = "888000222@lid", carol2 = "888000222:2@lid";
  SpawnedSender s;
  s.addUser(bobLID, {0});
  s.addUser(carolLID, {0, 2}, {9});  // a hosted device, which group sends leave out
  s.lookups->answer(
      "w:g2", group.toString(),
      el("group", AttrMap{{"id", "120363000000000077"}, {"subject", "Club"}, {"addressing_mode", "lid"}},
         NodeList{el("participant", AttrMap{{"jid", bobLID}}), el("participant", AttrMap{{"jid", carolLID}}),
                  el("participant", AttrMap{{"jid", SpawnedSender::ownLIDUser}, {"type", "admin"}})}));
  // The second message's ack names another participant hash.
  s.directory->setAckPlan(
      [](const Node&, int i) { return i == 1 ? fake::AckPlan::withPhash("2:AAAAAAAA") : fake::AckPlan{}; });
  auto groupQueries = [&] {
    int n = 0;
    for (auto& r : s.server->received())
      n += r.node.Tag == "iq" && attrText(r.node, "xmlns") == "w:g2" && attrText(r.node, "to") == group.toString();
    return n;
  };
  ASSERT_TRUE(s.connected());

  auto [status, body] =
      s.post("/v1/send", R"({"chat":"120363000000000077@g.us","id":"ABCDEF0123456789","text":"hello club"})");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body, "{\"id\":\"ABCDEF0123456789\",\"ts\":1700000000000}\n");
  Node st = s.stanzas("message", 1).at(0);
  EXPECT_EQ(attrKeys(st), (std::vector<std::string>{"addressing_mode", "id", "phash", "to", "type"}));
  EXPECT_EQ(attrText(st, "to"), group.toString());
  EXPECT_EQ(attrText(st, "addressing_mode"), "lid");
  // Every listed device but the hosted one, this device included.
  EXPECT_EQ(attrText(st, "phash"), fake::fakeParticipantHash({bobLID, carolLID, jid("888000222:2@lid"),
                                                              SpawnedSender::ownLIDUser, SpawnedSender::ownDevice}));
  EXPECT_EQ(childTags(st), (std::vector<std::string>{"participants", "device-identity", "enc"}));
  const Node& sk = st.GetChildren().back();
  EXPECT_EQ(attrText(sk, "type"), "skmsg");
  EXPECT_EQ(attrText(sk, "v"), "2");
  EXPECT_EQ(partTypes(st), (std::map<std::string, std::string>{
                               {bob, "pkmsg"}, {carol, "pkmsg"}, {carol2, "pkmsg"}, {phone, "pkmsg"}}));

  // Each device reads the sender key from its pairwise part, then the one group part with it.
  auto readAll = [&](const Node& stanza, const std::string& text) {
    for (const std::string& dev : {bob, carol, carol2, phone}) {
      auto parts = s.open(stanza, dev);
      ASSERT_EQ(parts.size(), 2u) << dev;
      E2E skdm = decode(parts[0].plaintext);
      EXPECT_EQ(skdm.senderkeydistributionmessage().groupid(), group.toString()) << dev;
      EXPECT_FALSE(skdm.senderkeydistributionmessage().axolotlsenderkeydistributionmessage().empty()) << dev;
      EXPECT_EQ(parts[1].type, "skmsg") << dev;
      EXPECT_EQ(parts[1].plaintext, encoded(conversation(text))) << dev;
    }
  };
  readAll(st, "hello club");
  EXPECT_EQ(groupQueries(), 1);

  // From the cache; its ack's hash differs, which is no error but drops the cached group.
  auto [status2, body2] =
      s.post("/v1/send", R"({"chat":"120363000000000077@g.us","id":"ABCDEF0123456790","text":"two"})");
  ASSERT_EQ(status2, 200) << body2;
  readAll(s.stanzas("message", 2).at(1), "two");
  EXPECT_EQ(groupQueries(), 1);
  auto [status3, body3] =
      s.post("/v1/send", R"({"chat":"120363000000000077@g.us","id":"ABCDEF0123456791","text":"three"})");
  ASSERT_EQ(status3, 200) << body3;
  readAll(s.stanzas("message", 3).at(2), "three");
  EXPECT_EQ(groupQueries(), 2) << "the mismatch made the next send ask for the group again";
}

// A member writing from a hosted device (its address on "hosted.lid") is that member: the stream
// names the sender by the member's LID, which the routes take, and a reaction to the message
// names it as the quoted key's participant.
TEST(ServiceSend, AReactionToAGroupMessageFromAHostedDeviceGoesOut) {
  const JID group = jid("120363000000000078@g.us");
  const JID carolLID = jid("888000333@lid");
  SpawnedSender s;
  s.addUser(bobLID, {0});
  s.addUser(carolLID, {0}, {9});
  s.lookups->answer(
      "w:g2", group.toString(),
      el("group", AttrMap{{"id", "120363000000000078"}, {"subject", "Desk"}, {"addressing_mode", "lid"}},
         NodeList{el("participant", AttrMap{{"jid", bobLID}}), el("participant", AttrMap{{"jid", carolLID}}),
                  el("participant", AttrMap{{"jid", SpawnedSender::ownLIDUser}})}));
  ASSERT_TRUE(s.connected());
  ASSERT_TRUE(s.server->waitForPreKeyUploads(1));
  test::EventStream st(s.port, 0);
  ASSERT_TRUE(st.ok());

  fake::FakePeer hosted(jid("888000333:9@hosted.lid"));
  fake::PeerLink link(*s.server, hosted, SpawnedSender::ownDevice);
  ASSERT_TRUE(link.sendGroupText(group, "HOSTED1", "from the desk", false, {{"addressing_mode", "lid"}}));
  std::optional<nlohmann::json> rec;
  while ((rec = st.await("message")) && (*rec)["message"].value("id", "") != "HOSTED1") {
  }
  ASSERT_TRUE(rec);
  const nlohmann::json& m = (*rec)["message"];
  EXPECT_EQ(m.value("text", ""), "from the desk");
  const std::string sender = m.value("sender", "");
  EXPECT_EQ(sender, "888000333@lid");

  nlohmann::json react = {
      {"chat", group.toString()}, {"target", {{"id", "HOSTED1"}, {"sender", sender}}}, {"emoji", "👍"}};
  auto [status, body] = s.post("/v1/react", react.dump());
  ASSERT_EQ(status, 200) << body;
  auto parts = s.open(s.stanzas("message", 1).at(0), "777000111@lid");
  ASSERT_EQ(parts.size(), 2u);
  E2E reaction = decode(parts[1].plaintext);
  EXPECT_EQ(reaction.reactionmessage().key().id(), "HOSTED1");
  EXPECT_EQ(reaction.reactionmessage().key().participant(), "888000333@lid");
  EXPECT_EQ(reaction.reactionmessage().text(), "👍");
}

}  // namespace
}  // namespace pv::wa
