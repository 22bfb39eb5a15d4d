// The fake chat server against a scripted client from the low layers: handshake, chains and
// hello faults on the wire, login scripts, built-in answers, the pre-key upload check, the IQ
// handler, pushing nodes, pause and resume, and many clients at once.
#include "testing/fakewa/fake_wa.hpp"
#include "testing/fakewa/tests/support.hpp"

#include "tandri/socket/errors.hpp"
#include "tandri/types/jid.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace tandri;
using namespace tandri::testing;
using fakewatest::ScriptedClient;
using namespace std::chrono_literals;

namespace {

// Throws instead of asserting, because gtest's ASSERT macros need a function that returns void.
// gtest reports the exception as a failure of the running test.
std::unique_ptr<FakeWA> startServer(FakeWAOptions opts = {}) {
  auto s = FakeWA::start(std::move(opts));
  if (!s) throw std::runtime_error(s.error().message());
  return std::move(*s);
}

// Runs the whole handshake and returns once the client's last handshake message is written. A
// script meant for this connection must be queued before the call, and the login answer is still
// to be read with next().
std::unique_ptr<ScriptedClient> connectTo(const FakeWA& s) {
  auto c = ScriptedClient::connect(fakewatest::endpointOf(s));
  if (!c) throw std::runtime_error(c.error().message());
  return std::move(*c);
}

// Reads an attribute as text so that tests can compare strings. A missing attribute and an empty
// one both give "", a JID is rendered with toString(), and a value of another type gives "?", so
// that it shows up in a failed comparison.
std::string attr(const Node& n, std::string_view key) {
  const AttrValue* v = n.Attrs ? n.Attrs->find(key) : nullptr;
  if (!v) return {};
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* j = std::get_if<JID>(v)) return j->toString();
  return "?";
}

Node bytesNode(std::string tag, pv::ByteView b) { return Node{std::move(tag), {}, Blob(pv::Bytes(b.begin(), b.end()))}; }

// Big-endian encoding in exactly n bytes: be(3, 3) gives 00 00 03, and be(0x01020304, 4) gives 01
// 02 03 04. Bytes above the lowest n are dropped. n must not exceed 4, since shifting a 32-bit
// value by 32 or more is undefined.
pv::Bytes be(uint32_t v, int n) {
  pv::Bytes out;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

// The presence of a signature picks the form: a signed key becomes <skey> with a third child, a
// one-time key becomes <key>. The id comes first among the children, which the "key id of 2 bytes"
// case relies on when it replaces child 0.
Node keyNode(const PreKey& k) {
  NodeList kids{bytesNode("id", be(k.KeyID, 3)), bytesNode("value", k.Pub)};
  if (k.Signature) kids.push_back(bytesNode("signature", *k.Signature));
  return Node{k.Signature ? "skey" : "key", {}, std::move(kids)};
}

// The content of a sound upload of `n` one-time pre-keys.
NodeList uploadContent(const KeyPair& identity, int n) {
  // Key ids run from 1 to n, so keys[2] of an upload of three has id 3.
  NodeList keys;
  for (int i = 1; i <= n; ++i) keys.push_back(keyNode(NewPreKey(static_cast<uint32_t>(i))));
  // The order of these children matters to the upload test, whose cases spoil them by index: 0
  // registration, 1 type, 2 identity, 3 list, 4 signed pre-key.
  return NodeList{bytesNode("registration", be(0x01020304, 4)), bytesNode("type", pv::Bytes{5}),
                  bytesNode("identity", identity.Pub), Node{"list", {}, std::move(keys)},
                  keyNode(identity.CreateSignedPreKey(1))};
}

}  // namespace

