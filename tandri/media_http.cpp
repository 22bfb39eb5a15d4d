// libcurl easy handles, one per request, through the library loaded on first use. Cancellation is polled in the progress callback, which
// libcurl calls at least once a second even while no data moves, and more often while it does.
#include "tandri/media_http.hpp"

#include "common/format.hpp"
#include "tandri/client_settings.hpp"
#include "tandri/curl/curl_api.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

namespace tandri::media {
namespace {

// Cap on the body kept in the response; bytes past it are dropped while the transfer goes on.
constexpr size_t kMaxErrorBody = 1 << 20;

// State of one request, passed to each libcurl callback as its user pointer. A callback can only
// tell libcurl to stop, so it leaves the reason here for perform to return.
struct Transfer {
  const curl::Api* api = nullptr;
  const Context* ctx = nullptr;
  CURL* curl = nullptr;
  const std::function<pv::Status(pv::ByteView)>* onBody = nullptr;
  const Request* req = nullptr;
  Response res;
  pv::Error sinkErr;
  pv::Error readErr;
  bool canceled = false;
  uint64_t received = 0;  // body bytes of a 200 answer
};

long responseCode(const Transfer& t) {
  long code = 0;
  t.api->easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// Takes one header line per call; returning anything but n makes libcurl abort. Lines without a
// colon, such as the blank line ending the headers, are skipped. Names are stored in lower case,
// and a repeated name keeps its last value.
size_t onHeader(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) t->res.headers.clear();  // a new response (after 100 Continue)
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  // The limit holds for 200 answers only, so an error answer longer than the expected file still
  // reaches the caller with its status. A maxBody of zero means no limit.
  if (t->req->maxBody && name == "content-length" && responseCode(*t) == 200) {
    uint64_t declared = 0;
    bool digits = !value.empty();
    for (char c : value) {
      // Checked before multiplying: the largest value let through is 1844674407370955160, and ten
      // times that plus 9 still fits in 64 bits.
      if (c < '0' || c > '9' || declared > (UINT64_MAX - 9) / 10) {
        digits = false;
        break;
      }
      declared = declared * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!digits || declared > t->req->maxBody) {
      t->sinkErr = ErrMediaTooLong;
      return 0;  // ends the transfer before the body
    }
  }
  t->res.headers[name] = std::string(value);
  return n;
}

size_t onData(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long code = responseCode(*t);
  if (code == 200 && t->req->maxBody) {
    // Counted as well as checked in the header, since an answer may declare no length. The count
    // comes before the sink call, so the piece that crosses the limit is never handed on.
    t->received += n;
    if (t->received > t->req->maxBody) {
      t->sinkErr = ErrMediaTooLong;
      return 0;
    }
  }
  if (code == 200 && t->onBody && *t->onBody) {
    auto st = (*t->onBody)(pv::ByteView(reinterpret_cast<const uint8_t*>(data), n));
    if (!st) {
      t->sinkErr = st.error();
      return 0;
    }
    return n;
  }
  // With 1048000 bytes already kept and n = 1000, only 576 are appended. The full n is still
  // returned, because a smaller count would abort the transfer.
  size_t keep = std::min(n, kMaxErrorBody - std::min(kMaxErrorBody, t->res.body.size()));
  t->res.body.append(data, keep);
  return n;
}

// Fills libcurl's buffer from the request's body source; a result of 0 tells libcurl that the body
// has ended.
size_t onRead(char* buf, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto n = t->req->body(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), size * nitems));
  if (!n) {
    t->readErr = n.error();
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->done()) {
    t->canceled = true;
    return 1;
  }
  return 0;
}

}  // namespace

const pv::Error ErrMediaTooLong = pv::Error::named("media host sent more than the expected length");

// Refuses control characters, space, DEL and '#', which would start a fragment and cut the rest
// off the request. Bytes from 0x80 up pass, as does an empty path.
bool safePath(std::string_view path) {
  for (unsigned char c : path) {
    if (c < 0x21 || c == 0x7f || c == '#') return false;
  }
  return true;
}

// Runs one request to its end on the calling thread. An HTTP status other than 200 is no error
// here: it comes back in the Response, with its body kept there instead of going to onBody.
pv::Result<Response> perform(const Context& ctx, const Request& req, const std::function<pv::Status(pv::ByteView)>& onBody) {
  if (ctx.done()) return pv::fail(ctx.err());
  if (req.url.rfind("https://", 0) != 0) return pv::fail("failed to prepare request: not an https URL");
  const curl::Api* api = curl::api();
  if (!api) {
    return pv::fail(pv::Error::withPayload(pv::format("media request failed: %s", curl::loadError()),
                                           MediaTransportError{}));
  }
  std::unique_ptr<CURL, void (*)(CURL*)> h(api->easy_init(), api->easy_cleanup);
  if (!h) return pv::fail("failed to prepare request: curl_easy_init failed");
  CURL* c = h.get();
  Transfer t;
  t.api = api;
  t.ctx = &ctx;
  t.curl = c;
  t.onBody = &onBody;
  t.req = &req;

  api->easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals, which are process-wide and unfit for transfers on several
  // threads.
  api->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect is returned to the caller as the answer it is, so no host other than the one in the
  // URL is contacted.
  api->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  api->easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api->easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  const HTTPClient trust = ChatEndpoint::current().HTTP;
  if (!trust.extraRootsPEM.empty()) {
    // A test build's CA: trusted instead of the system store (checks stay on).
    curl_blob blob{const_cast<char*>(trust.extraRootsPEM.data()), trust.extraRootsPEM.size(), CURL_BLOB_COPY};
    api->easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }
  api->easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  api->easy_setopt(c, CURLOPT_HEADERDATA, &t);
  api->easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  api->easy_setopt(c, CURLOPT_WRITEDATA, &t);
  api->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  api->easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Progress calls are off by default; without this line onProgress would never run and
  // cancellation would go unnoticed.
  api->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = api->slist_append(headers, (k + ": " + v).c_str());
  if (req.method == "POST") {
    api->easy_setopt(c, CURLOPT_POST, 1L);
    api->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.bodyLength));
    api->easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    api->easy_setopt(c, CURLOPT_READDATA, &t);
    headers = api->slist_append(headers, "Content-Type:");  // no form type of curl's own
    // An empty value removes the header, so libcurl does not hold the body back waiting for 100
    // Continue.
    headers = api->slist_append(headers, "Expect:");
  } else if (req.method != "GET") {
    api->easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  api->easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = api->easy_perform(c);
  // Freed only now because libcurl uses the list during the transfer without copying it.
  api->slist_free_all(headers);

  // The callbacks' own reasons come before rc, which for an aborted transfer would only name a
  // generic callback or write failure. Cancellation wins over the others.
  if (t.canceled) return pv::fail(ctx.err());
  if (t.sinkErr) return pv::fail(t.sinkErr);
  if (t.readErr) return pv::fail(t.readErr);
  if (rc != CURLE_OK) {
    // curl_easy_strerror names the kind of failure only, never the URL.
    return pv::fail(pv::Error::withPayload(pv::format("media request failed: %s", api->easy_strerror(rc)),
                                           MediaTransportError{}));
  }
  api->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.res.status);
  return std::move(t.res);
}

}  // namespace tandri::media
