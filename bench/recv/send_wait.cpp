// What a send waits for while a burst is being received. A received batch holds the Signal
// library's lock and the database's write lock from its first decryption to its commit, and a
// send needs both (it encrypts under the library's lock, then stores what it sent). A probe
// thread takes the two as a send does (the lock, then one small write transaction) every 2 ms
// while 1,000 pre-key messages of a new peer go through the client and a queue push per message
// on the service's own database (the encrypting file layer, its sync settings), and with nothing
// being received in the same run: the probe's wait, p50/p99/max of each.
#include "bench/recv/bench_client.hpp"
#include "services/wa/db.hpp"
#include "services/wa/queue.hpp"
#include "tandri/binary/attrs.hpp"
#include "tandri/client.hpp"
#include "tandri/store/signal_context.hpp"
#include "testing/fakepeer/fake_peer.hpp"
#include "testing/fakepeer/stanzas.hpp"
#include "testing/fakewa/fake_wa.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <unistd.h>

using namespace tandri;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 1000;
const JID kSelf = ParseJID("1234567890:5@s.whatsapp.net").value();

struct WaitRig {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pv-send-wait-" + std::to_string(::getpid()));
  std::unique_ptr<testing::FakeWA> server;
  std::shared_ptr<sqldb::DB> db;
  std::unique_ptr<pv::wa::Queue> queue;
  std::shared_ptr<store::Container> container;
  std::shared_ptr<store::Device> device;
  std::shared_ptr<Client> cli;
  std::atomic<int> stored{0};

  bool start() {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto fw = testing::FakeWA::start({});
    if (!fw) return false;
    server = std::move(*fw);
    ChatEndpoint::useForTesting({server->url(), "https://web.whatsapp.com", server->rootPublicKey(), HTTPClient{false, server->caPEM()}});
    auto d = pv::wa::openDB((dir / "wa.db").string(), std::string(64, 'b'));
    if (!d) return false;
    db = *d;
    queue = std::make_unique<pv::wa::Queue>(*db);
    auto made = pv::bench::makeBenchClient(db, kSelf);
    container = made.container;
    device = made.device;
    cli = made.cli;
    // As the service's receiver: the message's record joins the batch's transaction.
    cli->AddEventHandlerWithSuccessStatus([this](const events::EventPtr& e) {
      if (e->kind() != events::Kind::Message) return true;
      bool ok = queue->PushRaw(R"({"type":"message","id":")" + e->as<events::Message>()->Info.ID + "\"}").has_value();
      if (ok) stored.fetch_add(1);
      return ok;
    });
    return cli->Connect() && cli->WaitForConnection(std::chrono::seconds(10)) && server->waitForPreKeyUploads(1);
  }
  ~WaitRig() {
    if (cli) cli->Disconnect();
    cli.reset();
    queue.reset();
    if (db) db->close();
    std::filesystem::remove_all(dir);
  }
};

// The probe's waits in microseconds, every 2 ms until `stop`; a failed write counts in `failed`.
// `lockWaits`: the part spent waiting for the library's lock.
std::vector<double> probe(sqldb::DB& db, const std::atomic<bool>& stop, std::atomic<int>& failed, std::vector<double>& lockWaits) {
  std::vector<double> waits;
  while (!stop) {
    auto t0 = Clock::now();
    {
      auto lock = store::lockSignalLibrary();
      lockWaits.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (!db.exec(Context::background(), "INSERT OR REPLACE INTO pv_kv (key, value) VALUES ('send_probe', 'x')")) ++failed;
    }
    waits.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return waits;
}

double at(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

void BM_SendWaitDuringReceive(benchmark::State& state) {
  WaitRig rig;
  if (!rig.start()) return state.SkipWithError("the client did not start");
  std::vector<double> busy, idle, busyLock;
  std::atomic<int> failed{0};
  int round = 0;
  for (auto _ : state) {
    ++round;
    testing::FakePeer peer(ParseJID("5556" + std::to_string(100000 + round) + ":1@s.whatsapp.net").value());
    if (!peer.startSession(*rig.server, kSelf)) return state.SkipWithError("no session");
    std::vector<Node> stanzas;
    for (int i = 0; i < kMessages; ++i) {
      auto part = peer.encrypt(kSelf, testing::textMessage("message number " + std::to_string(i)));
      if (!part) return state.SkipWithError("encrypt");
      stanzas.push_back(testing::messageStanza(peer.jid(), "W" + std::to_string(round) + "-" + std::to_string(i), {testing::encNode(*part)}));
    }
    // Nothing received: the probe alone for as long as a round takes, about.
    {
      std::atomic<bool> stop{false};
      std::vector<double> w, lw;
      std::thread t([&] { w = probe(*rig.db, stop, failed, lw); });
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      stop = true;
      t.join();
      idle.insert(idle.end(), w.begin(), w.end());
    }
    const int before = rig.stored.load();
    std::atomic<bool> stop{false};
    std::vector<double> w, lw;
    std::thread t([&] { w = probe(*rig.db, stop, failed, lw); });
    auto t0 = Clock::now();
    for (const auto& s : stanzas) {
      if (!rig.server->send(s)) {
        stop = true;
        t.join();
        return state.SkipWithError("send");
      }
    }
    while (rig.stored.load() < before + kMessages && Clock::now() - t0 < std::chrono::seconds(120)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    t.join();
    if (rig.stored.load() < before + kMessages) return state.SkipWithError("not every message was stored");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    busy.insert(busy.end(), w.begin(), w.end());
    busyLock.insert(busyLock.end(), lw.begin(), lw.end());
  }
  if (failed) return state.SkipWithError("the probe's write failed");
  state.counters["wait_busy_p50_us"] = at(busy, 0.5);
  state.counters["wait_busy_p99_us"] = at(busy, 0.99);
  state.counters["wait_busy_max_us"] = at(busy, 1.0);
  state.counters["wait_idle_p50_us"] = at(idle, 0.5);
  state.counters["wait_idle_p99_us"] = at(idle, 0.99);
  std::printf("a send's locks while 1,000 messages are received: p50 %.0f us, p99 %.0f us, max %.0f us (%zu probes; "
              "the library's lock alone p50 %.0f us, p99 %.0f us, max %.0f us); idle: p50 %.0f us, p99 %.0f us, max %.0f us\n",
              at(busy, 0.5), at(busy, 0.99), at(busy, 1.0), busy.size(), at(busyLock, 0.5), at(busyLock, 0.99),
              at(busyLock, 1.0), at(idle, 0.5), at(idle, 0.99), at(idle, 1.0));
}

}  // namespace

BENCHMARK(BM_SendWaitDuringReceive)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
