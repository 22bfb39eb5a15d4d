// Media transfers next to their physical references, in the same run, on a 16 MiB file served by
// the loopback media host:
//   - BM_MediaDownload (Client::DownloadTo: libcurl, SHA-256 of the file and of the plaintext,
//     HMAC, AES-256-CBC, into a counting sink) next to BM_BareCurlDownload (libcurl into a
//     counting sink) and BM_AesCbcDecrypt (OpenSSL alone over the same bytes);
//   - BM_MediaDownloadSized: the same for 16 KiB to 1 MiB (where the checks start their workers);
//   - BM_MediaUpload (Client::Upload: encryption into the spool file, then the POST) next to
//     BM_BareCurlUpload (a POST of the same number of bytes from memory) and BM_AesCbcEncrypt;
//   - BM_Upload100MiBPeak: one 100 MiB upload from a generating reader, reporting the process's
//     peak resident memory above its level before the upload (VmHWM reset through clear_refs).
// The host hashes uploads through a fixed buffer (discard mode), so its memory does not count.
#include "tandri/client.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/store/sqlstore/container.hpp"
#include "tandri/store/sqldb/sqldb.hpp"
#include "testing/devices/linked_device.hpp"
#include "testing/fakewa/fake_wa.hpp"
#include "testing/mediahost/media_host.hpp"
#include "testing/wsserver/test_ca.hpp"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>

using namespace tandri;

namespace {

// 16,777,216 bytes, a multiple of the 16-byte AES block. cbc() relies on that, since it switches
// padding off.
constexpr size_t kSize = 16u << 20;

// The set-up shared by the benchmarks. The constructor stops at the first failed step and leaves
// its reason in `error`, with later members still empty, so a benchmark must check `error` before
// it touches anything else here.
struct Env {
  std::optional<testing::TestCA> ca;
  std::unique_ptr<testing::MediaHost> host;
  std::unique_ptr<testing::FakeWA> server;
  std::shared_ptr<sqldb::DB> db;
  std::shared_ptr<store::Container> container;
  std::shared_ptr<Client> cli;
  pv::Bytes plain;
  UploadResponse up;
  std::map<size_t, UploadResponse> small;  // files of the sized download benchmark
  std::string error;

