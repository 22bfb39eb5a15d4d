// "POST /v1/send-media" of 100 MiB through the service program (postvine-wa-loopback) against the
// loopback chat server, whose contact acknowledges the message, and the loopback media host, which
// hashes uploads through a fixed buffer (discard mode):
//   - BM_SendMedia100MiB: a body with a declared length (a file: one encryption pass);
//   - BM_SendMedia100MiBChunkedImage: a chunked image body, whose form shows only at its end (its
//     first 16 MiB are encrypted twice);
//   each reporting the service's resident peak above its idle level (VmHWM of the child reset
//   through /proc/<pid>/clear_refs right before the request) and the request's time;
//   - BM_BareCurlUpload100MiB: the physical reference for the time, a bare libcurl POST of the
//     same number of bytes from memory to the same media host.
// Run with --benchmark_repetitions=3 (interleaved by --benchmark_enable_random_interleaving).
#include "services/wa/db.hpp"
#include "services/wa/tests/client.hpp"
#include "services/wa/tests/loopback.hpp"
#include "services/wa/tests/proc.hpp"
#include "common/encoding.hpp"
#include "tandri/store/sqlstore/container.hpp"
#include "testing/devices/linked_device.hpp"
#include "testing/fakepeer/fake_peer.hpp"
#include "testing/fakewa/directory.hpp"
#include "testing/fakewa/fake_wa.hpp"
#include "testing/mediahost/media_host.hpp"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace std::chrono_literals;
namespace fake = tandri::testing;
using pv::wa::test::Proc;
using pv::wa::test::RawClient;

// 104,857,600 bytes, exactly 100 copies of the 1 MiB pattern; both the chunked body and the bare
// upload's body rely on this being a whole multiple.
constexpr size_t kBig = 100u << 20;
const std::string kToken = std::string(64, 'b');
const std::string kKey = std::string(64, 'a');

// The fixture shared by the benchmarks. The constructor brings up the chat server, media host,
// contact, stored device and then the service, and returns at the first step that fails with the
// reason in error. An empty error therefore means ready, and each benchmark checks it before using
// anything else.
struct Env {
  std::string dir;
  std::unique_ptr<fake::FakeWA> server;
  std::optional<fake::ServedMediaHost> media;
  fake::MediaHost* host = nullptr;
  std::unique_ptr<fake::FakeDirectory> directory;
  std::unique_ptr<fake::FakePeer> contact;
  std::unique_ptr<Proc> proc;
  int port = 0;
  int sends = 0;
  std::string pattern;  // 1 MiB, repeated to make a body
  std::string error;

