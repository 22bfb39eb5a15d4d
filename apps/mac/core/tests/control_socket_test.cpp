// The control-socket client against the fake agent on a real Unix socket, with virtual time.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "apps/mac/core/tests/control_socket_fixture.hpp"

namespace postvine {
namespace {

// Each case gathers the lines from all its pushes in one list, so only their order and content
// count, not which push gave them. Bytes after the last line feed stay in the framer and are not
// returned.
TEST(LineFramer, Table) {
  // In the last case "\n" is an empty line and is skipped, "a" is held, "" changes nothing, "b\n"
  // completes "ab", and "c" stays behind unreturned.
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {{"{\"a\":1}\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}},  // two lines in one read, in order
      {{"{\"a\"", ":1}\n"}, {"{\"a\":1}"}},                    // split across reads
      {{"x\n\n\ny\n"}, {"x", "y"}},                            // empty lines skipped
      {{"tail without newline"}, {}},
      {{"\n", "a", "", "b\nc"}, {"ab"}},
  };
  for (const auto& c : cases) {
    // A fresh framer per case: the unfinished "tail without newline" would otherwise become the
    // start of the next case's first line.
    LineFramer f;
    std::vector<std::string> got;
    for (const auto& ch : c.chunks)
      for (auto& l : f.push(ch)) got.push_back(l);
    EXPECT_EQ(got, c.lines);
  }
  LineFramer f;
  f.push(std::string(LineFramer::kMaxUnparsed, 'x'));
  EXPECT_FALSE(f.overflow());  // exactly 16 MiB is kept
  // The limit has to be passed, not just reached: only byte 16,777,217 without a line feed sets
  // the overflow.
  f.push("x");
  EXPECT_TRUE(f.overflow());
}

TEST(ClassifyLine, EventsRepliesAndDefaults) {
  // std::get throws when the variant holds another alternative, so each use of this helper also
  // checks that the line was taken for an event.
  auto event = [](const char* l) { return std::get<EventLine>(classifyLine(l)); };
  EXPECT_EQ(event(R"({"event":"counts","data":{"n":1}})").data, (Dict{{"n", 1}}));
  // Handlers get a Dict whatever the agent sends: data that is no object is wrapped under "value".
  // An explicit null is wrapped too, while absent data gives an empty Dict, so the two can be told
  // apart.
  EXPECT_EQ(event(R"({"event":"counts","data":5})").data, (Dict{{"value", 5}}));
  EXPECT_EQ(event(R"({"event":"counts","data":null})").data, (Dict{{"value", Null{}}}));
  EXPECT_EQ(event(R"({"event":"counts"})").data, Dict{});
  EXPECT_EQ(event(R"({"event":"counts","id":"X","ok":true})").name, "counts");  // only an event

  auto reply = [](const char* l) { return std::get<ReplyLine>(classifyLine(l)); };
  // A success without a result and one with a null result look the same to the caller: both hold
  // none.
  EXPECT_TRUE(reply(R"({"id":"X","ok":true})").result->isNone());
  EXPECT_TRUE(reply(R"({"id":"X","ok":true,"result":null})").result->isNone());
  EXPECT_EQ(*reply(R"({"id":"X","ok":true,"result":7})").result, Any(7));
  // Only the boolean true is a success, so the string "true" fails. Code and message fall back
  // separately: with code 1 and message "m" the code becomes "failed" but "m" is kept, and an
  // error that is a plain string loses both.
  struct ErrCase {
    const char* line;
    const char* code;
    const char* message;
  } errors[] = {
      {R"({"id":"X","ok":"true"})", "failed", "The bridge couldn\u2019t do that."},
      {R"({"id":"X","ok":false,"error":{"code":"busy"}})", "busy", "The bridge couldn\u2019t do that."},
      {R"({"id":"X","error":{"code":1,"message":"m"}})", "failed", "m"},
      {R"({"id":"X","ok":false,"error":"bad"})", "failed", "The bridge couldn\u2019t do that."},
  };
  for (const auto& e : errors) {
    auto r = reply(e.line);
    ASSERT_FALSE(r.result) << e.line;
    auto f = pv::as<ControlFailure>(r.result.error());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, Kind::remote);
    EXPECT_EQ(f->code, e.code);
    EXPECT_EQ(f->message, e.message);
  }
  EXPECT_TRUE(std::holds_alternative<UnreadableLine>(classifyLine("[1]")));
  EXPECT_TRUE(std::holds_alternative<UnreadableLine>(classifyLine("{nope")));
  // A numeric id makes the line neither event nor reply, yet it is a well-formed object, so it is
  // told apart from the unreadable ones.
  EXPECT_TRUE(std::holds_alternative<IgnoredLine>(classifyLine(R"({"id":5,"ok":true})")));
}

TEST(EncodeRequest, ShapeAndUnencodableParams) {
  auto line = encodeRequest("abc", "status", {});
  ASSERT_TRUE(line);
  // The text is compared byte for byte, so key order and spacing count as well. The closing line
  // feed is part of the encoded request, and empty params are still written as {}.
  EXPECT_EQ(*line, "{\"id\":\"abc\",\"method\":\"status\",\"params\":{}}\n");
  // The last value hides an Opaque inside a List, so the encoder has to refuse what it meets at
  // depth and not just the top-level values.
  for (Any bad : {Any(INFINITY), Any(Date{1}), Any(), Any(List{Any(Opaque{"x"})})}) {
    auto r = encodeRequest("abc", "m", Dict{{"v", bad}});
    ASSERT_FALSE(r);
    EXPECT_EQ(controlFailureKind(r.error()), Kind::badReply);
  }
  auto id = newRequestId();
  // A version 4 UUID in text form: groups of 8, 4, 4, 4 and 12 digits with four hyphens make 36,
  // and the version digit opens the third group, at index 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
}

TEST_F(ControlSocketTest, CallReturnsTheResult) {
  agent->script("status", FakeAgent::result(R"({"running":true})"));
  auto o = call("status", Dict{{"x", List{Any(1), Any("two")}}});
  ASSERT_TRUE(*o->r);
  EXPECT_EQ(**o->r, Any(Dict{{"running", true}}));
  auto req = agent->requests().at(0);
  EXPECT_EQ(req.method, "status");
  EXPECT_EQ(req.paramsJson, R"({"x":[1,"two"]})");
  // Three keys and no more: id, method and params.
  EXPECT_EQ(nlohmann::json::parse(req.line).size(), 3u);
  EXPECT_TRUE(socket->isConnected());
}

TEST_F(ControlSocketTest, CallGivesAnEmptyDictionaryUnlessTheResultIsAnObject) {
  // Makes the hand-run loop the main actor as well, so that one runUntil drives both the socket
  // and the code awaiting the call.
  MainActor::set(&loop);
  // A result of another type is no failure here: 7, null and [1] all succeed with an empty Dict,
  // and a caller who must tell them apart needs callRaw.
  for (const char* result : {"7", "null", "[1]", "{\"a\":1}"}) {
    agent->script("m", FakeAgent::result(result));
    std::optional<pv::Result<Dict>> got;
    spawn<pv::Result<Dict>>(loop, [&] { return socket->call("m"); }, [&](pv::Result<Dict> r) { got = std::move(r); });
    ASSERT_TRUE(loop.runUntil([&] { return got.has_value(); }));
    ASSERT_TRUE(*got);
    Dict expected = std::string(result) == "{\"a\":1}" ? Dict{{"a", 1}} : Dict{};
    EXPECT_EQ(**got, expected) << result;
  }
}

TEST_F(ControlSocketTest, RemoteErrorsPassThrough) {
  agent->script("pair.approve", FakeAgent::error("bad_code", "That code didn’t work."));
  auto o = call("pair.approve");
  // Must stop the test on a mismatch: the next line reads the error, which exists only if the call
  // is done and has failed.
  ASSERT_EQ(o->kind(), Kind::remote);
  auto n = pv::as<ControlFailure>(o->r->error())->nativeError();
  EXPECT_EQ(n.code, "bad_code");
  EXPECT_EQ(n.message, "That code didn’t work.");
}

TEST_F(ControlSocketTest, BadParamsFailBeforeAnyConnection) {
  agent->stop();
  // Uses start, not call, and never runs the loop, so the outcome can only have been set from
  // inside callRaw.
  auto o = start("m", Dict{{"v", Any(NAN)}});
  EXPECT_EQ(o->kind(), Kind::badReply);  // at once, on the caller's thread
}

TEST_F(ControlSocketTest, TimeOutThenOneCancelRequest) {
  agent->script("slow", FakeAgent::silence());
  auto o = start("slow", {}, 900s);
  ASSERT_TRUE(untilRequests(1));
  settle();
  // Virtual time moves only here, and a timer fires only when the loop is run afterwards. Stopping
  // at 899 s and then adding 1 s pins the time-out to 900 s exactly.
  clock.advance(899s);
  loop.runUntilIdle();
  EXPECT_FALSE(o->done());  // 900 s of silence are waited through
  clock.advance(1s);
  loop.runUntilIdle();
  EXPECT_EQ(o->kind(), Kind::timedOut);
  ASSERT_TRUE(untilRequests(2));
  auto reqs = agent->requests();
  EXPECT_EQ(reqs[1].method, "cancel");
  // The cancel request names the abandoned call in its params and carries a new id of its own, so
  // an answer to it can't be mistaken for the late reply.
  EXPECT_EQ(reqs[1].paramsJson, nlohmann::json({{"id", reqs[0].id}}).dump());
  EXPECT_NE(reqs[1].id, reqs[0].id);
  // The late reply finds nothing to resume.
  agent->push("{\"id\":\"" + reqs[0].id + "\",\"ok\":true,\"result\":{}}\n");
  settle();
  EXPECT_EQ(o->kind(), Kind::timedOut);
  EXPECT_EQ(call("status")->r->has_value(), true);
  // The full list also shows that the late reply set off no second cancel.
  EXPECT_EQ(methods(), (std::vector<std::string>{"slow", "cancel", "status"}));
}

TEST_F(ControlSocketTest, CancelBeforeWritingSendsNothing) {
  CancelToken token;
  auto o = start("whatsapp.link", {}, 900s, token);
  token.cancel();  // the call's job has not run on the queue yet
  ASSERT_TRUE(loop.runUntil([&] { return o->done(); }));
  EXPECT_TRUE(pv::is(o->r->error(), errCancelled()));
  // A later call gives the agent something to record: had the cancelled request or a cancel for it
  // been written, it would show up in the list.
  call("status");
  EXPECT_EQ(methods(), std::vector<std::string>{"status"});

  CancelToken already;
  already.cancel();
  // The loop isn't run between start and this check, so a token cancelled beforehand must complete
  // the call inside callRaw.
  EXPECT_TRUE(pv::is(start("m", {}, 30s, already)->r->error(), errCancelled()));
}

TEST_F(ControlSocketTest, CancelAfterWritingSendsCancel) {
  agent->script("whatsapp.link", FakeAgent::silence());
  CancelToken token;
  auto o = start("whatsapp.link", {}, 900s, token);
  // Having reached the agent is what sets this case apart from the one above: the agent may be
  // working on the request and has to be told to stop, while the caller gets its cancellation
  // without waiting for an answer.
  ASSERT_TRUE(untilRequests(1));
  loop.runUntilIdle();
  token.cancel();
  ASSERT_TRUE(loop.runUntil([&] { return o->done(); }));
  EXPECT_TRUE(pv::is(o->r->error(), errCancelled()));
  ASSERT_TRUE(untilRequests(2));
  EXPECT_EQ(methods(), (std::vector<std::string>{"whatsapp.link", "cancel"}));
}

TEST_F(ControlSocketTest, DisconnectFailsEveryWaitingCall) {
  agent->script("slow", FakeAgent::silence());
  std::vector<std::shared_ptr<Outcome>> calls{start("slow"), start("slow"), start("slow")};
  ASSERT_TRUE(untilRequests(3));
  settle();
  agent->closeClients();
  ASSERT_TRUE(loop.runUntil([&] { return calls[2]->done(); }));
  // An unfinished call has no kind, so this comparison also catches one that was left hanging.
  for (auto& c : calls) EXPECT_EQ(c->kind(), Kind::disconnected);
  EXPECT_FALSE(socket->isConnected());
  // Without subscribers nothing reconnects until the next call.
  clock.advance(60s);
  settle();
  EXPECT_EQ(agent->acceptedCount(), 1u);
  EXPECT_TRUE(*call("status")->r);
  EXPECT_EQ(agent->acceptedCount(), 2u);
}

// A client that goes with calls waiting, written or not yet: each still completes, as
// disconnected, on the queue.
TEST_F(ControlSocketTest, ClientGoingFailsEveryWaitingCall) {
  agent->script("slow", FakeAgent::silence());
  std::vector<std::shared_ptr<Outcome>> calls{start("slow"), start("slow")};
  ASSERT_TRUE(untilRequests(2));
  calls.push_back(start("slow"));
  // The loop is not run between the last start and this line, and it outlives the client: the
  // completions are picked up by the run below, after the client is gone.
  socket.reset();
  ASSERT_TRUE(loop.runUntil([&] { return calls[0]->done() && calls[1]->done() && calls[2]->done(); }));
  for (auto& c : calls) EXPECT_EQ(c->kind(), Kind::disconnected);
}

TEST_F(ControlSocketTest, AgentClosingMidCallAndUnreadableLines) {
  agent->script("die", FakeAgent::closeConnection());
  EXPECT_EQ(call("die")->kind(), Kind::disconnected);
  agent->script("garbage", FakeAgent::raw("not json\n[1,2]\n"));
  auto o = start("garbage", {}, 5s);
  // The agent's record spans connections, so the request that made it close counts as the first of
  // the two.
  ASSERT_TRUE(untilRequests(2));
  settle();
  EXPECT_FALSE(o->done());  // unreadable lines are dropped; the call ends by its time-out
  clock.advance(5s);
  loop.runUntilIdle();
  EXPECT_EQ(o->kind(), Kind::timedOut);
}

// 30,000 nested arrays (60 KB, far below the line limit) once overflowed the stack of the
// socket's queue; such a line is unreadable like any other and the connection goes on.
TEST_F(ControlSocketTest, DeeplyNestedLinesAreUnreadable) {
  std::vector<std::string> logged;
  Log::setSink([&](LogLevel, const std::string&, std::string_view m) { logged.emplace_back(m); });
  std::vector<Dict> events;
  // Adding a listener is enough to open the connection; no call is needed before events can
  // arrive.
  socket->on("counts", [&](const Dict& d) { events.push_back(d); });
  ASSERT_TRUE(untilClients(1));
  std::string deep = std::string(30000, '[') + std::string(30000, ']');
  agent->push("{\"event\":\"counts\",\"data\":" + deep + "}\n");
  // Two replies with the same id, the first too deep to read. The call must end with the second,
  // which shows that the dropped line did not use up the waiting call.
  agent->script("status", [&](const FakeAgent::Request& r) {
    return FakeAgent::raw("{\"id\":\"" + r.id + "\",\"ok\":true,\"result\":" + deep + "}\n{\"id\":\"" + r.id +
                          "\",\"ok\":true,\"result\":{\"after\":1}}\n");
  });
  auto o = call("status");
  ASSERT_TRUE(*o->r);
  EXPECT_EQ(**o->r, Any(Dict{{"after", 1}}));
  EXPECT_TRUE(events.empty());
  // One for the event and one for the first reply.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "control socket: unreadable line"), 2);
  EXPECT_TRUE(socket->isConnected());
}

TEST_F(ControlSocketTest, SplitRepliesAndEvents) {
  std::vector<Dict> seen;
  socket->on("counts", [&](const Dict& d) { seen.push_back(d); });
  ASSERT_TRUE(untilClients(1));
  // The script ends inside the key "result", after an event and some empty lines, so whole lines
  // and the start of an unfinished one can arrive in the same read.
  agent->script("m", [&](const FakeAgent::Request& r) {
    return FakeAgent::raw("\n{\"event\":\"counts\",\"data\":5}\n\n{\"id\":\"" + r.id + "\",\"ok\":true,\"res");
  });
  auto o = start("m");
  ASSERT_TRUE(untilRequests(1));
  // The event stands before the cut, so once it has been seen the client has worked through the
  // first part, and the check that the call is still open means something.
  settle([&] { return seen.size() == 1; });
  EXPECT_FALSE(o->done());
  agent->push("ult\":{\"k\":\"v\"}}\n{\"event\":\"counts\"}\n{\"event\":\"other\",\"data\":{}}\n");
  ASSERT_TRUE(loop.runUntil([&] { return o->done() && seen.size() == 2; }));
  EXPECT_EQ(**o->r, Any(Dict{{"k", "v"}}));
  EXPECT_EQ(seen, (std::vector<Dict>{Dict{{"value", 5}}, Dict{}}));
}

TEST_F(ControlSocketTest, MoreThanSixteenMiBWithoutLineFeedDropsTheConnection) {
  agent->script("slow", FakeAgent::silence());
  auto o = start("slow");
  ASSERT_TRUE(untilRequests(1));
  // Exactly the limit, then a line feed: the buffer fills to the brim but does not overflow, and
  // the waiting call must survive.
  agent->push(std::string(LineFramer::kMaxUnparsed, ' '));
  agent->push("\n{\"event\":\"e\"}\n");  // so the test knows the first push has been read
  std::vector<Dict> events;
  // Listening only now is early enough: the client reads while the loop runs, and nothing has run
  // it since the push.
  socket->on("e", [&](const Dict& d) { events.push_back(d); });
  ASSERT_TRUE(loop.runUntil([&] { return events.size() == 1; }, 10s));
  EXPECT_FALSE(o->done());
  // The count starts again after each line feed, so this second filling reaches the limit by
  // itself and the single "x" behind it goes over.
  agent->push(std::string(LineFramer::kMaxUnparsed, ' '));
  agent->push("x");
  ASSERT_TRUE(loop.runUntil([&] { return o->done(); }, 10s));
  EXPECT_EQ(o->kind(), Kind::disconnected);
}

TEST_F(ControlSocketTest, ConnectHandlersRunOnEveryConnect) {
  int connects = 0;
  socket->onConnect([&] { ++connects; });
  ASSERT_TRUE(loop.runUntil([&] { return connects == 1; }));
  // Adding 10 rather than 1 lets a single counter show which handler ran: 1 + 10 = 11 now, and
  // after the reconnect both run again, giving 11 + 1 + 10 = 22.
  socket->onConnect([&] { connects += 10; });  // already connected: only the new one runs
  loop.runUntilIdle();
  EXPECT_EQ(connects, 11);
  socket->reset();
  loop.runUntilIdle();
  EXPECT_FALSE(socket->isConnected());
  clock.advance(500ms);
  loop.runUntilIdle();
  EXPECT_EQ(connects, 22);
}

// Waits before each reconnect attempt while subscribers exist: 0.5, 1, 2, 4, 8, then 10 s.
TEST_F(ControlSocketTest, ReconnectBackOffSchedule) {
  // Times since the loss, the running sums of the waits: 0.5, 0.5 + 1 = 1.5, 1.5 + 2 = 3.5, up to
  // 15.5, and from there 10 s apart.
  const std::vector<double> attempts = {0.5, 1.5, 3.5, 7.5, 15.5, 25.5, 35.5};
  for (size_t k = 0; k < attempts.size(); ++k) {
    // A new client per round starts with an unused schedule; the old one would bring its own
    // back-off state along.
    socket = std::make_unique<ControlSocket>(path, loop);
    socket->on("counts", [](const Dict&) {});
    ASSERT_TRUE(loop.runUntil([&] { return socket->isConnected(); }));
    agent->stop();
    settle([&] { return !socket->isConnected(); });
    ASSERT_FALSE(socket->isConnected());
    // Attempts before the k-th find nobody listening; then the agent is back.
    auto at = [&](double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); };
    Duration passed{0};
    for (size_t i = 0; i < k; ++i) {
      // Steps to one attempt at a time and runs the loop after each, because the next wait is only
      // set once the attempt has failed. For k = 2 the clock moves 0.5 s, 1 s, 1.999 s with the
      // agent back, and then the last 1 ms.
      clock.advance(at(attempts[i]) - passed);
      passed = at(attempts[i]);
      loop.runUntilIdle();
    }
    agent->start();
    clock.advance(at(attempts[k]) - passed - 1ms);
    loop.runUntilIdle();
    EXPECT_FALSE(socket->isConnected()) << k;
    clock.advance(1ms);
    loop.runUntilIdle();
    EXPECT_TRUE(socket->isConnected()) << "attempt " << k << " at " << attempts[k] << " s";
  }
  // A successful connect starts the schedule again at 0.5 s.
  agent->closeClients();
  settle([&] { return !socket->isConnected(); });
  // The last round came back only after a 10 s wait, so connecting after half a second shows that
  // the success, not the loss, cleared the back-off.
  clock.advance(500ms);
  loop.runUntilIdle();
  EXPECT_TRUE(socket->isConnected());
}

TEST_F(ControlSocketTest, ListenersComeAndGo) {
  std::vector<std::string> got;
  // The value returned by on identifies this one listener; off needs it together with the event
  // name, so others on the same name stay.
  auto a = socket->on("counts", [&](const Dict&) { got.push_back("a"); });
  socket->on("counts", [&](const Dict&) { got.push_back("b"); });
  ASSERT_TRUE(untilClients(1));
  loop.runUntilIdle();
  socket->off("counts", a);
  agent->pushEvent("counts", "{}");
  ASSERT_TRUE(loop.runUntil([&] { return !got.empty(); }));
  EXPECT_EQ(got, std::vector<std::string>{"b"});
}

TEST_F(ControlSocketTest, PathLimitIs103Bytes) {
  // "/c.sock" takes 7 bytes, so the folder's path is padded to 96. On macOS sun_path has 104
  // bytes, which leaves 103 for the path and one for the closing zero.
  std::string dir = root + "/";
  while (dir.size() < 103 - std::string("/c.sock").size()) dir += "d";
  mkdir(dir.c_str(), 0700);
  FakeAgent near(dir + "/c.sock");
  ASSERT_EQ((dir + "/c.sock").size(), 103u);
  near.start();
  ControlSocket ok(dir + "/c.sock", loop);
  auto o = std::make_shared<Outcome>();
  ok.callRaw("status", {}, 30s, CancelToken::none(), [o](pv::Result<Any> r) { o->r = std::move(r); });
  ASSERT_TRUE(loop.runUntil([&] { return o->done(); }));
  EXPECT_TRUE(*o->r);
  // One letter more makes 104 bytes. The call must fail as notRunning rather than try a shortened
  // path.
  ControlSocket tooLong(dir + "/cc.sock", loop);
  auto t = std::make_shared<Outcome>();
  tooLong.callRaw("status", {}, 30s, CancelToken::none(), [t](pv::Result<Any> r) { t->r = std::move(r); });
  ASSERT_TRUE(loop.runUntil([&] { return t->done(); }));
  EXPECT_EQ(t->kind(), Kind::notRunning);
}

// Only a folder that someone else could write (and so put a socket of their own into) is refused:
// an agent that made its folder under the usual umask (0755) is reached.
TEST_F(ControlSocketTest, SocketInAFolderOthersCanWriteIsRefused) {
  const std::string dir = root + "/bridge";
  // The write bits for group and others decide, not the read bits: 0755 passes, while 0775 and
  // 0770 fail for the group and 0757 for others. The sticky bit of 01777 does not make up for its
  // write bits.
  struct Case {
    mode_t mode;
    bool reached;
  } cases[] = {{0700, true}, {0755, true}, {0750, true}, {0775, false}, {0757, false}, {0770, false}, {01777, false}};
  size_t accepted = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    auto o = call("status");
    if (c.reached) {
      EXPECT_TRUE(o->r && *o->r) << std::oct << c.mode;
      ++accepted;
    } else {
      EXPECT_EQ(o->kind(), Kind::notRunning) << std::oct << c.mode;
    }
    // In the refused cases the count stays put, so the folder is judged before the agent sees a
    // connection.
    EXPECT_EQ(agent->acceptedCount(), accepted) << std::oct << c.mode;
    // Without the reset the next case would reuse the open connection, and the new mode would not
    // be looked at.
    socket->reset();
    loop.runUntilIdle();
  }
}

