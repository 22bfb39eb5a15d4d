// What SendMessage puts on the wire, read by the receiving road's fake peer (another device on
// libsignal with stores of its own): a one-to-one message, its resend for a retry receipt, the
// Messenger-mode envelope over the same session, and a
// group fan-out whose SKDM and skmsg the peer reads in one pass; a retry receipt with new keys
// from the wire, answered over a new session, for an end-to-end and for a Messenger-mode message.
#include "tandri/tests/send_fixture.hpp"
#include "tandri/sendfb.hpp"
#include "testing/fakepeer/fake_peer.hpp"
#include "testing/fakepeer/retry.hpp"
#include "testing/fakepeer/stanzas.hpp"

#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tandri::sendtest {
namespace {

// Bob's one device, a fake peer with its bundle on the server; this account has only this device.
class PeerSend : public SendFixture {
 protected:
  void SetUp() override {
    SendFixture::SetUp();
    bob.publishBundle(*server);
    directory->setDevices(bobLID, {{3, false}});
    directory->setDevices(ownLID.ToNonAD(), {{5, false}});
    connect();
  }
  const JID bobLID = jid("777000111@lid"), bobDev = jid("777000111:3@lid");
  testing::FakePeer bob{bobDev};
};

TEST_F(PeerSend, FakePeerReadsDirectAndGroupSends) {

  E2E dm;
  dm.set_conversation("for the fake peer");
  ASSERT_TRUE(cli->SendMessage(bg, bobLID, dm)) << log->dump();
  auto parts = bob.decryptStanza(messageStanza(0), ownLID);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].type, "pkmsg");
  EXPECT_EQ(parse((*parts)[0].plaintext).conversation(), "for the fake peer");

  // A retry receipt of bob's device for that message: the sending road encrypts it again.
  auto resp = cli->getRecentMessage(bobLID, attrText(messageStanza(0), "id"));
  ASSERT_TRUE(resp.found());
  RetryResend r;
  auto receipt = std::make_shared<events::Receipt>();
  receipt->Chat = bobLID;
  receipt->Sender = bobDev;
  r.receipt = receipt;
  r.receiptNode = std::make_shared<const Node>(Node{"receipt", AttrMap{{"from", bobDev}}, std::monostate{}});
  r.messageID = attrText(messageStanza(0), "id");
  r.retryCount = 1;
  r.timestamp = TimePoint(std::chrono::seconds(1700000000));
  r.target = bobDev;
  r.message = resp;
  ASSERT_TRUE(cli->RecvHooks.resendForRetry(bg, r));
  Node resent = messageStanza(1);
  EXPECT_EQ(attrText(resent, "id"), r.messageID);
  EXPECT_EQ(attrText(resent, "to"), bobDev.toString());
  EXPECT_EQ(attrText(resent, "device_fanout"), "false");
  EXPECT_EQ(attrText(resent.GetChildByTag({"enc"}), "count"), "1");
  auto again = bob.decryptStanza(resent, ownLID);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(parse((*again)[0].plaintext).conversation(), "for the fake peer");

  // Messenger mode: the transport envelope over the same session, padding inside, version 3.
  WAMsgTransport::MessageTransport_Payload payload;
  payload.mutable_applicationpayload()->set_payload("application bytes");
  payload.mutable_applicationpayload()->set_version(2);
  WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage dsm;
  dsm.set_destinationjid(bobLID.toString());
  auto v3 = encryptMessageForDeviceV3(*cli, bg, payload, nullptr, &dsm, bobDev, nullptr, AttrMap{{"mediatype", "image"}});
  ASSERT_TRUE(v3) << v3.error().message();
  EXPECT_EQ(attrText(*v3, "v"), "3");
  EXPECT_EQ(attrText(*v3, "mediatype"), "image");
  auto transport = bob.decrypt(ownLID, attrText(*v3, "type"), blobOf(*v3), false);
  ASSERT_TRUE(transport) << transport.error().message();
  WAMsgTransport::MessageTransport t;
  ASSERT_TRUE(t.ParseFromArray(transport->data(), int(transport->size())));
  EXPECT_EQ(t.payload().applicationpayload().payload(), "application bytes");
  EXPECT_EQ(t.protocol().integral().dsm().destinationjid(), bobLID.toString());
  const std::string& pad = t.protocol().integral().padding();
  ASSERT_FALSE(pad.empty());
  EXPECT_EQ(pad.size(), size_t(uint8_t(pad.back())));
  EXPECT_FALSE(t.protocol().has_ancillary());
  auto none = encryptMessageForDeviceV3(*cli, bg, payload, nullptr, nullptr, jid("999:1@lid"), nullptr, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(pv::is(none.error(), ErrNoSession));

  const JID group = jid("120363000000000009@g.us");
  cli->sendState.getCachedGroupData = [&](const Context&, const JID&) -> pv::Result<groupSendData> {
    groupSendData d;
    d.members = {bobLID, ownLID.ToNonAD()};
    d.addressingMode = AddressingModeLID;
    return d;
  };
  E2E gm;
  gm.set_conversation("for the group");
  ASSERT_TRUE(cli->SendMessage(bg, group, gm)) << log->dump();
  auto gparts = bob.decryptStanza(messageStanza(2), ownLID);
  ASSERT_TRUE(gparts) << gparts.error().message();
  ASSERT_EQ(gparts->size(), 2u);
  EXPECT_TRUE(parse((*gparts)[0].plaintext).has_senderkeydistributionmessage());
  EXPECT_EQ((*gparts)[1].type, "skmsg");
  EXPECT_EQ(parse((*gparts)[1].plaintext).conversation(), "for the group");
}

