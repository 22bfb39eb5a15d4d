// Notifications and calls pushed by the loopback chat server, end to end: the acknowledgement
// each gets (or, with synchronous acknowledgements, does not get), the event it gives, the
// registry rows of types that other parts of the client handle, and the privacy tokens that
// notifications and the login move.
#include "tandri/tests/notif_fixture.hpp"

#include "testing/fakewa/fake_wa.hpp"

namespace tandri::notiftest {
namespace {

using testing::FakeWA;

// The fixture's client, made after the loopback server is up and set as the chat endpoint.
class NotifLoopback : public NotifClient {
 protected:
  // The order matters: the base class makes the client, and by then the chat endpoint must already
  // name the loopback server, with the root key for the handshake and the CA certificate for TLS.
  void SetUp() override {
    auto fw = FakeWA::start({});
    ASSERT_TRUE(fw) << fw.error().message();
    server = std::move(*fw);
    ChatEndpoint::useForTesting({server->url(), "https://web.whatsapp.com", server->rootPublicKey(),
                                 HTTPClient{false, server->caPEM()}});
    NotifClient::SetUp();
  }
  // The client is disconnected while the server still exists. It may be null, because GoogleTest
  // runs TearDown even when a fatal failure ended SetUp before the client was made.
  void TearDown() override {
    if (cli) cli->Disconnect();
    server.reset();
  }
  // Called by NotifClient::open() while it makes the client. The short timeouts let a missing
  // reply fail a test within seconds.
  ClientSettings clientSettings() override {
    ClientSettings s;
    s.requestTimeout = 3s;
    s.handshakeTimeout = 2s;
    return s;
  }
  // Waits for the Connected event and not just for Connect to return, so that tests push their
  // stanzas to a client that is logged in.
  void connect() {
    ASSERT_TRUE(cli->Connect());
    ASSERT_TRUE(eventLog->wait<events::Connected>()) << log->dump();
  }
  // Finds the acknowledgement by its id alone, so ids must be unique within a test. Gives nullopt
  // when none came in time; with a timeout of 0ms it only asks whether one has arrived already.
  std::optional<Node> ackFor(const std::string& id, std::chrono::milliseconds timeout = 10s) {
    auto r = server->waitForNode(
        [&](const testing::ReceivedNode& n) {
          if (n.node.Tag != "ack" || !n.node.Attrs) return false;
          const AttrValue* v = n.node.Attrs->find("id");
          const auto* s = v ? std::get_if<std::string>(v) : nullptr;
          return s && *s == id;
        },
        timeout);
    if (!r) return std::nullopt;
    return r->node;
  }
  // Turns an attribute into text so that addresses and plain strings compare alike. A missing
  // attribute gives "", while a value of any other kind gives "?", so that it is not taken for a
  // missing one.
  static std::string text(const Node& n, std::string_view key) {
    const AttrValue* v = n.Attrs ? n.Attrs->find(key) : nullptr;
    if (!v) return "";
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    if (const auto* j = std::get_if<JID>(v)) return j->toString();
    return "?";
  }

