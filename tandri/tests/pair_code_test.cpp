// Pairing by phone code and by passkey, with linking caches the test fills (the operations that
// would fill them are outside this system), against the fake phone's own derivations; and the
// pure parts of both: the linking base32 and the signatures' prefixes.
#include "common/encoding.hpp"
#include "tandri/proto/waAdv/WAAdv.pb.h"
#include "tandri/proto/waCompanionReg/WACompanionReg.pb.h"
#include "tandri/tests/pairing_rig.hpp"
#include "tandri/util/gcmutil.hpp"
#include "tandri/util/hkdfutil.hpp"

namespace tandri {
namespace {

using namespace std::chrono_literals;
using testing::FakePhone;

// Shared by the phone-code and passkey tests. connect() waits for the handshake only, since
// pairing takes place before there is a login to wait for. adv() returns a copy of the ADV secret,
// so a value taken before a call can still be compared after the client has replaced its own.
class LinkCode : public testsupport::PairingRig {
 protected:
  void connect() {
    ASSERT_TRUE(cli->Connect());
    ASSERT_TRUE(server->waitForHandshake(0));
  }
  NodeRef ref(Node n) { return std::make_shared<const Node>(std::move(n)); }
  pv::Bytes adv() { return pv::Bytes(device->AdvSecretKey.view().begin(), device->AdvSecretKey.view().end()); }
};

TEST_F(LinkCode, WrappedBundleOpensOnThePhoneAndBothDeriveTheSameAdvSecret) {
  connect();
  auto offer = phone->offerLinkCode("ABCD1234", "ref-42");
  // The cache has to agree with the phone's offer in three things. The linking code and the key
  // pair enter the derivations on both sides, and the pairing ref is compared with the one in the
  // notification.
  auto cache = std::make_shared<Client::phoneLinkingCache>();
  cache->jid = NewJID("15551234567", "s.whatsapp.net");
  cache->keyPair = offer.companionKey;
  cache->linkingCode = "ABCD1234";
  cache->pairingRef = "ref-42";
  cli->setPhoneLinkingCache(cache);
  pv::Bytes before = adv();
  ASSERT_TRUE(cli->handleCodePairNotification(bg, ref(offer.notification))) << log->dump();
  auto got = phone->waitLinkCodeFinish();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->problem, "");
  EXPECT_EQ(got->wrappedBundle.size(), 156u);
  EXPECT_EQ(got->companionIdentity, device->IdentityKey.Pub);
  EXPECT_NE(adv(), before);
  // Each side derives the new secret for itself, so equality here shows that client and phone
  // agree on all the inputs and on their order.
  EXPECT_EQ(got->advSecret, adv());
  // Picked out by its child element, because the server also receives other nodes from this
  // client.
  auto sent = server->waitForNode([](const testing::ReceivedNode& n) {
    return !n.node.GetChildrenByTag("link_code_companion_reg").empty();
  });
  ASSERT_TRUE(sent);
  const Node& reg = *sent->node.GetChildrenByTag("link_code_companion_reg").front();
  EXPECT_EQ(std::get<std::string>(*reg.Attrs->find("stage")), "companion_finish");
  std::vector<std::string> tags;
  for (const Node& k : reg.GetChildren()) tags.push_back(k.Tag);
  // Compares the whole list, so the order of the children counts and an additional child would
  // fail the test.
  EXPECT_EQ(tags, (std::vector<std::string>{"link_code_pairing_wrapped_key_bundle", "companion_identity_public",
                                            "link_code_pairing_ref"}));
}

// The client is deliberately not connected. A row that got as far as sending would end in
// ErrNotConnected and not in its own text, so each message proves that the refusal came earlier.
// The last call turns this round: there ErrNotConnected shows that all the checks were passed.
TEST_F(LinkCode, RefusalsBeforeAnythingIsSent) {
  auto offer = phone->offerLinkCode("ABCD1234", "ref-42");
  auto cache = std::make_shared<Client::phoneLinkingCache>();
  cache->keyPair = offer.companionKey;
  cache->linkingCode = "ABCD1234";
  cache->pairingRef = "ref-42";
  // Returns a copy of the offer in which the second child of the registration element, the wrapped
  // ephemeral key, is cut or filled with zeros to the given length. The offer itself stays valid
  // for the other rows.
  auto withWrapped = [&](size_t len) {
    Node n = offer.notification;
    auto& kids = std::get<NodeList>(std::get<NodeList>(n.Content)[0].Content);
    pv::Bytes b = std::get<Blob>(kids[1].Content).toBytes();
    b.resize(len, 0);
    kids[1].Content = Blob(std::move(b));
    return n;
  };
  // Only the sender differs from the valid offer, so nothing else can be the cause of the refusal.
  Node foreign = offer.notification;
  foreign.Attrs->set("from", NewJID("15550000000", "s.whatsapp.net"));
  struct Case {
    bool withCache;
    Node node;
    std::string cacheRef;
    std::string err;
  } cases[] = {
      {false, offer.notification, "ref-42", "received code pair notification without a pending pairing"},
      {true, offer.notification, "other", "pairing ref mismatch in code pair notification"},
      {true, withWrapped(79), "ref-42", "unexpected length of link_code_pairing_wrapped_primary_ephemeral_pub: 79"},
      {true, Node{"notification", AttrMap{{"from", ServerJID}}, {}}, "ref-42", "missing <link_code_companion_reg> element in notification"},
      {true, foreign, "ref-42", "ignoring code pair notification from non-server JID 15550000000@s.whatsapp.net"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.err);
    // Each row works on its own copy of the cache. Changing the ref in the shared one would carry
    // over into later rows and into the accepted call after the loop.
    auto cc = std::make_shared<Client::phoneLinkingCache>(*cache);
    cc->pairingRef = c.cacheRef;
    cli->setPhoneLinkingCache(c.withCache ? cc : nullptr);
    pv::Bytes before = adv();
    auto st = cli->handleCodePairNotification(bg, ref(c.node));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
    // A refusal must come before the ADV secret is replaced; otherwise a stray notification would
    // leave the client with a secret the phone does not know.
    EXPECT_EQ(adv(), before);
  }
  // 96 bytes: accepted, the tail ignored (fails only at the send: not connected).
  cli->setPhoneLinkingCache(cache);
  auto st = cli->handleCodePairNotification(bg, ref(withWrapped(96)));
  ASSERT_FALSE(st);
  EXPECT_TRUE(pv::is(st.error(), ErrNotConnected)) << st.error().message();
}

TEST_F(LinkCode, PasskeyContinuationGivesANineCharacterCodeAndAConfirmationThePhoneCanOpen) {
  connect();
  auto cache = std::make_shared<Client::passkeyLinkingCache>();
  cache->keyPair = NewKeyPair();
  cache->companionNonce = pv::Bytes(32, 7);
  // The ref and the device type return in the HKDF salt that the test builds below, "Companion
  // Pairing 7 with ref pk-ref".
  cache->pairingRef = "pk-ref";
  cache->deviceType = 7;
  cli->setPasskeyLinkingCache(cache);
  // The encryption key comes into being only with the phone's continuation. A confirmation before
  // that has its own error, different from the one for a missing cache at the end of the test.
  EXPECT_EQ(cli->SendPasskeyConfirmation(bg).error().message(), "passkey linking cache does not have an encryption key yet");

  auto cont = phone->passkeyContinuation();
  // Returns nothing: success and failure are both reported as events, so the event log is where
  // the outcome is read.
  cli->tryHandlePasskeyContinuationNotification(bg, ref(cont.notification));
  auto confs = events->of(events::Kind::PairPasskeyConfirmation);
  ASSERT_EQ(confs.size(), 1u) << log->dump();
  std::string code = confs[0]->as<events::PairPasskeyConfirmation>()->Code;
  // Two groups of four characters with a dash between them, hence nine in all and the dash at
  // index 4.
  ASSERT_EQ(code.size(), 9u);
  EXPECT_EQ(code[4], '-');
  for (size_t i : {0, 1, 2, 3, 5, 6, 7, 8}) {
    // The 32 characters of the linking alphabet, which lacks 0, I, O and U.
    EXPECT_NE(std::string_view("123456789ABCDEFGHJKLMNPQRSTVWXYZ").find(code[i]), std::string::npos) << code;
  }
  // The nonce goes out in answer to the continuation itself. The encrypted request follows only
  // after SendPasskeyConfirmation is called.
  ASSERT_TRUE(server->waitForNode([](const testing::ReceivedNode& n) { return !n.node.GetChildrenByTag("companion_nonce").empty(); }));

  ASSERT_TRUE(cli->SendPasskeyConfirmation(bg));
  auto sent = server->waitForNode([](const testing::ReceivedNode& n) {
    return !n.node.GetChildrenByTag("encrypted_pairing_request").empty();
  });
  ASSERT_TRUE(sent);
  // The phone's side: X25519, HKDF with the pairing salt, AES-GCM.
  auto shared = sharedSecret(cont.phoneKey.Priv, cache->keyPair.Pub);
  ASSERT_TRUE(shared);
  // Salt and info must equal the client's byte for byte. Any difference gives another key, and
  // then the GCM tag check makes the decryption below fail.
  auto key = hkdfutil::sha256(*shared, pv::view(std::string("Companion Pairing 7 with ref pk-ref")),
                              pv::view("Pairing Information Encryption Key"), 32);
  WACompanionReg::EncryptedPairingRequest enc;
  auto raw = std::get<Blob>(sent->node.GetChildrenByTag("encrypted_pairing_request").front()->Content).toBytes();
  ASSERT_TRUE(enc.ParseFromArray(raw.data(), static_cast<int>(raw.size())));
  auto plain = gcmutil::decrypt(key.view(), pv::view(enc.iv()), pv::view(enc.encryptedpayload()), {});
  ASSERT_TRUE(plain);
  WACompanionReg::PairingRequest req;
  ASSERT_TRUE(req.ParseFromArray(plain->data(), static_cast<int>(plain->size())));
  // This is the device's Noise key and not the key pair in the linking cache, which serves only
  // for the key exchange.
  EXPECT_EQ(req.companionpublickey(), std::string(device->NoiseKey.Pub.begin(), device->NoiseKey.Pub.end()));
  EXPECT_EQ(req.companionidentitykey(), std::string(device->IdentityKey.Pub.begin(), device->IdentityKey.Pub.end()));
  // The secret travels in its text form, not as raw bytes.
  EXPECT_EQ(req.advsecret(), std::string(device->AdvSecretKey.text()));
  // The cache is gone after a confirmation.
  EXPECT_EQ(cli->SendPasskeyConfirmation(bg).error().message(), "no passkey linking cache available");
}

TEST_F(LinkCode, PasskeyContinuationFailuresAreReportedAsContinuationErrors) {
  // No cache has been set at this point, so this call meets the first of the two failures; the
  // second call has a cache but a key of 31 bytes. Neither needs a connection, because both end
  // before anything is sent.
  cli->tryHandlePasskeyContinuationNotification(bg, ref(phone->passkeyContinuation().notification));
  auto cache = std::make_shared<Client::passkeyLinkingCache>();
  cache->keyPair = NewKeyPair();
  cli->setPasskeyLinkingCache(cache);
  cli->tryHandlePasskeyContinuationNotification(bg, ref(phone->passkeyContinuation(31).notification));
  auto errs = events->of(events::Kind::PairPasskeyError);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_TRUE(errs[0]->as<events::PairPasskeyError>()->Continuation);
  EXPECT_EQ(errs[0]->as<events::PairPasskeyError>()->Error.message(),
            "received passkey continuation notification without a linking cache");
  EXPECT_EQ(errs[1]->as<events::PairPasskeyError>()->Error.message(),
            "failed to parse passkey continuation notification: unexpected public key length 31 primary ephemeral identity");
}

// The mend: a passkey request replaces the ADV secret, and the codes on screen follow it.
TEST_F(LinkCode, PasskeyRequestRotatesTheSecretInTheShownCodes) {
  // Opened before connecting, so that the first code is not missed.
  auto ch = cli->GetQRChannel(bg);
  ASSERT_TRUE(ch);
  connect();
  auto first = ch->recv(bg);
  ASSERT_TRUE(first);
  // Taken before the request arrives: the handoff key checked below is derived from this old
  // secret.
  pv::Bytes before = adv();
  std::string json = R"({"challenge":"AAEC","timeout":60000,"rpId":"whatsapp.com","allowCredentials":[],"userVerification":"preferred"})";
  Node n{"notification", AttrMap{{"from", ServerJID}, {"type", "passkey_prologue_request"}},
         NodeList{Node{"passkey_request_options", std::nullopt, Blob(pv::toBytes(json))}}};
  cli->handlePasskeyNotification(bg, ref(n));
  auto reqs = events->of(events::Kind::PairPasskeyRequest);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]->as<events::PairPasskeyRequest>()->PublicKey->RelyingPartID, "whatsapp.com");
  EXPECT_NE(adv(), before);
  EXPECT_EQ(cli->passkeyHandoffKey().view().size(), 32u);
  // Expects the key to come from the secret as it was before the rotation. The client must
  // therefore derive the handoff key first and replace the secret afterwards; in the other order
  // the two values would differ.
  auto expectHandoff = hkdfutil::sha256(before, {}, pv::view("shortcake-passkey-handoff-v1"), 32);
  EXPECT_EQ(pv::hexEncode(cli->passkeyHandoffKey().view()), pv::hexEncode(expectHandoff.view()));
  std::vector<std::string> seen;
  // The passkey request and the refreshed code may come in either order, so both are collected and
  // sorted before they are compared.
  for (int i = 0; i < 2; ++i) {
    auto it = ch->recv(bg);
    ASSERT_TRUE(it);
    seen.push_back(it->Event);
    if (it->Event == "code") {
      auto parsed = FakePhone::parseQR(it->Code);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->advSecret, adv());
      // The refreshed code keeps the ref of the first one. Only the secret inside it changes; no
      // further ref is used up.
      EXPECT_EQ(parsed->ref, FakePhone::parseQR(first->Code)->ref);
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"code", "passkey-request"}));
  // A request from anyone but the server changes nothing.
  pv::Bytes now = adv();
  n.Attrs->set("from", NewJID("1", "s.whatsapp.net"));
  cli->handlePasskeyNotification(bg, ref(n));
  EXPECT_EQ(adv(), now);
}