// The retry receipt goes through the receiving road's answer into the sending road's resend.
TEST_F(PeerSend, RetryReceiptWithKeysFromThePeerIsAnswered) {
  E2E dm;
  dm.set_conversation("lost on the way");
  auto sent = cli->SendMessage(bg, bobLID, dm);
  ASSERT_TRUE(sent) << sent.error().message();
  (void)messageStanza(0);

  // Bob never read it (its keys are gone): it asks again and hands over new ones.
  testing::PeerBundle keys = bob.makeBundle();
  testing::PeerLink link(*server, bob, ownLID);
  ASSERT_TRUE(link.send(testing::retryReceiptStanza(bobDev, sent->ID, testing::unixNow(), 1, bob.registrationID(), &keys)));
  Node resent = messageStanza(1);
  EXPECT_EQ(attrText(resent, "id"), sent->ID);
  EXPECT_EQ(attrText(resent, "to"), bobDev.toString());
  const Node& enc = resent.GetChildByTag({"enc"});
  EXPECT_EQ(attrText(enc, "type"), "pkmsg");
  EXPECT_EQ(attrText(enc, "count"), "1");
  auto parts = bob.decryptStanza(resent, ownLID);
  ASSERT_TRUE(parts) << parts.error().message() << log->dump();
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ(parse((*parts)[0].plaintext).conversation(), "lost on the way");
}

