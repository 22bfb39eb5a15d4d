// Device store benchmarks, each next to its physical reference in the same run:
// - a session record stored and loaded through the Signal store adapter and the JSON converter
//   (against an in-memory session store, and against the SQL store), next to the library's own
//   serialise and deserialise of the same record, also taking turns with it in one row ("ratio");
//   the converter's two directions also alone;
// - a 5,000-pair LID map batch write, next to a bare insert loop of the same rows in one
//   transaction.
// Each iteration handles 1,000 records (or 5,000 pairs); items/s are records or pairs.
#include <benchmark/benchmark.h>
#include <signal/key_helper.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_record.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "tandri/store/signal_context.hpp"
#include "tandri/store/signal_record_json.hpp"
#include "tandri/store/signal_store.hpp"
#include "tandri/store/sqlstore/container.hpp"
#include "tandri/store/sqlstore/upgrades/upgrade.hpp"
#include "tandri/store/tests/signal_peer.hpp"

namespace {

using namespace tandri;
using namespace tandri::store;
constexpr int kRecords = 1000;
constexpr int kPairs = 5000;
const Context bg = Context::background();

// A session as it looks after some traffic both ways (chains, skipped keys, a previous state).
pv::Bytes realisticSession() {
  static const pv::Bytes bytes = [] {
    testing::SignalPeer alice("alice"), bob("bob");
    for (int round = 0; round < 2; round++) {
      session_pre_key_bundle* b = bob.bundle();
      alice.processBundle("bob", 0, b);
      SIGNAL_UNREF(b);
      for (int i = 0; i < 4; i++) {
        auto m = alice.encrypt("bob", 0, "message");
        if (i != 1) bob.decrypt("alice", 0, m.first, m.second);
        auto r = bob.encrypt("alice", 0, "reply");
        alice.decrypt("bob", 0, r.first, r.second);
      }
    }
    return alice.sessions.at("bob:0");
  }();
  return bytes;
}

// Sessions kept in memory: measures the adapter and the converter alone.
class MemorySessions final : public SessionStore {
 public:
  std::map<std::string, pv::Bytes> m;
  pv::Status DeleteAllSessions(Ctx, const std::string&) override { return {}; }
  pv::Status DeleteSession(Ctx, const std::string&) override { return {}; }
  pv::Result<std::map<std::string, pv::Bytes>> GetManySessions(Ctx, const std::vector<std::string>&) override { return m; }
  pv::Result<pv::Bytes> GetSession(Ctx, const std::string& a) override { return m[a]; }
  pv::Result<bool> HasSession(Ctx, const std::string& a) override { return m.count(a) > 0; }
  pv::Status MigratePNToLID(Ctx, const JID&, const JID&) override { return {}; }
  pv::Status PutManySessions(Ctx, const std::map<std::string, pv::Bytes>&) override { return {}; }
  pv::Status PutSession(Ctx, const std::string& a, pv::ByteView s) override {
    m[a] = pv::Bytes(s.begin(), s.end());
    return {};
  }
};

session_record* libraryRecord() {
  const auto& b = realisticSession();
  session_record* rec = nullptr;
  if (session_record_deserialize(&rec, b.data(), b.size(), signalContext()) != 0) throw std::runtime_error("record");
  return rec;
}

void storeAndLoad(benchmark::State& state, Device& device) {
  session_record* rec = libraryRecord();
  std::vector<std::string> names;
  for (int i = 0; i < kRecords; i++) names.push_back("peer" + std::to_string(i));
  for (auto _ : state) {
    SignalStore store(device, bg);
    for (int i = 0; i < kRecords; i++) {
      signal_protocol_address a = {names[i].c_str(), names[i].size(), 0};
      if (signal_protocol_session_store_session(store.get(), &a, rec) != 0) throw std::runtime_error("store");
      session_record* back = nullptr;
      if (signal_protocol_session_load_session(store.get(), &back, &a) != 0) throw std::runtime_error("load");
      SIGNAL_UNREF(back);
    }
  }
  SIGNAL_UNREF(rec);
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["json_bytes"] = static_cast<double>(sessionRecordToJSON(realisticSession()).value().size());
  state.counters["library_bytes"] = static_cast<double>(realisticSession().size());
}

// One round of the library's own serialise and deserialise of the record.
void libraryRound(session_record* rec) {
  signal_buffer* buf = nullptr;
  if (session_record_serialize(&buf, rec) != 0) throw std::runtime_error("serialise");
  session_record* back = nullptr;
  if (session_record_deserialize(&back, signal_buffer_data(buf), signal_buffer_len(buf), signalContext()) != 0)
    throw std::runtime_error("deserialise");
  signal_buffer_free(buf);
  SIGNAL_UNREF(back);
}

// The road a stored session takes: library serialise, our JSON both ways, library deserialise.
void converterRound(session_record* rec) {
  signal_buffer* buf = nullptr;
  if (session_record_serialize(&buf, rec) != 0) throw std::runtime_error("serialise");
  auto json = sessionRecordToJSON(pv::ByteView(signal_buffer_data(buf), signal_buffer_len(buf))).value();
  signal_buffer_free(buf);
  auto bytes = sessionRecordFromJSON(json).value();
  session_record* back = nullptr;
  if (session_record_deserialize(&back, bytes.data(), bytes.size(), signalContext()) != 0)
    throw std::runtime_error("deserialise");
  SIGNAL_UNREF(back);
}

// kRecords rounds of `round` per iteration.
void rounds(benchmark::State& state, void (*round)(session_record*)) {
  session_record* rec = libraryRecord();
  for (auto _ : state)
    for (int i = 0; i < kRecords; i++) round(rec);
  SIGNAL_UNREF(rec);
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// Reference: the library's own serialise and deserialise of the same record.
void BM_SessionLibrarySerialize(benchmark::State& state) { rounds(state, libraryRound); }
BENCHMARK(BM_SessionLibrarySerialize)->Unit(benchmark::kMillisecond);

// Library serialise + our JSON both ways + library deserialise, no store around it.
void BM_SessionConverter(benchmark::State& state) { rounds(state, converterRound); }
BENCHMARK(BM_SessionConverter)->Unit(benchmark::kMillisecond);

// The two above taking turns within each iteration (which goes first alternates), so both see
// the same load and the same heap; "ratio" is the converter's time over the library's.
void BM_SessionConverterVsLibrary(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  session_record* rec = libraryRecord();
  Clock::duration converter{}, library{};
  bool converterFirst = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; k++) {
      const bool converterTurn = (k == 0) == converterFirst;
      auto t0 = Clock::now();
      for (int i = 0; i < kRecords; i++) converterTurn ? converterRound(rec) : libraryRound(rec);
      (converterTurn ? converter : library) += Clock::now() - t0;
    }
    converterFirst = !converterFirst;
  }
  SIGNAL_UNREF(rec);
  auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["converter_ms"] = ms(converter);
  state.counters["library_ms"] = ms(library);
  state.counters["ratio"] = ms(converter) / ms(library);
}
BENCHMARK(BM_SessionConverterVsLibrary)->Unit(benchmark::kMillisecond);