// Walks one connection through a login in the order a client would take. The steps build on each
// other: the key count depends on the upload before it, and the record checked near the end counts
// each node sent up to there.
TEST(FakeWA, LoginRoadAnswersEveryBuiltinQuery) {
  auto server = startServer();
  auto client = connectTo(*server);

  // Connections are numbered from 0. The wait is needed because connect() returns once its last
  // message is written, which can be before the server has processed it.
  ASSERT_TRUE(server->waitForHandshake(0));
  auto conn = server->connections().at(0);
  EXPECT_EQ(conn.target, "/ws/chat");
  EXPECT_EQ(conn.headers["origin"], "https://web.whatsapp.com");
  ASSERT_TRUE(conn.handshake);
  EXPECT_EQ(conn.handshake->clientStatic, client->noiseKey().Pub);
  EXPECT_FALSE(conn.handshake->registration);
  EXPECT_EQ(conn.handshake->username, 15551234567u);
  EXPECT_EQ(conn.handshake->device, 7u);
  // clientPayload() sets both passive and pull for a login without registration, so the server
  // must have decoded them as true.
  EXPECT_TRUE(conn.handshake->passive);
  EXPECT_TRUE(conn.handshake->pull);

  auto success = client->next();
  ASSERT_TRUE(success) << success.error().message();
  EXPECT_EQ(success->Tag, "success");
  EXPECT_EQ(attr(*success, "lid"), "123456789012345@lid");
  // The login time is compared with the wall clock, with 5 seconds of slack for a slow run. A
  // missing "t" would make stoll throw, which also fails the test.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(Clock::real().now().time_since_epoch()).count();
  EXPECT_NEAR(std::stoll(attr(*success, "t")), now, 5);

  // Asks how many pre-keys the server holds. A failed query returns its error text instead of a
  // number, so the comparison that fails prints the reason.
  auto count = [&] {
    auto a = client->query("encrypt", "get", NodeList{Node{"count", {}, {}}});
    return a ? attr(a->GetChildByTag({"count"}), "value") : a.error().message();
  };
  EXPECT_EQ(count(), "0");

  KeyPair identity = NewKeyPair();
  auto up = client->query("encrypt", "set", uploadContent(identity, 3));
  ASSERT_TRUE(up);
  EXPECT_EQ(attr(*up, "type"), "result");
  // The upload is recorded before its answer is sent back, so no further wait is needed once the
  // query has returned. An empty problem means that the check accepted it.
  auto uploads = server->preKeyUploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].problem, "");
  EXPECT_EQ(uploads[0].registrationID, 0x01020304u);
  EXPECT_EQ(uploads[0].identity, pv::Bytes(identity.Pub.begin(), identity.Pub.end()));
  ASSERT_EQ(uploads[0].keys.size(), 3u);
  EXPECT_EQ(uploads[0].keys[2].id, 3u);
  EXPECT_EQ(count(), "3");

  auto active = client->query("passive", "set", NodeList{Node{"active", {}, {}}});
  ASSERT_TRUE(active);
  EXPECT_EQ(attr(*active, "type"), "result");
  // The list holds one entry for each change the client asked for. <active> is recorded as passive
  // = false.
  EXPECT_EQ(server->passiveStates(), std::vector<bool>{false});

  auto pong = client->query("w:p", "get");
  ASSERT_TRUE(pong);
  EXPECT_EQ(attr(*pong, "type"), "result");
  EXPECT_EQ(attr(*pong, "from"), "s.whatsapp.net");
  EXPECT_EQ(server->pings(), 1);

  // No built-in answer exists for this namespace, so the server replies with error 501 instead of
  // leaving the query to run into its time-out.
  auto unknown = client->query("usync", "get");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(attr(*unknown, "type"), "error");
  EXPECT_EQ(attr(unknown->GetChildByTag({"error"}), "code"), "501");

  // This node gets no answer that the client could wait for, so the test waits on the server's own
  // record instead.
  ASSERT_TRUE(client->send(Node{"ib", {}, NodeList{Node{"unified_session", AttrMap{{"id", std::string("4242")}}, {}}}}));
  EXPECT_TRUE(server->waitUntil([&] { return server->unifiedSessions() == std::vector<std::string>{"4242"}; }));
  // Every node the client sent is on record, in order.
  auto got = server->received();
  // The seven are the count query, the upload, the second count, the passive change, the ping, the
  // unknown query and the <ib>. Adding a query above shifts this number and the indexes below.
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(attr(got[1].node, "xmlns"), "encrypt");
  EXPECT_EQ(got[6].node.Tag, "ib");

  // The client closes with code 1000, and the server must record that code with no error of its
  // own.
  client->close();
  ASSERT_TRUE(server->waitForClosed(0));
  EXPECT_EQ(server->connections().at(0).clientCloseCode, 1000);
  EXPECT_EQ(server->connections().at(0).error, "");
}

