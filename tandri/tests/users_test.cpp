// Profile pictures, push and business names and verified-name certificates; user queries.
#include "tandri/tests/lookups_fixture.hpp"

// Case tables leave their trailing fields at the default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "common/encoding.hpp"
#include "tandri/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "tandri/proto/waVnameCert/WAWebProtobufsVnameCert.pb.h"

#include <algorithm>
#include <condition_variable>

namespace tandri::lookuptest {
namespace {

// Takes its parts by value and moves them in, so trees can be written as nested temporaries. With
// the defaults it gives an element with no content, such as the bare "business" child used below.
Node el(std::string tag, AttrMap attrs = {}, NodeContent content = {}) {
  return Node{std::move(tag), std::move(attrs), std::move(content)};
}
std::string attr(const Node& n, std::string_view key) {
  const AttrValue* v = n.Attrs ? n.Attrs->find(key) : nullptr;
  if (!v) return "<none>";
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* j = std::get_if<JID>(v)) return j->toString();
  return "<other>";
}

// A certificate for `name` from `issuer`, signed with `key`.
Blob certificate(const std::string& name, const std::string& issuer, const KeyPair& key) {
  WAWebProtobufsVnameCert::VerifiedNameCertificate_Details d;
  d.set_verifiedname(name);
  d.set_issuer(issuer);
  d.set_serial(7);
  WAWebProtobufsVnameCert::VerifiedNameCertificate cert;
  // The details go in as serialized bytes, and the signature below is made over exactly those
  // bytes. Set the details before signing: any later change to them, even one that still decodes,
  // leaves a signature that no longer fits.
  cert.set_details(d.SerializeAsString());
  auto sig = signMessage(key.Priv, pv::view(cert.details()));
  cert.set_signature(std::string(sig.begin(), sig.end()));
  std::string out = cert.SerializeAsString();
  return Blob(pv::Bytes(out.begin(), out.end()));
}

const char* uncheckedNotice =
    "Not using verified business names from user queries: verified name certificate is not signed by a trusted issuer";

// Trusts one issuer name, "smb:test", with the key of `issuer`. Tests get an untrusted certificate
// in two ways: the trusted name signed by `stranger`, or a name that is not in the trust list at
// all.
class Users : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    setVerifiedNameTrustForTesting({{"smb:test", issuer.Pub}});
  }
  void TearDown() override {
    // Empties the trust list again so that this test's key is not left in place for whatever runs
    // after it.
    setVerifiedNameTrustForTesting({});
    ClientFixture::TearDown();
  }
  // Picks the events of one kind out of a snapshot, in their order there. The result covers
  // everything recorded in the test so far, so a check that an action raised nothing has to
  // compare with the count before it or with a known total.
  std::vector<events::EventPtr> ofKind(events::Kind k) {
    std::vector<events::EventPtr> out;
    for (const auto& e : events->snapshot()) {
      if (e->kind() == k) out.push_back(e);
    }
    return out;
  }
  // GoogleTest builds a new fixture object for each test, so both key pairs are fresh each time,
  // and they exist before SetUp passes the public half on.
  KeyPair issuer = NewKeyPair();
  KeyPair stranger = NewKeyPair();
};