TEST_F(ControlSocketTest, SocketInAFolderOfAnotherUserIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  const std::string dir = root + "/bridge";
  // With this mode nobody but the owner can write, so the refusal below can only come from who
  // owns the folder.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  EXPECT_EQ(call("status")->kind(), Kind::notRunning);
  EXPECT_EQ(agent->acceptedCount(), 0u);
  ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
  // The same client succeeds once the owner is right again, so a refusal is not remembered.
  EXPECT_TRUE(*call("status")->r);
}

TEST_F(ControlSocketTest, PeerOfAnotherUserIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  agent->stop();
  std::filesystem::create_directories(root + "/bridge");
  chmod((root + "/bridge").c_str(), 0700);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  // Bound by the parent, so that folder and socket file belong to the client's own user and only
  // the listening process differs.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  // The child leaves through _exit on every path, so it never returns into the test framework or
  // runs the parent's exit handlers and destructors.
  if (child == 0) {
    // The peer credentials of a listening socket are those of the process that called listen().
    if (setgid(65534) != 0 || setuid(65534) != 0 || listen(fd, 4) != 0) _exit(1);
    [[maybe_unused]] auto w = write(ready[1], "r", 1);
    int c = accept(fd, nullptr, nullptr);
    char b;
    while (c >= 0 && read(c, &b, 1) > 0) {
    }
    _exit(0);
  }
  char b;
  // Waits for the child's byte, sent after listen. A call made earlier would find nobody listening
  // and fail with the same kind, and the test would pass without checking the peer.
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  EXPECT_EQ(call("status")->kind(), Kind::notRunning);
  // The child may still be blocked in accept, so it is killed, and waitpid then collects it.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(fd);
  close(ready[0]);
  close(ready[1]);
}