// Each case starts from a sound upload under a fresh identity and breaks one thing, so the
// reported problem must come from that one change. All cases share a connection, which also shows
// that a refusal doesn't end it.
TEST(FakeWA, PreKeyUploadIsCheckedAndAFaultyOneRefused) {
  struct Case {
    const char* name;
    std::function<void(NodeList&, const KeyPair&)> spoil;
    const char* problem;
  };
  // The indexes follow the order built by uploadContent(). In the first case c[4] is signed by a
  // different key pair, so its form is sound and just the signature check can fail.
  const Case cases[] = {
      {"signature by another key",
       [](NodeList& c, const KeyPair&) { c[4] = keyNode(NewKeyPair().CreateSignedPreKey(1)); },
       "signed pre-key signature does not verify under the identity key"},
      {"key type 6", [](NodeList& c, const KeyPair&) { c[1] = bytesNode("type", pv::Bytes{6}); }, "key type 6, expected 5"},
      {"identity of 31 bytes",
       [](NodeList& c, const KeyPair& id) { c[2] = bytesNode("identity", pv::ByteView(id.Pub).first(31)); },
       "<identity> in <iq> has 31 bytes, expected 32"},
      {"key id of 2 bytes",
       [](NodeList& c, const KeyPair&) {
         // Reaches down from the <list> at c[3] to its first <key> and then to that key's <id>.
         // The two bytes 00 01 still spell id 1, so the length is what must be refused.
         std::get<NodeList>(std::get<NodeList>(c[3].Content)[0].Content)[0] = bytesNode("id", pv::Bytes{0, 1});
       },
       "<id> in <key> has 2 bytes, expected 3"},
      {"no signed pre-key", [](NodeList& c, const KeyPair&) { c.pop_back(); }, "no <skey>"},
  };
  auto server = startServer();
  auto client = connectTo(*server);
  ASSERT_TRUE(client->next());  // success
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    KeyPair identity = NewKeyPair();
    NodeList content = uploadContent(identity, 2);
    tc.spoil(content, identity);
    // Refused uploads are recorded too, so the list must grow by one per case and its last entry
    // must carry this case's problem.
    size_t before = server->preKeyUploads().size();
    auto answer = client->query("encrypt", "set", std::move(content));
    ASSERT_TRUE(answer);
    EXPECT_EQ(attr(*answer, "type"), "error");
    EXPECT_EQ(attr(answer->GetChildByTag({"error"}), "code"), "400");
    auto uploads = server->preKeyUploads();
    ASSERT_EQ(uploads.size(), before + 1);
    EXPECT_EQ(uploads.back().problem, tc.problem);
  }
  // Each refused upload carried two one-time keys, and none of them may have been added to the
  // count.
  EXPECT_EQ(server->serverPreKeyCount(), 0u);
}