// A passkey request whose options cannot be read, sent by the server as a notification: the
// options are asked for with an info query; when that fails too the request ends in an error and
// leaves the secret and the handoff key as they were.
TEST_F(LinkCode, PasskeyOptionsFetchedWhenTheNotificationsCannotBeRead) {
  // Both are shared with the query handler, which need not run on the test's thread, and are
  // therefore atomic.
  std::atomic<bool> answer{true};
  std::atomic<int> asked{0};
  server->setIqHandler([&](int, const Node& iq) {
    // Catches only the "md" query whose first child asks for the options and leaves all others to
    // the server's own replies. The test for no children has to stand before front(), which is
    // undefined on an empty list.
    if (iq.AttrGetter().OptionalString("xmlns") != "md" || iq.GetChildren().empty() ||
        iq.GetChildren().front().Tag != "passkey_request_options") {
      return testing::IqReply::builtin();
    }
    asked++;
    if (!answer) return testing::IqReply::answer(testing::nodes::iqError(iq, 500, "internal-server-error"));
    std::string json = R"({"challenge":"AAEC","timeout":60000,"rpId":"fetched.example","userVerification":"required"})";
    return testing::IqReply::answer(testing::nodes::iqResult(
        iq, NodeList{Node{"passkey_request_options", std::nullopt, Blob(pv::toBytes(json))}}));
  });
  connect();
  auto request = [&](const std::string& id) {
    // Without its options.
    return Node{"notification", AttrMap{{"from", ServerJID}, {"type", "passkey_prologue_request"}, {"id", id}}, {}};
  };

  pv::Bytes before = adv();
  ASSERT_TRUE(server->send(request("pk1")));
  auto req = events->wait<events::PairPasskeyRequest>();
  ASSERT_TRUE(req) << log->dump();
  // This name occurs only in the query's answer, so the event was built from the fetched options.
  EXPECT_EQ(req->PublicKey->RelyingPartID, "fetched.example");
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(log->count("Failed to parse passkey notification: missing <passkey_request_options> element in passkey notification"), 1u) << log->dump();
  EXPECT_EQ(log->count("Successfully fetched passkey options after failing to parse notification"), 1u);
  EXPECT_NE(adv(), before);
  std::string handoff = pv::hexEncode(cli->passkeyHandoffKey().view());
  EXPECT_EQ(handoff, pv::hexEncode(hkdfutil::sha256(before, {}, pv::view("shortcake-passkey-handoff-v1"), 32).view()));

  // From here on the query is answered with status 500, so both ways to the options fail.
  answer = false;
  pv::Bytes kept = adv();
  ASSERT_TRUE(server->send(request("pk2")));
  auto err = events->wait<events::PairPasskeyError>();
  ASSERT_TRUE(err) << log->dump();
  EXPECT_FALSE(err->Continuation);
  const std::string msg = err->Error.message();
  // rfind with position 0 tests for a prefix. The error begins with the reason the notification
  // could not be read and then adds why the fetch failed as well, so neither cause is lost.
  EXPECT_EQ(msg.rfind("failed to parse passkey notification: missing <passkey_request_options> element in passkey notification", 0), 0u) << msg;
  EXPECT_NE(msg.find(" (fetching key also failed: info query returned status 500: internal-server-error)"), std::string::npos) << msg;
  EXPECT_EQ(log->count("Failed to fetch passkey options: info query returned status 500"), 1u) << log->dump();
  // Two in total, one query for each request: a failed fetch is not repeated.
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(adv(), kept);
  EXPECT_EQ(pv::hexEncode(cli->passkeyHandoffKey().view()), handoff);
  EXPECT_EQ(events->count(events::Kind::PairPasskeyRequest), 1u);
}

