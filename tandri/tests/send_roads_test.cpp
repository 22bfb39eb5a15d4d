// One-to-one sends on the loopback server beyond the plain text: the reporting token of a text
// (checked against a derivation made here with OpenSSL) and its absence on a reaction, the
// client-side and trusted-contact tokens, a contact whose identity changed since the stored
// session, a send to a bot chat, and the peer stanzas to the own phone (history request, app-state
// key request).
#include "tandri/builders.hpp"
#include "tandri/cstoken.hpp"
#include "tandri/tests/send_fixture.hpp"
#include "tandri/util/keys.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

namespace tandri::sendtest {
namespace {

const JID bobPN = jid("4915550001@s.whatsapp.net");
// The tests send to bobPN but expect parts and tokens under bobLID; the pair stored in SetUp links
// the two.
const JID bobLID = jid("777000111@lid");
// Device 0 of the own user. Sends add a part for it, while device 5, the sending device itself,
// gets none.
const JID ownPhone = jid("123456789012345@lid");

pv::Bytes bytesOf(const std::string& s) {
  return pv::Bytes(s.begin(), s.end());
}

// The full 32-byte HMAC-SHA256. The client-side token is compared with all of it, the reporting
// token with its first 16 bytes.
pv::Bytes hmac(const pv::Bytes& key, const pv::Bytes& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len);
  return pv::Bytes(out, out + len);
}

// HKDF-SHA256 without salt, 32 bytes.
pv::Bytes hkdf(const pv::Bytes& secret, const std::string& info) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  pv::Bytes out(32);
  // Goes in as the capacity of out and comes back as the number of bytes written, which is why it
  // is checked again below.
  size_t len = out.size();
  // The chain stops at the first step that fails, a null context included; freeing a null context
  // afterwards does nothing.
  bool ok = c && EVP_PKEY_derive_init(c) > 0 && EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha256()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(c, secret.data(), static_cast<int>(secret.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(c, reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())) > 0 &&
            EVP_PKEY_derive(c, out.data(), &len) > 0;
  EVP_PKEY_CTX_free(c);
  EXPECT_TRUE(ok && len == 32);
  return out;
}

class SendRoads : public SendFixture {
 protected:
  void SetUp() override {
    // The base SetUp has to run first: the pair goes into its device store and the peers' bundles
    // go to its server.
    SendFixture::SetUp();
    pairLID(bobPN, bobLID);
    addUser(bobLID, {0});
    addUser(ownLID.ToNonAD(), {0, 5});  // the own phone and this device
  }

  // Children of the stanza after the parts and the device identity: the token elements.
  static std::vector<std::string> tokenTags(const Node& st) {
    std::vector<std::string> out;
    for (const std::string& t : childTags(st))
      if (t != "participants" && t != "device-identity") out.push_back(t);
    return out;
  }

  // The old peer and its keys are destroyed here, so stanzas meant for it have to be opened before
  // this call.
  void replacePeer(const JID& dev) {
    auto p = std::make_unique<Peer>(dev);  // a new identity key
    server->setPeerBundle(dev.toString(), p->bundle());
    peers[dev.toString()] = std::move(p);
  }

