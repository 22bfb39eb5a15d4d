/*
 * Runs a small HTTPS server on loopback whose pages exercise the script bridge of the web view
 * that shows them and report what happened. The constructor makes a CA and a server certificate in
 * memory; start() binds a port and runs the accept loop on one thread, which gives each connection
 * its own thread in serveOne. Pages post their findings to /record, which appends them to a list
 * under a mutex and wakes waitFor. Certificates and port are set before those threads exist and
 * only read afterwards, so they need no lock. The destructor stops accepting first, then ends and
 * joins the connections.
 */
#include "testing/pageorigin/page_origin.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace postvine::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The script is a chain driven by replies. The iframe's 'iframe-done' message posts 'after', its
// reply asks for 'shot', and that reply starts runCase(0). Each case ends in ping(), which posts
// 'nav-<i>', and the reply to 'nav-0' runs case 1, until 'nav-8' leads to index 9, the length of
// the list, and 'nav-done'. A lost reply therefore stops everything after it. ping() clears
// current first, so a case posts once even if its event and its timer both come.
const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Postvine test origin</title></head>
<body style="font-family: sans-serif; background: #f3efe6; color: #283028; margin: 24px">
<h1>Postvine test origin</h1>
<p id="status">loading…</p>
<iframe id="f" src="https://127.0.0.1:@PORT@/frame" width="520" height="90" style="border: 1px solid #999"></iframe>
<script>
function record(kind, value) { return fetch('/record', {method: 'POST', body: JSON.stringify({kind, value})}); }
const status = document.getElementById('status');
window.__pvNative = {
  reply(o) {
    record('reply', o).then(() => {
      if (o.id === 'after') post({action: 'test.screenshot', id: 'shot'});
      if (o.id === 'shot') runCase(0);
      if (typeof o.id === 'string' && o.id.startsWith('nav-')) runCase(Number(o.id.slice(4)) + 1);
    });
    status.textContent = 'reply ' + JSON.stringify(o);
  },
  event(o) {
    record('event', o);
    if (o.type === 'test.opened' && current && o.data.url === current.opens) ping();
  }
};
// Main-frame navigations that the app refuses, one after the other. After each, once it was
// handed to its application (or, when nothing opens, after a while), the page posts again and
// moves on when the reply arrives: the page stayed, and its bridge still works both ways.
const away = 'https://127.0.0.1:@PORT@/away';
const cases = [
  {name: 'other-origin', go: () => { location.href = away; }, opens: away},
  {name: 'form-post', go: () => {
    const f = document.createElement('form');
    f.method = 'post'; f.action = away; document.body.appendChild(f); f.submit();
  }, opens: away},
  {name: 'redirect', go: () => { location.href = '/redirect'; }, opens: away},
  {name: 'data', go: () => { location.href = 'data:text/html,<p>elsewhere</p>'; }, opens: null},
  {name: 'mailto', go: () => { location.href = 'mailto:someone@example.com?subject=Hi'; },
   opens: 'mailto:someone@example.com?subject=Hi'},
  {name: 'tel', go: () => { location.href = 'tel:+15551234567'; }, opens: 'tel:+15551234567'},
  {name: 'sms', go: () => { location.href = 'sms:+15551234567'; }, opens: 'sms:+15551234567'},
  {name: 'unknown-scheme', go: () => { location.href = 'nope:x'; }, opens: null},
  {name: 'deep-json', go: () => {
    let v = 0;
    for (let i = 0; i < 30000; i++) v = [v];
    try { post({action: 'test.echo', id: 'deep', args: {v}}); } catch (e) {}
  }, opens: null},
];
let current = null, currentIndex = -1;
function ping() {
  if (!current) return;
  const i = currentIndex;
  current = null;
  post({action: 'test.echo', id: 'nav-' + i, args: {}});
}
function runCase(i) {
  if (i === cases.length) { record('nav-done', {}); return; }
  current = cases[i];
  currentIndex = i;
  record('nav-start', current.name).then(() => {
    const c = current;
    c.go();
    if (!c.opens) setTimeout(() => { if (current === c) ping(); }, 1500);
  });
}
function post(m) { window.webkit.messageHandlers.pv.postMessage(m); }
const bridge = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pv);
record('loaded', {pvNative: document.documentElement.dataset.pvNative || null, bridge});
post({action: 'test.echo', id: 1, args: {text: 'hi', n: 2}});
post({action: 'nope', id: 'two'});
post({action: 'bridge.status', id: 'bridge'});
window.addEventListener('popstate', () => record('popstate', location.pathname + location.search));
window.addEventListener('message', e => {
  if (e.data === 'iframe-done') post({action: 'test.echo', id: 'after', args: {}});
});
</script></body></html>)HTML";

