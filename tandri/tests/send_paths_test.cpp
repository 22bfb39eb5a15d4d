// SendMessage roads beside the plain one-to-one and group sends, on the loopback server: the
// permission check against a read-only group's data as the server answers it, channel posts (the
// "plaintext" child, admin edits and revokes with the id they name), and the privacy tokens of a
// one-to-one send: the token the client issues after it, the contact's stored token attached.
#include "tandri/tests/send_fixture.hpp"

#include "tandri/errors.hpp"
#include "tandri/tctoken.hpp"

#include <thread>

namespace tandri::sendtest {
namespace {

const JID bobPN = jid("4915550001@s.whatsapp.net");
const JID bobLID = jid("777000111@lid");

Node el(std::string tag, AttrMap attrs = {}, NodeContent content = {}) {
  return Node{std::move(tag), std::move(attrs), std::move(content)};
}

class SendPaths : public SendFixture {
 protected:
  void SetUp() override {
    SendFixture::SetUp();
    pairLID(bobPN, bobLID);
    addUser(bobLID, {0});
    addUser(ownLID.ToNonAD(), {0, 5});
  }

  // Message stanzas the server received with this id.
  std::vector<Node> stanzasWithID(const std::string& id) {
    std::vector<Node> out;
    for (auto& r : server->received())
      if (r.node.Tag == "message" && attrText(r.node, "id") == id) out.push_back(r.node);
    return out;
  }

  // "privacy" set queries that issue a token, in arrival order.
  std::vector<Node> issuedTokens() {
    std::vector<Node> out;
    for (auto& r : server->received()) {
      if (r.node.Tag != "iq" || attrText(r.node, "xmlns") != "privacy" || attrText(r.node, "type") != "set") continue;
      auto [tokens, found] = r.node.GetOptionalChildByTag({"tokens"});
      if (found) out.push_back(tokens->GetChildByTag({"token"}));
    }
    return out;
  }
};

TEST_F(SendPaths, PermissionCheckInAReadOnlyGroup) {
  connect();
  // Read-only groups (announcement) with LID addressing; the own LID is an admin of the second.
  auto group = [&](const std::string& id, bool ownAdmin) {
    AttrMap own{{"jid", ownLID.ToNonAD()}};
    if (ownAdmin) own.set("type", "admin");
    lookups->answer("w:g2", id + "@g.us",
                    el("group", AttrMap{{"id", id}, {"subject", "News"}, {"addressing_mode", "lid"}},
                       NodeList{el("participant", AttrMap{{"jid", bobLID}, {"type", "superadmin"}}),
                                el("participant", std::move(own)), el("announcement")}));
    return jid((id + "@g.us").c_str());
  };
  const JID member = group("120363000000000010", false);
  const JID admin = group("120363000000000011", true);
  E2E reaction;
  reaction.mutable_reactionmessage()->mutable_key()->set_id("X1");
  reaction.mutable_reactionmessage()->mutable_key()->set_remotejid(member.toString());
  reaction.mutable_reactionmessage()->set_text("👍");
  struct Case {
    const char* name;
    JID to;
    E2E msg;
    bool check;
    bool refused;
  } cases[] = {
      {"text by a member", member, text("x"), true, true},
      {"reaction by a member", member, reaction, true, false},
      {"text by an admin", admin, text("x"), true, false},
      {"text by a member without the check", member, text("x"), false, false},
  };
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendRequestExtra extra;
    extra.CheckPermissions = c.check;
    extra.ID = "PERM" + std::to_string(++n);
    auto r = cli->SendMessage(bg, c.to, c.msg, {extra});
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(pv::is(r.error(), ErrNoPermissionInGroup));
      EXPECT_EQ(r.error().message(), "no permission to send that message in the group");
    } else {
      ASSERT_TRUE(r) << r.error().message() << log->dump();
      EXPECT_EQ(r->Sender, ownLID);
    }
  }
  // Every send but the refused one reached the server; the group data was asked for once a group.
  for (int i = 1; i <= n; ++i) EXPECT_EQ(stanzasWithID("PERM" + std::to_string(i)).size(), i == 1 ? 0u : 1u) << i;
  EXPECT_EQ(lookups->count("w:g2"), 2);
}