// Five bits make one character and "=" fills up to a multiple of eight. "f" is 01100110: the bits
// 01100 are 12, which is D, and the remaining 110 is filled to 11000, 24, which is R; six "="
// follow. "foobar" has 48 bits, so ten characters and again six "=". Five bytes need no fill.
TEST(LinkingBase32, AlphabetAndFill) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {std::string(5, '\0'), "11111111"},
      {std::string(5, '\xff'), "ZZZZZZZZ"},
      {"f", "DR======"},
      {"foobar", "DSQPYRL2F9======"},
  };
  for (const auto& c : cases) EXPECT_EQ(linkingBase32(pv::view(c.in)), c.out) << c.in;
}

// Prefixes and operand order of the two signatures, checked with the primitives directly.
TEST(PairSignatures, AccountAndDeviceSignatureMessages) {
  KeyPair account = NewKeyPair(), deviceKey = NewKeyPair();
  WAAdv::ADVSignedDeviceIdentity id;
  id.set_details("details-bytes");
  id.set_accountsignaturekey(std::string(account.Pub.begin(), account.Pub.end()));
  // The account signs 6,0, then the details, then the device's public identity key. The device key
  // is not part of the container, so the verifier has to be given it.
  pv::Bytes msg = {6, 0};
  msg.insert(msg.end(), id.details().begin(), id.details().end());
  msg.insert(msg.end(), deviceKey.Pub.begin(), deviceKey.Pub.end());
  Signature64 sig = signMessage(account.Priv, msg);
  id.set_accountsignature(std::string(sig.begin(), sig.end()));
  EXPECT_TRUE(verifyAccountSignature(id, deviceKey, false));
  EXPECT_FALSE(verifyAccountSignature(id, deviceKey, true));  // 6,5 expected
  // One byte too few and one too many: a key that is not 32 bytes long must be refused, not cut or
  // filled to fit.
  for (size_t keyLen : {31, 33}) {
    auto bad = id;
    bad.set_accountsignaturekey(std::string(keyLen, 'k'));
    EXPECT_FALSE(verifyAccountSignature(bad, deviceKey, false));
  }
  auto shortSig = id;
  shortSig.set_accountsignature(std::string(63, 's'));
  EXPECT_FALSE(verifyAccountSignature(shortSig, deviceKey, false));

  Signature64 ds = generateDeviceSignature(id, deviceKey);
  // The device signs 6,1, the details, its own public key and then the account's. The different
  // prefix keeps the two signatures from standing in for each other, and swapping the two keys
  // would make the check below fail.
  pv::Bytes dmsg = {6, 1};
  dmsg.insert(dmsg.end(), id.details().begin(), id.details().end());
  dmsg.insert(dmsg.end(), deviceKey.Pub.begin(), deviceKey.Pub.end());
  dmsg.insert(dmsg.end(), account.Pub.begin(), account.Pub.end());
  EXPECT_TRUE(verifySignature(deviceKey.Pub, dmsg, ds));

  // The hosted container covers 6,5 ‖ details; the same MAC without the prefix fails.
  pv::Bytes secret(32, 9);
  pv::Bytes hosted = {6, 5};
  hosted.insert(hosted.end(), id.details().begin(), id.details().end());
  auto mac = hmacSha256(secret, hosted);
  EXPECT_TRUE(checkIdentityHMAC(secret, pv::view(id.details()), mac, true));
  EXPECT_FALSE(checkIdentityHMAC(secret, pv::view(id.details()), mac, false));
  // The first 31 bytes of the right MAC: a shortened value must not pass as a match on the part
  // that is there.
  EXPECT_FALSE(checkIdentityHMAC(secret, pv::view(id.details()), pv::ByteView(mac).first(31), true));
}

}  // namespace
}  // namespace tandri
