// Bot answers ("msmsg" parts) on the receiving road: sealed under a key derived from the secret
// of the message they answer, an edit is opened under the edit target's id or, failing that,
// under its own id; one that cannot be opened is acknowledged with 495, with an
// UndecryptableMessage event except in the Meta AI side chat.
#include "tandri/tests/recv_fixture.hpp"

#include "tandri/msgsecret.hpp"
#include "tandri/util/gcmutil.hpp"

namespace tandri::recvtest {
namespace {

const JID bot = jid("867051314767696:0@bot");

class BotRoad : public RecvTest {
 protected:
  // The secret of the user's message ORIG in `chat`, as the sending side stores it.
  void storeSecret(const JID& chat) { ASSERT_TRUE(device->MsgSecrets->PutMessageSecret(bg, chat, self.ToNonAD(), "ORIG", secret)); }

  // An "msmsg" part holding `plain` sealed as the bot seals it, keyed on `keyID` (the answered
  // or edited message's id).
  Node botPart(const std::string& keyID, const pv::Bytes& plain, pv::ByteView withSecret) {
    pv::SecureBytes botKey = applyBotMessageHKDF(withSecret);
    MsgSecretKey k = generateMsgSecretKey(MsgSecretBotMessage, bot, keyID, self.ToNonAD(), botKey.view());
    const pv::Bytes iv(12, 0x21);
    auto sealed = gcmutil::encrypt(k.key.view(), iv, plain, *k.additionalData);
    EXPECT_TRUE(sealed);
    WAWebProtobufsE2E::MessageSecretMessage rec;
    rec.set_enciv(std::string(iv.begin(), iv.end()));
    rec.set_encpayload(sealed ? std::string(sealed->begin(), sealed->end()) : std::string());
    std::string wire = rec.SerializeAsString();
    return Node{"enc", AttrMap{{"v", "2"}, {"type", "msmsg"}}, Blob(pv::toBytes(wire))};
  }

  // A bot's stanza answering ORIG in `chat`; `edit` adds the bot element of an inner edit of
  // EDITED.
  Node botStanza(const std::string& id, const JID& chat, Node part, bool edit) {
    NodeList children{Node{"meta", AttrMap{{"target_id", "ORIG"}, {"target_sender_jid", self.ToNonAD()}, {"target_chat_jid", chat}}, {}}};
    if (edit) children.push_back(Node{"bot", AttrMap{{"edit", "inner"}, {"edit_target_id", "EDITED"}, {"sender_timestamp_ms", "1700000000000"}}, {}});
    children.push_back(std::move(part));
    return Node{"message", AttrMap{{"from", bot}, {"id", id}, {"t", std::to_string(testing::unixNow())}, {"type", "text"}},
                std::move(children)};
  }

  const pv::Bytes secret = pv::Bytes(32, 0x5a);
};

TEST_F(BotRoad, AnswersEditsAndUndecryptableParts) {
  connect();
  const JID botChat = bot.ToNonAD();
  storeSecret(botChat);
  storeSecret(MetaAISideChatJID);
  pv::Bytes answer = testing::textMessage("the answer");
  const pv::Bytes wrongSecret(32, 0x01);
  FakePeer unused(bot);
  PeerLink link(*server, unused, self);

  struct Case {
    const char* name;
    Node stanza;
    bool opens;
    bool event;  // an UndecryptableMessage for a part that does not open
    const char* logged;
  } cases[] = {
      {"answer", botStanza("B1", botChat, botPart("B1", answer, secret), false), true, false, nullptr},
      // Sealed under its own id, not the edit target's: the second try opens it.
      {"edit sealed under its own id", botStanza("B2", botChat, botPart("B2", answer, secret), true), true, false,
       "Decrypted bot message B2 using own ID instead of edit target ID EDITED"},
      {"edit sealed under the edit target", botStanza("B3", botChat, botPart("EDITED", answer, secret), true), true, false, nullptr},
      {"wrong secret", botStanza("B4", botChat, botPart("B4", answer, wrongSecret), false), false, true, nullptr},
      {"wrong secret in the Meta AI side chat", botStanza("B5", MetaAISideChatJID, botPart("B5", answer, wrongSecret), false),
       false, false, "Ignoring undecryptable message B5 in Meta AI side chat"},
  };
  size_t messages = 0, undecryptable = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = attr(c.stanza, "id");
    ASSERT_TRUE(link.send(c.stanza));
    settle(link);
    if (c.opens) {
      ASSERT_EQ(sent("receipt", id).size(), 1u) << log->dump();
      EXPECT_TRUE(sent("ack", id).empty());
      auto m = events->wait<events::Message>(++messages);
      ASSERT_TRUE(m) << log->dump();
      EXPECT_EQ(m->Info.ID, id);
      EXPECT_EQ(m->Msg->conversation(), "the answer");
    } else {
      EXPECT_TRUE(sent("receipt", id).empty()) << "no retry receipt for a bot part";
      auto acks = sent("ack", id);
      ASSERT_EQ(acks.size(), 1u) << log->dump();
      EXPECT_EQ(attr(acks[0], "error"), "495");
      undecryptable += c.event;
      EXPECT_EQ(events->count(events::Kind::UndecryptableMessage), undecryptable);
    }
    if (c.logged) EXPECT_EQ(log->count(c.logged), 1u) << log->dump();
  }
  EXPECT_EQ(events->count(events::Kind::Message), 3u);
}

}  // namespace
}  // namespace tandri::recvtest