const char* kFrame = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body style="font-family: sans-serif; background: #e6eef3">
<p>cross-origin iframe</p>
<script>
function record(kind, value) { return fetch('/record', {method: 'POST', body: JSON.stringify({kind, value})}); }
window.__pvNative = { reply(o) { record('iframe-reply', o); }, event(o) { record('iframe-event', o); } };
let outcome, parentAccess;
try { window.webkit.messageHandlers.pv.postMessage({action: 'test.echo', id: 'iframe', args: {}}); outcome = 'posted'; }
catch (e) { outcome = 'no-bridge'; }
try { parent.webkit.messageHandlers.pv.postMessage({action: 'test.echo', id: 'iframe-parent', args: {}}); parentAccess = 'posted'; }
catch (e) { parentAccess = 'blocked'; }
const mic = !!(navigator.mediaDevices && navigator.mediaDevices.getUserMedia);
record('iframe-attempt', {outcome, parentAccess, mic}).then(() => parent.postMessage('iframe-done', '*'));
</script></body></html>)HTML";

// Owns one P-256 key pair until the end of its scope. A certificate made from it holds its own
// reference to the public key.
struct Key {
  EVP_PKEY* k = nullptr;
  Key() : k(EVP_EC_gen("P-256")) {}
  ~Key() { EVP_PKEY_free(k); }
};

std::string pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  // The pointer leads into the BIO's own buffer, so the text must be copied before BIO_free.
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written unencrypted, so the TLS context can load it
  // without a password callback.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// Builds the extension from its textual configuration form and appends it (-1 means at the end).
// X509_add_ext stores a copy, which is why ext is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With a null issuer the certificate names itself as issuer, and issuerKey must then be its own
// key for the signature to verify. The caller owns the result and frees it with X509_free.
X509* makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial, bool ca) {
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from an hour ago, which tolerates a clock that is slightly behind, until 24 hours from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // The subject has to be filled in before this, because a self-signed certificate copies it as
  // its issuer name.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  if (ca) {
    addExt(x, x, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(x, issuer, NID_basic_constraints, "critical,CA:FALSE");
    // Both names are needed: the app page is loaded by host name and the iframe by address, and an
    // address is matched against an IP entry, not a DNS one.
    addExt(x, issuer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    addExt(x, issuer, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  X509_sign(x, issuerKey, EVP_sha256());
  return x;
}

}  // namespace

// mu guards records, connections and fds, which the accept thread, the connection threads and the
// test's own threads share. io is declared before acceptor because the acceptor is constructed
// from it.
struct PageOrigin::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::string caPem, serverPem;
  int port = 0;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> records;
  std::vector<std::thread> connections;
  std::vector<int> fds;  // to end connections that their clients left open

  // Serves one connection with blocking calls until the client closes, keep-alive ends or the
  // destructor shuts the socket down. The handshake throws on failure, which also ends only this
  // connection.
  void serveOne(tcp::socket sock) {
    try {
      asio::ssl::stream<tcp::socket> stream(std::move(sock), tls);
      stream.handshake(asio::ssl::stream_base::server);
      // Lives outside the loop because a read may take in bytes of the next request, which must be
      // kept for the next round.
      boost::beast::flat_buffer buf;
      for (;;) {
        http::request<http::string_body> req;
        boost::system::error_code ec;
        http::read(stream, buf, req, ec);
        if (ec) break;
        http::response<http::string_body> res{http::status::ok, req.version()};
        std::string target(req.target());
        if (req.method() == http::verb::post && target == "/record") {
          {
            // The record is stored before the response is written, so once a page's fetch resolves
            // its record is already visible to tests. The lock is released before notify_all so
            // that a woken waiter can take it at once.
            std::lock_guard lk(mu);
            records.push_back(req.body());
          }
          cv.notify_all();
          res.set(http::field::content_type, "text/plain");
        } else if (target == "/silent") {
          continue;  // never answered: the next read waits until the client or the server ends
        } else if (target == "/trickle") {
          // The head and the start of a body far longer than what follows, which never comes.
          // The start is longer than what WebKit reads before it commits a page.
          static const std::string start =
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 1000000\r\n"
              "Cache-Control: no-store\r\n\r\n<!doctype html><p>arriving</p><!--" + std::string(8192, '.') + "-->";
          // Written by hand because prepare_payload would set Content-Length to the size of the
          // body actually held, and the client would see a complete page.
          asio::write(stream, asio::buffer(start), ec);
          if (ec) break;
          continue;
        } else if (target == "/redirect") {
          // Same origin at first, then away: the main frame's response comes from elsewhere.
          res.result(http::status::found);
          res.set(http::field::location, "https://127.0.0.1:" + std::to_string(port) + "/away");
        } else if (target == "/away") {
          res.set(http::field::content_type, "text/html; charset=utf-8");
          res.body() = "<!doctype html><p>another origin</p>";
        } else if (target == "/" || target == "/frame") {
          std::string body = target == "/" ? kPage : kFrame;
          // Each search starts again from the front; this ends because the digits put in can never
          // form the six-character placeholder again.
          for (auto at = body.find("@PORT@"); at != std::string::npos; at = body.find("@PORT@"))
            body.replace(at, 6, std::to_string(port));
          res.set(http::field::content_type, "text/html; charset=utf-8");
          res.body() = body;
        } else {
          res.result(http::status::not_found);
        }
        res.set(http::field::cache_control, "no-store");
        res.keep_alive(req.keep_alive());
        // Derives Content-Length from the body, so it must follow the last change to the body and
        // precede the write.
        res.prepare_payload();
        http::write(stream, res, ec);
        if (ec || !req.keep_alive()) break;
      }
      boost::system::error_code ignored;
      stream.shutdown(ignored);
    } catch (const std::exception&) {
      // a client that went away mid-connection
    }
  }

  // Keeps one accept pending: the handler starts the connection's thread and then queues the next
  // accept. Calling accept() with mu held is fine because async_accept never runs its handler from
  // within the call. An error ends the chain.
  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
      if (ec) return;
      std::lock_guard lk(mu);
      // Noted before the socket is moved into the thread, as the moved-from socket no longer has
      // the descriptor.
      fds.push_back(sock.native_handle());
      connections.emplace_back([this, s = std::move(sock)]() mutable { serveOne(std::move(s)); });
      accept();
    });
  }
};