  // Shared body of the two ChangedIdentity tests. The second send must succeed with either
  // setting; what differs is whether bob's device gets a part.
  void changedIdentity(bool autoTrust);
};

TEST_F(SendRoads, ReportingTokenOnATextNotOnAReaction) {
  connect();
  cli->SendReportingTokens = true;
  E2E msg = text("report me");
  auto r = cli->SendMessage(bg, bobPN, msg);
  ASSERT_TRUE(r) << r.error().message() << log->dump();
  Node st = messageStanza(0);
  ASSERT_EQ(tokenTags(st), std::vector<std::string>{"reporting"});
  const Node& rep = st.GetChildByTag({"reporting"});
  ASSERT_EQ(rep.GetChildren().size(), 1u);
  const Node& tok = rep.GetChildren()[0];
  EXPECT_EQ(tok.Tag, "reporting_token");
  EXPECT_EQ(attrText(tok, "v"), "2");

  // Bob's part carries the 32-byte secret the token is keyed from.
  E2E got = parse(openParts(st).at(bobLID.toString()).second);
  EXPECT_EQ(got.conversation(), "report me");
  const std::string& secret = got.messagecontextinfo().messagesecret();
  ASSERT_EQ(secret.size(), 32u);
  EXPECT_EQ(msg.messagecontextinfo().messagesecret(), secret) << "the caller's record holds it too";
  // Key: HKDF over the secret with id, sender (the own LID, as sent), chat and the use case;
  // content: of a plain text only its "conversation" field, the secret being outside the table.
  pv::Bytes key = hkdf(bytesOf(secret), r->ID + ownLID.ToNonAD().toString() + bobLID.toString() + "Report Token");
  // Built from a fresh record, not from msg: the send has added the secret to msg, and its extra
  // bytes would change the HMAC. What is hashed is the one field holding "report me".
  pv::Bytes want = hmac(key, bytesOf(text("report me").SerializeAsString()));
  // The token is the first half of the 32-byte HMAC.
  want.resize(16);
  EXPECT_EQ(blobOf(tok), want);

  E2E reaction;
  reaction.mutable_reactionmessage()->mutable_key()->set_id(r->ID);
  reaction.mutable_reactionmessage()->mutable_key()->set_remotejid(bobLID.toString());
  reaction.mutable_reactionmessage()->mutable_key()->set_fromme(true);
  reaction.mutable_reactionmessage()->set_text("👍");
  ASSERT_TRUE(cli->SendMessage(bg, bobPN, reaction));
  Node st2 = messageStanza(1);
  EXPECT_EQ(attrText(st2, "type"), "reaction");
  EXPECT_TRUE(tokenTags(st2).empty()) << "no reporting token on a reaction";
  E2E got2 = parse(openParts(st2).at(bobLID.toString()).second);
  EXPECT_EQ(got2.reactionmessage().text(), "👍");
  EXPECT_FALSE(got2.has_messagecontextinfo()) << "and no secret is made for it";
}

TEST_F(SendRoads, ClientSideTokenUnlessAPrivacyTokenIsStored) {
  connect();
  const pv::Bytes salt{1, 2, 3, 4, 5, 6, 7};
  const pv::Bytes bobToken{0x0a, 0x0b, 0x0c};
  // The salt is the key and the text "777000111@lid" the data, so the expected token is tied to
  // the LID although the send names the phone number.
  pv::Bytes cs = hmac(salt, bytesOf(bobLID.toString()));
  // The cases build on each other and must stay in this order: nothing is removed between them, so
  // the salt of the second is still stored in the third, where the privacy token has to win.
  struct Case {
    const char* name;
    bool salt, privacyToken;
    std::vector<std::string> tags;
    pv::Bytes content;
  } cases[] = {
      {"neither", false, false, {}, {}},
      {"salt only: the salted LID", true, false, {"cstoken"}, cs},
      {"a stored token wins over the salt", true, true, {"tctoken"}, bobToken},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.salt) {
      ASSERT_TRUE(storeNCTSalt(*cli, bg, salt));
    }
    if (c.privacyToken) {
      ASSERT_TRUE(device->PrivacyTokens->PutPrivacyTokens(bg, {{bobLID, bobToken, Clock::real().now(), {}}}));
    }
    E2E msg = text(c.name);
    ASSERT_TRUE(cli->SendMessage(bg, bobPN, msg));
    // Each case sends exactly one message, so the case number is also the stanza index. Token
    // queries are not "message" stanzas and do not shift it.
    Node st = messageStanza(n++);
    ASSERT_EQ(tokenTags(st), c.tags);
    if (!c.tags.empty()) {
      const Node& t = st.GetChildByTag({c.tags[0]});
      EXPECT_FALSE(t.Attrs && t.Attrs->size() > 0) << "no attributes";
      EXPECT_EQ(blobOf(t), c.content);
    }
  }
}