// The parser has three outcomes, and the table covers them: a certificate, a success holding null
// (content that is text, not bytes), and an error. The `record` flag separates the first two, and
// a non-null `error` marks the third.
TEST_F(Users, VerifiedNameCertificates) {
  struct Case {
    const char* name;
    Node node;
    bool record;
    const pv::Error* error;
  };
  // A marker that is recognised by its address and not compared with the result. A case pointing
  // at it demands a failure but leaves open which error it is, while the other error cases must
  // match ErrVerifiedNameUnchecked.
  const pv::Error decodeFault = pv::Error::make("decode");
  std::vector<Case> cases = {
      {"signed by the trusted issuer", el("verified_name", AttrMap{{"v", "2"}}, certificate("Shop", "smb:test", issuer)), true, nullptr},
      {"signed by another key", el("verified_name", {}, certificate("Shop", "smb:test", stranger)), false, &ErrVerifiedNameUnchecked},
      {"an issuer nobody trusts", el("verified_name", {}, certificate("Shop", "smb:other", stranger)), false, &ErrVerifiedNameUnchecked},
      {"text content", el("verified_name", {}, std::string("Shop")), false, nullptr},
      {"bytes that are no certificate", el("verified_name", {}, Blob(pv::Bytes{0xFF})), false, &decodeFault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vn = parseVerifiedNameContent(c.node);
    if (c.error) {
      ASSERT_FALSE(vn);
      if (c.error != &decodeFault) {
        EXPECT_TRUE(pv::is(vn.error(), *c.error)) << vn.error().message();
      }
      continue;
    }
    ASSERT_TRUE(vn) << vn.error().message();
    EXPECT_EQ(static_cast<bool>(*vn), c.record);
    if (c.record) {
      EXPECT_EQ((*vn)->Details->verifiedname(), "Shop");
      EXPECT_EQ((*vn)->Version, 2);
    }
  }
  // A tampered name breaks the signature.
  WAWebProtobufsVnameCert::VerifiedNameCertificate cert;
  // Starts from a certificate that would pass, changes the name inside the details and keeps the
  // old signature. The result still decodes as a certificate, so what must reject it is the
  // signature check and not the parsing.
  Blob good = certificate("Shop", "smb:test", issuer);
  ASSERT_TRUE(cert.ParseFromArray(good.data(), static_cast<int>(good.size())));
  WAWebProtobufsVnameCert::VerifiedNameCertificate_Details d;
  ASSERT_TRUE(d.ParseFromString(cert.details()));
  d.set_verifiedname("Sh0p");
  cert.set_details(d.SerializeAsString());
  std::string tampered = cert.SerializeAsString();
  EXPECT_FALSE(parseVerifiedNameContent(el("verified_name", {}, Blob(pv::Bytes(tampered.begin(), tampered.end())))));

  // No node, and a business element without a verified_name child, are both a success holding
  // null: having no certificate is not an error.
  EXPECT_EQ(parseVerifiedName(nullptr).value(), nullptr);
  Node business = el("business");
  EXPECT_EQ(parseVerifiedName(&business).value(), nullptr);
}

// A message's "verified_name" child is the info's VerifiedName as decoded; one that does not
// decode is a warning and the message goes on without it. Only a certificate that names a
// business reaches the business-name update, and only a trusted issuer's is stored.
TEST_F(Users, MessagesCarryTheirVerifiedName) {
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> calls;
  };
  // Shared ownership, because the hook runs in tasks and keeps its own reference: the mutex and
  // the list stay alive for as long as a copy of the hook does, even if the test body has already
  // returned.
  auto seen = std::make_shared<Seen>();
  auto storedHook = cli->RecvHooks.verifiedNameSeen;
  cli->RecvHooks.verifiedNameSeen = [seen, storedHook](const Context& ctx, const MessageInfo& info, const std::string& name) {
    // The original hook runs to its end before the call is recorded. Once the test has seen both
    // calls, both have been through the storing hook, so the contact can be read without a further
    // wait. Recording first would open a race.
    storedHook(ctx, info, name);
    std::lock_guard l(seen->m);
    seen->calls.push_back(info.ID + "=" + name);
    seen->cv.notify_all();
  };
  // The sender has a device part (:2), while the contact is read further down under the plain
  // number, so the name has to be filed under the user and not the device. The name is handled
  // although the three bytes in "enc" are no real ciphertext.
  auto message = [&](const std::string& id, NodeContent vn) {
    return el("message", AttrMap{{"from", jid("5550001:2@s.whatsapp.net")}, {"id", id}, {"t", "1700000000"}, {"type", "text"}},
              NodeList{el("verified_name", AttrMap{{"v", "2"}, {"verified_level", "high"}}, std::move(vn)),
                       el("enc", AttrMap{{"v", "2"}, {"type", "msg"}}, Blob(pv::Bytes{1, 2, 3}))});
  };
  struct Case {
    const char* id;
    NodeContent vn;
    std::string name;  // in the info; "<none>": no VerifiedName
    bool warned;
  };
  std::vector<Case> cases = {
      {"V1", certificate("Shop", "smb:test", issuer), "Shop", false},
      {"V2", certificate("Fake", "smb:test", stranger), "Fake", false},  // decoded, not trusted
      {"V3", certificate("", "smb:test", issuer), "", false},            // no business named
      {"V4", Blob(pv::Bytes{0xFF}), "<none>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto info = cli->parseMessageInfo(message(c.id, c.vn));
    ASSERT_TRUE(info) << info.error().message();
    if (c.name == "<none>") {
      EXPECT_FALSE(info->VerifiedName);
    } else {
      ASSERT_TRUE(info->VerifiedName);
      ASSERT_TRUE(info->VerifiedName->Details);
      EXPECT_EQ(info->VerifiedName->Details->verifiedname(), c.name);
      EXPECT_EQ(info->VerifiedName->Version, 2);
      EXPECT_EQ(info->VerifiedName->VerifiedLevel, "high");
    }
    // Counted before the same message is handed to handleEncryptedMessage, so the number stands
    // for this one parse. The message id is part of the searched text, which keeps the cases apart
    // in the shared log.
    EXPECT_EQ(log->count("Failed to parse verified_name node in " + std::string(c.id) + ": ", Logger::Level::Warn),
              c.warned ? 1u : 0u);
    cli->handleEncryptedMessage(bg, std::make_shared<const Node>(message(c.id, c.vn)));
  }
  std::unique_lock l(seen->m);
  // The wait releases the lock while it sleeps, which lets the hook add its calls. Two are
  // expected, from V1 and V2, since V3 names no business and V4 has no certificate. If they do not
  // come, the test fails after ten seconds instead of hanging.
  ASSERT_TRUE(seen->cv.wait_for(l, 10s, [&] { return seen->calls.size() >= 2; }));
  std::sort(seen->calls.begin(), seen->calls.end());  // each update runs in its own task
  EXPECT_EQ(seen->calls, (std::vector<std::string>{"V1=Shop", "V2=Fake"}));
  l.unlock();
  // Stored: the trusted name only.
  auto contact = device->Contacts->GetContact(bg, jid("5550001@s.whatsapp.net"));
  ASSERT_TRUE(contact);
  EXPECT_EQ(contact->BusinessName, "Shop");
}

TEST_F(Users, PushAndBusinessNames) {
  const JID pn = jid("5550001@s.whatsapp.net"), lid = jid("111@lid");
  // The pair must be known before the updates: they are given an empty other address, so the
  // event's JIDAlt and the copy of the name under the LID can come only from this mapping.
  ASSERT_TRUE(device->LIDs->PutLIDMapping(bg, lid, pn));
  auto info = std::make_shared<MessageInfo>();
  // Sent from device 7, yet the event and the contact are expected under the number without a
  // device.
  cli->updatePushName(bg, jid("5550001:7@s.whatsapp.net"), {}, info, "Ann");
  cli->updatePushName(bg, pn, {}, info, "Ann");  // unchanged: no second event
  auto pushes = ofKind(events::Kind::PushName);
  ASSERT_EQ(pushes.size(), 1u);
  const auto* p = pushes[0]->as<events::PushName>();
  EXPECT_EQ(p->JID, pn);
  EXPECT_EQ(p->JIDAlt, lid);
  EXPECT_EQ(p->OldPushName, "");
  EXPECT_EQ(p->NewPushName, "Ann");
  // Compares the pointers: the event must carry the very message info that was passed in.
  EXPECT_EQ(p->Message, info);
  EXPECT_EQ(device->Contacts->GetContact(bg, pn).value().PushName, "Ann");
  EXPECT_EQ(device->Contacts->GetContact(bg, lid).value().PushName, "Ann");

  // Here the user is the LID and the number comes as the other address, the reverse of the push
  // name calls above. The name must still be found under the number, and a null message info is
  // accepted.
  cli->updateBusinessName(bg, lid, pn, nullptr, "Ann's Shop");
  auto biz = ofKind(events::Kind::BusinessName);
  ASSERT_EQ(biz.size(), 1u);
  EXPECT_EQ(biz[0]->as<events::BusinessName>()->NewBusinessName, "Ann's Shop");
  EXPECT_EQ(device->Contacts->GetContact(bg, pn).value().BusinessName, "Ann's Shop");

  WAWebProtobufsHistorySync::HistorySync history;
  auto pushName = [&](const std::string& id, const std::string& name) {
    auto* p = history.add_pushnames();
    p->set_id(id);
    p->set_pushname(name);
  };
  // A pushname of "-" is expected to leave the contact without a name. The malformed id that
  // follows costs one warning and must not stop the entry after it, which is why the good one
  // comes last.
  pushName(jid("5550002@s.whatsapp.net").toString(), "-");
  pushName("not:a:jid@@", "x");
  pushName("5550003@s.whatsapp.net", "Cid");
  cli->handleHistoricalPushNames(bg, history);
  EXPECT_EQ(device->Contacts->GetContact(bg, jid("5550002@s.whatsapp.net")).value().PushName, "");
  EXPECT_EQ(device->Contacts->GetContact(bg, jid("5550003@s.whatsapp.net")).value().PushName, "Cid");
  EXPECT_EQ(log->count("Failed to parse user ID 'not:a:jid@@' in push name history sync", Logger::Level::Warn), 1u);
  // The one event is from the live update above: names taken from history are stored without
  // raising any.
  EXPECT_EQ(ofKind(events::Kind::PushName).size(), 1u);
}

// A name that the user's own entry already holds still reaches the other address, which may
// still hold one the contact no longer uses: the other address given with the message, or known
// from the stored pair, in either direction. No event: the user's own entry did not change.
TEST_F(Users, AnUnchangedNameStillReachesTheOtherAddress) {
  struct Case {
    const char* what;
    const char* user;
    const char* other;
    bool otherGiven;
    bool business;
  };
  const Case cases[] = {
      {"push name, LID given", "5550101@s.whatsapp.net", "201@lid", true, false},
      {"push name, LID from the pair", "5550102@s.whatsapp.net", "202@lid", false, false},
      {"push name under the LID, number from the pair", "203@lid", "5550103@s.whatsapp.net", false, false},
      {"business name, number given", "204@lid", "5550104@s.whatsapp.net", true, true},
  };
  auto info = std::make_shared<MessageInfo>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const JID user = jid(c.user), other = jid(c.other);
    // PutLIDMapping takes the LID first and the number second, but a case may have either as its
    // user, so the server part decides which is which.
    const JID lid = user.Server == HiddenUserServer ? user : other, pn = user.Server == HiddenUserServer ? other : user;
    ASSERT_TRUE(device->LIDs->PutLIDMapping(bg, lid, pn));
    // Selects the store method through a member pointer, so one loop serves both kinds of name.
    // The user's entry then gets "A", the name about to arrive, and the other entry gets the
    // outdated "H". The two must differ, or the final check would pass without any update.
    auto put = c.business ? &store::ContactStore::PutBusinessName : &store::ContactStore::PutPushName;
    ASSERT_TRUE(((*device->Contacts).*put)(bg, user, "A"));
    ASSERT_TRUE(((*device->Contacts).*put)(bg, other, "H"));
    // Sums both kinds, since earlier cases share the same event list. An unchanged sum after the
    // update shows that neither a push name nor a business name event was raised.
    const size_t before = ofKind(events::Kind::PushName).size() + ofKind(events::Kind::BusinessName).size();
    // An empty JID stands for a message that gave no other address; the update then has to find it
    // through the stored pair.
    const JID given = c.otherGiven ? other : JID{};
    if (c.business) {
      cli->updateBusinessName(bg, user, given, info, "A");
    } else {
      cli->updatePushName(bg, user, given, info, "A");
    }
    auto stored = device->Contacts->GetContact(bg, other);
    ASSERT_TRUE(stored);
    EXPECT_EQ(c.business ? stored->BusinessName : stored->PushName, "A");
    EXPECT_EQ(ofKind(events::Kind::PushName).size() + ofKind(events::Kind::BusinessName).size(), before);
  }
}