// Each script is played on a connection of its own, and the nodes the client gets are turned into
// short strings and compared in order. Cases marked `ends` must then close; the other must still
// answer a ping.
TEST(FakeWA, LoginScriptsShapeWhatTheClientSees) {
  auto withAfter = [](Login l, std::vector<Node> after, std::optional<Ending> e = {}) {
    ConnectionScript s;
    s.login = std::move(l);
    s.afterLogin = std::move(after);
    s.ending = e;
    return s;
  };
  struct Case {
    const char* name;
    ConnectionScript script;
    std::vector<std::string> nodes;  // "tag attr=value …" of each node the client gets, in order
    bool ends;
  };
  // An empty value in an expected string stands for an attribute that is absent or empty, since
  // attr() gives "" for both. "replaced on the element" puts the type on <stream:error> itself,
  // while "device removed" carries it in a <conflict> child. The last two cases end without
  // sending a node.
  const Case cases[] = {
      {"success and offline", withAfter(Login::success("", 1700000000), {nodes::ibOffline(7)}),
       {"success t=1700000000 lid=", "ib offline=7"}, false},
      {"failure 401", withAfter(Login::failure(401), {}), {"failure reason=401"}, true},
      {"failure 402 with ban", withAfter(Login::failure(402, {{"code", std::string("101")}, {"expire", std::string("3600")}}), {}),
       {"failure reason=402 code=101 expire=3600"}, true},
      {"device removed", withAfter(Login::streamError("401", "device_removed"), {}),
       {"stream:error code=401 conflict=device_removed"}, true},
      {"replaced on the element", withAfter(Login::streamError("", "replaced", true), {}),
       {"stream:error code= type=replaced"}, true},
      {"515 then stream end", withAfter(Login::streamError("515"), {}, Ending::StreamEndThenClose),
       {"stream:error code=515", "xmlstreamend"}, true},
      {"drop", withAfter(Login::drop(), {}), {}, true},
      {"close", withAfter(Login::close(), {}), {}, true},
  };
  auto server = startServer();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The script must be queued before connecting, because the next connection to arrive takes it.
    server->queueScript(tc.script);
    auto client = connectTo(*server);
    for (const auto& want : tc.nodes) {
      auto n = client->next();
      ASSERT_TRUE(n) << n.error().message();
      // Builds the same "tag attr=value" text as the table. For the 402 case this gives "failure
      // reason=402 code=101 expire=3600"; the plain 401 has no code, so its text stops after the
      // reason.
      std::string got = n->Tag;
      if (n->Tag == "success") got += " t=" + attr(*n, "t") + " lid=" + attr(*n, "lid");
      if (n->Tag == "ib") got += " offline=" + attr(n->GetChildByTag({"offline"}), "count");
      if (n->Tag == "failure") {
        got += " reason=" + attr(*n, "reason");
        if (n->Attrs->contains("code")) got += " code=" + attr(*n, "code") + " expire=" + attr(*n, "expire");
      }
      if (n->Tag == "stream:error") {
        got += " code=" + attr(*n, "code");
        if (auto [c, ok] = n->GetOptionalChildByTag({"conflict"}); ok) got += " conflict=" + attr(*c, "type");
        if (n->Attrs->contains("type")) got += " type=" + attr(*n, "type");
      }
      EXPECT_EQ(got, want);
    }
    if (tc.ends) {
      EXPECT_TRUE(client->waitEnded());
      // The reader thread marks the end after storing the last node, so once waitEnded() has
      // returned, a stray node would already be in the inbox. A zero time-out is therefore enough.
      EXPECT_FALSE(client->next(0ms)) << "nothing after the scripted end";
    } else {
      EXPECT_TRUE(client->query("w:p", "get")) << "the connection stays usable";
    }
  }
}

// The ping is sent before the login answer is read. With a silent login no such answer follows at
// all, and with a slow one it follows 300 ms later; the ping must be answered in both cases.
TEST(FakeWA, SilentOrSlowLoginLeavesOtherAnswersFlowing) {
  auto server = startServer();
  ConnectionScript silent;
  silent.login = Login::silence();
  ConnectionScript slow;
  slow.loginDelay = 300ms;
  for (const auto& s : {silent, slow}) {
    server->queueScript(s);
    auto client = connectTo(*server);
    // query() drops nodes that come before its own answer. If the slow "success" had arrived ahead
    // of the pong it would be lost here, and the next() below would fail, so the test also checks
    // the order of the two.
    auto pong = client->query("w:p", "get");
    ASSERT_TRUE(pong) << pong.error().message();
    if (s.login.kind == Login::Kind::Silence) {
      EXPECT_FALSE(client->next(200ms)) << "no login answer at all";
    } else {
      auto success = client->next();
      ASSERT_TRUE(success);
      EXPECT_EQ(success->Tag, "success");
    }
  }
}