// A retry receipt that arrives after the client was made anew (the ring of recent sends is
// gone): answered from the device's outgoing-event buffer when the store is on, from the
// application's lookup when it is off, and not at all without either.
TEST_F(PeerSend, RetryAfterARestartIsAnsweredFromTheStoreOrTheLookup) {
  struct Case {
    const char* name;
    bool store;
    bool lookup;
    bool answered;
  } cases[] = {
      {"outgoing-event buffer", true, false, true},
      {"application lookup", false, true, true},
      {"neither", false, false, false},
  };
  size_t stanzas = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cli->UseRetryMessageStore = c.store;
    E2E dm;
    dm.set_conversation(std::string("kept by the ") + c.name);
    auto sent = cli->SendMessage(bg, bobLID, dm);
    ASSERT_TRUE(sent) << sent.error().message();
    (void)messageStanza(stanzas++);

    // The restart: a new client on the device as stored.
    cli->Disconnect();
    auto reloaded = container->GetFirstDevice(bg);
    ASSERT_TRUE(reloaded);
    device = *reloaded;
    connect();
    EXPECT_FALSE(cli->getRecentMessage(bobLID, sent->ID).found());
    cli->UseRetryMessageStore = c.store;
    // Asked from the client's retry task.
    struct Asked {
      std::mutex m;
      std::vector<std::string> calls;
    };
    auto asked = std::make_shared<Asked>();
    if (c.lookup) {
      cli->GetMessageForRetry = [asked, dm](const JID& requester, const JID& to, const std::string& id) {
        std::lock_guard l(asked->m);
        asked->calls.push_back(requester.toString() + " " + to.toString() + " " + id);
        return std::make_shared<const E2E>(dm);
      };
    }

    testing::PeerBundle keys = bob.makeBundle();
    testing::PeerLink link(*server, bob, ownLID);
    ASSERT_TRUE(link.send(testing::retryReceiptStanza(bobDev, sent->ID, testing::unixNow(), 1, bob.registrationID(), &keys)));
    if (!c.answered) {
      ASSERT_TRUE(log->waitCount("couldn't find message " + sent->ID, 1)) << log->dump();
      continue;
    }
    Node resent = messageStanza(stanzas++);
    EXPECT_EQ(attrText(resent, "id"), sent->ID);
    EXPECT_EQ(attrText(resent, "to"), bobDev.toString());
    auto parts = bob.decryptStanza(resent, ownLID);
    ASSERT_TRUE(parts) << parts.error().message() << log->dump();
    ASSERT_EQ(parts->size(), 1u);
    EXPECT_EQ(parse((*parts)[0].plaintext).conversation(), dm.conversation());
    if (c.lookup) {
      std::lock_guard l(asked->m);
      EXPECT_EQ(asked->calls, std::vector<std::string>{bobDev.toString() + " " + bobLID.toString() + " " + sent->ID});
    }
  }
}

