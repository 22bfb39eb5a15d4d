// The receiving road of the service program itself, next to its physical reference in the same
// run: 1,000 messages of a fake peer through the loopback server into the service (its loopback
// build on the product's database: the encrypting file layer and its sync settings, the queue's
// push and the event stream), timed from the first stanza sent to the last record read from the
// stream; and the bare libsignal decryption of 1,000 messages of the same kind (pre-key messages
// of a new session, as the service receives them) between two library peers in this process.
// The rounds interleave the two, and the benchmark reports min/median/max of each and of their
// ratio, with the load average at the start and the end. Beside it, the service's resident memory
// logged in and idle, and after 1,000 messages. And the same road for 20 texts with 300 event
// streams open against 10 (a parent that reconnects without closing its old streams leaves them
// open), two services side by side, their rounds interleaved, with the ratio of each round.
#include "services/wa/tests/recv_rig.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <numeric>
#include <thread>

namespace {

namespace fake = tandri::testing;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 1000;
constexpr int kRounds = 5;

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct ServiceRig {
  pv::wa::test::RecvService service;
  std::unique_ptr<pv::wa::test::EventStream> stream;
  int round = 0;

  bool start() {
    if (!service.start() || !service.waitLoggedIn(0) || !service.server->waitForPreKeyUploads(1)) return false;
    stream = std::make_unique<pv::wa::test::EventStream>(service.port, 0);
    return stream->ok();
  }
  ~ServiceRig() {
    stream.reset();
    if (service.proc) service.stop();
  }

  // `messages` messages of a new peer, sent → the last record on the stream; seconds, negative on
  // failure.
  double receive(int messages = kMessages) {
    int r = ++round;
    fake::FakePeer peer(tandri::ParseJID("5552" + std::to_string(100000 + r) + ":1@s.whatsapp.net").value());
    if (!peer.startSession(*service.server, service.self)) return -1;
    std::vector<tandri::Node> stanzas;
    for (int i = 0; i < messages; ++i) {
      auto part = peer.encrypt(service.self, fake::textMessage("message number " + std::to_string(i)));
      if (!part) return -1;
      stanzas.push_back(fake::messageStanza(peer.jid(), "S" + std::to_string(r) + "-" + std::to_string(i), {fake::encNode(*part)}));
    }
    const std::string last = "\"id\":\"S" + std::to_string(r) + "-" + std::to_string(messages - 1) + "\"";
    auto t0 = Clock::now();
    for (const auto& s : stanzas) {
      if (!service.server->send(s)) return -1;
    }
    while (auto rec = stream->next(std::chrono::seconds(60))) {
      if (rec->data.find(last) != std::string::npos) return std::chrono::duration<double>(Clock::now() - t0).count();
    }
    return -1;
  }
};

// The same number of pre-key messages decrypted by a bare library peer; seconds, negative on failure.
double bareDecrypt(int round) {
  fake::FakePeer sender(tandri::ParseJID("5553" + std::to_string(100000 + round) + ":1@s.whatsapp.net").value());
  fake::FakePeer receiver(tandri::ParseJID("5554" + std::to_string(100000 + round) + ":1@s.whatsapp.net").value());
  if (!sender.startSessionFromBundle(receiver.jid(), receiver.makeBundle())) return -1;
  std::vector<fake::EncPart> parts;
  for (int i = 0; i < kMessages; ++i) {
    auto p = sender.encrypt(receiver.jid(), fake::textMessage("message number " + std::to_string(i)));
    if (!p) return -1;
    parts.push_back(std::move(*p));
  }
  auto t0 = Clock::now();
  for (const auto& p : parts) {
    auto plain = receiver.decrypt(sender.jid(), p.type, p.ciphertext);
    if (!plain) return -1;
    benchmark::DoNotOptimize(plain->data());
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_ServiceReceiveVsBareSignal(benchmark::State& state) {
  ServiceRig rig;
  if (!rig.start()) return state.SkipWithError("the service did not start");
  const std::string loadBefore = loadAverage();
  std::vector<double> service, bare, ratio;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      double s = rig.receive();
      if (s < 0) return state.SkipWithError("a round through the service did not finish");
      double b = bareDecrypt(r);
      if (b < 0) return state.SkipWithError("the bare decryption failed");
      service.push_back(s);
      bare.push_back(b);
      ratio.push_back(s / b);
    }
    state.SetIterationTime(std::accumulate(service.begin(), service.end(), 0.0));
  }
  auto perSecond = [](double secs) { return kMessages / secs; };
  auto [smin, smax] = std::minmax_element(service.begin(), service.end());
  auto [bmin, bmax] = std::minmax_element(bare.begin(), bare.end());
  auto [rmin, rmax] = std::minmax_element(ratio.begin(), ratio.end());
  state.counters["service_msgs_s_median"] = perSecond(median(service));
  state.counters["bare_msgs_s_median"] = perSecond(median(bare));
  state.counters["ratio_min"] = *rmin;
  state.counters["ratio_median"] = median(ratio);
  state.counters["ratio_max"] = *rmax;
  std::printf(
      "service road, %d rounds of %d messages: service %.0f/%.0f/%.0f msg/s, bare libsignal %.0f/%.0f/%.0f msg/s, "
      "ratio %.1f/%.1f/%.1fx (min/median/max); load %s -> %s\n",
      kRounds, kMessages, perSecond(*smax), perSecond(median(service)), perSecond(*smin), perSecond(*bmax),
      perSecond(median(bare)), perSecond(*bmin), *rmin, median(ratio), *rmax, loadBefore.c_str(), loadAverage().c_str());
}

// 20 texts through a service with 300 event streams open and through one with 10, round by round;
// the streams besides the one that times the round are opened from the start and not read (their
// records wait in the socket buffers), as a parent's forgotten streams are.
void BM_ServiceReceiveWithStreamsOpen(benchmark::State& state) {
  constexpr int kTexts = 20;
  struct Side {
    int streams;
    ServiceRig rig;
    std::vector<std::unique_ptr<pv::wa::test::EventStream>> extra;
    std::vector<double> secs;
    bool start() {
      if (!rig.start()) return false;
      for (int i = 1; i < streams; ++i) {
        extra.push_back(std::make_unique<pv::wa::test::EventStream>(rig.service.port, 0));
        if (!extra.back()->ok()) return false;
      }
      return true;
    }
  };
  Side few{10, {}, {}, {}}, many{300, {}, {}, {}};
  if (!few.start() || !many.start()) return state.SkipWithError("a service or a stream did not start");
  const std::string loadBefore = loadAverage();
  std::vector<double> ratio;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      for (Side* side : {&few, &many}) {
        double s = side->rig.receive(kTexts);
        if (s < 0) return state.SkipWithError("a round through the service did not finish");
        side->secs.push_back(s);
      }
      ratio.push_back(many.secs.back() / few.secs.back());
    }
    state.SetIterationTime(std::accumulate(many.secs.begin(), many.secs.end(), 0.0));
  }
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::array<double, 3>{v.front(), v[v.size() / 2], v.back()};
  };
  auto f = spread(few.secs), m = spread(many.secs), q = spread(ratio);
  state.counters["few_s_median"] = f[1];
  state.counters["many_s_median"] = m[1];
  state.counters["ratio_median"] = q[1];
  state.counters["ratio_max"] = q[2];
  std::printf(
      "%d texts, %d rounds: %d streams %.3f/%.3f/%.3f s, %d streams %.3f/%.3f/%.3f s, ratio %.2f/%.2f/%.2fx "
      "(min/median/max); load %s -> %s\n",
      kTexts, kRounds, few.streams, f[0], f[1], f[2], many.streams, m[0], m[1], m[2], q[0], q[1], q[2],
      loadBefore.c_str(), loadAverage().c_str());
}