// The converter's two directions alone, on the library's bytes of the same record.
void BM_SessionToJSON(benchmark::State& state) {
  const pv::Bytes& bytes = realisticSession();
  for (auto _ : state)
    for (int i = 0; i < kRecords; i++) benchmark::DoNotOptimize(sessionRecordToJSON(bytes));
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_SessionToJSON)->Unit(benchmark::kMillisecond);

void BM_SessionFromJSON(benchmark::State& state) {
  const std::string json = sessionRecordToJSON(realisticSession()).value();
  for (auto _ : state)
    for (int i = 0; i < kRecords; i++) benchmark::DoNotOptimize(sessionRecordFromJSON(json));
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_SessionFromJSON)->Unit(benchmark::kMillisecond);

void BM_SessionAdapterInMemory(benchmark::State& state) {
  Device d;
  d.Sessions = std::make_shared<MemorySessions>();
  storeAndLoad(state, d);
}
BENCHMARK(BM_SessionAdapterInMemory)->Unit(benchmark::kMillisecond);

struct TempStore {
  std::filesystem::path dir;
  std::shared_ptr<sqldb::DB> db;
  std::shared_ptr<Container> container;
  TempStore() {
    dir = std::filesystem::temp_directory_path() / ("tandri-store-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db = sqldb::DB::open("file:" + (dir / "b.db").string(), [](sqldb::Conn& c) -> pv::Status {
           auto r = c.exec("PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;");
           if (!r) return pv::fail(r.error());
           return {};
         }).value();
    container = Container::NewWithDB(db, "sqlite3", nullptr).value();
    if (!container->Upgrade(bg)) throw std::runtime_error("upgrade");
  }
  ~TempStore() {
    container.reset();
    db->close();
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_SessionAdapterSQL(benchmark::State& state) {
  TempStore t;
  auto d = t.container->NewDevice();
  d->ID = ParseJID("1:1@s.whatsapp.net").value();
  WAAdv::ADVSignedDeviceIdentity a;
  a.set_details("d");
  a.set_accountsignature(std::string(64, 'a'));
  a.set_accountsignaturekey(std::string(32, 'k'));
  a.set_devicesignature(std::string(64, 's'));
  d->Account = a;
  if (!t.container->PutDevice(bg, *d)) throw std::runtime_error("put device");
  // One transaction per iteration, as a decryption batch would write.
  for (auto _ : state) {
    auto st = d->EventBuffer->DoDecryptionTxn(bg, [&](Ctx tx) -> pv::Status {
      session_record* rec = libraryRecord();
      SignalStore store(*d, tx);
      for (int i = 0; i < kRecords; i++) {
        std::string name = "peer" + std::to_string(i);
        signal_protocol_address addr = {name.c_str(), name.size(), 0};
        if (signal_protocol_session_store_session(store.get(), &addr, rec) != 0) throw std::runtime_error("store");
        session_record* back = nullptr;
        if (signal_protocol_session_load_session(store.get(), &back, &addr) != 0) throw std::runtime_error("load");
        SIGNAL_UNREF(back);
      }
      SIGNAL_UNREF(rec);
      return {};
    });
    if (!st) throw std::runtime_error(st.error().message());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_SessionAdapterSQL)->Unit(benchmark::kMillisecond);

std::vector<LIDMapping> pairs(int round) {
  std::vector<LIDMapping> out;
  for (int i = 0; i < kPairs; i++) {
    std::string n = std::to_string(round) + "0" + std::to_string(i);
    out.push_back({ParseJID("9" + n + "@lid").value(), ParseJID("8" + n + "@s.whatsapp.net").value()});
  }
  return out;
}

// Writes a fresh batch of pairs per iteration into a fresh database.
template <class Write>
void lidBatches(benchmark::State& state, Write write) {
  TempStore t;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = pairs(round++);
    state.ResumeTiming();
    if (auto st = write(t, batch); !st) throw std::runtime_error(st.error().message());
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
}

void BM_LIDMapBatchWrite(benchmark::State& state) {
  lidBatches(state, [](TempStore& t, const std::vector<LIDMapping>& batch) {
    return t.container->LIDMap()->PutManyLIDMappings(bg, batch);
  });
}
BENCHMARK(BM_LIDMapBatchWrite)->Unit(benchmark::kMillisecond);

// Reference: the same rows with a bare insert loop in one transaction.
void BM_LIDMapBareInsertLoop(benchmark::State& state) {
  lidBatches(state, [](TempStore& t, const std::vector<LIDMapping>& batch) {
    return t.db->doTxn(bg, [&](const Context& tx) -> pv::Status {
      for (const auto& p : batch) {
        if (auto r = t.db->exec(tx, "INSERT INTO tandri_lid_map (lid, pn) VALUES (?1, ?2)", {p.LID.User, p.PN.User}); !r) {
          return pv::fail(r.error());
        }
      }
      return {};
    });
  });
}
BENCHMARK(BM_LIDMapBareInsertLoop)->Unit(benchmark::kMillisecond);

}  // namespace