TEST(FakeWA, SplitFramesStillArriveAndAHalfFrameEndsTheConnection) {
  auto server = startServer();
  ConnectionScript split;
  split.splitFrames = true;
  server->queueScript(split);
  {
    auto client = connectTo(*server);  // the server hello is split too
    EXPECT_EQ(client->next()->Tag, "success");
    EXPECT_TRUE(client->query("w:p", "get"));
  }
  ConnectionScript cut;
  cut.cutAfterFrames = 1;  // "success" whole, then half of the ping's answer
  server->queueScript(cut);
  auto client = connectTo(*server);
  EXPECT_EQ(client->next()->Tag, "success");
  // Half a frame never becomes a node, so the query has to fail when the connection ends.
  EXPECT_FALSE(client->query("w:p", "get"));
  EXPECT_TRUE(client->waitEnded());
  EXPECT_TRUE(server->waitForClosed(1));
}

// dial(), awaitHello() and finish() are called one by one here, because connect() would hide which
// of them failed. The table says how far each fault lets the client get.
TEST(FakeWA, HelloFaultsOnTheWire) {
  struct Case {
    HelloFault fault;
    bool hello;           // a server hello arrives
    bool decoded;         // it decodes as a HandshakeMessage with a server hello
    std::string finish;   // the client's error when completing on it (prefix)
  };
  // The expected texts follow the order of checks in finish(). A wrong ephemeral length or a
  // missing part is caught before any decryption. Static33 passes those checks, decrypts, and
  // fails on its plaintext length of 33. BadStaticTag fails in the decryption itself, whose reason
  // follows the prefix.
  const Case cases[] = {
      {HelloFault::Silence, false, false, ""},
      {HelloFault::Close, false, false, ""},
      {HelloFault::Garbage, true, false, "failed to unmarshal handshake response"},
      {HelloFault::Ephemeral31, true, true, "missing parts of handshake response"},
      {HelloFault::Ephemeral33, true, true, "missing parts of handshake response"},
      {HelloFault::NoStatic, true, true, "missing parts of handshake response"},
      {HelloFault::NoPayload, true, true, "missing parts of handshake response"},
      {HelloFault::Static33, true, true, "unexpected length of server static plaintext 33 (expected 32)"},
      {HelloFault::BadStaticTag, true, true, "failed to decrypt server static ciphertext: "},
  };
  auto server = startServer();
  int index = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.fault));
    ConnectionScript s;
    s.hello = tc.fault;
    server->queueScript(s);
    auto client = ScriptedClient::dial(fakewatest::endpointOf(*server));
    ASSERT_TRUE(client) << client.error().message();
    // For Silence the wait has to run out, so it is kept to 300 ms. The other cases return as soon
    // as a frame or the close arrives, and 10 seconds is just an upper limit.
    auto hello = (*client)->awaitHello(tc.fault == HelloFault::Silence ? 300ms : 10s);
    ASSERT_EQ(bool(hello), tc.hello);
    if (tc.fault == HelloFault::Close) {
      EXPECT_TRUE((*client)->waitEnded());
    }
    if (hello) {
      EXPECT_EQ(hello->decoded, tc.decoded);
      auto st = (*client)->finish(server->rootPublicKey());
      // finish() must fail before it sends the client's last message, which is why the server has
      // no handshake on record for this connection below.
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(tc.finish)) << st.error().message();
    }
    (*client)->close();
    // Each case opens exactly one connection, so `index` matches the server's own numbering.
    EXPECT_TRUE(server->waitForClosed(index));
    EXPECT_FALSE(server->connections().at(static_cast<size_t>(index)).handshake);
    ++index;
  }
}

// Runs each minted chain through a real handshake, so the error has passed through encryption, the
// wire and finish(). A prefix match is enough here, as the chain test compares the exact texts.
TEST(FakeWA, EveryCertVariantReachesTheClient) {
  auto server = startServer();
  for (const auto& v : certVariants()) {
    SCOPED_TRACE(std::string(v.name));
    ConnectionScript s;
    s.cert = v.variant;
    server->queueScript(s);
    auto client = ScriptedClient::dial(fakewatest::endpointOf(*server));
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->awaitHello());
    auto st = (*client)->finish(server->rootPublicKey());
    if (v.variant == CertVariant::Good) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(v.error)) << st.error().message();
    }
  }
}