PageOrigin::PageOrigin() : impl_(std::make_unique<Impl>()) {
  Key caKey, serverKey;
  X509* ca = makeCert(caKey.k, "Postvine Test CA", nullptr, caKey.k, 1, true);
  X509* server = makeCert(serverKey.k, "localhost", ca, caKey.k, 2, false);
  impl_->caPem = pem(ca);
  impl_->serverPem = pem(server);
  std::string keyPem = pem(serverKey.k);
  // The server's own certificate must come first, since use_certificate_chain takes the first one
  // as the leaf and the rest as its issuers.
  std::string chain = impl_->serverPem + impl_->caPem;
  impl_->tls.use_certificate_chain(asio::buffer(chain));
  impl_->tls.use_private_key(asio::buffer(keyPem), asio::ssl::context::pem);
  X509_free(ca);
  X509_free(server);
}

// Once the accept thread is joined, no connection can be added. Shutting the sockets down then
// wakes threads blocked in a read, including those waiting after /silent or /trickle.
PageOrigin::~PageOrigin() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(impl_->mu);
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
    threads.swap(impl_->connections);
  }
  // Joined without holding mu, because a connection thread may still need it to store a record.
  for (auto& t : threads) t.join();
}

void PageOrigin::start() {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Port 0 let the system choose, so the real number is known only after bind. It must be set
  // before the thread starts, since serveOne puts it into pages and redirects.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before run(), which would return at once if it found no work.
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// Zero until start() has bound the socket.
int PageOrigin::port() const { return impl_->port; }
const std::string& PageOrigin::serverCertificatePem() const { return impl_->serverPem; }
const std::string& PageOrigin::caCertificatePem() const { return impl_->caPem; }

std::vector<std::string> PageOrigin::records() const {
  // Returns a copy made under the lock, so the caller can walk it while new records arrive.
  std::lock_guard lk(impl_->mu);
  return impl_->records;
}

bool PageOrigin::waitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                         std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  // done is tested before the first wait, so records that already satisfy it return at once, and
  // again after each new record. It runs with mu held and must not call records() or waitFor(),
  // which would deadlock.
  return impl_->cv.wait_for(lk, limit, [&] { return done(impl_->records); });
}

}  // namespace postvine::testing
