// Request plumbing without a connection: error matching, error answers, frame intake and the
// waiter table, request ids, event dispatch.
#include "tandri/client.hpp"

#include "tandri/binary/codec.hpp"
#include "tandri/tests/recording_logger.hpp"

#include <gtest/gtest.h>

#include <algorithm>


namespace tandri {
namespace {

using testsupport::RecordingLogger;

// Moves the node into shared, immutable ownership, the form in which parseIQError and the waiter
// queues take it.
NodeRef ref(Node n) { return std::make_shared<const Node>(std::move(n)); }

// Builds an "iq" of type "error". With a pair such as {"404", "gone"} it gets one "error" child
// holding both as attributes; with nullopt the child is left out, which is the answer that carries
// no status at all.
Node errorAnswer(std::optional<std::pair<std::string, std::string>> codeText) {
  NodeList kids;
  if (codeText) kids.push_back(Node{"error", AttrMap{{"code", codeText->first}, {"text", codeText->second}}, {}});
  return Node{"iq", AttrMap{{"id", "1"}, {"type", "error"}}, std::move(kids)};
}

TEST(IQErrors, MatchingTable) {
  NodeRef notFound = ref(errorAnswer(std::pair{"404", "item-not-found"}));
  NodeRef otherText = ref(errorAnswer(std::pair{"404", "gone"}));
  NodeRef noChild = ref(errorAnswer(std::nullopt));
  // These two are built separately with equal content, so a match between them has to come from
  // comparing the nodes and not from sharing a pointer. Their "error" child has no "code"
  // attribute.
  NodeRef oddChild = ref(Node{"iq", AttrMap{{"type", "error"}}, NodeList{Node{"error", AttrMap{{"x", "1"}}, {}}}});
  NodeRef oddChild2 = ref(Node{"iq", AttrMap{{"type", "error"}}, NodeList{Node{"error", AttrMap{{"x", "1"}}, {}}}});
  struct Case {
    const char* name;
    pv::Error err, target;
    bool want;
  };
  // Code and text must both agree: 404 with "gone" does not match ErrIQNotFound although the code
  // does. Wrapping does not hide an error, whether done by errorf with %w or by wrapIQError, whose
  // result matches on either of its two parts.
  const Case cases[] = {
      {"code and text equal", parseIQError(notFound), ErrIQNotFound, true},
      {"same code, other text", parseIQError(otherText), ErrIQNotFound, false},
      {"other code", parseIQError(notFound), ErrIQForbidden, false},
      {"no error child matches nothing", parseIQError(noChild), ErrIQNotFound, false},
      {"code 0, equal error nodes", parseIQError(oddChild), parseIQError(oddChild2), true},
      {"wrapped with %w", pv::errorf("fetching group: %w", parseIQError(notFound)), ErrIQNotFound, true},
      {"readable error carrying the IQError", wrapIQError(ErrGroupNotFound, parseIQError(notFound)), ErrIQNotFound, true},
      {"readable error matches its readable part", wrapIQError(ErrGroupNotFound, parseIQError(notFound)), ErrGroupNotFound, true},
      {"first disconnect", makeDisconnectedError("info query", nullptr), ErrIQDisconnected, true},
      {"disconnect on the retry", makeDisconnectedError("info query (retry)", nullptr), ErrIQDisconnected, false},
      {"download status", makeDownloadHTTPError(404), ErrMediaDownloadFailedWith404, true},
      {"download other status", makeDownloadHTTPError(410), ErrMediaDownloadFailedWith404, false},
      {"named by identity", pv::errorf("x: %w", ErrIQTimedOut), ErrIQTimedOut, true},
  };
  for (const Case& c : cases) EXPECT_EQ(matches(c.err, c.target), c.want) << c.name;

  EXPECT_EQ(parseIQError(notFound).message(), "info query returned status 404: item-not-found");
  // rfind with position 0 looks only at the start, so this is a prefix test. What follows the
  // prefix is the printed node, whose exact form is not pinned here.
  EXPECT_EQ(parseIQError(noChild).message().rfind("info query returned unexpected response: <iq", 0), 0u);
  EXPECT_EQ(parseIQError(oddChild).message().rfind("info query returned unknown error: <error", 0), 0u);
  EXPECT_EQ(makeDisconnectedError("info query (retry)", nullptr).message(),
            "websocket disconnected before info query (retry) returned response");
}

TEST(IQErrors, AuthErrorDisconnect) {
  auto se = [](AttrMap attrs, NodeList kids = {}) { return Node{"stream:error", std::move(attrs), std::move(kids)}; };
  struct Case {
    const char* name;
    Node node;
    bool want;
  };
  // The type is read from the "conflict" child when there is one and from the node itself
  // otherwise. So a node of type "replaced" whose child says "x" gives false, although "replaced"
  // in the child gives true. Code 401 counts only on a "stream:error".
  const Case cases[] = {
      {"code 401", se({{"code", "401"}}), true},
      {"conflict replaced", se({}, {Node{"conflict", AttrMap{{"type", "replaced"}}, {}}}), true},
      {"own type device_removed without conflict child", se({{"type", "device_removed"}}), true},
      {"conflict child wins over own type", se({{"type", "replaced"}}, {Node{"conflict", AttrMap{{"type", "x"}}, {}}}), false},
      {"code 515", se({{"code", "515"}}), false},
      {"not a stream error", Node{"iq", AttrMap{{"code", "401"}}, {}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isAuthErrorDisconnect(c.node), c.want) << c.name;
}

// A client that is never connected. Each test gets a fresh fixture, so request ids start from 1
// and the log and waiter table hold nothing from another test. The queue is passed to handleFrame
// by hand, which lets a test see what would reach the handlers.
struct ClientFixture : ::testing::Test {
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  // Has to stay below log: members are initialised in the order they are declared, and this one
  // hands log to the client.
  std::shared_ptr<Client> cli = Client::NewClient(std::make_shared<store::Device>(), log);
  StanzaQueue queue{8};
  Context connCtx = Context::background();

  // The result of marshal is dereferenced unchecked, so pass only nodes that can be encoded.
  pv::Bytes frame(const Node& n) { return *marshal(n); }
};

TEST_F(ClientFixture, RequestIDsAndNoConnection) {
  // Two decimal numbers 0 to 255 (no leading zeros) joined by "." and followed by "-".
  auto byteText = [](const std::string& t) {
    // The length and digit tests come before std::stoi, which therefore can't throw here. "0"
    // passes and "07" does not; "256" gets as far as the last test and fails there.
    return !t.empty() && t.size() <= 3 && (t.size() == 1 || t[0] != '0') &&
           t.find_first_not_of("0123456789") == std::string::npos && std::stoi(t) <= 255;
  };
  const std::string& u = cli->uniqueID();
  size_t dot = u.find('.');
  ASSERT_NE(dot, std::string::npos) << u;
  ASSERT_EQ(u.back(), '-') << u;
  // For "12.34-" dot is 2 and the size 6, so the second part is substr(3, 2), "34". The assertions
  // above guarantee a "-" after the dot, without which the unsigned subtraction could wrap.
  EXPECT_TRUE(byteText(u.substr(0, dot)) && byteText(u.substr(dot + 1, u.size() - dot - 2))) << u;
  // The counter moves with each call, so these two lines must stay ahead of anything else in the
  // test that might take an id.
  EXPECT_EQ(cli->generateRequestID(), cli->uniqueID() + "1");
  EXPECT_EQ(cli->generateRequestID(), cli->uniqueID() + "2");

  // Filled beforehand so that a failed send which cleared or overwrote the output would show.
  pv::Bytes payload{1, 2, 3};
  auto st = cli->sendNodeAndGetData(Context::background(), Node{"iq", {}, {}}, &payload);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pv::is(st.error(), ErrNotConnected));
  EXPECT_EQ(payload, (pv::Bytes{1, 2, 3}));  // nothing encoded
  infoQuery q;
  q.Namespace = "w:p";
  q.Type = "get";
  auto iq = cli->sendIQ(Context::background(), q);
  ASSERT_FALSE(iq);
  EXPECT_TRUE(pv::is(iq.error(), ErrNotConnected));
}

TEST_F(ClientFixture, FrameIntake) {
  // A frame flagged compressed that is not zlib: warning and hex dump, then the next one works.
  pv::Bytes bad{0x02, 0xde, 0xad};
  cli->handleFrame(connCtx, bad, queue);
  EXPECT_EQ(log->count("Failed to decompress frame"), 1u);
  EXPECT_EQ(log->count("Errored frame hex: 02dead"), 1u);

  // The waiter has to be registered before the frame is handled; otherwise the answer would find
  // none and go to the queue, as the next "iq" does.
  HandlerQueue waiter = cli->waitResponse("abc");
  cli->handleFrame(connCtx, frame(Node{"iq", AttrMap{{"id", "abc"}, {"type", "result"}}, {}}), queue);
  // handleFrame has delivered by the time it returns, so a receive that does not block is enough.
  auto answer = waiter.tryRecv();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)->Tag, "iq");
  EXPECT_FALSE(queue.tryRecv()) << "answers bypass the handler queue";

