// Peak memory of one large inline history chunk on the product's road, next to what holding the
// chunk whole takes.
//
// The chunk: a zlib-compressed HistorySync record of many small conversations (a few short text
// messages each), inflating to about kInflatedMiB. Each benchmark run forks a child that starts
// from the compressed payload alone and reports how far its peak resident size (VmHWM, reset
// through /proc/self/clear_refs when the child starts) rose above its resident size then; the
// parent runs no threads while forking. Counters: peak_rss_growth_MiB per run; with the three
// repetitions, min, median and max.
//
//   BM_ProductRoad: the protocol client's history worker (the notification queued as the message
//     handling queues it, the blob downloaded from the notification, checked in one pass, its
//     conversations streamed to the event's handler) and the service's receiver storing the chunk
//     in batches into the service's database, as the running service does.
//   BM_WholeRecord: the physical reference, what the road before streaming held: the whole blob
//     inflated into one buffer and decoded into one HistorySync record with every conversation.
#include "services/wa/db.hpp"
#include "services/wa/directory.hpp"
#include "services/wa/log.hpp"
#include "services/wa/queue.hpp"
#include "services/wa/receiver.hpp"
#include "tandri/client.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "tandri/store/noop_store.hpp"
#include "tandri/types/events/events.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>

namespace {

namespace ev = tandri::events;
using HS = WAWebProtobufsHistorySync::HistorySync;

constexpr size_t kInflatedMiB = 64;

// The resident size now and the peak since the last reset, in KiB, from /proc/self/status.
size_t statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::stoul(line.substr(n + 1));
  }
  return 0;
}

// The compressed chunk: conversations of five short text messages each, all different, until
// about kInflatedMiB. Written one conversation at a time into the deflate stream (a repeated field
// is its occurrences one after another), so that the parent never holds the record or its
// inflated bytes and the children start from a small heap.
const std::string& payload() {
  static const std::string compressed = [] {
    z_stream zs{};
    if (deflateInit(&zs, 1) != Z_OK) std::abort();
    std::string out;
    char buf[1 << 16];
    auto feed = [&](const std::string& bytes, int flush) {
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
      zs.avail_in = static_cast<uInt>(bytes.size());
      do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        deflate(&zs, flush);
        out.append(buf, sizeof buf - zs.avail_out);
      } while (zs.avail_out == 0);
    };
    HS header;
    header.set_synctype(HS::INITIAL_BOOTSTRAP);
    header.set_chunkorder(1);
    header.set_progress(100);
    feed(header.SerializeAsString(), Z_NO_FLUSH);
    size_t size = 0;
    for (int c = 0; size < (kInflatedMiB << 20); ++c) {
      HS one;
      auto* conv = one.add_conversations();
      const std::string chat = std::to_string(4915100000000LL + c) + "@s.whatsapp.net";
      conv->set_id(chat);
      conv->set_name("Contact " + std::to_string(c));
      conv->set_conversationtimestamp(1700000000 + c);
      for (int m = 0; m < 5; ++m) {
        auto* wm = conv->add_messages()->mutable_message();
        wm->mutable_key()->set_remotejid(chat);
        wm->mutable_key()->set_fromme(m % 2 == 0);
        wm->mutable_key()->set_id("3EB0" + std::to_string(c) + "X" + std::to_string(m));
        wm->set_messagetimestamp(1700000000 + c * 10 + m);
        wm->mutable_message()->set_conversation("message " + std::to_string(m) + " of conversation " + std::to_string(c));
      }
      const std::string bytes = one.SerializePartialAsString();  // the header carries the required type
      size += bytes.size();
      feed(bytes, Z_NO_FLUSH);
    }
    feed("", Z_FINISH);
    deflateEnd(&zs);
    return out;
  }();
  return compressed;
}

// The service's lookups with nothing stored (no LID pairs, contacts or secrets).
class EmptyDirectory final : public pv::wa::Directory {
 public:
  explicit EmptyDirectory(std::shared_ptr<tandri::Client> parser) : parser_(std::move(parser)) {}
  pv::wa::selfIDs self() override {
    return {tandri::ParseJID("4915100000001@s.whatsapp.net").value(), tandri::ParseJID("123456789@lid").value()};
  }
  pv::Result<tandri::JID> GetPNForLID(const tandri::Context&, const tandri::JID&) override { return tandri::JID{}; }
  pv::Result<tandri::JID> GetLIDForPN(const tandri::Context&, const tandri::JID&) override { return tandri::JID{}; }
  pv::Result<tandri::ContactInfo> GetContact(const tandri::Context&, const tandri::JID&) override {
    return tandri::ContactInfo{};
  }
  pv::Status PutPushName(const tandri::Context&, const tandri::JID&, const std::string&) override { return {}; }
  pv::Result<bool> HasMessageSecret(const tandri::Context&, const tandri::JID&, const tandri::JID&,
                                    const std::string&) override {
    return false;
  }
  pv::Result<std::shared_ptr<ev::Message>> ParseWebMessage(
      const tandri::JID& chat, const std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo>& msg) override {
    return parser_->ParseWebMessage(chat, msg);
  }

 private:
  std::shared_ptr<tandri::Client> parser_;
};