// Resident memory of the service program, from /proc/<pid>/smaps_rollup: all of it, its anonymous
// part (heap, stacks) and the rest (pages of the program and its libraries); KiB.
struct Resident {
  long rss = 0, anon = 0;
  long file() const { return rss - anon; }
};

Resident residentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Resident r;
  std::string line;
  while (std::getline(in, line)) {  // the first line names the range, then "Key:  value kB"
    long value = 0;
    if (std::sscanf(line.c_str(), "Rss: %ld", &value) == 1) r.rss = value;
    if (std::sscanf(line.c_str(), "Anonymous: %ld", &value) == 1) r.anon = value;
  }
  return r;
}

// The service logged in and idle (its pre-keys uploaded, the event stream open, then a second
// without traffic), and after 1,000 messages received through it; rounds of a fresh service each.
void BM_ServiceResidentMemory(benchmark::State& state) {
  std::vector<Resident> idle, after;
  const std::string loadBefore = loadAverage();
  for (auto _ : state) {
    for (int r = 0; r < 3; ++r) {
      ServiceRig rig;
      if (!rig.start()) return state.SkipWithError("the service did not start");
      std::this_thread::sleep_for(std::chrono::seconds(1));  // idle is what a second of no traffic leaves
      idle.push_back(residentOf(rig.service.proc->pid()));
      if (rig.receive() < 0) return state.SkipWithError("a round through the service did not finish");
      after.push_back(residentOf(rig.service.proc->pid()));
    }
  }
  auto report = [&](const char* what, std::vector<Resident> v) {
    std::sort(v.begin(), v.end(), [](const Resident& a, const Resident& b) { return a.rss < b.rss; });
    const Resident& m = v[v.size() / 2];
    state.counters[std::string(what) + "_rss_kib_median"] = static_cast<double>(m.rss);
    std::printf("%s: resident %.1f/%.1f/%.1f MB (min/median/max); median run: anonymous %.1f MB, file-backed %.1f MB\n",
                what, v.front().rss / 1024.0, m.rss / 1024.0, v.back().rss / 1024.0, m.anon / 1024.0, m.file() / 1024.0);
  };
  report("logged in, idle", idle);
  report("after 1,000 messages", after);
  std::printf("load %s -> %s\n", loadBefore.c_str(), loadAverage().c_str());
}

}  // namespace

BENCHMARK(BM_ServiceResidentMemory)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ServiceReceiveVsBareSignal)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ServiceReceiveWithStreamsOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