// The handler picks a reply by namespace: its own answer, none, a dropped connection, or the
// built-in answer for all the rest. "late" leaves the query open so that the test can answer it
// from outside.
TEST(FakeWA, IqHandlerAnswersIgnoresOrEndsAndTheTestCanAnswerLate) {
  auto server = startServer();
  // The handler calls back into the server, so it needs a pointer that stays valid while the
  // handler can run. `server` lives until the end of the test.
  FakeWA* raw = server.get();
  server->setIqHandler([raw](int, const Node& iq) {
    std::string ns = attr(iq, "xmlns");
    if (ns == "custom") return IqReply::answer(nodes::iqResult(iq, NodeList{Node{"custom", {}, {}}}));
    if (ns == "late") return IqReply::ignore();
    if (ns == "nested") {
      // Sending from inside the handler neither deadlocks nor overtakes the answer's nonce order.
      EXPECT_TRUE(raw->send(Node{"notification", AttrMap{{"type", std::string("pushed")}}, {}}));
      return IqReply::answer(nodes::iqResult(iq));
    }
    if (ns == "drop") return IqReply::drop();
    return IqReply::builtin();
  });
  auto client = connectTo(*server);
  ASSERT_TRUE(client->next());  // success

  auto custom = client->query("custom", "get");
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->GetChildren().at(0).Tag, "custom");
  EXPECT_EQ(attr(*client->query("w:p", "get"), "type"), "result") << "built-ins still answer";

  // The pushed notification and the result both arrive; query() skips the notification because it
  // doesn't carry the query's id.
  auto nested = client->query("nested", "get");
  ASSERT_TRUE(nested);
  EXPECT_EQ(attr(*nested, "type"), "result");

  // Sent by hand with a fixed id, because query() would block on an answer that comes only after
  // the test sends it. The test first waits for the node on the server's side, since the error
  // reply is built from it.
  ASSERT_TRUE(client->send(Node{"iq", AttrMap{{"id", std::string("L1")}, {"xmlns", std::string("late")}, {"type", std::string("get")}}, {}}));
  auto late = server->waitForNode([](const ReceivedNode& r) { return attr(r.node, "id") == "L1"; });
  ASSERT_TRUE(late);
  ASSERT_TRUE(server->send(nodes::iqError(late->node, 404, "item-not-found")));
  auto answer = client->answerTo("L1");
  ASSERT_TRUE(answer);
  EXPECT_EQ(attr(answer->GetChildByTag({"error"}), "text"), "item-not-found");

  // Also sent without query(), as the expected outcome is the end of the connection and not an
  // answer.
  ASSERT_TRUE(client->send(Node{"iq", AttrMap{{"id", std::string("D1")}, {"xmlns", std::string("drop")}, {"type", std::string("get")}}, {}}));
  EXPECT_TRUE(client->waitEnded());
  EXPECT_TRUE(server->waitForClosed(0));
  EXPECT_FALSE(server->send(Node{"ib", {}, {}})) << "no open connection left";
}

TEST(FakeWA, SettingsChangeTheRunningConnection) {
  auto server = startServer();
  server->setIqHandler([](int, const Node& iq) {
    return attr(iq, "xmlns") == "slow" ? IqReply::answer(nodes::iqResult(iq), 100ms) : IqReply::builtin();
  });
  auto client = connectTo(*server);
  ASSERT_TRUE(client->next());  // success

  // The setting is changed after login, so it has to reach a connection that is already running.
  server->setAnswerPings(false);
  ASSERT_TRUE(client->send(Node{"iq", AttrMap{{"id", std::string("P1")}, {"xmlns", std::string("w:p")}, {"type", std::string("get")}}, {}}));
  // Pings are counted even when they go unanswered, so this wait also shows that the server has
  // seen P1.
  EXPECT_TRUE(server->waitForPings(1));
  // No pre-keys were uploaded, so the 55 in the answer below can come only from this setting.
  server->setPreKeyCount(55);
  // The delayed answer and the count answer both arrive, and nothing answers the ping.
  auto slow = client->query("slow", "get");
  ASSERT_TRUE(slow) << slow.error().message();
  auto count = client->query("encrypt", "get", NodeList{Node{"count", {}, {}}});
  ASSERT_TRUE(count);
  EXPECT_EQ(attr(count->GetChildByTag({"count"}), "value"), "55");
  EXPECT_FALSE(client->answerTo("P1", 100ms));

  server->close(4000);
  EXPECT_TRUE(client->waitEnded());
  EXPECT_TRUE(server->waitForClosed(0));
}