TEST_F(SendPaths, ChannelPostsEditsAndRevokes) {
  connect();
  const JID channel = jid("120363000000000099@newsletter");
  E2E image;
  image.mutable_imagemessage()->set_mimetype("image/jpeg");
  image.mutable_imagemessage()->set_caption("a view");
  E2E edit;
  auto* editPM = edit.mutable_editedmessage()->mutable_message()->mutable_protocolmessage();
  editPM->mutable_key()->set_id("POSTED1");
  editPM->set_type(WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT);
  editPM->mutable_editedmessage()->set_conversation("fixed text");
  E2E revoke;
  revoke.mutable_protocolmessage()->mutable_key()->set_id("POSTED2");  // no type: a revoke
  struct Case {
    const char* name;
    E2E msg;
    std::string handle;
    std::string id;  // the id the stanza must carry; empty: a generated one
    std::string edit, type, mediaType;
    std::optional<E2E> plaintext;  // what the "plaintext" child decodes to; none: empty
  } cases[] = {
      {"text", text("hello channel"), "", "", "", "text", "", text("hello channel")},
      {"image with its handle", image, "handle-1", "", "", "media", "image", image},
      {"admin edit", edit, "", "POSTED1", "3", "", "", text("fixed text")},
      {"admin revoke", revoke, "", "POSTED2", "8", "", "", std::nullopt},
  };
  size_t n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendRequestExtra extra;
    extra.MediaHandle = c.handle;
    auto r = cli->SendMessage(bg, channel, c.msg, {extra});
    ASSERT_TRUE(r) << r.error().message() << log->dump();
    Node st = messageStanza(n++);
    if (!c.id.empty()) EXPECT_EQ(r->ID, c.id) << "the id of the post that is changed";
    EXPECT_EQ(attrText(st, "id"), r->ID);
    EXPECT_EQ(attrText(st, "to"), channel.toString());
    EXPECT_EQ(attrText(st, "edit"), c.edit);
    if (!c.type.empty()) EXPECT_EQ(attrText(st, "type"), c.type);
    EXPECT_EQ(attrText(st, "media_id"), c.handle);
    EXPECT_EQ(childTags(st), std::vector<std::string>{"plaintext"}) << "nothing is encrypted";
    const Node& plain = st.GetChildByTag({"plaintext"});
    EXPECT_EQ(attrText(plain, "mediatype"), c.mediaType);
    if (c.plaintext) {
      EXPECT_EQ(parse(blobOf(plain)).SerializeAsString(), c.plaintext->SerializeAsString());
    } else {
      EXPECT_TRUE(blobOf(plain).empty());
    }
  }
  EXPECT_EQ(directory->usyncQueries(), 0) << "no device list is needed";
}

TEST_F(SendPaths, PrivacyTokensOfADirectMessage) {
  connect();
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(Clock::real().now().time_since_epoch()).count();
  E2E first = text("first");
  auto r1 = cli->SendMessage(bg, bobPN, first);
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(childTags(messageStanza(0)), (std::vector<std::string>{"participants", "device-identity"}))
      << "no token stored for bob yet";
  // After the send the client issues its own token to bob, under his LID.
  ASSERT_TRUE(server->waitUntil([&] { return issuedTokens().size() == 1; })) << log->dump();
  Node issued = issuedTokens()[0];
  EXPECT_EQ(attrText(issued, "jid"), bobLID.toString());
  EXPECT_EQ(attrText(issued, "type"), "trusted_contact");
  EXPECT_GE(std::stoll(attrText(issued, "t")), before);
  // The issue time is remembered by the issuing task once the server's answer is in; nothing
  // the server records follows it, so it is polled.
  for (int i = 0; i < 5000 && getTCTokenSenderTS(*cli, bobLID) == TimePoint{}; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_NE(getTCTokenSenderTS(*cli, bobLID), TimePoint{});

  // Bob's own token, as stored from his notification: one older than four weekly buckets is not
  // attached; a fresh one is (a newer token replaces the stored one, never an older).
  const pv::Bytes bobToken{0x0a, 0x0b, 0x0c, 0x0d};
  ASSERT_TRUE(device->PrivacyTokens->PutPrivacyTokens(bg, {{bobLID, bobToken, Clock::real().now() - std::chrono::hours(24 * 7 * 5), {}}}));
  E2E second = text("second");
  ASSERT_TRUE(cli->SendMessage(bg, bobPN, second));
  for (const std::string& tag : childTags(messageStanza(1))) EXPECT_NE(tag, "tctoken");

  ASSERT_TRUE(device->PrivacyTokens->PutPrivacyTokens(bg, {{bobLID, bobToken, Clock::real().now(), {}}}));
  E2E third = text("third");
  ASSERT_TRUE(cli->SendMessage(bg, bobPN, third));
  Node st = messageStanza(2);
  ASSERT_FALSE(childTags(st).empty());
  EXPECT_EQ(childTags(st).back(), "tctoken");
  EXPECT_EQ(blobOf(st.GetChildByTag({"tctoken"})), bobToken);
  // No new token is issued to bob within the same week.
  EXPECT_EQ(issuedTokens().size(), 1u);
  EXPECT_EQ(log->count("Failed to issue privacy token"), 0u);
}

}  // namespace
}  // namespace tandri::sendtest