TEST_F(Users, ProfilePictures) {
  connect();
  const JID user = jid("5550001@s.whatsapp.net");
  auto picture = [](AttrMap a) { return el("picture", std::move(a)); };
  lookups->answer("w:profile:picture", "5550001@s.whatsapp.net",
                  picture({{"id", "P1"}, {"url", "https://pps.whatsapp.net/p.jpg"}, {"type", "image"},
                           {"direct_path", "/p.jpg"}, {"hash", pv::base64Encode(pv::view("hash!"))}}));
  // With a privacy token stored for this user, the picture query must carry its bytes in a
  // "tctoken" child, which is checked below.
  ASSERT_TRUE(device->PrivacyTokens->PutPrivacyTokens(bg, {store::PrivacyToken{user, {1, 2, 3}, Clock::real().now(), {}}}));

  auto info = cli->GetProfilePictureInfo(bg, user);
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(*info);
  EXPECT_EQ((*info)->ID, "P1");
  EXPECT_EQ((*info)->URL, "https://pps.whatsapp.net/p.jpg");
  EXPECT_EQ((*info)->DirectPath, "/p.jpg");
  EXPECT_EQ((*info)->Hash, pv::toBytes("hash!"));
  auto q = lastQuery("w:profile:picture");
  ASSERT_TRUE(q);
  EXPECT_EQ(attr(*q, "to"), "s.whatsapp.net");
  EXPECT_EQ(attr(*q, "target"), "5550001@s.whatsapp.net");
  const Node& pic = q->GetChildByTag({"picture"});
  EXPECT_EQ(attr(pic, "query"), "url");
  EXPECT_EQ(attr(pic, "type"), "image");
  EXPECT_EQ(attr(pic, "id"), "<none>");
  auto [token, hasToken] = pic.GetOptionalChildByTag({"tctoken"});
  ASSERT_TRUE(hasToken);
  EXPECT_EQ(std::get<Blob>(token->Content).toBytes(), (pv::Bytes{1, 2, 3}));

  // Preview with a known id, a common group and a persona.
  (void)cli->GetProfilePictureInfo(bg, user, {true, "P0", false, jid("9@g.us"), "", "bot1"});
  q = lastQuery("w:profile:picture");
  // Fetched anew because q was just reassigned; `pic` and `token` refer to the earlier query and
  // must not be used from here on.
  const Node& pic2 = q->GetChildByTag({"picture"});
  EXPECT_EQ(attr(pic2, "type"), "preview");
  EXPECT_EQ(attr(pic2, "id"), "P0");
  EXPECT_EQ(attr(pic2, "common_gid"), "9@g.us");
  EXPECT_EQ(attr(pic2, "persona_id"), "bot1");

  struct Case {
    const char* name;
    std::optional<Node> answer;  // nullopt: error code below
    int code;
    GetProfilePictureParams params;
    std::string error;  // "" with `none` true: unchanged
    bool none;
  };
  // Two pairs matter here. Status 204 in the picture and error 404 give the same message, and a
  // reply without a picture element means "unchanged" when the caller gave a known id but is an
  // error when it did not.
  std::vector<Case> cases = {
      {"unchanged", picture({{"status", "304"}}), 0, {}, "", true},
      {"not set (204)", picture({{"status", "204"}}), 0, {}, "that user or group does not have a profile picture", false},
      {"hidden (401)", std::nullopt, 401, {}, "the user has hidden their profile picture from you", false},
      {"not set (404)", std::nullopt, 404, {}, "that user or group does not have a profile picture", false},
      {"no picture element with a known id", el("nothing"), 0, {false, "P1"}, "", true},
      {"no picture element", el("nothing"), 0, {}, "missing <picture> element in response to profile picture query", false},
      {"required attributes missing", picture({{"id", "P2"}}), 0, {}, "[didn't find required attribute 'url'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) {
      lookups->answer("w:profile:picture", "5550001@s.whatsapp.net", *c.answer);
    } else {
      lookups->fail("w:profile:picture", "5550001@s.whatsapp.net", c.code, c.code == 401 ? "not-authorized" : "item-not-found");
    }
    auto res = cli->GetProfilePictureInfo(bg, user, c.params);
    if (c.none) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(*res, nullptr);
      continue;
    }
    ASSERT_FALSE(res);
    // Compares just the start of the message, so a case can name the first missing attribute,
    // 'url', without fixing the rest of the text.
    EXPECT_EQ(res.error().message().substr(0, c.error.size()), c.error) << res.error().message();
  }
  lookups->fail("w:profile:picture", "5550001@s.whatsapp.net", 401, "not-authorized");
  EXPECT_TRUE(pv::is(cli->GetProfilePictureInfo(bg, user).error(), ErrProfilePictureUnauthorized));

  // A community goes to the group namespace, names itself as the parent and carries no token.
  const JID community = jid("4242@g.us");
  lookups->answer("w:g2", "4242@g.us",
                  el("pictures", {}, NodeList{picture({{"id", "C"}, {"url", "https://mmg.whatsapp.net/c"}, {"type", "image"}, {"direct_path", "/c"}, {"hash", "!!!!aGFzaA=="}})}));
  GetProfilePictureParams cp;
  cp.IsCommunity = true;
  auto ci = cli->GetProfilePictureInfo(bg, community, cp);
  ASSERT_TRUE(ci) << ci.error().message();
  EXPECT_EQ((*ci)->ID, "C");
  // A hash that is not valid base64 leaves the field empty; the lookup itself still succeeds with
  // the other fields.
  EXPECT_TRUE((*ci)->Hash.empty());  // the fault is in the first group
  q = lastQuery("w:g2");
  EXPECT_EQ(attr(*q, "to"), "4242@g.us");
  const Node& cpic = q->GetChildByTag({"pictures", "picture"});
  EXPECT_EQ(attr(cpic, "parent_group_jid"), "4242@g.us");
  EXPECT_FALSE(cpic.GetOptionalChildByTag({"tctoken"}).second);
  // Replaces the answer with a picture that lacks the "pictures" element around it. For a
  // community that wrapper is required, and the error names it.
  lookups->answer("w:g2", "4242@g.us", picture({{"id", "C"}}));
  EXPECT_EQ(cli->GetProfilePictureInfo(bg, community, cp).error().message(),
            "missing <pictures> element in response to profile picture query");
}