  std::unique_ptr<FakeWA> server;
};

TEST_F(NotifLoopback, TypesAndTheirAcks) {
  std::atomic<int> groupCalls{0};
  // The returned bool says whether handling failed, as the test with synchronous acknowledgements
  // uses it; false means handled. The counter is atomic because the handler need not run on the
  // test's thread.
  cli->SetNotificationHandler("w:gp2", [&](const Context&, const NodeRef&) {
    ++groupCalls;
    return false;
  });
  connect();
  struct Case {
    const char* name;
    Node stanza;
    std::string ackType;  // the "type" the acknowledgement copies
    std::optional<events::Kind> event;
  };
  // An acknowledgement is expected in each row, also for a type nobody handles and for no type at
  // all. An empty ackType means that the acknowledgement must carry no "type", which text()
  // reports as "". The call row shows that the class follows the stanza's tag and is not fixed to
  // "notification".
  const Case cases[] = {
      {"picture", node("notification", {{"id", "n1"}, {"from", "111@s.whatsapp.net"}, {"type", "picture"}, {"t", "1700000000"}},
                       NodeList{node("set", {{"jid", "111@s.whatsapp.net"}, {"id", "pic1"}})}),
       "picture", events::Kind::Picture},
      {"status", node("notification", {{"id", "n2"}, {"from", "111@s.whatsapp.net"}, {"type", "status"}},
                      NodeList{node("set", {}, blob("busy"))}),
       "status", events::Kind::UserAbout},
      {"registered group type", node("notification", {{"id", "n3"}, {"from", "123-456@g.us"}, {"type", "w:gp2"}, {"participant", "111@s.whatsapp.net"}}),
       "w:gp2", std::nullopt},
      {"privacy token of a contact", node("notification", {{"id", "n4"}, {"from", "4455@s.whatsapp.net"}, {"sender_lid", "7788@lid"}, {"type", "privacy_token"}},
                                           NodeList{node("tokens", {}, NodeList{node("token", {{"type", "trusted_contact"}, {"t", "1700000000"}}, blob("tok"))})}),
       "privacy_token", std::nullopt},
      {"unknown type", node("notification", {{"id", "n5"}, {"from", "s.whatsapp.net"}, {"type", "brand_new"}}), "brand_new",
       std::nullopt},
      {"no type", node("notification", {{"id", "n6"}, {"from", "s.whatsapp.net"}}), "", std::nullopt},
      {"call", node("call", {{"id", "c1"}, {"from", "111@s.whatsapp.net"}, {"t", "1700000000"}},
                    NodeList{node("offer", {{"call-creator", "111@s.whatsapp.net"}, {"call-id", "CID"}})}),
       "", events::Kind::CallOffer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    eventLog->clear();
    ASSERT_TRUE(server->send(c.stanza));
    std::string id = text(c.stanza, "id");
    auto ack = ackFor(id);
    ASSERT_TRUE(ack) << log->dump();
    EXPECT_EQ(text(*ack, "class"), c.stanza.Tag);
    EXPECT_EQ(text(*ack, "to"), text(c.stanza, "from"));
    EXPECT_EQ(text(*ack, "type"), c.ackType);
    EXPECT_EQ(text(*ack, "participant"), text(c.stanza, "participant"));
    EXPECT_FALSE(std::holds_alternative<NodeList>(ack->Content));
    // For a row with nullopt nothing is checked about events: it does not claim that none came.
    if (c.event) {
      EXPECT_TRUE(eventLog->wait(*c.event));
    }
  }
  EXPECT_EQ(groupCalls.load(), 1);
  // Stored before the acknowledgement went out, under the sender's LID.
  auto token = device->PrivacyTokens->GetPrivacyToken(bg, jid("7788@lid")).value();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->Token, pv::Bytes({'t', 'o', 'k'}));
  EXPECT_EQ(token->Timestamp, TimePoint{} + 1700000000s);
  EXPECT_EQ(log->count("No handler registered"), 0u) << "every registry row has its handler in the product";
  EXPECT_EQ(log->count("Unhandled notification with type brand_new"), 1u);
}

TEST_F(NotifLoopback, SynchronousAcksWithheldWhenHandlingFailed) {
  // Set before connecting, so that it holds from the first stanza on.
  cli->SynchronousAck = true;
  cli->SetNotificationHandler("w:gp2", [](const Context&, const NodeRef& n) {
    return n->AttrGetter().OptionalString("id") == "g-fail";  // the group handler's event handler failed
  });
  connect();
  const Node fbCall = node("notification", {{"id", "fb-fail"}, {"from", "100@msgr"}, {"type", "fb:call"}},
                           NodeList{node("call_event", {{"jid", "100@msgr"}, {"event_actor_id", "100@msgr"}, {"event_time", "1700000000000"},
                                                        {"call_type", "voice"}, {"event_type", "missed"}})});
  // Set after connect() so that the Connected event does not use it up. The fixture's handler
  // subtracts one per event and succeeds if the earlier value was 0 or less: the next event finds
  // 1 and is reported as failed, the one after finds 0 and succeeds.
  failures->store(1);
  ASSERT_TRUE(server->send(fbCall));
  ASSERT_TRUE(server->send(node("notification", {{"id", "g-fail"}, {"from", "123-456@g.us"}, {"type", "w:gp2"}})));
  ASSERT_TRUE(server->send(node("notification", {{"id", "g-ok"}, {"from", "123-456@g.us"}, {"type", "w:gp2"}})));
  // Stanzas are handled in order, so once the last is acknowledged the first two never will be.
  ASSERT_TRUE(ackFor("g-ok")) << log->dump();
  EXPECT_FALSE(ackFor("fb-fail", 0ms));
  EXPECT_FALSE(ackFor("g-fail", 0ms));
  auto fb = eventLog->wait<events::FBCallEvent>(1, 0ms);
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->EventType, "missed");
  // event_time counts milliseconds, unlike the "t" of the other stanzas, which counts seconds.
  EXPECT_EQ(fb->Timestamp, TimePoint{} + 1700000000000ms);

