// The loopback latency of the receiving road through the service program: from the moment the
// server sends a peer's message stanza (encrypted beforehand) to the moment its record arrives
// on the service's event stream, one message at a time; p50 and p99 over 500 messages per
// iteration. Two references in the same run: the round trip of a stanza that the client answers
// at once with an ack (a message without an encrypted part), i.e. the transport both ways and the
// node handling without decryption or storage; and one synced commit of a small row into a
// plain SQLite database in WAL mode in the same kind of folder, the disk's share (the road
// commits once before the record is readable: the decryption, its buffered plaintext and the
// record together).
#include "services/wa/tests/recv_rig.hpp"
#include "tandri/store/sqldb/sqldb.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

namespace {

namespace fake = tandri::testing;
using Clock = std::chrono::steady_clock;

constexpr int kSamples = 500;

struct LatencyRig {
  pv::wa::test::RecvService service;
  std::unique_ptr<fake::FakePeer> peer;
  std::unique_ptr<pv::wa::test::EventStream> stream;
  int next = 0;

  bool start() {
    if (!service.start() || !service.waitLoggedIn(0) || !service.server->waitForPreKeyUploads(1)) return false;
    peer = std::make_unique<fake::FakePeer>(tandri::ParseJID("5550077:1@s.whatsapp.net").value());
    if (!peer->startSession(*service.server, service.self)) return false;
    stream = std::make_unique<pv::wa::test::EventStream>(service.port, 0);
    return stream->ok();
  }
  ~LatencyRig() {
    stream.reset();  // the service's stop waits for open requests
    if (service.proc) service.stop();
  }

  // Send → record on the stream, in seconds; negative on failure.
  double messageLatency() {
    std::string id = "LAT" + std::to_string(++next);
    auto part = peer->encrypt(service.self, fake::textMessage("latency " + id));
    if (!part) return -1;
    tandri::Node stanza = fake::messageStanza(peer->jid(), id, {fake::encNode(*part)});
    std::string needle = "\"id\":\"" + id + "\"";
    auto t0 = Clock::now();
    if (!service.server->send(stanza)) return -1;
    while (auto r = stream->next(std::chrono::seconds(10))) {
      if (r->data.find(needle) != std::string::npos) return std::chrono::duration<double>(Clock::now() - t0).count();
    }
    return -1;
  }
  // Send → the client's ack seen by the server, in seconds; negative on failure.
  double ackRoundTrip() {
    std::string id = "RT" + std::to_string(++next);
    tandri::Node stanza = fake::messageStanza(peer->jid(), id, {});
    auto t0 = Clock::now();
    if (!service.server->send(stanza)) return -1;
    if (!service.server->waitUntil([&] { return pv::wa::test::countSent(*service.server, "ack", id) > 0; })) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
};

// One synced commit of a 300-byte row in a WAL database on the default file layer, in seconds.
struct CommitRig {
  pv::wa::test::TempDir dir;
  std::shared_ptr<tandri::sqldb::DB> db;
  int64_t n = 0;
  bool start() {
    auto d = tandri::sqldb::DB::open("file:" + dir.path() + "/plain.db");
    if (!d) return false;
    db = *d;
    auto bg = tandri::Context::background();
    return db->exec(bg, "PRAGMA journal_mode=WAL").has_value() &&
           db->exec(bg, "CREATE TABLE t (seq INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT NOT NULL)").has_value();
  }
  double commit() {
    auto t0 = Clock::now();
    if (!db->exec(tandri::Context::background(), "INSERT INTO t (body) VALUES (?)", {std::string(300, 'x')})) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
};

std::unique_ptr<LatencyRig> theLatencyRig;
bool latencyRigFailed = false;
LatencyRig* latencyRig() {
  if (!theLatencyRig && !latencyRigFailed) {
    theLatencyRig = std::make_unique<LatencyRig>();
    if (!theLatencyRig->start()) {
      theLatencyRig.reset();
      latencyRigFailed = true;
    }
  }
  return theLatencyRig.get();
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

enum class Road { Message, AckRoundTrip, SyncedCommit };

// Counters in microseconds; the iteration's time is the sum of its samples.
void BM_Latency(benchmark::State& state, Road road) {
  LatencyRig* r = road == Road::SyncedCommit ? nullptr : latencyRig();
  if (road != Road::SyncedCommit && !r) return state.SkipWithError("rig");
  CommitRig c;
  if (road == Road::SyncedCommit && !c.start()) return state.SkipWithError("database");
  std::vector<double> all;
  for (auto _ : state) {
    double sum = 0;
    for (int i = 0; i < kSamples; ++i) {
      double s = road == Road::Message        ? r->messageLatency()
                 : road == Road::AckRoundTrip ? r->ackRoundTrip()
                                              : c.commit();
      if (s < 0) return state.SkipWithError("no answer");
      all.push_back(s);
      sum += s;
    }
    state.SetIterationTime(sum);
  }
  state.counters["p50_us"] = quantile(all, 0.5) * 1e6;
  state.counters["p99_us"] = quantile(all, 0.99) * 1e6;
}

}  // namespace

BENCHMARK_CAPTURE(BM_Latency, SendToStreamRecord, Road::Message)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Latency, AckRoundTrip, Road::AckRoundTrip)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Latency, SyncedCommit, Road::SyncedCommit)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Ends the service before the process exits (called from main).
void stopLatencyRig() {
  theLatencyRig.reset();
}
