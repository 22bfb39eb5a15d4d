// Requests written on the caller's thread while the client is connected and idle: a write that
// is not whole goes on from the queue without letting anything overtake it, and callers on many
// threads racing with replies, cancellations and resets get exactly one completion each and never
// interleave their lines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "apps/mac/core/tests/control_socket_fixture.hpp"

namespace postvine {
namespace {

TEST_F(ControlSocketTest, ADirectWriteThatIsNotWholeGoesOnFromTheQueue) {
  agent->stop();
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  // Connected (through the queue) and idle.
  socket->onConnect([] {});
  ASSERT_TRUE(loop.runUntil([&] { return socket->isConnected(); }));
  int peer = accept(lfd, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  // Written at once on this thread, but far more than the socket takes.
  auto big = start("big", Dict{{"blob", std::string(8 << 20, 'a')}}, 30s);
  auto small = start("small", {}, 30s);  // must wait behind the rest of "big"
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    while (std::count(got.begin(), got.end(), '\n') < 2) {
      ssize_t n = recv(peer, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  loop.runUntil([&] { return std::count(got.begin(), got.end(), '\n') >= 2; }, 10s);
  reader.join();
  size_t nl = got.find('\n');
  ASSERT_NE(nl, std::string::npos);
  auto first = nlohmann::json::parse(got.substr(0, nl), nullptr, false);
  auto second = nlohmann::json::parse(got.substr(nl + 1, got.size() - nl - 2), nullptr, false);
  ASSERT_TRUE(first.is_object());
  ASSERT_TRUE(second.is_object());
  EXPECT_EQ(first["method"], "big");
  EXPECT_EQ(first["params"]["blob"].get<std::string>().size(), size_t{8 << 20});
  EXPECT_EQ(second["method"], "small");
  // Both answered, each by its own id.
  std::string replies = "{\"id\":\"" + second["id"].get<std::string>() + "\",\"ok\":true,\"result\":{\"n\":2}}\n" +
                        "{\"id\":\"" + first["id"].get<std::string>() + "\",\"ok\":true,\"result\":{\"n\":1}}\n";
  ASSERT_EQ(::send(peer, replies.data(), replies.size(), 0), static_cast<ssize_t>(replies.size()));
  ASSERT_TRUE(loop.runUntil([&] { return big->done() && small->done(); }));
  EXPECT_EQ(**big->r, Any(Dict{{"n", 1}}));
  EXPECT_EQ(**small->r, Any(Dict{{"n", 2}}));
  close(peer);
  close(lfd);
}

// Many callers, the socket's queue on a thread of its own, a slow-ish agent, cancellations and
// resets: every call completes exactly once, with its own reply or a failure it may have, and the
// agent only ever sees whole request lines.
TEST_F(ControlSocketTest, CallersOnManyThreadsRaceWithRepliesCancellationsAndResets) {
  PollLoop queue;
  queue.start();
  ControlSocket threaded(path, queue);
  agent->script("echo", [](const FakeAgent::Request& r) { return FakeAgent::result(r.paramsJson); });
  constexpr int kThreads = 4, kCalls = 300;
  std::atomic<int> wrong{0}, doubled{0};
  std::mutex mu;
  std::condition_variable cv;
  int completions = 0;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kCalls; ++i) {
        CancelToken token;
        auto once = std::make_shared<std::atomic<bool>>(false);
        int n = t * kCalls + i;
        // Now and then a request larger than the socket's buffer, so that writes come apart.
        Dict params{{"n", n}};
        if (rng() % 10 == 0) params.emplace("blob", std::string(rng() % (512 << 10), 'b'));
        threaded.callRaw("echo", std::move(params), 5s, token, [&, once, n](pv::Result<Any> r) {
          if (once->exchange(true)) ++doubled;
          if (r) {
            auto* d = r->get<Dict>();
            if (!d || !d->count("n") || d->at("n") != Any(n)) ++wrong;
          } else {
            auto kind = controlFailureKind(r.error());
            if (!pv::is(r.error(), errCancelled()) && kind != Kind::disconnected) ++wrong;
          }
          std::lock_guard lk(mu);
          ++completions;
          cv.notify_all();
        });
        if (rng() % 8 == 0) token.cancel();
        if (t == 0 && i % 50 == 25) threaded.reset();
      }
    });
  }
  for (auto& c : callers) c.join();
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 20s, [&] { return completions == kThreads * kCalls; })) << completions;
  }
  EXPECT_EQ(doubled.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  for (auto& r : agent->requests()) EXPECT_TRUE(r.method == "echo" || r.method == "cancel") << r.line.substr(0, 200);
  queue.stop();
}

}  // namespace
}  // namespace postvine