  Env() {
    auto c = testing::TestCA::make("Media Bench CA");
    auto h = c ? testing::MediaHost::start(*c) : pv::fail("ca");
    auto s = testing::FakeWA::start({});
    if (!c || !h || !s) {
      error = "servers";
      return;
    }
    ca = *c;
    host = std::move(*h);
    server = std::move(*s);
    auto conn = testing::serveMediaConn(*server);
    testing::updateMediaConn(conn, [&](auto& m) { m.hosts = {host->hostname()}; });
    // The fake server and the media host have certificates from different CAs, so the HTTP client
    // is given both, joined in one PEM string.
    ChatEndpoint::useForTesting({server->url(), "https://web.whatsapp.com", server->rootPublicKey(),
                                 HTTPClient{false, server->caPEM() + ca->caCertPEM}});
    // Connections in this process that open the same name with cache=shared see one in-memory
    // database. SQLite keeps foreign_keys per connection, which is why it is set in the callback
    // that receives a connection.
    auto d = sqldb::DB::open("file:media-bench?mode=memory&cache=shared", [](sqldb::Conn& c) -> pv::Status {
      if (auto r = c.exec("PRAGMA foreign_keys=ON;"); !r) return pv::fail(r.error());
      return {};
    });
    if (!d) {
      error = "database";
      return;
    }
    db = *d;
    container = *store::Container::NewWithDB(db, "sqlite3", nullptr);
    (void)container->Upgrade(Context::background());
    auto device = container->NewDevice();
    testing::markLinked(*device, ParseJID("1234567890:5@s.whatsapp.net").value());
    (void)container->PutDevice(Context::background(), *device);
    ClientSettings st;
    // One to two hours is far longer than a normal run, which keeps keep-alive traffic out of the
    // timings.
    st.keepAliveIntervalMin = std::chrono::hours(1);
    st.keepAliveIntervalMax = std::chrono::hours(2);
    cli = Client::NewClient(device, nullptr, st);
    if (!cli->Connect() || !cli->WaitForConnection(std::chrono::seconds(10))) {
      error = "login";
      return;
    }
    plain.resize(kSize);
    // The product is taken in size_t, shifted, and cut to its low byte, giving a repeatable
    // pattern: i = 0, 1, 2 give 0, 187, 119.
    for (size_t i = 0; i < kSize; ++i) plain[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    auto u = cli->Upload(Context::background(), plain, MediaDocument);
    if (!u) {
      error = u.error().message();
      return;
    }
    up = *u;
    // The keys are plain sizes in bytes (16 << 10 is stored under 16384) and must cover every Arg
    // of BM_MediaDownloadSized, which looks them up with at().
    for (size_t n : {size_t(16) << 10, size_t(64) << 10, size_t(256) << 10, size_t(1) << 20}) {
      auto s = cli->Upload(Context::background(), pv::ByteView(plain).first(n), MediaDocument);
      if (!s) {
        error = s.error().message();
        return;
      }
      small[n] = *s;
    }
    // Turned on only after the uploads above, because the download benchmarks fetch those files
    // back from the host.
    host->setDiscardUploads(true);
  }
  ~Env() {
    // The client is null when set-up failed before it was created.
    if (cli) cli->Disconnect();
  }
};

// Built on the first call, which the benchmarks make before their timed loop. A failed set-up is
// not tried again: later callers see the same `error`.
Env& env() {
  static Env e;
  return e;
}

class CountingSink final : public MediaSink {
 public:
  size_t n = 0;
  pv::Status write(pv::ByteView c) override {
    n += c.size();
    return {};
  }
  // Starts the count again, so bytes of an abandoned attempt are not added to those of the next
  // one.
  pv::Status restart() override {
    n = 0;
    return {};
  }
};

// A libcurl write callback: the ignored size argument is always 1, so n is the byte count.
// Returning anything other than n would make libcurl abort the transfer.
size_t countBytes(char*, size_t, size_t n, void* user) {
  *static_cast<size_t*>(user) += n;
  return n;
}

// Makes a fresh handle, which the caller frees with curl_easy_cleanup. As no handle is reused,
// each bare transfer also pays for its own connection and TLS handshake.
CURL* bareHandle(const std::string& url) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // CURL_BLOB_COPY makes libcurl take its own copy during the setopt call, so this local struct
  // may go out of scope before the transfer.
  curl_blob blob{const_cast<char*>(env().ca->caCertPEM.data()), env().ca->caCertPEM.size(), CURL_BLOB_COPY};
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  return c;
}

// Downloads of the file `up` describes, as a sender's document message carries it.
void download(benchmark::State& state, const UploadResponse& up, size_t size) {
  Env& e = env();
  WAWebProtobufsE2E::DocumentMessage doc;
  doc.set_directpath(up.DirectPath);
  doc.set_mediakey(std::string(pv::text(up.MediaKey)));
  doc.set_fileencsha256(std::string(pv::text(up.FileEncSHA256)));
  doc.set_filesha256(std::string(pv::text(up.FileSHA256)));
  // Env's constructor and the upload benchmarks leave discard mode on, so it is switched back here
  // whatever ran before.
  e.host->setDiscardUploads(false);
  auto item = downloadableRecord(doc);
  for (auto _ : state) {
    CountingSink sink;
    if (auto st = e.cli->DownloadTo(Context::background(), *item, sink); !st) return state.SkipWithError(st.error().message().c_str());
    benchmark::DoNotOptimize(sink.n);
  }
  // Counts plaintext bytes, so the rate compares directly with the bare and AES figures, which
  // also use the plain size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_MediaDownload(benchmark::State& state) {
  Env& e = env();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  download(state, e.up, kSize);
}

// Smaller files, where the checks may keep to the receiving thread (MediaPassLimits::parallelFrom).
void BM_MediaDownloadSized(benchmark::State& state) {
  Env& e = env();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  size_t n = static_cast<size_t>(state.range(0));
  download(state, e.small.at(n), n);
}

void BM_BareCurlDownload(benchmark::State& state) {
  Env& e = env();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  std::string url = "https://" + e.host->hostname() + e.up.DirectPath;
  for (auto _ : state) {
    size_t n = 0;
    CURL* c = bareHandle(url);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, countBytes);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &n);
    CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    // The served file is the encrypted one, longer than kSize by its padding and MAC, hence a
    // lower bound instead of equality. The count matters because, without CURLOPT_FAILONERROR, an
    // HTTP error status still ends in CURLE_OK with a short body.
    if (rc != CURLE_OK || n < kSize) return state.SkipWithError("bare download");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// Times OpenSSL alone over e.plain in either direction. Decryption runs on the same bytes although
// they are no real ciphertext: with padding off, any whole number of blocks is accepted.
void cbc(benchmark::State& state, bool encrypt) {
  Env& e = env();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  uint8_t key[32] = {1}, iv[16] = {2};
  // EVP_CipherUpdate may need up to one block of room beyond its input, which the extra 32 bytes
  // cover.
  std::vector<uint8_t> out(kSize + 32);
  for (auto _ : state) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    EVP_CipherInit_ex(c, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(c, 0);  // the same block work without the padding check
    EVP_CipherUpdate(c, out.data(), &n1, e.plain.data(), static_cast<int>(kSize));
    // Has nothing left to write, as the input ends on a block boundary, so n2 stays 0.
    EVP_CipherFinal_ex(c, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(c);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
void BM_AesCbcDecrypt(benchmark::State& state) { cbc(state, false); }
void BM_AesCbcEncrypt(benchmark::State& state) { cbc(state, true); }

void BM_MediaUpload(benchmark::State& state) {
  Env& e = env();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  e.host->setDiscardUploads(true);
  for (auto _ : state) {
    auto u = e.cli->Upload(Context::background(), e.plain, MediaDocument);
    if (!u) return state.SkipWithError(u.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_BareCurlUpload(benchmark::State& state) {
  Env& e = env();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  std::string url = "https://" + e.host->hostname() + "/bare";
  for (auto _ : state) {
    size_t n = 0;
    CURL* c = bareHandle(url);
    // libcurl keeps only the pointer, so e.plain must outlive the transfer. The size has to be
    // given explicitly: the data is binary and its first byte is 0, so measuring it as a C string
    // would give an empty body.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, e.plain.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kSize));
    // A header name with nothing after the colon removes that header, so libcurl does not wait for
    // a "100 Continue" before sending the body.
    curl_slist* h = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, countBytes);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &n);
    CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    // libcurl does not copy the header list, so it is freed only once the handle is gone.
    curl_slist_free_all(h);
    if (rc != CURLE_OK) return state.SkipWithError("bare upload");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// Reads one number from the process status, or -1 if no line starts with `field`. The field must
// include its colon: for "VmHWM:    5120 kB", stol skips the blanks after it and stops before the
// unit, giving 5120.
long statusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

void BM_Upload100MiBPeak(benchmark::State& state) {
  Env& e = env();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  e.host->setDiscardUploads(true);
  constexpr uint64_t kBig = 100ull << 20;
  for (auto _ : state) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets VmHWM to the current VmRSS
    long before = statusKiB("VmHWM:");  // the reset peak: the resident size at this point
    uint64_t made = 0;
    // Produces the body piece by piece, so the 100 MiB never exist in memory on the reader's side.
    // The last piece is cut to what remains, and after that n is 0, which tells the end.
    MediaReader gen = [&](std::span<uint8_t> out) -> pv::Result<size_t> {
      size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), kBig - made));
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((made + i) * 2654435761u >> 13);
      made += n;
      return n;
    };
    auto u = e.cli->UploadFrom(Context::background(), gen, kBig, MediaVideo);
    if (!u) return state.SkipWithError(u.error().message().c_str());
    state.counters["rss_before_KiB"] = static_cast<double>(before);
    // Read straight after the upload, while VmHWM still holds the highest resident size since the
    // reset.
    state.counters["peak_above_KiB"] = static_cast<double>(statusKiB("VmHWM:") - before);
  }
}

}  // namespace

// Registered first, so in the default order it runs before the others: free memory they left
// resident would raise the starting level and hide part of this peak. One iteration, since the
// counters are assigned, not summed.
BENCHMARK(BM_Upload100MiBPeak)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MediaDownload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCurlDownload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MediaDownloadSized)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AesCbcDecrypt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MediaUpload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCurlUpload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AesCbcEncrypt)->Unit(benchmark::kMillisecond);