TEST_F(Users, NumberCheck) {
  connect();
  const JID lid = jid("111@lid"), pn = jid("5550001@s.whatsapp.net");
  lookups->setUser("+5550001@c.us",
                   el("user", AttrMap{{"jid", lid}, {"pn_jid", pn}},
                      NodeList{el("contact", AttrMap{{"type", "in"}}, std::string("+5550001@c.us")),
                               el("business", {}, NodeList{el("verified_name", {}, certificate("Shop", "smb:test", issuer))})}));
  // This answer has a pn_jid but no jid. The result must then use the number for both JID and
  // PhoneNumber, as checked on r[1].
  lookups->setUser("5550002@c.us", el("user", AttrMap{{"pn_jid", jid("5550002@s.whatsapp.net")}},
                                      NodeList{el("contact", AttrMap{{"type", "out"}}, std::string("5550002@c.us"))}));
  lookups->setUser("5550003@c.us", el("user", AttrMap{{"jid", jid("5550003@s.whatsapp.net")}},
                                      NodeList{el("contact", AttrMap{{"type", "in"}}, std::string("5550003@c.us")),
                                               el("business", {}, NodeList{el("verified_name", {}, certificate("Fake", "smb:test", stranger))})}));
  // 5550009 has no user set up, so four numbers asked give three responses. Query holds each
  // number as the caller wrote it, with the plus sign but without the "@c.us" that the request
  // adds.
  auto res = cli->IsOnWhatsApp(bg, {"+5550001", "5550002", "5550003", "5550009"});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_FALSE(res->storeErr);
  const auto& r = res->responses;
  ASSERT_EQ(r.size(), 3u);  // the server left one number out
  EXPECT_EQ(r[0].Query, "+5550001");
  EXPECT_EQ(r[0].JID, lid);
  EXPECT_EQ(r[0].PhoneNumber, pn);
  EXPECT_TRUE(r[0].IsIn);
  ASSERT_TRUE(r[0].VerifiedName);
  EXPECT_EQ(r[0].VerifiedName->Details->verifiedname(), "Shop");
  EXPECT_EQ(r[1].Query, "5550002");
  EXPECT_EQ(r[1].JID, jid("5550002@s.whatsapp.net"));
  EXPECT_EQ(r[1].PhoneNumber, r[1].JID);
  EXPECT_FALSE(r[1].IsIn);
  EXPECT_FALSE(r[2].VerifiedName);  // its certificate does not check out
  EXPECT_EQ(log->count(uncheckedNotice, Logger::Level::Info), 1u);
  // The first answer held both a LID and a number, and the check also has to store them as a pair.
  EXPECT_EQ(device->LIDs->GetPNForLID(bg, lid).value(), pn);

  auto q = lastQuery("usync");
  ASSERT_TRUE(q);
  const Node& usync = q->GetChildByTag({"usync"});
  EXPECT_EQ(attr(usync, "mode"), "query");
  EXPECT_EQ(attr(usync, "context"), "interactive");
  std::vector<std::string> tags;
  for (const Node& c : usync.GetChildByTag({"query"}).GetChildren()) tags.push_back(c.Tag);
  EXPECT_EQ(tags, (std::vector<std::string>{"contact", "business", "disappearing_mode", "username"}));
  const Node& first = usync.GetChildByTag({"list"}).GetChildren().at(0);
  // Text content arrives as bytes.
  EXPECT_EQ(std::get<Blob>(first.GetChildByTag({"contact"}).Content).toBytes(), pv::toBytes("+5550001@c.us"));
}