TEST(FakeWA, PauseCutsAndRefusesResumeListensOnTheSamePort) {
  auto server = startServer();
  auto first = connectTo(*server);
  // Taken before the pause, so that the check after resume() compares with the port clients
  // already know.
  uint16_t port = server->port();
  server->pause();
  EXPECT_TRUE(first->waitEnded());
  EXPECT_FALSE(ScriptedClient::dial(fakewatest::endpointOf(*server))) << "nobody listens while paused";
  ASSERT_TRUE(server->resume());
  EXPECT_EQ(server->port(), port);
  auto second = connectTo(*server);
  // Numbering goes on across the pause. The first client was 0, and the dial refused while paused
  // reached no server, so this one is 1.
  EXPECT_TRUE(server->waitForHandshake(1));
  EXPECT_EQ(second->next()->Tag, "success");
}

TEST(FakeWA, RefusedUpgradeAndWrongConnectionHeader) {
  auto server = startServer();
  ConnectionScript refuse;
  refuse.refuseStatus = 403;
  server->queueScript(refuse);
  auto refused = ScriptedClient::dial(fakewatest::endpointOf(*server));
  ASSERT_FALSE(refused);
  // The refusal must arrive as a typed error, so that a client can act on the HTTP status and not
  // on the message text.
  const auto* status = pv::as<ErrWithStatusCode>(refused.error());
  ASSERT_NE(status, nullptr) << refused.error().message();
  EXPECT_EQ(status->StatusCode, 403);

  // dial() succeeds although the header is wrong, because it writes the header and the client
  // hello without reading anything back. The fault shows when no server hello arrives.
  auto wrong = ScriptedClient::dial(fakewatest::endpointOf(*server), pv::Bytes{'W', 'A', 6, 2});
  ASSERT_TRUE(wrong);
  EXPECT_FALSE((*wrong)->awaitHello());
  // The refused upgrade counts as connection 0, so this one is 1. The error prints the header in
  // hex: 'W' is 57, 'A' is 41, then 06 and the wrong 02.
  ASSERT_TRUE(server->waitForClosed(1));
  EXPECT_EQ(server->connections().at(1).error, "connection header 57410602, expected 57410603");
}

// Each thread runs its own client against the shared server, so handshakes, pings and pushes
// overlap. Results are collected in an atomic counter and checked after the threads are joined.
TEST(FakeWA, ManyClientsAtOnce) {
  auto server = startServer();
  constexpr int kClients = 8;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&] {
      auto c = ScriptedClient::connect(fakewatest::endpointOf(*server));
      if (!c) return;
      bool good = (*c)->next().has_value();
      // Stops at the first failed ping, and a client with any failure adds nothing to `ok`.
      for (int k = 0; k < 5 && good; ++k) good = (*c)->query("w:p", "get").has_value();
      // send() fails when no connection is open, but this thread's own client is still connected,
      // so it must succeed. Which client receives the node is not checked.
      good = good && server->send(Node{"ib", {}, {}}).has_value();
      ok += good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kClients);
  // 8 clients with 5 pings each make 40, so a ping lost or counted twice would show.
  EXPECT_EQ(server->pings(), 5 * kClients);
  // The connection records stay readable after stop(), and by then each must be marked closed.
  server->stop();
  for (const auto& c : server->connections()) EXPECT_TRUE(c.closed);
}