// A Messenger-mode message kept in the outgoing-event buffer ("fb"): the retry is answered in the
// transport envelope over a session from the receipt's keys, with the stanza type and media type
// of its consumer message and the franking tag of the application as sent; in a group the
// envelope carries the own sender key's distribution. One whose consumer message does not open at
// its version is not answered.
TEST_F(PeerSend, RetryForAnApplicationMessageIsAnsweredInItsEnvelope) {
  cli->UseRetryMessageStore = true;
  auto withConsumer = [](const WAConsumerApplication::ConsumerApplication& consumer, int32_t version) {
    WAMsgApplication::MessageApplication app;
    std::string inner;
    EXPECT_TRUE(consumer.SerializeToString(&inner));
    auto* sub = app.mutable_payload()->mutable_subprotocol()->mutable_consumermessage();
    sub->set_payload(inner);
    sub->set_version(version);
    app.mutable_metadata()->set_frankingkey("franking key of the sender");
    return app;
  };
  WAConsumerApplication::ConsumerApplication image;
  image.mutable_payload()->mutable_content()->mutable_imagemessage()->mutable_caption()->set_text("a picture");
  WAMsgApplication::MessageApplication noConsumer;
  noConsumer.mutable_metadata()->set_frankingkey("other key");
  // A group's members, for the check that the asking device was sent the message.
  const JID group = jid("120363000000000011@g.us");
  cli->sendState.getCachedGroupData = [&](const Context&, const JID&) -> pv::Result<groupSendData> {
    groupSendData d;
    d.members = {bobLID, ownLID.ToNonAD()};
    d.addressingMode = AddressingModeLID;
    return d;
  };
  struct Case {
    const char* id;
    WAMsgApplication::MessageApplication app;
    bool inGroup;
    const char* type;       // empty: not answered
    const char* mediaType;
  } cases[] = {
      {"FB-IMAGE", withConsumer(image, 1), false, "media", "image"},
      {"FB-PLAIN", noConsumer, false, "text", ""},
      {"FB-GROUP", noConsumer, true, "text", ""},
      {"FB-BADVERSION", withConsumer(image, 7), false, "", ""},
  };
  size_t stanzas = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::string encoded;
    ASSERT_TRUE(c.app.SerializeToString(&encoded));
    const JID chat = c.inGroup ? group : bobLID;
    ASSERT_TRUE(device->EventBuffer->AddOutgoingEvent(bg, chat, c.id, "fb", pv::view(encoded)));
    testing::PeerBundle keys = bob.makeBundle();
    testing::PeerLink link(*server, bob, ownLID);
    Node receipt = testing::retryReceiptStanza(bobDev, c.id, testing::unixNow(), 1, bob.registrationID(), &keys);
    if (c.inGroup) {
      receipt.Attrs->set("from", group);
      receipt.Attrs->set("participant", bobDev);
    }
    ASSERT_TRUE(link.send(receipt));
    if (!*c.type) {
      ASSERT_TRUE(log->waitCount("failed to decode consumer message for retry: ", 1)) << log->dump();
      continue;
    }
    Node resent = messageStanza(stanzas++);
    EXPECT_EQ(attrText(resent, "id"), c.id);
    EXPECT_EQ(attrText(resent, "to"), chat == group ? group.toString() : bobDev.toString());
    EXPECT_EQ(attrText(resent, "participant"), c.inGroup ? bobDev.toString() : "");
    EXPECT_EQ(attrText(resent, "type"), c.type);
    EXPECT_EQ(attrText(resent, "device_fanout"), c.inGroup ? "" : "false");
    const Node& enc = resent.GetChildByTag({"enc"});
    EXPECT_EQ(attrText(enc, "v"), "3");
    EXPECT_EQ(attrText(enc, "type"), "pkmsg");
    EXPECT_EQ(attrText(enc, "count"), "1");
    EXPECT_EQ(attrText(enc, "mediatype"), c.mediaType);
    auto plain = bob.decrypt(ownLID, "pkmsg", blobOf(enc), false);
    ASSERT_TRUE(plain) << plain.error().message() << log->dump();
    WAMsgTransport::MessageTransport t;
    ASSERT_TRUE(t.ParseFromArray(plain->data(), int(plain->size())));
    EXPECT_EQ(t.payload().applicationpayload().version(), 2);
    EXPECT_EQ(t.payload().futureproof(), 0) << "PLACEHOLDER";
    const std::string& sentApp = t.payload().applicationpayload().payload();
    EXPECT_EQ(sentApp, encoded);
    EXPECT_FALSE(t.protocol().integral().has_dsm()) << "bob is not one of the own devices";
    if (c.inGroup) {
      // The own sender key's distribution, so that bob can read the group's later messages.
      EXPECT_EQ(t.protocol().ancillary().skdm().groupid(), group.toString());
      EXPECT_FALSE(t.protocol().ancillary().skdm().axolotlsenderkeydistributionmessage().empty());
    } else {
      EXPECT_FALSE(t.protocol().has_ancillary());
    }
    const std::string& key = c.app.metadata().frankingkey();
    uint8_t tag[32];
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const uint8_t*>(sentApp.data()), sentApp.size(), tag, &len);
    EXPECT_EQ(blobOf(resent.GetChildByTag({"franking", "franking_tag"})), pv::Bytes(tag, tag + len));
  }
  size_t messages = 0;
  for (const auto& r : server->received()) messages += r.node.Tag == "message";
  EXPECT_EQ(messages, stanzas) << "the one that did not decode was not answered";
}

// The store on: a failure to keep the message aborts the send before anything goes out.
TEST_F(PeerSend, SendThatCannotBeKeptForRetriesIsRefused) {
  cli->UseRetryMessageStore = true;
  ASSERT_TRUE(db.db->exec(bg, "DROP TABLE tandri_retry_buffer"));
  E2E dm;
  dm.set_conversation("never sent");
  auto sent = cli->SendMessage(bg, bobLID, dm);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message().rfind("failed to add message to retry store: ", 0), 0u) << sent.error().message();
  for (const auto& r : server->received()) EXPECT_NE(r.node.Tag, "message");
}

}  // namespace
}  // namespace tandri::sendtest
