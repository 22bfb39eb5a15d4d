// SendMessage end to end on the loopback server: the one-to-one and group stanzas as the peers
// decrypt them, LID replacement, the ack with its error and participant hash, the ack time-out
// and the resend after a reconnect, the send lock and the error table.
#include "tandri/send.hpp"

#include "tandri/tests/send_fixture.hpp"
#include "tandri/usync.hpp"

#include <future>
#include <thread>

namespace tandri::sendtest {
namespace {

// Both addresses belong to one user. The tests send to the phone-number form and look for the LID
// form in the stanza, the response and the recent-message store.
const JID bobPN = jid("4915550001@s.whatsapp.net");
const JID bobLID = jid("777000111@lid");

// SetUp only prepares the stores and the directory. Each test calls connect() itself, after
// changing whatever settings or client state it needs first. With bob on devices 0 and 2 and the
// own account on 0 and 5, a direct message is encrypted for three devices, because device 5 is the
// sender.
class Send : public SendFixture {
 protected:
  void SetUp() override {
    SendFixture::SetUp();
    pairLID(bobPN, bobLID);
    addUser(bobLID, {0, 2});
    addUser(ownLID.ToNonAD(), {0, 5});  // the own phone and this device
  }
};

TEST_F(Send, DirectMessageStanzaAndEveryPartDecrypts) {
  connect();
  E2E msg = text("hello bob");
  auto resp = cli->SendMessage(bg, bobPN, msg);
  ASSERT_TRUE(resp) << resp.error().message() << log->dump();
  EXPECT_EQ(resp->ID.size(), 22u);
  // The call was given bobPN, so a LID here shows that the response names the chat the stanza was
  // really addressed to.
  EXPECT_EQ(resp->Chat, bobLID);
  EXPECT_EQ(resp->Sender, ownLID);
  EXPECT_EQ(resp->Timestamp, TimePoint(std::chrono::seconds(1700000000)));
  EXPECT_GT(resp->ServerID, 1000);

  // Stanzas are numbered from 0 in the order the server got them, and a resend takes a number of
  // its own. The ack plans below count the same way.
  Node st = messageStanza();
  EXPECT_EQ(attrText(st, "id"), resp->ID);
  EXPECT_EQ(attrText(st, "type"), "text");
  EXPECT_EQ(attrText(st, "to"), bobLID.toString());
  EXPECT_EQ(attrText(st, "peer_recipient_pn"), bobPN.toString());
  EXPECT_EQ(attrText(st, "phash"), "");
  // First contact: pre-key messages, so the device identity follows the participants; no
  // privacy token is stored and no salt, so neither token element.
  EXPECT_EQ(childTags(st), (std::vector<std::string>{"participants", "device-identity"}));
  std::string account;
  ASSERT_TRUE(device->Account->SerializeToString(&account));
  EXPECT_EQ(blobOf(st.GetChildByTag({"device-identity"})), pv::Bytes(account.begin(), account.end()));

  auto parts = openParts(st);
  ASSERT_EQ(parts.size(), 3u) << "bob's two devices and the own phone, not this device";
  for (auto& [dev, part] : parts) EXPECT_EQ(part.first, "pkmsg") << dev;
  EXPECT_EQ(parse(parts.at("777000111@lid").second).conversation(), "hello bob");
  EXPECT_EQ(parse(parts.at("777000111:2@lid").second).conversation(), "hello bob");
  // The own phone gets the text wrapped together with its destination. The stanza reaches it from
  // its own account, so without the wrapper it could not tell which chat the message belongs to.
  E2E own = parse(parts.at("123456789012345@lid").second);
  EXPECT_EQ(own.devicesentmessage().destinationjid(), bobLID.toString());
  EXPECT_EQ(own.devicesentmessage().message().conversation(), "hello bob");

  // The sessions were written back: the second message needs no bundles (the parts stay
  // pre-key messages until a device answers, as the Signal protocol has it).
  E2E again = text("second");
  ASSERT_TRUE(cli->SendMessage(bg, bobPN, again));
  auto parts2 = openParts(messageStanza(1));
  EXPECT_EQ(parse(parts2.at("777000111:2@lid").second).conversation(), "second");
  // Only key requests count, hence the look at the first child, which the check for an empty list
  // must precede. One request covers all three devices of the first send, so the total after two
  // sends is 1, not 3 or 6.
  size_t bundleQueries = 0;
  for (auto& r : server->received())
    if (r.node.Tag == "iq" && attrText(r.node, "xmlns") == "encrypt" && !r.node.GetChildren().empty() &&
        r.node.GetChildren()[0].Tag == "key")
      bundleQueries++;
  EXPECT_EQ(bundleQueries, 1u);
  EXPECT_EQ(directory->usyncQueries(), 1) << "device lists come from the cache the second time";
  // The message is kept under the LID, so a lookup has to use resp->Chat or an equal address, not
  // the number the caller passed in.
  EXPECT_TRUE(cli->getRecentMessage(bobLID, resp->ID).found());
}

TEST_F(Send, PhoneNumberWithoutStoredLIDAsksTheServerOnce) {
  const JID carolPN = jid("4915550002@s.whatsapp.net"), carolLID = jid("888000222@lid");
  // Only the server's directory learns this pair. pairLID is left out so that the client's own
  // store has no answer and it must ask.
  directory->setLID(carolPN, carolLID);
  addUser(carolLID, {0});
  connect();
  E2E msg = text("hi carol");
  auto resp = cli->SendMessage(bg, carolPN, msg);
  ASSERT_TRUE(resp) << resp.error().message() << log->dump();
  EXPECT_EQ(resp->Chat, carolLID);
  // The answer is also written to the LID store, where a later send can find it.
  EXPECT_EQ(device->LIDs->GetLIDForPN(bg, carolPN).value(), carolLID);
  // The lookup is the user-info query: a full background usync asking for these parts in order.
  std::vector<Node> userQueries;
  // Fetching the device list is a usync too, so the mode has to tell the two apart. The found flag
  // is tested before the pointer is dereferenced, since other stanzas have no usync child.
  for (auto& r : server->received()) {
    auto [q, found] = r.node.GetOptionalChildByTag({"usync", "query"});
    if (r.node.Tag == "iq" && found && attrText(*r.node.GetOptionalChildByTag({"usync"}).first, "mode") == "full")
      userQueries.push_back(r.node);
  }
  ASSERT_EQ(userQueries.size(), 1u);
  const Node& usyncNode = userQueries[0].GetChildByTag({"usync"});
  EXPECT_EQ(attrText(usyncNode, "context"), "background");
  EXPECT_EQ(childTags(usyncNode.GetChildByTag({"query"})),
            (std::vector<std::string>{"business", "status", "picture", "devices", "lid"}));
  EXPECT_EQ(attrText(usyncNode.GetChildByTag({"list", "user"}), "jid"), carolPN.toString());

  // A number the server knows no LID for.
  E2E other = text("x");
  // This number is in neither the store nor the directory. The error text carries the address, so
  // callers should compare with pv::is and not by message.
  auto nobody = cli->SendMessage(bg, jid("4915550003@s.whatsapp.net"), other);
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(pv::is(nobody.error(), ErrRecipientNotOnWhatsApp));
  EXPECT_EQ(nobody.error().message(), "recipient is not on WhatsApp: no LID found for 4915550003@s.whatsapp.net from server");
}

TEST_F(Send, AckErrorAndParticipantHashMismatch) {
  connect();
  // The plan goes by stanza number: send a gets error 479, send b an ack with a foreign hash, send
  // c a plain ack. Adding a send before or between them shifts the cases.
  directory->setAckPlan([](const Node&, int i) {
    AckPlan p;
    if (i == 0) p.error = 479;
    if (i == 1) p.phash = "2:AAAAAAAA";
    return p;
  });
  E2E a = text("a");
  auto failed = cli->SendMessage(bg, bobPN, a);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(pv::is(failed.error(), ErrServerReturnedError));
  EXPECT_EQ(failed.error().message(), "server returned error 479");
  // A refused send still hands over what the ack contained: the response travels inside the error
  // and is taken out with pv::as, which gives a pointer to test before use.
  const SendResponse* partial = pv::as<SendResponse>(failed.error());
  ASSERT_TRUE(partial);
  EXPECT_GT(partial->ServerID, 0);
  EXPECT_EQ(partial->Timestamp, TimePoint(std::chrono::seconds(1700000000)));

  E2E b = text("b");
  // A differing hash does not fail the send, since the message was accepted. It leads to one log
  // line and to a fresh device list for the next send.
  ASSERT_TRUE(cli->SendMessage(bg, bobPN, b));
  EXPECT_EQ(log->count("Server returned different participant list hash"), 1u);
  E2E c = text("c");
  ASSERT_TRUE(cli->SendMessage(bg, bobPN, c));
  // Send a makes the first query. Send b uses the cache, which the error ack left alone, and c
  // makes the second query after b's mismatch.
  EXPECT_EQ(directory->usyncQueries(), 2) << "the mismatch dropped bob's cached device list";
}

TEST_F(Send, AckTimeOutAndResendAfterReconnect) {
  // The default is read from a fresh object because the next line shortens the wait for this
  // test's client. That change has to come before connect().
  EXPECT_EQ(ClientSettings{}.messageSendTimeout, 75s);
  settings.messageSendTimeout = 300ms;
  connect();
  directory->setAckPlan([](const Node&, int) { return AckPlan::silent(); });
  E2E a = text("a");
  auto r = cli->SendMessage(bg, bobPN, a);
  ASSERT_FALSE(r);
  EXPECT_TRUE(pv::is(r.error(), ErrMessageTimedOut));

  // Cut while waiting, then silence on the new connection: the resend times out as well.
  directory->setAckPlan([](const Node&, int i) { return i == 1 ? AckPlan::drop() : AckPlan::silent(); });
  // The count runs on when the plan is replaced: a was stanza 0, b is 1 and its resend 2, c is 3
  // and its resend 4. That is why the plans here name 1 and 3 as the ones to cut.
  E2E b = text("b");
  auto start = std::chrono::steady_clock::now();
  auto r2 = cli->SendMessage(bg, bobPN, b);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(pv::is(r2.error(), ErrMessageTimedOut)) << r2.error().message();
  // Two waits of 300 ms plus the reconnect fit well within 3 s, while a resend falling back to the
  // 75 s default would not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Comparing whole nodes covers the ciphertexts too, so a resend that encrypted the message again
  // would fail here.
  Node first = messageStanza(1), resent = messageStanza(2);
  EXPECT_EQ(attrText(first, "id"), attrText(resent, "id"));
  EXPECT_EQ(first, resent) << "the same stanza goes out again";

  // Cut, then acked on the new connection.
  directory->setAckPlan([](const Node&, int i) { return i == 3 ? AckPlan::drop() : AckPlan{}; });
  E2E c = text("c");
  auto r3 = cli->SendMessage(bg, bobPN, c);
  ASSERT_TRUE(r3) << r3.error().message();
  // A retry time above zero shows that the success came by way of the resend and not from the
  // first attempt.
  EXPECT_GT(r3->DebugTimings.Retry, Duration::zero());
  EXPECT_EQ(attrText(messageStanza(4), "id"), r3->ID);
}

TEST_F(Send, SecondSendWaitsForTheFirstAck) {
  connect();
  std::promise<void> firstSeen;
  std::atomic<bool> seen{false};
  std::shared_future<void> release;
  std::promise<void> releaseP;
  release = releaseP.get_future().share();
  directory->setAckPlan([&](const Node&, int i) {
    // A promise may be set only once and throws the second time, so the flag guards set_value.
    if (i == 0 && !seen.exchange(true)) firstSeen.set_value();
    return i == 0 ? AckPlan::silent() : AckPlan{};
  });
  E2E a = text("a"), b = text("b");
  SendRequestExtra shortWait;
  // The time-out in the extra parameter applies to this one send. The second send passes none and
  // keeps the client's setting.
  shortWait.Timeout = 500ms;
  std::thread first([&] { (void)cli->SendMessage(bg, bobPN, a, {shortWait}); });
  // Once the server has seen the first stanza, that send surely holds the lock. Without this wait
  // the second send could get in first and would not queue.
  firstSeen.get_future().wait();
  auto second = cli->SendMessage(bg, bobPN, b);
  // The join comes before the assertion: ASSERT_TRUE returns from the test on failure, and
  // destroying a thread that is still joinable ends the process.
  first.join();
  ASSERT_TRUE(second);
  // The first send's 500 ms are already running when the second one starts to queue, so the bound
  // is set lower, at 300 ms.
  EXPECT_GE(second->DebugTimings.Queue, 300ms) << "blocked on the send lock until the first timed out";
}

TEST_F(Send, ErrorTableInOrder) {
  E2E m = text("x");
  auto unlinked = container->NewDevice();
  // This client has no device JID and is never connected. That the first two cases get their own
  // messages from it shows that the arguments are checked before the login.
  auto offline = Client::NewClient(unlinked, log, settings);
  SendRequestExtra bot;
  bot.InlineBotJID = jid("4915550001@s.whatsapp.net");
  struct Case {
    const char* name;
    std::shared_ptr<Client> c;
    JID to;
    std::vector<SendRequestExtra> extra;
    std::string want;
  };
  connect();
  const Case cases[] = {
      {"two extras", offline, bobPN, {{}, {}}, "only one extra parameter may be provided to SendMessage"},
      {"device part", offline, jid("4915550001:3@s.whatsapp.net"), {}, "message recipient must be a user JID with no device part"},
      {"not logged in", offline, bobPN, {}, "the store doesn't contain a device JID"},
      {"inline bot", cli, bobPN, {bot}, "invalid inline bot ID"},
      {"group without data", cli, jid("120363000000000000@g.us"), {}, "failed to get group members: that group does not exist"},
      {"broadcast", cli, jid("12345@broadcast"), {},
       "failed to get broadcast list members: sending to non-status broadcast lists is not yet supported"},
      {"unknown server", cli, jid("abc@example.org"), {}, "can't send message to unknown server example.org"},
  };
  for (const Case& c : cases) {
    auto r = c.c->SendMessage(bg, c.to, m, c.extra);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST_F(Send, GroupSendWithSenderKeysAndHash) {
  const JID group = jid("120363000000000001@g.us");
  const JID dan = jid("999000333@lid");
  addUser(dan, {0}, {7});  // one hosted device, left out
  std::atomic<int> dropped{0};
  connect();
  // The hook stands in for the group lookup and is set after connect(). It lists users, not
  // devices; the send expands them itself, ownLID.ToNonAD() included.
  cli->sendState.getCachedGroupData = [&](const Context&, const JID& g) -> pv::Result<groupSendData> {
    EXPECT_EQ(g, group);
    groupSendData d;
    d.members = {bobLID, dan, ownLID.ToNonAD()};
    d.addressingMode = AddressingModeLID;
    return d;
  };
  cli->sendState.dropCachedGroupData = [&](const JID&) { dropped++; };
  E2E msg = text("to the group");
  auto resp = cli->SendMessage(bg, group, msg);
  ASSERT_TRUE(resp) << resp.error().message() << log->dump();
  EXPECT_EQ(resp->Sender, ownLID);

  Node st = messageStanza();
  EXPECT_EQ(attrText(st, "addressing_mode"), "lid");
  // The hash covers all five devices, the sending one among them, though only four get a part
  // below: this device needs no copy of its own sender key. Dan's hosted device 7 is in neither.
  std::vector<JID> devices{jid("777000111@lid"), jid("777000111:2@lid"), jid("999000333@lid"),
                           jid("123456789012345@lid"), ownLID};
  EXPECT_EQ(attrText(st, "phash"), testing::fakeParticipantHash(devices));
  EXPECT_EQ(childTags(st), (std::vector<std::string>{"participants", "device-identity", "enc"}));
  auto parts = openParts(st);
  ASSERT_EQ(parts.size(), 4u);
  // The text itself is encrypted once for the whole group, in the last child. The per-device parts
  // carry only the key that opens it.
  const Node& sk = st.GetChildren().back();
  EXPECT_EQ(attrText(sk, "type"), "skmsg");
  std::string sender = ownLID.signalAddress().Name;
  for (auto& [dev, part] : parts) {
    E2E skdm = parse(part.second);
    ASSERT_TRUE(skdm.has_senderkeydistributionmessage()) << dev;
    EXPECT_EQ(skdm.senderkeydistributionmessage().groupid(), group.toString());
    const std::string& d = skdm.senderkeydistributionmessage().axolotlsenderkeydistributionmessage();
    auto& sig = peer(dev).signal;
    // A device has to take in the distribution message before it can decrypt, and both calls must
    // use the same group and sender name, as the key is stored under that pair.
    sig.processDistribution(group.toString(), sender, pv::Bytes(d.begin(), d.end()));
    std::string plain = sig.groupDecrypt(group.toString(), sender, blobOf(sk));
    // groupDecrypt returns the text with its padding still on, so it is stripped here before
    // parsing.
    EXPECT_EQ(parse(Peer::unpad(pv::Bytes(plain.begin(), plain.end()))).conversation(), "to the group") << dev;
  }
  EXPECT_EQ(dropped.load(), 0);

  directory->setAckPlan([](const Node&, int) { return AckPlan::withPhash("2:AAAAAAAA"); });
  E2E again = text("again");
  ASSERT_TRUE(cli->SendMessage(bg, group, again));
  EXPECT_EQ(dropped.load(), 1) << "a hash mismatch drops the group's cached data";
}

}  // namespace
}  // namespace tandri::sendtest
