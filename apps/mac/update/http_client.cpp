// libcurl easy handles, one per request. The size limit is given to libcurl too, which refuses a
// response whose Content-Length says more before its body; the write callback cuts off one that
// sends more than it said or said nothing. The idle and low-speed limits of a download are kept in
// the progress callback (libcurl calls it at least once a second even while no data moves) so that
// they are not limited to whole seconds; the overall limit is libcurl's own time-out.
//
// Each request runs in a multi handle of its own, whose wait `cancel` interrupts with
// curl_multi_wakeup: a transfer that is waiting for a slow server ends at once, not at the next
// progress call. The multi handles in flight are registered under a mutex that `cancel` holds
// while it wakes them, so none is woken after it was cleaned up.
#include "apps/mac/update/http_client.hpp"

#include "common/format.hpp"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>

namespace postvine::update {

struct HttpClient::Transfers {
  std::mutex m;
  std::set<CURLM*> inFlight;
  std::atomic<bool> cancelled{false};
};

namespace {

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

struct Transfer {
  std::uint64_t limit = 0;
  pv::Bytes* body = nullptr;
  std::FILE* file = nullptr;
  std::uint64_t written = 0;
  bool tooLarge = false;
  std::chrono::milliseconds idle{0};
  std::chrono::steady_clock::time_point lastByte = std::chrono::steady_clock::now();
  bool idled = false;
  // Low speed: fewer than minBytes in a window that began at windowStart with windowBytes written.
  std::chrono::milliseconds window{0};
  std::uint64_t minBytes = 0;
  std::chrono::steady_clock::time_point windowStart = std::chrono::steady_clock::now();
  std::uint64_t windowBytes = 0;
  bool slow = false;
  std::chrono::milliseconds overall{0};
  const std::atomic<bool>* cancelled = nullptr;
};

size_t onData(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->lastByte = std::chrono::steady_clock::now();
  if (t->written + n > t->limit) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  if (t->file) {
    if (std::fwrite(data, 1, n, t->file) != n) return 0;
  } else {
    t->body->insert(t->body->end(), data, data + n);
  }
  t->written += n;
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancelled && t->cancelled->load()) return 1;
  const auto now = std::chrono::steady_clock::now();
  if (t->idle.count() > 0 && now - t->lastByte > t->idle) {
    t->idled = true;
    return 1;
  }
  if (t->window.count() > 0 && now - t->windowStart >= t->window) {
    if (t->written - t->windowBytes < t->minBytes) {
      t->slow = true;
      return 1;
    }
    t->windowStart = now;
    t->windowBytes = t->written;
  }
  return 0;
}

}  // namespace

HttpClient::HttpClient(UpdateSettings settings, std::string testCAPEM)
    : settings_(settings), testCA_(std::move(testCAPEM)), transfers_(std::make_shared<Transfers>()) {
  static CurlInit init;
}

const pv::Error& HttpClient::cancelledError() {
  static const pv::Error e = pv::Error::named("request cancelled");
  return e;
}

void HttpClient::cancel() const {
  std::lock_guard l(transfers_->m);
  transfers_->cancelled = true;
  for (CURLM* m : transfers_->inFlight) curl_multi_wakeup(m);
}

namespace {

Handle makeHandle(const std::string& url, const UpdateSettings& s, const std::string& ca) {
  Handle h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return h;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connectTimeout.count()));
  if (!ca.empty()) {
    curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }
  return h;
}