  Env() {
    dir = (std::filesystem::temp_directory_path() / ("sendmedia-bench-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    auto s = fake::FakeWA::start({});
    if (!s) {
      error = s.error().message();
      return;
    }
    server = std::move(*s);
    auto m = fake::serveMediaHost(*server, "Send-Media Bench CA");
    if (!m) {
      error = m.error().message();
      return;
    }
    media = std::move(*m);
    // A borrowed pointer, valid only as long as media holds the host.
    host = media->host.get();
    host->setDiscardUploads(true);
    const tandri::JID lid = tandri::ParseJID("15550001234000@lid").value();
    contact = std::make_unique<fake::FakePeer>(lid);
    contact->publishBundle(*server);
    directory = std::make_unique<fake::FakeDirectory>(*server);
    directory->setLID(tandri::ParseJID("15550001234@s.whatsapp.net").value(), lid);
    directory->setDevices(lid, {{0, false}});
    // The device has to be in the database before the service starts, since the service opens the
    // same directory with the same key and must find a linked account to log in with.
    if (!storeDevice()) return;
    std::string caFile = dir + "/ca.pem";
    // The temporary stream is closed at the end of this statement, so the certificate is on disk
    // before the service is given its path.
    std::ofstream(caFile) << media->caPEM;
    proc = std::make_unique<Proc>(pv::wa::test::loopbackArgs(*server, caFile),
                                  PV_WA_LOOPBACK_BINARY);
    port = proc->start("{\"token\":\"" + kToken + "\",\"dbKey\":\"" + kKey + "\",\"dataDir\":\"" + dir + "\",\"port\":0}\n");
    if (port <= 0 || !connected()) {
      error = "service did not connect";
      return;
    }
    pattern.resize(1 << 20);
    // Takes bits 13 to 20 of the product, so neighbouring bytes differ: i = 0 gives 0, i = 1 gives
    // 187 (0xBB).
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 2654435761u >> 13);
    // Warm-up: sessions, the media connection and libcurl are set up before anything is measured.
    if (int st = send("kind=file&mime=application%2Foctet-stream&name=warm.bin", 1 << 20, false); st != 200) {
      error = "warm-up send answered " + std::to_string(st);
    }
  }
  ~Env() {
    // proc is null when set-up failed early. The service is stopped before its data directory is
    // removed, and the error_code overload keeps remove_all from throwing out of a destructor.
    if (proc) {
      proc->signal(SIGTERM);
      (void)proc->wait(5s);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  bool storeDevice() {
    auto db = pv::wa::openDB(dir + "/wa.db", kKey);
    // The comma operator stores the reason in error and then returns false.
    if (!db) return error = db.error().message(), false;
    auto container = tandri::store::Container::NewWithDB(*db, "sqlite3", nullptr);
    if (!container || !(*container)->Upgrade(tandri::Context::background())) return error = "device store", false;
    auto dev = (*container)->NewDevice();
    fake::markLinked(*dev, tandri::NewADJID("4915100000001", 0, 7));
    dev->LID = tandri::NewADJID("123456789", 0, 7);
    dev->LID.Server = "lid";
    if (!(*container)->PutDevice(tandri::Context::background(), *dev)) return error = "device", false;
    (*db)->close();
    return true;
  }

  // Polls up to 1,000 times with 10 ms between tries, so it gives up after 10 seconds at the
  // earliest. A failed read counts as not connected yet.
  bool connected() {
    for (int i = 0; i < 1000; i++) {
      RawClient c(port);
      c.send(RawClient::request("GET", "/v1/status", "127.0.0.1:" + std::to_string(port), "Bearer " + kToken));
      auto h = c.head();
      if (h && c.body(*h).value_or("").find("\"state\":\"connected\"") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // One send-media of `size` bytes; the answer's status.
  int send(const std::string& query, size_t size, bool chunked) {
    // "BE" plus 14 hex digits plus the terminating zero make 17. The counter gives each send its
    // own id; the warm-up gets BE00000000000001.
    char id[17];
    std::snprintf(id, sizeof id, "BE%014X", ++sends);
    RawClient c(port);
    std::string head = "POST /v1/send-media?chat=15550001234%40s.whatsapp.net&id=" + std::string(id) + "&" + query +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + kToken +
                       "\r\n" + (chunked ? "Transfer-Encoding: chunked" : "Content-Length: " + std::to_string(size)) +
                       "\r\n\r\n";
    if (!c.sendAll(head)) return 0;
    char len[32];
    // The chunk header is built once from the full pattern size, "100000" in hex for 1 MiB, and
    // precedes each chunk. A chunked size must therefore be a whole multiple of the pattern; only
    // a body with a declared length may end in a shorter piece.
    std::snprintf(len, sizeof len, "%zx\r\n", pattern.size());
    for (size_t off = 0; off < size; off += pattern.size()) {
      size_t n = std::min(pattern.size(), size - off);
      if (chunked && !c.sendAll(len)) return 0;
      if (!c.sendAll(pattern.substr(0, n)) || (chunked && !c.sendAll("\r\n"))) return 0;
    }
    // The zero-length chunk ends the body; without it the service would keep waiting for more.
    if (chunked && !c.sendAll("0\r\n\r\n")) return 0;
    // Status 0 stands for no answer or a broken connection, which callers treat like any other
    // status than 200.
    auto h = c.head(120s);
    return h ? h->status : 0;
  }

  // Matches the field at the start of a line, so pass it with its colon. stol skips the padding
  // and stops at the unit: "VmHWM:   51200 kB" gives 51200. A missing field gives -1.
  long childKiB(const char* field) {
    std::ifstream f("/proc/" + std::to_string(proc->pid()) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    }
    return -1;
  }
};

// Built on the first call, before that benchmark's timed loop, and destroyed at exit, which stops
// the service.
Env& env() {
  static Env e;
  return e;
}

void sendMedia(benchmark::State& state, const std::string& query, bool chunked) {
  Env& e = env();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    { std::ofstream("/proc/" + std::to_string(e.proc->pid()) + "/clear_refs") << "5"; }  // VmHWM := VmRSS
    // Right after the reset the peak equals the current resident size, so this reads the idle
    // level. With 40,000 KiB here and 58,000 after the send, the counter shows 18,000.
    long idle = e.childKiB("VmHWM:");
    state.ResumeTiming();
    int status = e.send(query, kBig, chunked);
    state.PauseTiming();
    if (status != 200) return state.SkipWithError(("send-media answered " + std::to_string(status)).c_str());
    state.counters["idle_KiB"] = static_cast<double>(idle);
    state.counters["peak_above_idle_KiB"] = static_cast<double>(e.childKiB("VmHWM:") - idle);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

void BM_SendMedia100MiB(benchmark::State& state) {
  sendMedia(state, "kind=file&mime=application%2Foctet-stream&name=big.bin", false);
}

void BM_SendMedia100MiBChunkedImage(benchmark::State& state) {
  sendMedia(state, "kind=image&mime=image%2Fjpeg&name=big.jpg", true);
}

// Returning the full count tells libcurl the data was consumed; a smaller number would abort the
// transfer. Without a callback the answer would go to stdout, into the benchmark's report.
size_t countBytes(char*, size_t, size_t n, void*) { return n; }

void BM_BareCurlUpload100MiB(benchmark::State& state) {
  Env& e = env();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  std::string body;
  body.reserve(kBig);
  while (body.size() < kBig) body += e.pattern;
  std::string url = "https://" + e.host->hostname() + "/bare";
  for (auto _ : state) {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // CURL_BLOB_COPY makes libcurl keep its own copy of the certificate.
    curl_blob blob{const_cast<char*>(e.media->ca.caCertPEM.data()), e.media->ca.caCertPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // libcurl does not copy this buffer, so body must outlive the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    // The explicit size is required because the pattern contains zero bytes, the very first among
    // them, and libcurl would otherwise measure the body with strlen.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kBig));
    // An empty Expect header stops libcurl from announcing the large body with "Expect:
    // 100-continue" and pausing for the reply, which would add to the measured time.
    curl_slist* h = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, countBytes);
    CURLcode rc = curl_easy_perform(c);
    // The header list is freed only after the handle that refers to it, and rc is checked after
    // both, so a failed upload releases them too.
    curl_easy_cleanup(c);
    curl_slist_free_all(h);
    if (rc != CURLE_OK) return state.SkipWithError("bare upload");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

}  // namespace

// One iteration sends one full body, so the memory counters describe a single request. Real time
// is used because much of the work happens in the service process, which this thread's CPU time
// would not include.
BENCHMARK(BM_SendMedia100MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SendMedia100MiBChunkedImage)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareCurlUpload100MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
