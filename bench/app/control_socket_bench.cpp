// A control-socket call round trip (request line out, the fake agent's reply line back, through
// the client's queue) next to a raw socketpair echo of the same bytes in the same run. Each also
// reports "switches", the context switches of the whole process per round trip: each one a
// thread that went to sleep to be woken again (two for the echo).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "apps/mac/core/control_socket.hpp"
#include "apps/mac/core/log.hpp"
#include "testing/fakeagent/fake_agent.hpp"

namespace {

using namespace postvine;

long contextSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

void reportSwitches(benchmark::State& state, long before) {
  state.counters["switches"] =
      benchmark::Counter(static_cast<double>(contextSwitches() - before), benchmark::Counter::kAvgIterations);
}

const std::string kReplyResult = R"({"running":true,"state":"ok"})";

void BM_ControlSocketCall(benchmark::State& state) {
  Log::setSink([](LogLevel, const std::string&, std::string_view) {});
  char tmpl[] = "/tmp/pvbench-XXXXXX";
  std::string root = mkdtemp(tmpl);
  std::string path = root + "/bridge/control.sock";
  testing::FakeAgent agent(path);
  agent.script("status", testing::FakeAgent::result(kReplyResult));
  agent.start();
  PollLoop queue;
  queue.start();
  {
    ControlSocket socket(path, queue);
    std::mutex mu;
    std::condition_variable cv;
    long switches = contextSwitches();
    for (auto _ : state) {
      bool done = false;
      bool ok = false;
      socket.callRaw("status", {}, std::chrono::seconds(30), CancelToken::none(), [&](pv::Result<Any> r) {
        {
          std::lock_guard lk(mu);
          ok = r.has_value();
          done = true;
        }
        cv.notify_one();  // after unlocking: the woken caller does not block again on `mu`
      });
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return done; });
      if (!ok) state.SkipWithError("call failed");
    }
    reportSwitches(state, switches);
    queue.stop();
  }
  agent.stop();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ControlSocketCall)->UseRealTime();

// The same request and reply bytes over a socketpair, echoed by a thread that reads a line and
// writes the reply: the floor under any client of this socket.
void BM_RawSocketpairEcho(benchmark::State& state) {
  std::string request = *encodeRequest(newRequestId(), "status", {});
  std::string reply = "{\"id\":\"" + newRequestId() + "\",\"ok\":true,\"result\":" + kReplyResult + "}\n";
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  std::thread echo([&] {
    std::string buf(65536, '\0');
    for (;;) {
      ssize_t n = read(sv[1], buf.data(), buf.size());
      if (n <= 0) return;
      if (std::string_view(buf.data(), static_cast<size_t>(n)).find('\n') == std::string_view::npos) continue;
      if (write(sv[1], reply.data(), reply.size()) < 0) return;
    }
  });
  std::string in(65536, '\0');
  long switches = contextSwitches();
  for (auto _ : state) {
    if (write(sv[0], request.data(), request.size()) < 0) state.SkipWithError("write");
    size_t got = 0;
    while (got < reply.size()) {
      ssize_t n = read(sv[0], in.data(), in.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  reportSwitches(state, switches);
  shutdown(sv[0], SHUT_RDWR);
  echo.join();
  close(sv[0]);
  close(sv[1]);
}
BENCHMARK(BM_RawSocketpairEcho)->UseRealTime();

}  // namespace