TEST_F(Users, UserInfoStoresOnlyVerifiedBusinessNames) {
  connect();
  const JID shop = jid("5550001@s.whatsapp.net"), lid = jid("111@lid"), fake = jid("5550003@s.whatsapp.net");
  // Device 0 is the main device and maps to the plain user JID, while device 3 maps to 5550001:3.
  // The expected device list below relies on this.
  Node devices = el("devices", {}, NodeList{el("device-list", {}, NodeList{el("device", AttrMap{{"id", "0"}}), el("device", AttrMap{{"id", "3"}})})});
  lookups->setUser("5550001@s.whatsapp.net",
                   el("user", AttrMap{{"jid", shop}},
                      NodeList{el("business", {}, NodeList{el("verified_name", {}, certificate("Shop", "smb:test", issuer))}),
                               el("status", {}, Blob(pv::toBytes("Open 9-5"))), el("picture", AttrMap{{"id", "PIC"}}), devices,
                               el("lid", AttrMap{{"val", lid}})}));
  lookups->setUser("5550003@s.whatsapp.net",
                   el("user", AttrMap{{"jid", fake}},
                      NodeList{el("business", {}, NodeList{el("verified_name", {}, certificate("Bank", "smb:test", stranger))})}));
  auto res = cli->GetUserInfo(bg, {shop, fake});
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->size(), 2u);
  const UserInfo& s = res->at(shop);
  ASSERT_TRUE(s.VerifiedName);
  EXPECT_EQ(s.Status, "Open 9-5");
  EXPECT_EQ(s.PictureID, "PIC");
  EXPECT_EQ(s.Devices, (std::vector<JID>{shop, jid("5550001:3@s.whatsapp.net")}));
  EXPECT_EQ(s.LID, lid);
  const UserInfo& f = res->at(fake);
  EXPECT_FALSE(f.VerifiedName);
  EXPECT_TRUE(f.LID.isEmpty());

  EXPECT_EQ(device->LIDs->GetLIDForPN(bg, shop).value(), lid);
  EXPECT_EQ(device->Contacts->GetContact(bg, shop).value().BusinessName, "Shop");
  // The name must be under the LID as well, although the pair was not stored beforehand: it
  // arrives in the "lid" child of the same answer.
  EXPECT_EQ(device->Contacts->GetContact(bg, lid).value().BusinessName, "Shop");
  EXPECT_EQ(device->Contacts->GetContact(bg, fake).value().BusinessName, "");
  auto biz = ofKind(events::Kind::BusinessName);
  // One event although the name was stored under two addresses, and none for the user whose
  // certificate was signed by the stranger.
  ASSERT_EQ(biz.size(), 1u);
  EXPECT_EQ(biz[0]->as<events::BusinessName>()->JID, shop);

  auto q = lastQuery("usync");
  const Node& usync = q->GetChildByTag({"usync"});
  EXPECT_EQ(attr(usync, "mode"), "full");
  EXPECT_EQ(attr(usync, "context"), "background");
}