// Bob's device comes back with a new identity and no session: the bundle the server hands out
// does not match the identity stored for him.
void SendRoads::changedIdentity(bool autoTrust) {
  connect();
  cli->AutoTrustIdentity = autoTrust;
  E2E first = text("first");
  // This send creates the session and stores bob's first identity, the one that the new bundle
  // will contradict.
  ASSERT_TRUE(cli->SendMessage(bg, bobPN, first));
  ASSERT_EQ(openParts(messageStanza(0)).count(bobLID.toString()), 1u);

  replacePeer(bobLID);
  const std::string addr = bobLID.signalAddress().toString();
  // With the old session in place the next send would simply go on using it. Deleting it forces a
  // new bundle to be fetched, and only then does the changed identity show.
  ASSERT_TRUE(device->Sessions->DeleteSession(bg, addr));
  Key32 newKey{};
  pv::Bytes id = peer(bobLID.toString()).bundle().identity;
  ASSERT_EQ(id.size(), newKey.size());
  std::copy(id.begin(), id.end(), newKey.begin());
  // Checks the starting point: if the new key were accepted already, both variants would pass
  // without testing anything.
  ASSERT_FALSE(device->Identities->IsTrustedIdentity(bg, addr, newKey).value());

  E2E second = text("second");
  auto r = cli->SendMessage(bg, bobPN, second);
  ASSERT_TRUE(r) << "the send succeeds either way: " << r.error().message();
  Node st = messageStanza(1);
  std::vector<std::string> to;
  // Collected straight from the stanza and not through openParts(), which keeps the order sent and
  // needs no decryption.
  for (const Node& p : st.GetChildByTag({"participants"}).GetChildren()) to.push_back(attrText(p, "jid"));
  if (autoTrust) {
    EXPECT_EQ(to, (std::vector<std::string>{bobLID.toString(), ownPhone.toString()}));
    EXPECT_EQ(log->count("clearing stored identity and retrying", Logger::Level::Warn), 1u) << log->dump();
    EXPECT_EQ(parse(openParts(st).at(bobLID.toString()).second).conversation(), "second")
        << "the new identity reads it";
    EXPECT_TRUE(device->Identities->IsTrustedIdentity(bg, addr, newKey).value()) << "the new identity is stored";
    EXPECT_EQ(log->count("Failed to encrypt"), 0u);
  } else {
    // The failure for bob's device is logged as a warning and its part is left out; the own phone
    // still gets its copy.
    EXPECT_EQ(to, std::vector<std::string>{ownPhone.toString()});
    EXPECT_EQ(
        log->count("Failed to encrypt " + r->ID + " for " + bobLID.toString() + ": failed to process prekey bundle",
                   Logger::Level::Warn),
        1u)
        << log->dump();
    EXPECT_EQ(log->count("clearing stored identity"), 0u);
    EXPECT_FALSE(device->Identities->IsTrustedIdentity(bg, addr, newKey).value()) << "the old identity stays";
  }
}

TEST_F(SendRoads, ChangedIdentityIsTrustedAgainWithAutoTrust) {
  changedIdentity(true);
}
TEST_F(SendRoads, ChangedIdentityLeavesTheDeviceOutWithoutAutoTrust) {
  changedIdentity(false);
}

TEST_F(SendRoads, BotChatIsItsOwnSingleDevice) {
  const JID bot = jid("867051314767696@bot");
  // Registered by hand and not with addUser(), which would also enter the bot in the device
  // directory. This way the bundle exists but no device list does.
  auto p = std::make_unique<Peer>(bot);
  server->setPeerBundle(bot.toString(), p->bundle());
  peers[bot.toString()] = std::move(p);
  connect();
  E2E msg = text("hello bot");
  auto r = cli->SendMessage(bg, bot, msg);
  ASSERT_TRUE(r) << r.error().message() << log->dump();
  EXPECT_EQ(r->Sender, ownLID);
  EXPECT_EQ(r->Chat, bot);
  Node st = messageStanza(0);
  EXPECT_EQ(attrText(st, "to"), bot.toString());
  auto parts = openParts(st);
  std::vector<std::string> devices;
  for (auto& [dev, part] : parts) devices.push_back(dev);
  // The order comes from the sorted map, not from the stanza: "1234..." sorts before "8670...".
  EXPECT_EQ(devices, (std::vector<std::string>{ownPhone.toString(), bot.toString()}))
      << "no device list is asked for the bot";
  E2E got = parse(parts.at(bot.toString()).second);
  EXPECT_EQ(got.conversation(), "hello bot");
  EXPECT_EQ(got.messagecontextinfo().messagesecret().size(), 32u);
  EXPECT_EQ(got.messagecontextinfo().botmetadata().personaid(), "867051314767696$760019659443059");
  EXPECT_TRUE(tokenTags(st).empty()) << "no client-side token for a bot";
  // Device queries for other users, such as the own one, are fine; only the bot's JID must not
  // appear in them. Nodes without a usync list are skipped.
  for (auto& q : server->received()) {
    auto [list, found] = q.node.GetOptionalChildByTag({"usync", "list"});
    if (!found) continue;
    for (const Node& u : list->GetChildren()) EXPECT_NE(attrText(u, "jid"), bot.toString());
  }
}

