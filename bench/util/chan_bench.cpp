// Channel hand-over next to the plain reference: a mutex + condition-variable queue moving the same
// values between the same two threads. Ratios of interest: Chan/Reference for throughput (buffered)
// and for the ping-pong round trip (rendezvous latency).
#include "tandri/util/chan.hpp"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

using namespace tandri;

namespace {

// Compares Chan<int> with a bounded blocking queue built from one mutex and two condition
// variables. The throughput pair has a producer thread send 100,000 integers while the benchmark
// thread sums them; the ping-pong pair has an echo thread return each value until it sees a
// negative one.
class RefQueue {
 public:
  // The capacity must be at least 1: with 0 the condition in push could not become true and the
  // first push would block for good.
  explicit RefQueue(size_t cap) : cap_(cap) {}
  void push(int v) {
    std::unique_lock l(m_);
    notFull_.wait(l, [&] { return q_.size() < cap_; });
    q_.push_back(v);
    // One value can satisfy one waiting pop, so waking a single thread is enough.
    notEmpty_.notify_one();
  }
  int pop() {
    std::unique_lock l(m_);
    notEmpty_.wait(l, [&] { return !q_.empty(); });
    int v = q_.front();
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }

 private:
  std::mutex m_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<int> q_;
  size_t cap_;
};

void BM_ChanThroughput(benchmark::State& st) {
  const int n = 100000;
  auto bg = Context::background();
  for (auto _ : st) {
    Chan<int> ch(static_cast<size_t>(st.range(0)));
    std::thread prod([&] {
      for (int i = 0; i < n; ++i) (void)ch.send(bg, i);
    });
    // Needs 64 bits: 0 to 99,999 add up to 4,999,950,000, more than 32 bits hold.
    int64_t sum = 0;
    for (int i = 0; i < n; ++i) sum += *ch.recv(bg);
    // The producer uses the channel by reference, so it has to end before the channel goes out of
    // scope with this iteration.
    prod.join();
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(st.iterations() * n);
}

void BM_RefThroughput(benchmark::State& st) {
  const int n = 100000;
  for (auto _ : st) {
    RefQueue q(static_cast<size_t>(st.range(0)));
    std::thread prod([&] {
      for (int i = 0; i < n; ++i) q.push(i);
    });
    int64_t sum = 0;
    for (int i = 0; i < n; ++i) sum += q.pop();
    prod.join();
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(st.iterations() * n);
}

// Round trip: one value there and back over two capacity-1 queues (or rendezvous channels).
void BM_ChanPingPong(benchmark::State& st) {
  auto bg = Context::background();
  Chan<int> ping(static_cast<size_t>(st.range(0))), pong(static_cast<size_t>(st.range(0)));
  std::thread echo([&] {
    for (;;) {
      auto v = ping.recv(bg);
      if (!v || *v < 0) return;
      (void)pong.send(bg, *v);
    }
  });
  for (auto _ : st) {
    (void)ping.send(bg, 1);
    benchmark::DoNotOptimize(*pong.recv(bg));
  }
  (void)ping.send(bg, -1);
  // The -1 sent just before makes the echo thread return; without it this join would wait forever.
  echo.join();
}

void BM_RefPingPong(benchmark::State& st) {
  RefQueue ping(1), pong(1);
  std::thread echo([&] {
    for (;;) {
      int v = ping.pop();
      if (v < 0) return;
      pong.push(v);
    }
  });
  for (auto _ : st) {
    ping.push(1);
    benchmark::DoNotOptimize(pong.pop());
  }
  ping.push(-1);
  echo.join();
}

}  // namespace

BENCHMARK(BM_ChanThroughput)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefThroughput)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
// Capacity 0 is the rendezvous case. It has no counterpart in the reference, whose queues hold one
// value.
BENCHMARK(BM_ChanPingPong)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_RefPingPong)->UseRealTime();
