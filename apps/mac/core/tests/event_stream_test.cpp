// The stream form of the control socket's subscriptions against the fake agent: events of one
// name arrive in order through an unbounded buffer, and however the stream ends, its subscription
// goes with it (so a lost connection is no longer re-opened for it).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "apps/mac/core/tests/control_socket_fixture.hpp"

namespace postvine {
namespace {

struct Consumed {
  std::vector<Dict> got;
  bool ended = false;
};

// Takes from the stream until it ends; the stream must outlive the coroutine.
Detached consume(EventStream& stream, std::shared_ptr<Consumed> c, CancelToken token = CancelToken::none()) {
  while (auto d = co_await stream.next(token)) c->got.push_back(std::move(*d));
  c->ended = true;
}

class EventStreamTest : public ControlSocketTest {
 protected:
  void SetUp() override {
    ControlSocketTest::SetUp();
    MainActor::set(&loop);
  }
  // Closes the agent's side and runs the reconnect schedule's first wait; answers whether the
  // client came back.
  bool reconnectsAfterALoss() {
    EXPECT_TRUE(untilClients(1));
    size_t before = agent->acceptedCount();
    agent->closeClients();
    settle([&] { return !socket->isConnected(); });
    clock.advance(500ms);
    loop.runUntilIdle();
    return loop.runUntil([&] { return agent->acceptedCount() > before; }, 300ms);
  }
};

TEST_F(EventStreamTest, YieldsItsEventsInOrderEvenBeforeTheyAreAwaited) {
  auto stream = socket->subscribe("counts");
  ASSERT_TRUE(untilClients(1));  // subscribing connects
  std::string lines;
  for (int i = 0; i < 300; ++i) {
    lines += "{\"event\":\"counts\",\"data\":{\"n\":" + std::to_string(i) + "}}\n";
    lines += "{\"event\":\"other\",\"data\":{\"n\":-1}}\n";
  }
  lines += "{\"event\":\"counts\",\"data\":5}\n{\"event\":\"counts\"}\n";
  agent->push(lines);
  // Everything is read and buffered before anyone awaits.
  std::vector<Dict> seenByCallback;
  socket->on("counts", [&](const Dict& d) { seenByCallback.push_back(d); });
  agent->push("{\"event\":\"counts\",\"data\":{\"last\":true}}\n");
  ASSERT_TRUE(loop.runUntil([&] { return !seenByCallback.empty(); }));

  auto c = std::make_shared<Consumed>();
  consume(stream, c);
  loop.runUntil([&] { return c->got.size() == 303; });
  ASSERT_EQ(c->got.size(), 303u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(c->got[i], (Dict{{"n", i}})) << i;
  EXPECT_EQ(c->got[300], (Dict{{"value", 5}}));
  EXPECT_EQ(c->got[301], Dict{});
  EXPECT_EQ(c->got[302], (Dict{{"last", true}}));
  EXPECT_FALSE(c->ended);
  stream.finish();
  loop.runUntilIdle();
  EXPECT_TRUE(c->ended);
}

// A live stream keeps the client reconnecting; once it has ended, in any of the three ways, no
// subscription is left and a lost connection stays closed.
TEST_F(EventStreamTest, EndingTheStreamRemovesItsSubscription) {
  enum class End { finish, destroy, cancelAwait };
  for (End how : {End::finish, End::destroy, End::cancelAwait}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto stream = std::make_unique<EventStream>(socket->subscribe("whatsapp.qr"));
    ASSERT_TRUE(loop.runUntil([&] { return socket->isConnected(); }));
    ASSERT_TRUE(reconnectsAfterALoss());

    auto c = std::make_shared<Consumed>();
    CancelToken token;
    if (how != End::destroy) consume(*stream, c, token);
    loop.runUntilIdle();
    switch (how) {
      case End::finish: stream->finish(); break;
      case End::destroy: stream.reset(); break;
      case End::cancelAwait: token.cancel(); break;
    }
    loop.runUntilIdle();
    if (how != End::destroy) {
      EXPECT_TRUE(c->ended);
    }
    agent->pushEvent("whatsapp.qr", R"({"code":"late"})");
    EXPECT_FALSE(reconnectsAfterALoss());
    EXPECT_TRUE(c->got.empty());
    // The next round starts connected again.
    EXPECT_TRUE(*call("status")->r);
  }
}

TEST_F(EventStreamTest, AwaitWithAnAlreadyCancelledTokenEndsAtOnce) {
  auto stream = socket->subscribe("counts");
  ASSERT_TRUE(untilClients(1));
  CancelToken token;
  token.cancel();
  auto c = std::make_shared<Consumed>();
  consume(stream, c, token);
  EXPECT_TRUE(c->ended);
  EXPECT_FALSE(reconnectsAfterALoss());
}

TEST_F(EventStreamTest, AStreamOutlivingItsClientGetsWhatWasBufferedThenEnds) {
  auto stream = socket->subscribe("counts");
  size_t seen = 0;
  socket->on("counts", [&](const Dict&) { ++seen; });
  ASSERT_TRUE(untilClients(1));
  agent->pushEvent("counts", R"({"n":1})");
  agent->pushEvent("counts", R"({"n":2})");
  ASSERT_TRUE(loop.runUntil([&] { return seen == 2; }));
  socket.reset();
  auto c = std::make_shared<Consumed>();
  consume(stream, c);
  loop.runUntilIdle();
  EXPECT_EQ(c->got, (std::vector<Dict>{Dict{{"n", 1}}, Dict{{"n", 2}}}));
  EXPECT_TRUE(c->ended);
}

// The producer on the socket's own thread, the consumer on the main actor, the cancellation from a
// third thread, all racing: every datum taken is one the agent sent, in order, and the stream ends.
TEST_F(EventStreamTest, YieldsAndCancellationRaceAcrossThreads) {
  PollLoop queue;
  queue.start();
  ControlSocket threaded(path, queue);
  for (int round = 0; round < 20; ++round) {
    // A name per round: the last round's events may still be on their way.
    std::string name = "counts." + std::to_string(round);
    auto stream = threaded.subscribe(name);
    auto c = std::make_shared<Consumed>();
    CancelToken token;
    consume(stream, c, token);
    // The subscription is in place once a job posted after it has run on the socket's queue.
    std::atomic<bool> subscribed{false};
    queue.post([&] { subscribed = true; });
    ASSERT_TRUE(loop.runUntil([&] { return subscribed && threaded.isConnected() && agent->clientCount() >= 1; }));
    std::string lines;
    for (int i = 0; i < 200; ++i) lines += "{\"event\":\"" + name + "\",\"data\":{\"n\":" + std::to_string(i) + "}}\n";
    agent->push(lines);
    if (round % 2) loop.runUntil([&] { return !c->got.empty(); });
    std::thread canceller([token] { token.cancel(); });
    ASSERT_TRUE(loop.runUntil([&] { return c->ended; }));
    canceller.join();
    for (size_t i = 0; i < c->got.size(); ++i) ASSERT_EQ(c->got[i], (Dict{{"n", static_cast<int>(i)}}));
  }
  queue.stop();
}

}  // namespace
}  // namespace postvine
