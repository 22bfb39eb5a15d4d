// Blocking Beast calls on the acceptor's per-connection threads; stop() wakes stalled handlers and
// shuts their sockets down through the acceptor.
#include "testing/mediahost/media_host.hpp"

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "tandri/binary/attrs.hpp"
#include "testing/fakewa/fake_wa.hpp"
#include "testing/wsserver/loopback_acceptor.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tandri::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// `m` guards the files, the log, the upload counter and the fault settings. `auth` is set before
// the listener starts and not changed afterwards, so it is read without the lock. `listener` is
// declared last and so destroyed first, before the state its handlers use.
struct MediaHost::Impl {
  net::ssl::context tls{net::ssl::context::tls_server};
  std::string auth;
  mutable std::mutex m;
  std::condition_variable cv;
  std::map<std::string, pv::Bytes> files;
  std::vector<MediaRequestRecord> log;
  int failTimes = 0, failStatus = 0;
  std::string failRetryAfter;
  bool tamper = false, stall = false, discard = false;
  size_t oversend = 0;
  bool oversendDeclared = false;
  std::atomic<size_t> oversentBody{0};
  int uploads = 0;
  std::atomic<bool> stopping{false};
  LoopbackAcceptor listener;

  void serve(tcp::socket sock);
  // `digest` and `bodySize` describe the request body (which `req` holds unless it was discarded).
  http::response<http::string_body> answer(const http::request<http::string_body>& req, const uint8_t* digest,
                                           size_t bodySize, bool& stallIt);
};

namespace {

// Returns the still percent-encoded value of the first pair named `key`, or an empty string when
// there is none. A name without '=' doesn't match: in "/p?auth&auth=A" the first pair is passed
// over and "A" is returned.
std::string queryValue(std::string_view target, std::string_view key) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view kv = rest.substr(0, amp);
    if (kv.substr(0, kv.find('=')) == key && kv.find('=') != std::string_view::npos) {
      return std::string(kv.substr(kv.find('=') + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

// "a%3Db+c" becomes "a=b c": the two hex digits are consumed with the '%', and '+' means a space
// as in form data. A '%' with fewer than two characters after it is kept.
std::string urlDecode(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size()) {
      out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += v[i] == '+' ? ' ' : v[i];
    }
  }
  return out;
}

}  // namespace

// Runs entirely under `m`, so the log, the fault countdown and the upload numbers stay consistent
// across connections. The request is recorded first, so one answered with a fault appears in
// requests() too. `stallIt` is touched only when a file was found.
http::response<http::string_body> MediaHost::Impl::answer(const http::request<http::string_body>& req,
                                                          const uint8_t* digest, size_t bodySize, bool& stallIt) {
  std::string target(req.target());
  std::string path = target.substr(0, target.find('?'));
  http::response<http::string_body> res{http::status::ok, req.version()};
  std::lock_guard l(m);
  MediaRequestRecord rec{std::string(req.method_string()), target, {}, bodySize};
  for (const auto& f : req) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rec.headers[name] = std::string(f.value());
  }
  log.push_back(std::move(rec));
  // Counts down on requests of whatever method: after failNext(503, 2) two requests get 503 and
  // the third is routed as usual. An upload's body has been read by then but isn't stored.
  if (failTimes > 0) {
    --failTimes;
    res.result(static_cast<http::status>(failStatus));
    if (!failRetryAfter.empty()) res.set("Retry-After", failRetryAfter);
    res.body() = "fault";
    return res;
  }
  if (req.method() == http::verb::post && path.rfind("/mms/", 0) == 0) {
    std::string token = path.substr(path.rfind('/') + 1);
    // In /mms/image/T?auth=A&token=T both T's must equal this hash; the credential is checked
    // before either.
    std::string want = pv::base64Encode(pv::ByteView(digest, 32), pv::B64::Url);
    if (urlDecode(queryValue(target, "auth")) != auth) {
      res.result(http::status::unauthorized);
      return res;
    }
    if (token != want || urlDecode(queryValue(target, "token")) != want) {
      res.result(http::status::bad_request);
      res.body() = "token does not match the body";
      return res;
    }
    // Numbered even when the body is dropped, so the answer has the same form. The first upload is
    // stored as "/m/1"; the "?ccb=1" in its URL is cut off again when a GET looks it up.
    int n = ++uploads;
    std::string stored = pv::format("/m/%d", n);
    if (!discard) files[stored] = pv::toBytes(req.body());
    res.body() = pv::format(R"({"url":"https://%s%s?ccb=1","direct_path":"%s?ccb=1","handle":"h%d","object_id":"o%d"})",
                            "media.invalid", stored, stored, n, n);
    return res;
  }
  // A delete leaves `files` as it was, so stored() still finds the file.
  if (req.method() == http::verb::delete_) return res;
  auto it = files.find(path);
  if (it == files.end()) {
    res.result(http::status::not_found);
    return res;
  }
  res.body().assign(it->second.begin(), it->second.end());
  // Flips the lowest bit of the middle byte (index 5 of 10) in the response's copy; the length and
  // the stored file stay the same.
  if (tamper && !res.body().empty()) res.body()[res.body().size() / 2] ^= 0x01;
  stallIt = stall;
  return res;
}