class NoGroups final : public pv::wa::GroupLookup {
 public:
  pv::Result<std::shared_ptr<const tandri::GroupInfo>> get(const tandri::Context&, const tandri::JID&, bool,
                                                           bool) override {
    return std::shared_ptr<const tandri::GroupInfo>{};
  }
  bool wouldWait(const tandri::JID&, bool) override { return false; }
  void remember(const tandri::Context&, std::shared_ptr<const tandri::GroupInfo>) override {}
  void markStale(const tandri::JID&) override {}
  void apply(const ev::GroupInfo&, const pv::wa::selfIDs&) override {}
};

// The product's road; an error text, empty when the chunk was stored.
std::string productRoad(const std::string& dir) {
  auto db = pv::wa::openDB(dir + "/wa.db", std::string(64, 'a'));
  if (!db) return db.error().message();
  pv::wa::Queue q{**db};
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pv::wa::Logger log(devnull);

  auto noop = std::make_shared<tandri::store::NoopStore>(pv::Error::make("bench store"));
  auto dev = std::make_shared<tandri::store::Device>();
  dev->ID = tandri::ParseJID("4915100000001:7@s.whatsapp.net").value();
  dev->LID = tandri::ParseJID("123456789:7@lid").value();
  dev->SetAllStores(noop);
  dev->LIDs = noop;
  dev->Container = noop;
  dev->PendingHistory = nullptr;  // nothing kept across restarts: the chunk goes straight to the worker
  tandri::ClientSettings settings;
  settings.historySyncMaxInflated = (kInflatedMiB + 64) << 20;
  auto cli = tandri::Client::NewClient(dev, nullptr, settings);
  EmptyDirectory names(cli);
  NoGroups groups;
  pv::wa::Receiver recv(**db, q, log, names, &groups, [] {});

  std::mutex mu;
  std::condition_variable cv;
  bool done = false, stored = false;
  cli->AddEventHandlerWithSuccessStatus([&](const ev::EventPtr& e) {
    if (!e->as<ev::HistorySync>()) return true;
    const bool ok = recv.handle(e);
    std::lock_guard l(mu);
    done = true;
    stored = ok;
    cv.notify_all();
    return ok;
  });
  auto notif = std::make_shared<WAWebProtobufsE2E::HistorySyncNotification>();
  notif->set_synctype(0);  // initial bootstrap
  notif->set_initialhistbootstrapinlinepayload(payload());
  if (auto st = cli->queueHistorySyncNotification(tandri::Context::background(), notif); !st) {
    return st.error().message();
  }
  notif.reset();
  std::unique_lock l(mu);
  cv.wait(l, [&] { return done; });
  if (!stored) return "the chunk was not stored";
  auto after = q.After(0, 1);
  if (!after || after->empty()) return "no record in the queue";
  return "";
}

std::string wholeRecord() {
  const std::string& in = payload();
  std::string inflated;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return "inflateInit";
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[1 << 16];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    inflated.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return "inflate";
  HS hs;
  if (!hs.ParseFromString(inflated)) return "parse";
  benchmark::DoNotOptimize(hs.conversations_size());
  return "";
}

// Runs `road` in a child; its peak resident growth in MiB, or an error text.
std::string inChild(const std::function<std::string()>& road, double& growthMiB) {
  int p[2];
  if (::pipe(p) != 0) return "pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork";
  if (pid == 0) {
    ::close(p[0]);
    {
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";
    }
    ::malloc_trim(0);
    const size_t base = statusKiB("VmRSS:");
    std::string err = road();
    const size_t peak = statusKiB("VmHWM:");
    std::string out = err.empty() ? std::to_string(peak > base ? peak - base : 0) : "!" + err;
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child ended abnormally";
  if (got.empty()) return "no answer from the child";
  if (got[0] == '!') return got.substr(1);
  growthMiB = static_cast<double>(std::stoul(got)) / 1024.0;
  return "";
}

void run(benchmark::State& st, const std::function<std::string()>& road) {
  (void)payload();
  double growth = 0;
  for (auto _ : st) {
    if (auto err = inChild(road, growth); !err.empty()) {
      st.SkipWithError(err.c_str());
      return;
    }
  }
  st.counters["peak_rss_growth_MiB"] = growth;
  st.counters["compressed_MiB"] = static_cast<double>(payload().size()) / (1 << 20);
  st.counters["inflated_MiB"] = static_cast<double>(kInflatedMiB);
}

void BM_ProductRoad(benchmark::State& st) {
  const std::string dir = std::filesystem::temp_directory_path() / ("pv-history-bench-" + std::to_string(::getpid()));
  run(st, [&] {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string err = productRoad(dir);
    std::filesystem::remove_all(dir);
    return err;
  });
}

void BM_WholeRecord(benchmark::State& st) { run(st, wholeRecord); }

double minOf(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double maxOf(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// Three runs of one iteration each (a run is a whole chunk), with their min, median and max.
void threeRuns(benchmark::internal::Benchmark* b) {
  b->Iterations(1)
      ->Repetitions(3)
      ->ComputeStatistics("min", minOf)
      ->ComputeStatistics("max", maxOf)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

BENCHMARK(BM_ProductRoad)->Apply(threeRuns);
BENCHMARK(BM_WholeRecord)->Apply(threeRuns);

}  // namespace