  // The same id again finds no waiter: a server "iq" goes to the queue.
  cli->handleFrame(connCtx, frame(Node{"iq", AttrMap{{"id", "abc"}, {"type", "get"}}, {}}), queue);
  auto queued = queue.tryRecv();
  ASSERT_TRUE(queued);
  EXPECT_EQ((*queued)->Tag, "iq");

  size_t before = log->lines().size();
  cli->handleFrame(connCtx, frame(Node{"ack", AttrMap{{"id", "nobody"}}, {}}), queue);
  cli->handleFrame(connCtx, frame(Node{"mystery", std::nullopt, {}}), queue);
  auto lines = log->lines();
  std::vector<std::string> added;
  for (size_t i = before; i < lines.size(); ++i) {
    // Lines with a module name, such as the "Recv" ones that print received nodes, are left out;
    // only the client's own lines are compared.
    if (lines[i].module.empty()) added.push_back(lines[i].text);
  }
  // Exactly one line is expected: an "ack" nobody waits for is dropped without a word, while an
  // unknown tag is reported.
  EXPECT_EQ(added, std::vector<std::string>{"Didn't handle WhatsApp node mystery"});
  EXPECT_FALSE(queue.tryRecv());

  cli->handleFrame(connCtx, frame(Node{"xmlstreamend", std::nullopt, {}}), queue);
  EXPECT_EQ(log->count("Received stream end frame"), 1u);
}

TEST_F(ClientFixture, NodeLogsNeverShowByteContents) {
  pv::Bytes secret = pv::toBytes("pairing-secret-0123456789");
  cli->handleFrame(connCtx, frame(Node{"iq", AttrMap{{"id", "x"}, {"type", "set"}}, NodeList{Node{"ref", std::nullopt, Blob(secret)}}}),
                   queue);
  // Without this flag the test would pass even if no "Recv" line had been logged.
  bool seen = false;
  for (const auto& ln : log->lines()) {
    if (ln.module != "Recv") continue;
    seen = true;
    EXPECT_EQ(ln.text.find("pairing-secret"), std::string::npos) << ln.text;
    // The text above is 25 bytes long, and the log gives that length in place of the content.
    EXPECT_NE(ln.text.find("[25 bytes]"), std::string::npos) << ln.text;
  }
  EXPECT_TRUE(seen);
}

TEST_F(ClientFixture, ClearingWaiters) {
  HandlerQueue empty = cli->waitResponse("a");
  HandlerQueue full = cli->waitResponse("b");
  // Kept aside because the comparison below is between shared pointers: the waiter must give back
  // this very node.
  const NodeRef first = ref(Node{"iq", {}, {}});
  NodeRef sent = first;  // trySend moves from its argument
  ASSERT_TRUE(full.trySend(sent));
  cli->clearResponseWaiters(xmlStreamEndNode());
  auto got = empty.tryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, xmlStreamEndNode());
  // The answer already waiting survives the clearing. It has to be taken out first, since recv
  // reports the closed queue only once nothing is left in it.
  EXPECT_EQ(*full.tryRecv(), first);
  EXPECT_TRUE(pv::is(full.recv(Context::background()).error(), ErrChanClosed)) << "a full waiter is closed instead";
  // The table is empty now: a late answer goes to the queue.
  cli->handleFrame(connCtx, frame(Node{"iq", AttrMap{{"id", "a"}, {"type", "result"}}, {}}), queue);
  EXPECT_TRUE(queue.tryRecv());
}