// curl_easy_perform, but in a multi handle registered with `transfers` while it runs, so that a
// cancel wakes its wait. CURLE_ABORTED_BY_CALLBACK when it was cancelled.
CURLcode performCancellable(CURL* c, HttpClient::Transfers& transfers) {
  using Multi = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
  Multi m(curl_multi_init(), curl_multi_cleanup);
  if (!m || curl_multi_add_handle(m.get(), c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  {
    std::lock_guard l(transfers.m);
    if (transfers.cancelled) {
      curl_multi_remove_handle(m.get(), c);
      return CURLE_ABORTED_BY_CALLBACK;
    }
    transfers.inFlight.insert(m.get());
  }
  CURLcode rc = CURLE_OK;
  for (int running = 1; running;) {
    if (transfers.cancelled) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_perform(m.get(), &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (!running) {
      int left = 0;
      CURLMsg* msg = curl_multi_info_read(m.get(), &left);
      rc = msg && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_FAILED_INIT;
      break;
    }
    // At most a second between the progress calls that keep the idle and low-speed limits.
    if (curl_multi_poll(m.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  {
    std::lock_guard l(transfers.m);
    transfers.inFlight.erase(m.get());
  }
  curl_multi_remove_handle(m.get(), c);
  return rc;
}

pv::Status perform(CURL* c, Transfer& t, HttpClient::Transfers& transfers, const std::string& url, bool need200) {
  char err[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.limit));
  t.windowStart = t.lastByte = std::chrono::steady_clock::now();
  t.cancelled = &transfers.cancelled;
  CURLcode rc = performCancellable(c, transfers);
  if (transfers.cancelled) return pv::fail(HttpClient::cancelledError());
  if (t.idled) return pv::fail(pv::format("%s: no data for %d ms", url, t.idle.count()));
  if (t.slow) {
    return pv::fail(pv::format("%s: fewer than %d bytes in %d ms", url, t.minBytes, t.window.count()));
  }
  if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) return pv::fail(pv::format("%s: response larger than %d bytes", url, t.limit));
  if (rc == CURLE_OPERATION_TIMEDOUT && t.overall.count() > 0) {
    return pv::fail(pv::format("%s: not done within %d ms", url, t.overall.count()));
  }
  if (rc != CURLE_OK) return pv::fail(pv::format("%s: %s", url, err[0] ? err : curl_easy_strerror(rc)));
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (need200 && code != 200) {
    return pv::fail(pv::Error::withPayload(pv::format("%s: bad server response (status %d)", url, code), HttpStatus{code}));
  }
  return {};
}

}  // namespace

pv::Result<pv::Bytes> HttpClient::get(const std::string& url) const {
  Handle h = makeHandle(url, settings_, testCA_);
  if (!h) return pv::fail("curl_easy_init failed");
  curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
  headers = curl_slist_append(headers, "Pragma: no-cache");
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.feedTimeout.count()));
  pv::Bytes body;
  Transfer t;
  t.limit = settings_.maxFeedBytes;
  t.body = &body;
  t.overall = settings_.feedTimeout;
  auto st = perform(h.get(), t, *transfers_, url, true);
  curl_slist_free_all(headers);
  if (!st) return pv::fail(st.error());
  return body;
}

pv::Status HttpClient::download(const std::string& url, const std::filesystem::path& file) const {
  Handle h = makeHandle(url, settings_, testCA_);
  if (!h) return pv::fail("curl_easy_init failed");
  std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(file.c_str(), "wb"), std::fclose);
  if (!f) return pv::fail(pv::format("cannot write %s", file.string()));
  Transfer t;
  t.limit = settings_.maxArchiveBytes;
  t.file = f.get();
  t.idle = settings_.idleTimeout;
  t.window = settings_.lowSpeedWindow;
  t.minBytes = settings_.minDownloadBytes;
  t.overall = settings_.downloadTimeout;
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.downloadTimeout.count()));
  auto st = perform(h.get(), t, *transfers_, url, true);
  if (std::fclose(f.release()) != 0 && st) return pv::fail(pv::format("cannot write %s", file.string()));
  return st;
}

pv::Status HttpClient::probe(const std::string& url) const {
  Handle h = makeHandle(url, settings_, testCA_);
  if (!h) return pv::fail("curl_easy_init failed");
  curl_easy_setopt(h.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.probeTimeout.count()));
  Transfer t;
  t.limit = 0;
  return perform(h.get(), t, *transfers_, url, false);
}

}  // namespace postvine::update