// Reads the header first, because the method and the discard setting decide how the body is read:
// hashed and dropped, or kept whole. Both ways give answer() a `digest` and `bodySize`. The faults
// on the wire are applied to its result, and oversend wins over stall when both are set.
void MediaHost::Impl::serve(tcp::socket sock) {
  beast::ssl_stream<tcp::socket> s(std::move(sock), tls);
  beast::error_code ec;
  s.handshake(net::ssl::stream_base::server, ec);
  if (ec) return;
  beast::flat_buffer buf;
  http::request_parser<http::buffer_body> head;
  // Beast limits a request body to 1 MiB by default; this raises it to 512 MiB for large uploads.
  head.body_limit(512ull << 20);
  http::read_header(s, buf, head, ec);
  if (ec) return;
  bool discarding;
  {
    std::lock_guard l(m);
    discarding = discard && head.get().method() == http::verb::post;
  }
  http::request<http::string_body> req;
  uint8_t digest[32];
  size_t bodySize = 0;
  if (discarding) {
    // Hashed through a fixed buffer, so the host's memory stays flat however large the upload.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    std::vector<char> chunk(1 << 16);
    while (!head.is_done()) {
      head.get().body().data = chunk.data();
      head.get().body().size = chunk.size();
      http::read(s, buf, head, ec);
      // need_buffer only says that the chunk is full, so it is cleared and the loop offers the
      // buffer again. `size` then holds the unused room: a 100000-byte body gives 65536, then
      // 65536 - 31072 = 34464.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return;
      size_t n = chunk.size() - head.get().body().size;
      EVP_DigestUpdate(sha.get(), chunk.data(), n);
      bodySize += n;
    }
    unsigned len = 0;
    EVP_DigestFinal_ex(sha.get(), digest, &len);
    req.base() = head.get().base();
  } else {
    // The body type can still be switched because no body byte has been parsed yet. `buf` must be
    // passed on, since it may already hold the start of the body.
    http::request_parser<http::string_body> full(std::move(head));
    http::read(s, buf, full, ec);
    if (ec) return;
    req = full.release();
    bodySize = req.body().size();
    SHA256(reinterpret_cast<const uint8_t*>(req.body().data()), bodySize, digest);
  }
  bool stallIt = false;
  auto res = answer(req, digest, bodySize, stallIt);
  res.keep_alive(false);
  size_t extra = 0;
  bool declared = false;
  if (req.method() == http::verb::get && res.result() == http::status::ok) {
    std::lock_guard l(m);
    extra = oversend;
    declared = oversendDeclared;
  }
  if (extra > 0) {
    // The header is written by hand to control the length: declared, it is the file plus `extra`;
    // otherwise it is absent and the client reads the body up to the close.
    std::string headers = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    if (declared) headers += "Content-Length: " + std::to_string(res.body().size() + extra) + "\r\n";
    net::write(s, net::buffer(headers + "\r\n"), ec);
    const std::string zeros(64 << 10, '\0');
    size_t sent = 0, total = res.body().size() + extra;
    while (!ec && sent < total) {
      size_t n = std::min(zeros.size(), total - sent);
      // A piece stops at the file's end: a 100000-byte file with 50000 extra goes out as 65536,
      // 34464 and then 50000 zeros.
      if (sent < res.body().size()) {
        n = std::min(n, res.body().size() - sent);
        net::write(s, net::buffer(res.body().data() + sent, n), ec);
      } else {
        net::write(s, net::buffer(zeros.data(), n), ec);
      }
      if (!ec) sent += n;
    }
    oversentBody = sent;
    beast::get_lowest_layer(s).shutdown(tcp::socket::shutdown_both, ec);
    return;
  }
  if (!stallIt) {
    res.prepare_payload();
    http::write(s, res, ec);
    beast::get_lowest_layer(s).shutdown(tcp::socket::shutdown_both, ec);
    return;
  }
  // Announces the full length but sends half: of 10 bytes 5 go out, and the client waits for the
  // rest on a connection that `s` keeps open until the stop.
  res.content_length(res.body().size());
  http::response_serializer<http::string_body> sr(res);
  http::write_header(s, sr, ec);
  net::write(s, net::buffer(res.body().data(), res.body().size() / 2), ec);
  std::unique_lock l(m);
  cv.wait(l, [&] { return stopping.load(); });
}

MediaHost::MediaHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MediaHost::~MediaHost() { stop(); }

pv::Result<std::unique_ptr<MediaHost>> MediaHost::start(const TestCA& ca, std::string auth) {
  auto impl = std::make_unique<Impl>();
  impl->auth = std::move(auth);
  beast::error_code ec;
  impl->tls.use_certificate_chain(net::buffer(ca.serverCertPEM), ec);
  if (!ec) impl->tls.use_private_key(net::buffer(ca.serverKeyPEM), net::ssl::context::pem, ec);
  if (ec) return pv::fail(pv::format("server certificate: %s", ec.message()));
  Impl* raw = impl.get();
  if (auto st = impl->listener.listen([raw](tcp::socket sock) { raw->serve(std::move(sock)); }); !st) {
    return pv::fail(st.error());
  }
  return std::unique_ptr<MediaHost>(new MediaHost(std::move(impl)));
}