TEST(EventDispatch, OrderFailureAndThrowingHandlers) {
  auto log = std::make_shared<RecordingLogger>();
  auto cli = Client::NewClient(std::make_shared<store::Device>(), log);
  auto evt = std::make_shared<events::Connected>();
  EXPECT_FALSE(cli->dispatchEvent(evt)) << "no handler: not failed";

  std::vector<int> calls;
  cli->AddEventHandler([&](const events::EventPtr&) { calls.push_back(1); });
  uint32_t second = cli->AddEventHandlerWithSuccessStatus([&](const events::EventPtr&) {
    calls.push_back(2);
    return false;
  });
  cli->AddEventHandler([&](const events::EventPtr&) { calls.push_back(3); });
  // True means that some handler failed. Handler 2 returns false, which ends the dispatch, so 3 is
  // not reached.
  EXPECT_TRUE(cli->dispatchEvent(evt));
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));

  EXPECT_TRUE(cli->RemoveEventHandler(second));
  EXPECT_FALSE(cli->RemoveEventHandler(second));
  calls.clear();
  EXPECT_FALSE(cli->dispatchEvent(evt));
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));

  // A handler that throws did not handle the event; the error line names the exception's type
  // and text, then the stack of the dispatch (its lines name the dispatching function).
  uint32_t thrower = cli->AddEventHandler([](const events::EventPtr&) { throw std::runtime_error("boom"); });
  // Registered after the throwing handler, so the missing 5 below shows that a throw ends the
  // dispatch just as returning false does.
  uint32_t fifth = cli->AddEventHandler([&](const events::EventPtr&) { calls.push_back(5); });
  calls.clear();
  EXPECT_TRUE(cli->dispatchEvent(evt));
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));
  // Returns the first logged text that starts with head, or an empty string when there is none.
  auto panicLine = [&](const std::string& head) -> std::string {
    for (const auto& ln : log->lines()) {
      if (ln.text.rfind(head, 0) == 0) return ln.text;
    }
    return {};
  };
  std::string line = panicLine("Event handler panicked while handling a Connected: std::runtime_error: boom\n");
  ASSERT_FALSE(line.empty()) << log->dump();
  // The head searched for already ends in one newline, so a count above 1 means that stack lines
  // follow it.
  EXPECT_GT(std::count(line.begin(), line.end(), '\n'), 1) << line;
  // The earlier thrower must go before the next one is tried: dispatch stops at the first failure
  // and would not reach it.
  EXPECT_TRUE(cli->RemoveEventHandler(thrower));
  EXPECT_TRUE(cli->RemoveEventHandler(fifth));
  // Something that is not a std::exception is named by its type alone.
  thrower = cli->AddEventHandler([](const events::EventPtr&) { throw 42; });
  EXPECT_TRUE(cli->dispatchEvent(evt));
  EXPECT_FALSE(panicLine("Event handler panicked while handling a Connected: int\n").empty()) << log->dump();
  EXPECT_TRUE(cli->RemoveEventHandler(thrower));

  // Ids are unique across clients; a handler may dispatch again from its own thread.
  auto other = Client::NewClient(std::make_shared<store::Device>(), nullptr);
  // The nested event is a Disconnected, which fails the kind test, so the recursion ends after one
  // step. Capturing by reference keeps the client from owning itself through its own handler.
  uint32_t a = other->AddEventHandler([&](const events::EventPtr& e) {
    if (e->kind() == events::Kind::Connected) (void)other->dispatchEvent(std::make_shared<events::Disconnected>());
  });
  uint32_t b = cli->AddEventHandler([](const events::EventPtr&) {});
  EXPECT_NE(a, b);
  EXPECT_FALSE(other->dispatchEvent(evt));
}

}  // namespace
}  // namespace tandri