// Certificates in user queries: one that decodes but that no trusted issuer signed is noted once
// in the process at info, however many users and queries carry one; one that does not decode is
// the warning, for each user each time.
TEST_F(Users, UncheckedCertificatesAreNotedOnceUndecodableOnesWarn) {
  connect();
  const JID fake = jid("5550003@s.whatsapp.net"), other = jid("5550004@s.whatsapp.net"),
            broken = jid("5550005@s.whatsapp.net");
  auto user = [&](const JID& j, Blob cert) {
    lookups->setUser(j.toString(),
                     el("user", AttrMap{{"jid", j}},
                        NodeList{el("business", {}, NodeList{el("verified_name", {}, std::move(cert))})}));
  };
  user(fake, certificate("Bank", "smb:test", stranger));
  // Signed with the trusted key but under an issuer name that is not in the list. Trust belongs to
  // the name and key together, so this is as unchecked as the stranger's signature under the
  // trusted name.
  user(other, certificate("Shop", "smb:other", issuer));
  // In protobuf's encoding 0xFF announces a further byte, and none follows, so decoding fails
  // before any question of trust arises.
  user(broken, Blob(pv::Bytes{0xFF}));
  // Over two rounds the unchecked certificates turn up four times, yet the notice count stays at
  // 1. The warnings for the broken one go from 1 to 2, matching the round number.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto res = cli->GetUserInfo(bg, {fake, other, broken});
    ASSERT_TRUE(res) << res.error().message();
    for (const JID& j : {fake, other, broken}) EXPECT_FALSE(res->at(j).VerifiedName) << j.toString();
    EXPECT_EQ(log->count(uncheckedNotice, Logger::Level::Info), 1u);
    // Counts the warnings of all users, while the next check counts those of the broken one. Both
    // equal the round, so the two unchecked certificates added no warning.
    EXPECT_EQ(log->count("verified name details", Logger::Level::Warn), size_t(round)) << log->dump();
    EXPECT_EQ(log->count("Failed to parse 5550005@s.whatsapp.net's verified name details: ", Logger::Level::Warn),
              size_t(round));
  }
  EXPECT_EQ(device->Contacts->GetContact(bg, fake).value().BusinessName, "");
}

}  // namespace
}  // namespace tandri::lookuptest