std::string MediaHost::hostname() const { return pv::format("127.0.0.1:%d", impl_->listener.port()); }
const std::string& MediaHost::auth() const { return impl_->auth; }

// The path must carry no query, since lookups cut theirs off and would miss it.
void MediaHost::put(const std::string& path, pv::Bytes body) {
  std::lock_guard l(impl_->m);
  impl_->files[path] = std::move(body);
}

// Takes an upload's direct_path as it was answered: "/m/1?ccb=1" finds "/m/1".
std::optional<pv::Bytes> MediaHost::stored(const std::string& path) const {
  std::lock_guard l(impl_->m);
  auto it = impl_->files.find(path.substr(0, path.find('?')));
  if (it == impl_->files.end()) return std::nullopt;
  return it->second;
}

void MediaHost::failNext(int status, int times, std::string retryAfter) {
  std::lock_guard l(impl_->m);
  impl_->failStatus = status;
  impl_->failTimes = times;
  impl_->failRetryAfter = std::move(retryAfter);
}

void MediaHost::setTamper(bool on) {
  std::lock_guard l(impl_->m);
  impl_->tamper = on;
}

void MediaHost::setStall(bool on) {
  std::lock_guard l(impl_->m);
  impl_->stall = on;
}

void MediaHost::setOversend(size_t extra, bool declared) {
  std::lock_guard l(impl_->m);
  impl_->oversend = extra;
  impl_->oversendDeclared = declared;
}

size_t MediaHost::lastOversentBody() const { return impl_->oversentBody.load(); }

void MediaHost::setDiscardUploads(bool on) {
  std::lock_guard l(impl_->m);
  impl_->discard = on;
}

std::vector<MediaRequestRecord> MediaHost::requests() const {
  std::lock_guard l(impl_->m);
  return impl_->log;
}

void MediaHost::stop() {
  {
    // Setting the flag under the lock keeps a stalled handler from missing the wake-up; the scope
    // ends before listener.stop() so that the handler can retake the lock and leave.
    std::lock_guard l(impl_->m);
    if (impl_->stopping.exchange(true)) return;
    impl_->cv.notify_all();
  }
  impl_->listener.stop();
}

std::shared_ptr<MediaConnConfig> serveMediaConn(FakeWA& server) {
  auto cfg = std::make_shared<MediaConnConfig>();
  // The handler shares ownership of the config, so it stays valid even if the test drops its own
  // pointer first.
  server.addStanzaHandler([cfg](int, const Node& stanza) -> IqReply {
    if (stanza.Tag != "iq") return IqReply::builtin();
    AttrUtility ag = stanza.AttrGetter();
    if (ag.OptionalString("xmlns") != "w:m") return IqReply::builtin();
    std::lock_guard l(cfg->m);
    MediaConnConfig& c = *cfg;
    ++c.queries;
    AttrMap attrs{{"auth", c.auth}, {"ttl", std::to_string(c.ttl)}, {"auth_ttl", "21600"}};
    if (!c.omitMaxBuckets) attrs.set("max_buckets", "12");
    NodeList hosts;
    for (const auto& h : c.hosts) hosts.push_back(Node{"host", AttrMap{{"hostname", h}}, {}});
    return IqReply::answer(Node{"iq", AttrMap{{"id", ag.OptionalString("id")}, {"type", "result"}, {"from", "s.whatsapp.net"}},
                                NodeList{Node{"media_conn", std::move(attrs), std::move(hosts)}}});
  });
  return cfg;
}

// `fn` runs with the lock held, so it must not call this or mediaConnQueries() on the same config:
// the mutex isn't recursive.
void updateMediaConn(const std::shared_ptr<MediaConnConfig>& cfg, const std::function<void(MediaConnConfig&)>& fn) {
  std::lock_guard l(cfg->m);
  fn(*cfg);
}

int mediaConnQueries(const std::shared_ptr<MediaConnConfig>& cfg) {
  std::lock_guard l(cfg->m);
  return cfg->queries;
}

// The host and the config start with the same default credential, so uploads with the advertised
// one pass. Changing only the config's `auth` makes the host answer them with 401.
pv::Result<ServedMediaHost> serveMediaHost(FakeWA& server, const std::string& caName) {
  auto ca = TestCA::make(caName);
  if (!ca) return pv::fail(ca.error());
  auto host = MediaHost::start(*ca);
  if (!host) return pv::fail(host.error());
  ServedMediaHost out{*ca, std::move(*host), serveMediaConn(server), server.caPEM() + ca->caCertPEM};
  // Goes through out.host because `host` has been moved from; until this runs, the answer names no
  // host.
  updateMediaConn(out.conn, [&](MediaConnConfig& c) { c.hosts = {out.host->hostname()}; });
  return out;
}

}  // namespace tandri::testing