TEST_F(SendRoads, PeerStanzasToTheOwnPhone) {
  connect();
  // A first message makes the session with the own phone that peer messages require.
  E2E first = text("first");
  ASSERT_TRUE(cli->SendMessage(bg, bobPN, first));
  // Waits until the first message has arrived, so that the two peer stanzas take the indexes 1 and
  // 2 used in the cases.
  messageStanza(0);

  MessageInfo oldest;
  oldest.Chat = bobLID;
  oldest.ID = "OLDEST1";
  oldest.Timestamp = TimePoint(std::chrono::seconds(1700000000));
  E2E history = BuildHistorySyncRequest(oldest, 50);
  auto hr = cli->SendPeerMessage(bg, history);
  ASSERT_TRUE(hr) << hr.error().message() << log->dump();
  // Nothing is returned to check here; the request is verified through stanza 2, which
  // messageStanza() waits for.
  cli->requestAppStateKeys(bg, {pv::Bytes{0xaa, 0xbb}});

  struct Case {
    const char* name;
    size_t stanza;
    std::string priority, privacy;
  } cases[] = {{"history request", 1, "high_force", "1"}, {"app-state key request", 2, "high", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node st = messageStanza(c.stanza);
    EXPECT_EQ(attrText(st, "category"), "peer");
    EXPECT_EQ(attrText(st, "type"), "text");
    // The stanza is addressed to the phone number without a device, yet it is opened below by the
    // peer registered under the own LID: the address and the session use different forms.
    EXPECT_EQ(attrText(st, "to"), ownPN.ToNonAD().toString());
    EXPECT_EQ(attrText(st, "push_priority"), c.priority);
    // For the key request the expected "" means that the attribute is absent.
    EXPECT_EQ(attrText(st, "privacy_sensitive"), c.privacy);
    std::vector<std::string> tags = childTags(st);
    // Must stop the test when it fails, because tags[0] and tags[1] are read next.
    ASSERT_GE(tags.size(), 2u);
    EXPECT_EQ(tags[0], "meta");
    EXPECT_EQ(attrText(st.GetChildByTag({"meta"}), "appdata"), "default");
    EXPECT_EQ(tags[1], "enc") << "one part, not wrapped in \"to\"";
    const Node& enc = st.GetChildByTag({"enc"});
    E2E got = parse(peer(ownPhone.toString()).open(attrText(enc, "type"), blobOf(enc)));
    if (c.stanza == 1) {
      const auto& req = got.protocolmessage().peerdataoperationrequestmessage();
      EXPECT_EQ(req.peerdataoperationrequesttype(), WAWebProtobufsE2E::HISTORY_SYNC_ON_DEMAND);
      EXPECT_EQ(req.historysyncondemandrequest().oldestmsgid(), "OLDEST1");
    } else {
      EXPECT_EQ(got.protocolmessage().type(), WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
      ASSERT_EQ(got.protocolmessage().appstatesynckeyrequest().keyids_size(), 1);
      // The key id is raw bytes, compared here as a two-byte string. The literal works because
      // neither byte is zero; an id with a zero byte would be cut short.
      EXPECT_EQ(got.protocolmessage().appstatesynckeyrequest().keyids(0).keyid(), "\xaa\xbb");
    }
  }
}

}  // namespace
}  // namespace tandri::sendtest
