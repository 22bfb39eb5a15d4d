// The event queue and stream of the service, each next to its physical reference in the same run:
//   Push of a 600-byte record  vs  a bare single-row INSERT loop on the same encrypted database;
//   draining 100,000 stored records over a loopback stream with an ack every 200 (the reader
//   waiting for each ack's answer: arg 0; one ack in flight: arg 1)  vs  the bare SQLite loop of
//   the same batches on the same encrypted database (SELECT 200, DELETE up to the last), its
//   deletes committed at the queue's acknowledgement durability (synchronous=NORMAL, SQLite's own
//   checkpoint every 1000 log frames: arg 0, the reference) or with a sync each (arg 1). Both
//   drains start from the same files (the records checkpointed into the database, no log). The
//   stream's counters split its time into waiting for chunks and waiting for acks; every drain
//   reports the log's size when it ends (log_mb); push-to-client latency on an idle stream
//   (p50/p99 counters, microseconds);
//   storing 20 records back to back while 300 event streams are open  vs  the same with 10 streams
//   (the arg), each stream woken by every record as it is stored: the time of the 20 pushes, and
//   (counters) the time until every stream has all of them, the pooled statements per record and
//   the connections opened meanwhile.
//
// Syncs and other system calls of the timed parts alone: when PV_BENCH_PERF_CTL names the control
// fifo of `perf stat -D -1 --control=fifo:CTL,ACK` (and PV_BENCH_PERF_ACK its answer fifo), each
// drain turns the counters on at its start and off at its end, e.g.
//   perf stat -D -1 --control=fifo:/tmp/ctl,/tmp/ack -e syscalls:sys_enter_fdatasync bench_wa ...
#include "services/wa/db.hpp"
#include "services/wa/httpserver.hpp"
#include "services/wa/queue.hpp"
#include "services/wa/server.hpp"
#include "services/wa/tests/client.hpp"
#include "services/wa/tests/fixture.hpp"
#include "tandri/store/cryptvfs/cryptvfs.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace pv::wa {
namespace {

using namespace std::chrono_literals;

const std::string kKey(64, 'b');

// Turns perf's counters on or off (see above); waits for perf's answer so that nothing timed runs
// uncounted.
void perfCtl(std::string_view command) {
  const char* ctl = std::getenv("PV_BENCH_PERF_CTL");
  if (!ctl) return;
  if (int fd = ::open(ctl, O_WRONLY | O_CLOEXEC); fd >= 0) {
    (void)!::write(fd, command.data(), command.size());
    ::close(fd);
  }
  if (const char* ack = std::getenv("PV_BENCH_PERF_ACK")) {
    if (int fd = ::open(ack, O_RDONLY | O_CLOEXEC); fd >= 0) {
      char answer[16];
      (void)!::read(fd, answer, sizeof answer);
      ::close(fd);
    }
  }
}

// The log's size in MiB (0 without one).
double logMiB(const std::string& db) {
  std::error_code ec;
  auto n = std::filesystem::file_size(db + "-wal", ec);
  return ec ? 0 : double(n) / (1 << 20);
}

std::string filler() { return std::string(600 - 30, 'x'); }  // the record's JSON is about 600 bytes

struct Fixture {
  test::TempDir dir;
  std::shared_ptr<tandri::sqldb::DB> db;
  std::unique_ptr<Queue> q;
  Fixture() {
    auto d = openDB(dir.path() + "/wa.db", kKey);
    if (!d) throw std::runtime_error(d.error().message());
    db = *d;
    q = std::make_unique<Queue>(*db);
  }
};

void BM_Push600(benchmark::State& state) {
  Fixture f;
  auto rec = pv::json::Value::object().set("type", "message").set("text", filler());
  for (auto _ : state) {
    auto seq = f.q->Push(rec);
    benchmark::DoNotOptimize(seq);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Push600)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The reference: one prepared INSERT of the same bytes per iteration through SQLite's own API on
// the same encrypted, write-ahead-logged database file (autocommit, like Push).
void BM_BareInsert600(benchmark::State& state) {
  Fixture f;
  (void)tandri::cryptvfs::registerVfs();
  sqlite3* db = nullptr;
  std::string uri = "file:" + f.dir.path() + "/wa.db?vfs=" + tandri::cryptvfs::kVfsName;
  sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr);
  std::string setup = "PRAGMA key='" + kKey + "'; PRAGMA busy_timeout=10000; PRAGMA journal_mode=WAL;";
  sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO pv_events (body) VALUES (?)", -1, &st, nullptr);
  std::string body = pv::json::write(pv::json::Value::object().set("text", filler()).set("type", "message"));
  for (auto _ : state) {
    sqlite3_bind_text(st, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareInsert600)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::string seedBody() {
  return pv::json::write(pv::json::Value::object().set("text", filler()).set("type", "message"));
}

// Stores n records in one transaction, then empties the log into the database, so that both drains
// start from the same files: the records in the database, no log (a log left long by the seed
// would make the drain's first frames rewrite its dead blocks, which the bare loop, reopening the
// file, never meets).
pv::Status seed(tandri::sqldb::DB& db, int n) {
  const std::string body = seedBody();
  const auto bg = tandri::Context::background();
  auto st = db.doTxn(bg, [&](const tandri::Context& ctx) -> pv::Status {
    for (int i = 0; i < n; i++) {
      auto r = db.exec(ctx, "INSERT INTO pv_events (body) VALUES (?)", {body});
      if (!r) return pv::fail(r.error());
    }
    return {};
  });
  if (!st) return st;
  auto r = db.query(bg, "PRAGMA wal_checkpoint(TRUNCATE)");
  if (!r) return pv::fail(r.error());
  return {};
}

struct LiveAPI {
  Fixture f;
  test::FakeWA wa;
  test::CapturedLog cap;
  std::unique_ptr<HttpServer> http;
  std::unique_ptr<Server> api;
  LiveAPI() {
    http = std::move(*HttpServer::listen(0));
    api = std::make_unique<Server>(pv::view(test::kToken), http->port(), wa, *f.q, *cap.log);
    http->serve(api->Handler());
  }
  ~LiveAPI() { http->close(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(http->port()); }
};

// Seeds 100,000 records (untimed), then streams them all while a second connection acks every
// 200, as the parent does. Arg 0: the reader waits for each ack's answer before it reads on, so
// every ack lies on the drain's path; arg 1: it sends the ack and reads on, collecting the answer
// before its next ack (one ack in flight), so the service's reading and deleting may overlap. The
// clock stops with the last ack's answer. An ack that is not answered 200 fails the benchmark.
void BM_StreamDrain100k(benchmark::State& state) {
  const int n = 100000;
  const bool inFlight = state.range(0) != 0;
  for (auto _ : state) {
    LiveAPI live;
    if (auto st = seed(*live.f.db, n); !st) state.SkipWithError(st.error().message().c_str());
    test::RawClient stream(live.http->port()), acks(live.http->port());
    perfCtl("enable\n");
    auto t0 = std::chrono::steady_clock::now();
    stream.send(test::RawClient::request("GET", "/v1/events", live.host(), "Bearer " + test::kToken));
    stream.head();
    stream.chunk();
    int got = 0;
    int64_t last = 0;
    double waitChunks = 0, waitAcks = 0;
    bool pending = false;  // an ack whose answer has not been read
    auto answer = [&] {
      auto ta = std::chrono::steady_clock::now();
      auto h = acks.head();
      if (!h || h->status != 200 || !acks.body(*h)) state.SkipWithError("ack failed");
      waitAcks += std::chrono::duration<double>(std::chrono::steady_clock::now() - ta).count();
      pending = false;
    };
    while (got < n) {
      auto tc = std::chrono::steady_clock::now();
      auto c = stream.chunk();
      waitChunks += std::chrono::duration<double>(std::chrono::steady_clock::now() - tc).count();
      if (!c) {
        state.SkipWithError("stream ended");
        break;
      }
      for (size_t pos = 0; (pos = c->find("id: ", pos)) != std::string::npos; pos += 4) {
        got++;
        last = std::stoll(c->substr(pos + 4, 20));
      }
      if (got % 200 == 0) {
        if (pending) answer();
        acks.send(test::RawClient::request("POST", "/v1/ack", live.host(), "Bearer " + test::kToken,
                                           "{\"seq\":" + std::to_string(last) + "}"));
        pending = true;
        if (!inFlight) answer();
      }
    }
    if (pending) answer();
    perfCtl("disable\n");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    state.counters["chunks_s"] = waitChunks;
    state.counters["acks_s"] = waitAcks;
    state.counters["log_mb"] = logMiB(live.f.dir.path() + "/wa.db");
    if (live.f.q->Pending() != 0) state.SkipWithError("records left after the drain");
    stream.close();
    acks.close();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StreamDrain100k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// The same batches straight on SQLite: the floor of the drain's database work.
void BM_BareDrain100k(benchmark::State& state) {
  const int n = 100000;
  for (auto _ : state) {
    Fixture f;
    if (auto st = seed(*f.db, n); !st) state.SkipWithError(st.error().message().c_str());
    f.db->close();
    sqlite3* db = nullptr;
    std::string uri = "file:" + f.dir.path() + "/wa.db?vfs=" + tandri::cryptvfs::kVfsName;
    sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr);
    std::string setup = "PRAGMA key='" + kKey + "'; PRAGMA busy_timeout=10000; PRAGMA journal_mode=WAL;" +
                        (state.range(0) ? "" : "PRAGMA synchronous=NORMAL;");
    sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt *sel = nullptr, *del = nullptr;
    sqlite3_prepare_v2(db, "SELECT seq, body FROM pv_events WHERE seq > ? ORDER BY seq LIMIT 200", -1, &sel, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM pv_events WHERE seq <= ?", -1, &del, nullptr);
    perfCtl("enable\n");
    auto t0 = std::chrono::steady_clock::now();
    int64_t after = 0;
    size_t bytes = 0;
    for (int got = 0; got < n;) {
      sqlite3_bind_int64(sel, 1, after);
      const int before = got;
      while (sqlite3_step(sel) == SQLITE_ROW) {
        after = sqlite3_column_int64(sel, 0);
        bytes += static_cast<size_t>(sqlite3_column_bytes(sel, 1));
        got++;
      }
      sqlite3_reset(sel);
      if (got == before) {
        state.SkipWithError("records missing");
        break;
      }
      sqlite3_bind_int64(del, 1, after);
      if (sqlite3_step(del) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
      sqlite3_reset(del);
    }
    perfCtl("disable\n");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(bytes);
    state.counters["log_mb"] = logMiB(f.dir.path() + "/wa.db");
    sqlite3_finalize(sel);
    sqlite3_finalize(del);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BareDrain100k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// One push at a time to an idle stream; the time until its chunk arrives.
void BM_PushToClientLatency(benchmark::State& state) {
  LiveAPI live;
  test::RawClient stream(live.http->port());
  stream.send(test::RawClient::request("GET", "/v1/events", live.host(), "Bearer " + test::kToken));
  stream.head();
  stream.chunk();
  auto rec = pv::json::Value::object().set("type", "message").set("text", filler());
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    (void)live.f.q->Push(rec);
    stream.chunk();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}
BENCHMARK(BM_PushToClientLatency)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseRealTime();

// The streams are opened (and their first, empty read done) before the clock starts; each
// iteration stores 20 records in a row, as a burst of received messages is stored, reads them
// from every stream and acknowledges them (untimed), so every iteration starts from an empty
// queue with every stream waiting.
void BM_PushWithStreamsOpen(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const int burst = 20;
  LiveAPI live;
  std::vector<std::unique_ptr<test::RawClient>> clients;
  for (int i = 0; i < streams; i++) {
    clients.push_back(std::make_unique<test::RawClient>(live.http->port()));
    clients.back()->send(test::RawClient::request("GET", "/v1/events", live.host(), "Bearer " + test::kToken));
    if (!clients.back()->head() || !clients.back()->chunk()) state.SkipWithError("stream did not open");
  }
  auto rec = pv::json::Value::object().set("type", "message").set("text", filler());
  double deliver = 0;
  uint64_t statements = 0, connects = 0;
  int64_t last = 0;
  for (auto _ : state) {
    const auto before = live.f.db->stats();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < burst; i++) {
      auto seq = live.f.q->Push(rec);
      if (!seq) state.SkipWithError(seq.error().message().c_str());
      last = seq ? *seq : last;
    }
    auto stored = std::chrono::steady_clock::now();
    for (auto& c : clients) {
      for (int got = 0; got < burst;) {
        auto ch = c->chunk();
        if (!ch) {
          state.SkipWithError("stream ended");
          return;
        }
        for (size_t pos = 0; (pos = ch->find("id: ", pos)) != std::string::npos; pos += 4) got++;
      }
    }
    deliver += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto after = live.f.db->stats();
    statements += after.acquires - before.acquires;
    connects += after.connects - before.connects;
    state.SetIterationTime(std::chrono::duration<double>(stored - t0).count());
    (void)live.f.q->Ack(last);
  }
  const double records = double(state.iterations()) * burst;
  state.counters["deliver_ms"] = 1000 * deliver / double(state.iterations());
  state.counters["stmts_per_rec"] = double(statements) / records;
  state.counters["connects"] = double(connects);
  state.SetItemsProcessed(int64_t(records));
}
BENCHMARK(BM_PushWithStreamsOpen)->Arg(10)->Arg(300)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

}  // namespace
}  // namespace pv::wa