// A peer that stops reading must not hold up time-outs or reset: outgoing bytes wait in a buffer,
// and a request still waiting there when its call is given up is never sent.
TEST_F(ControlSocketTest, BlockedWriteKeepsTimeOutsAndResetRunning) {
  int lfd = listenInsteadOfTheAgent();
  ASSERT_GE(lfd, 0);
  // 32 MiB is far more than a socket buffer holds, and nothing is read from the peer until the
  // end, so most of this request stays with the client and the small one queues behind it.
  auto big = start("big", Dict{{"blob", std::string(32 << 20, 'a')}}, 10s);
  auto small = start("small", {}, 5s);
  loop.runUntilIdle();
  // The kernel completes a connection from the listen queue, so the client could connect and start
  // writing before this accept.
  int peer = accept(lfd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // Five seconds are the small call's whole time-out but half of the big one's, so just one of
  // them may end here.
  clock.advance(5s);
  loop.runUntilIdle();
  EXPECT_EQ(small->kind(), Kind::timedOut);
  EXPECT_FALSE(big->done());
  socket->reset();
  loop.runUntilIdle();
  EXPECT_EQ(big->kind(), Kind::disconnected);
  // Everything the peer got is a prefix of the big request: the small one was never written.
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(n));
  // Less than the blob alone, which proves that the write really was stuck. The blob is all "a",
  // so finding "small" could only mean the second request.
  EXPECT_LT(got.size(), size_t{32 << 20});
  EXPECT_EQ(got.find("small"), std::string::npos);
  close(peer);
  close(lfd);
}

}  // namespace
}  // namespace postvine