  // Redelivered with a handler that succeeds: acknowledged.
  Node again = fbCall;
  // A new id is needed because ackFor looks at nothing else. The failure counter was used up by
  // the first delivery, so the event handler now succeeds.
  again.Attrs->set("id", std::string("fb-again"));
  ASSERT_TRUE(server->send(again));
  ASSERT_TRUE(ackFor("fb-again"));
}

TEST_F(NotifLoopback, PreKeyCountAndAccountSync) {
  connect();
  // Counted before the notification because the login may already have uploaded keys; the wait
  // below is for one more upload than that.
  const size_t uploads = server->preKeyUploads().size();
  server->setPreKeyCount(4);  // what the notification says, so the upload is no race
  ASSERT_TRUE(server->send(node("notification", {{"id", "e1"}, {"from", "s.whatsapp.net"}, {"type", "encrypt"}},
                                NodeList{node("count", {{"value", "4"}})})));
  ASSERT_TRUE(server->waitForPreKeyUploads(uploads + 1));
  EXPECT_EQ(server->preKeyUploads().back().keys.size(), 50u) << "a top-up batch";

  // Three children in one stanza: each is handled on its own, and the unknown last one is only
  // logged, without harm to the acknowledgement or to the other two.
  ASSERT_TRUE(server->send(node("notification", {{"id", "a1"}, {"from", "1234567890@s.whatsapp.net"}, {"type", "account_sync"}, {"t", "1700000000"}},
                                NodeList{node("picture"), node("blocklist", {{"dhash", "d2"}, {"prev_dhash", "d1"}, {"action", "modify"}},
                                                                NodeList{node("item", {{"jid", "222@s.whatsapp.net"}, {"action", "block"}}),
                                                                         node("item", {{"action", "block"}})}),
                                         node("novelty")})));
  ASSERT_TRUE(ackFor("a1"));
  // The checks from here on wait for their event or log line, so they do not rely on the handling
  // being over once the acknowledgement has arrived.
  auto pic = eventLog->wait<events::Picture>();
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->JID, jid("1234567890@s.whatsapp.net")) << "the own account without device";
  EXPECT_EQ(pic->Timestamp, TimePoint{} + 1700000000s);
  auto bl = eventLog->wait<events::Blocklist>();
  ASSERT_TRUE(bl);
  EXPECT_EQ(bl->DHash, "d2");
  EXPECT_EQ(bl->PrevDHash, "d1");
  ASSERT_EQ(bl->Changes.size(), 1u) << "the child without a jid is skipped";
  EXPECT_EQ(bl->Changes[0].JID, jid("222@s.whatsapp.net"));
  EXPECT_TRUE(log->waitCount("Unhandled account sync item novelty", 1));
}

// The client as the program makes it: the login prunes expired stored tokens, and an identity
// change of a contact to whom a token was issued issues it again (with the remembered issue time,
// under the contact's LID); a contact with no token issued gets none.
TEST_F(NotifLoopback, PrivacyTokensAtLoginAndAfterAnIdentityChange) {
  // Cut to whole seconds because the issue time is later compared with the "t" attribute, which
  // has no fractions. The time an hour earlier stays whole as well.
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(Clock::real().now());
  const TimePoint issued = now - 1h;
  // Lets the identity change, which arrives from the phone number 4455, find the token that is
  // stored under the LID 7788.
  ASSERT_TRUE(device->LIDs->PutLIDMapping(bg, jid("7788@lid"), jid("4455@s.whatsapp.net")));
  // The first token dates from 1000 seconds after the epoch and has no issue time; the second is
  // current and was issued an hour ago. The login must therefore remove exactly one, and only the
  // second contact has an issue to repeat.
  ASSERT_TRUE(device->PrivacyTokens->PutPrivacyTokens(
      bg, {{jid("1111@lid"), pv::Bytes{1}, TimePoint{} + 1000s, {}}, {jid("7788@lid"), pv::Bytes{2}, now, issued}}));
  connect();
  ASSERT_TRUE(log->waitCount("Removed 1 expired tctokens from DB", 1)) << log->dump();
  EXPECT_FALSE(device->PrivacyTokens->GetPrivacyToken(bg, jid("1111@lid")).value());
  EXPECT_TRUE(device->PrivacyTokens->GetPrivacyToken(bg, jid("7788@lid")).value());

  auto identityChange = [&](const char* id, const char* from) {
    return node("notification", {{"id", id}, {"from", from}, {"type", "encrypt"}, {"t", "1700000000"}}, NodeList{node("identity")});
  };
  // The contact without a token goes first and its event is awaited before the second is sent. A
  // query made for it by mistake would be counted at the end.
  ASSERT_TRUE(server->send(identityChange("i1", "5566@s.whatsapp.net")));
  ASSERT_TRUE(eventLog->wait<events::IdentityChange>(1));
  ASSERT_TRUE(server->send(identityChange("i2", "4455@s.whatsapp.net")));
  auto iq = server->waitForTag("iq", "privacy");
  ASSERT_TRUE(iq) << log->dump();
  EXPECT_EQ(text(iq->node, "type"), "set");
  const Node& token = iq->node.GetChildByTag({"tokens", "token"});
  EXPECT_EQ(text(token, "jid"), "7788@lid");
  EXPECT_EQ(text(token, "t"), std::to_string(std::chrono::duration_cast<std::chrono::seconds>(issued.time_since_epoch()).count()));
  EXPECT_EQ(text(token, "type"), "trusted_contact");

  // Shut down before counting: with the renewal tasks ended, the counts below are final, and a
  // second query cannot be missed just because it was late.
  ASSERT_TRUE(cli->Shutdown()) << "every renewal task has ended";
  EXPECT_EQ(log->count("re-issuing tctoken"), 1u) << log->dump();
  EXPECT_EQ(log->count("Identity changed for 4455@s.whatsapp.net, re-issuing tctoken"), 1u);
  size_t privacyQueries = 0;
  // Adds one for each match, over all that the server has received since it started. A node
  // without xmlns gives "" and does not count.
  for (const auto& r : server->received()) privacyQueries += r.node.Tag == "iq" && text(r.node, "xmlns") == "privacy";
  EXPECT_EQ(privacyQueries, 1u);
}

}  // namespace
}  // namespace tandri::notiftest
