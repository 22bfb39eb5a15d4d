// The I/O side of FakeWA: one Asio thread, a listener, and one Connection per accepted socket
// (TLS, the HTTP upgrade, the WebSocket, the frame layer) that feeds its ChatSession and carries
// out the actions it returns. Everything in Connection and the listener runs on that thread;
// the record (what tests read) sits behind one mutex with a generation counter for the waits.
#include "testing/fakewa/fake_wa.hpp"

#include "common/format.hpp"
#include "tandri/socket/errors.hpp"
#include "tandri/socket/frame_codec.hpp"
#include "testing/fakewa/chat_session.hpp"
#include "testing/wsserver/test_ca.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

namespace tandri::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

class Connection;

}  // namespace

struct FakeWA::Impl final : SessionHub {
  FakeWAOptions opts;
  TestCA ca;
  std::string caPath;
  std::filesystem::path tmpDir;
  CertAuthority authority;
  KeyPair staticKey = NewKeyPair();
  uint16_t boundPort = 0;

  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  net::ssl::context tls{net::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  bool stopped = false;  // guarded by lifeM
  std::mutex lifeM;
  // I/O thread only.
  std::vector<std::weak_ptr<Connection>> live;

  // The record and the script state.
  mutable std::mutex m;
  std::condition_variable cv;
  uint64_t generation = 0;
  std::vector<ConnectionRecord> conns;
  std::vector<ReceivedNode> nodes;
  std::vector<PreKeyUpload> uploads;
  uint32_t preKeys = 0;
  std::vector<bool> passive;
  std::vector<std::string> unified;
  int pingCount = 0;
  bool answerPings = true;
  std::deque<ConnectionScript> queued;
  ConnectionScript defaultScript;
  std::shared_ptr<const IqHandler> handler;

  const Clock& clock() const { return opts.clock ? *opts.clock : Clock::real(); }

  template <class F>
  void record(F&& f) {
    {
      std::lock_guard l(m);
      f();
      ++generation;
    }
    cv.notify_all();
  }

  // SessionHub.
  void handshakeDone(int conn, ClientHandshake hs) override {
    record([&] { conns[static_cast<size_t>(conn)].handshake = std::move(hs); });
  }
  void failed(int conn, std::string why) override {
    record([&] {
      auto& e = conns[static_cast<size_t>(conn)].error;
      if (e.empty()) e = std::move(why);
    });
  }
  void nodeReceived(int conn, const Node& n) override { record([&] { nodes.push_back({conn, n}); }); }
  IqReply askHandler(int conn, const Node& iq) override {
    std::shared_ptr<const IqHandler> h;
    {
      std::lock_guard l(m);
      h = handler;
    }
    return h && *h ? (*h)(conn, iq) : IqReply::builtin();
  }
  uint32_t preKeyCount() override {
    std::lock_guard l(m);
    return preKeys;
  }
  void preKeysUploaded(PreKeyUpload up) override {
    record([&] {
      if (up.problem.empty()) preKeys += static_cast<uint32_t>(up.keys.size());
      uploads.push_back(std::move(up));
    });
  }
  void passiveSet(bool p) override { record([&] { passive.push_back(p); }); }
  void unifiedSession(std::string id) override { record([&] { unified.push_back(std::move(id)); }); }
  bool pinged() override {
    bool answer = false;
    record([&] {
      ++pingCount;
      answer = answerPings;
    });
    return answer;
  }

  void connectionEnded(int conn, int clientCloseCode) {
    record([&] {
      auto& c = conns[static_cast<size_t>(conn)];
      c.closed = true;
      if (clientCloseCode) c.clientCloseCode = clientCloseCode;
    });
  }

  pv::Status listen();
  void doAccept();
  void onAccept(beast::error_code ec, tcp::socket sock);
  // Runs `f` on the I/O thread and waits for it; false once the server has stopped.
  template <class F>
  bool onIoThread(F&& f) {
    if (std::this_thread::get_id() == thread.get_id()) {  // from the IQ handler
      f();
      return true;
    }
    std::packaged_task<void()> task(std::forward<F>(f));
    auto done = task.get_future();
    {
      std::lock_guard l(lifeM);
      if (stopped) return false;
      net::post(ioc, [&task] { task(); });
    }
    done.wait();
    return true;
  }
  std::shared_ptr<Connection> newestOpen();
  void endAll();
};

namespace {

using Stream = beast::ssl_stream<beast::tcp_stream>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket sock, FakeWA::Impl& server, int index, ConnectionScript script)
      : ws_(std::move(sock), server.tls),
        server_(server),
        refuseStatus_(script.refuseStatus),
        session_(index, std::move(script), ServerIdentity{&server.staticKey, &server.authority, &server.clock()}, server) {}

  void run() {
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
    ws_.next_layer().async_handshake(net::ssl::stream_base::server,
                                     [self = shared_from_this()](beast::error_code ec) { self->onTls(ec); });
  }

  int index() const { return session_.index(); }
  bool usable() const { return session_.open() && !ended_ && after_ == After::None; }

  void perform(std::vector<SessionAction> actions, size_t from = 0) {
    for (size_t i = from; i < actions.size(); ++i) {
      if (ended_) return;
      if (actions[i].delay.count() > 0) {
        auto timer = std::make_shared<net::steady_timer>(ws_.get_executor(), actions[i].delay);
        actions[i].delay = {};
        timers_.push_back(timer);
        timer->async_wait([self = shared_from_this(), timer, acts = std::move(actions), i](beast::error_code ec) mutable {
          std::erase(self->timers_, timer);
          if (!ec) self->perform(std::move(acts), i);
        });
        return;
      }
      performOne(actions[i]);
    }
  }

  // Ends the connection now, without a close frame (also what stop() does).
  void cut() {
    if (ended_) return;
    beast::error_code ec;
    for (auto& t : timers_) t->cancel();
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    end(0);
  }

 private:
  enum class After { None, Close, Drop };

  void onTls(beast::error_code ec) {
    if (ec) return fail(pv::format("TLS handshake: %s", ec.message()));
    http::async_read(ws_.next_layer(), buf_, req_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onRequest(ec); });
  }

  void onRequest(beast::error_code ec) {
    if (ec) return fail(pv::format("upgrade request: %s", ec.message()));
    std::map<std::string, std::string> headers;
    for (const auto& f : req_) {
      std::string name(f.name_string());
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      auto& v = headers[name];
      v = v.empty() ? std::string(f.value()) : v + ", " + std::string(f.value());
    }
    std::string target(req_.target());
    server_.record([&] {
      auto& c = server_.conns[static_cast<size_t>(index())];
      c.target = target;
      c.headers = std::move(headers);
    });
    int status = refuseStatus_;
    if (!status && !websocket::is_upgrade(req_)) status = 400;
    if (!status && target != "/ws/chat") status = 404;
    if (status) return refuse(status);
    beast::get_lowest_layer(ws_).expires_never();
    websocket::permessage_deflate pmd;
    pmd.server_enable = true;
    // Sealed frames do not compress; the server never spends time trying.
    pmd.msg_size_threshold = std::numeric_limits<size_t>::max();
    ws_.set_option(pmd);
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    ws_.read_message_max(size_t{32} << 20);
    ws_.auto_fragment(false);
    ws_.binary(true);
    ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
  }

  void refuse(int status) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->body() = "refused";
    res->prepare_payload();
    http::async_write(ws_.next_layer(), *res, [self = shared_from_this(), res](beast::error_code, size_t) { self->cut(); });
  }

  void onAccept(beast::error_code ec) {
    if (ec) return fail(pv::format("WebSocket accept: %s", ec.message()));
    doRead();
  }

  void doRead() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      if (ended_) return;
      int code = ec == websocket::error::closed ? ws_.reason().code : 0;
      return end(code);
    }
    if (ws_.got_text()) return fail("text message on the chat socket");
    auto data = buf_.data();
    const auto* p = static_cast<const uint8_t*>(data.data());
    auto msg = std::make_shared<pv::Bytes>(p, p + data.size());
    buf_.consume(buf_.size());
    if (header_.size() < WAConnHeader.size()) {
      size_t take = std::min(WAConnHeader.size() - header_.size(), msg->size());
      header_.insert(header_.end(), msg->begin(), msg->begin() + static_cast<ptrdiff_t>(take));
      msg->erase(msg->begin(), msg->begin() + static_cast<ptrdiff_t>(take));
      if (!std::equal(header_.begin(), header_.end(), WAConnHeader.begin())) {
        return fail(pv::format("connection header %X, expected %X", header_, pv::Bytes(WAConnHeader.begin(), WAConnHeader.end())));
      }
    }
    std::vector<pv::Bytes> frames;
    reassembler_.processData(msg, [&](Frame f) { frames.push_back(f.copy()); });
    for (const auto& f : frames) {
      if (ended_ || after_ != After::None) break;
      perform(session_.onFrame(f));
    }
    if (!ended_) doRead();
  }

  void performOne(const SessionAction& a) {
    if (after_ != After::None) return;  // the scripted end is under way: nothing more goes out
    switch (a.kind) {
      case SessionAction::Kind::SendHandshake: queueFrame(a.payload); break;
      case SessionAction::Kind::SendNode: {
        auto sealed = session_.seal(a.payload);
        if (sealed) queueFrame(*sealed);
        break;
      }
      case SessionAction::Kind::Close:
        after_ = After::Close;
        closeCode_ = a.code;
        if (!writing_) finishWrites();
        break;
      case SessionAction::Kind::Drop:
        after_ = After::Drop;
        if (!writing_) finishWrites();
        break;
    }
  }

  void queueFrame(pv::ByteView payload) {
    auto msg = encodeFrame({}, payload);
    if (!msg) return fail(pv::format("frame: %v", msg.error()));
    writes_.push_back(std::move(*msg));
    if (!writing_) doWrite();
  }

  void doWrite() {
    writing_ = true;
    ws_.async_write(net::buffer(writes_.front()), [self = shared_from_this()](beast::error_code ec, size_t) { self->onWrite(ec); });
  }

  void onWrite(beast::error_code ec) {
    writing_ = false;
    writes_.pop_front();
    if (ec) return end(0);
    if (!writes_.empty()) return doWrite();
    finishWrites();
  }

  // Carries out a pending close or drop once everything queued before it has gone out.
  void finishWrites() {
    if (ended_) return;
    if (after_ == After::Drop) return cut();
    if (after_ == After::Close && !closing_) {
      closing_ = true;
      ws_.async_close(websocket::close_reason(static_cast<uint16_t>(closeCode_)),
                      [self = shared_from_this()](beast::error_code) { self->cut(); });
    }
  }

  void fail(std::string why) {
    server_.failed(index(), std::move(why));
    cut();
  }

  void end(int clientCloseCode) {
    if (ended_) return;
    ended_ = true;
    for (auto& t : timers_) t->cancel();
    server_.connectionEnded(index(), clientCloseCode);
  }

  websocket::stream<Stream> ws_;
  FakeWA::Impl& server_;
  int refuseStatus_;
  ChatSession session_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  FrameReassembler reassembler_;
  pv::Bytes header_;
  std::deque<pv::Bytes> writes_;
  bool writing_ = false;
  bool closing_ = false;
  bool ended_ = false;
  After after_ = After::None;
  int closeCode_ = 1000;
  std::vector<std::shared_ptr<net::steady_timer>> timers_;
};

}  // namespace

pv::Status FakeWA::Impl::listen() {
  beast::error_code ec;
  tcp::endpoint ep(net::ip::make_address(opts.host, ec), boundPort ? boundPort : opts.port);
  if (ec) return pv::fail(pv::format("listen address %q: %s", opts.host, ec.message()));
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(64, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return pv::fail(pv::format("listen on %s port %d: %s", opts.host, ep.port(), ec.message()));
  }
  boundPort = acceptor.local_endpoint().port();
  doAccept();
  return {};
}

void FakeWA::Impl::doAccept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket sock) { onAccept(ec, std::move(sock)); });
}

void FakeWA::Impl::onAccept(beast::error_code ec, tcp::socket sock) {
  if (ec) return;  // the listener was closed
  int index = 0;
  ConnectionScript script;
  record([&] {
    index = static_cast<int>(conns.size());
    conns.push_back(ConnectionRecord{index, {}, {}, {}, {}, false, 0});
    if (!queued.empty()) {
      script = std::move(queued.front());
      queued.pop_front();
    } else {
      script = defaultScript;
    }
  });
  auto c = std::make_shared<Connection>(std::move(sock), *this, index, std::move(script));
  std::erase_if(live, [](const auto& w) { return w.expired(); });
  live.push_back(c);
  c->run();
  doAccept();
}

std::shared_ptr<Connection> FakeWA::Impl::newestOpen() {
  for (auto it = live.rbegin(); it != live.rend(); ++it) {
    if (auto c = it->lock(); c && c->usable()) return c;
  }
  return nullptr;
}

void FakeWA::Impl::endAll() {
  beast::error_code ec;
  acceptor.close(ec);
  for (auto& w : live) {
    if (auto c = w.lock()) c->cut();
  }
  live.clear();
}

FakeWA::FakeWA(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeWA::~FakeWA() { stop(); }

pv::Result<std::unique_ptr<FakeWA>> FakeWA::start(FakeWAOptions opts) {
  if (opts.host != "127.0.0.1" && opts.host != "::1") {
    return pv::fail(pv::format("the fake chat server listens on loopback only, not %q", opts.host));
  }
  auto impl = std::make_shared<Impl>();
  auto ca = TestCA::make("Postvine FakeWA CA");
  if (!ca) return pv::fail(ca.error());
  impl->ca = std::move(*ca);
  beast::error_code ec;
  impl->tls.use_certificate_chain(net::buffer(impl->ca.serverCertPEM), ec);
  if (!ec) impl->tls.use_private_key(net::buffer(impl->ca.serverKeyPEM), net::ssl::context::pem, ec);
  if (ec) return pv::fail(pv::format("server certificate: %s", ec.message()));

  std::string tmpl = (std::filesystem::temp_directory_path() / "pv-fakewa-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return pv::fail("mkdtemp failed");
  impl->tmpDir = tmpl;
  impl->caPath = (impl->tmpDir / "ca.pem").string();
  {
    std::ofstream out(impl->caPath, std::ios::binary);
    out << impl->ca.caCertPEM;
    if (!out) return pv::fail(pv::format("cannot write %s", impl->caPath));
  }
  impl->defaultScript = opts.defaultScript;
  impl->preKeys = opts.preKeyCount;
  impl->answerPings = opts.answerPings;
  impl->opts = std::move(opts);
  if (auto st = impl->listen(); !st) {
    std::filesystem::remove_all(impl->tmpDir, ec);
    return pv::fail(st.error());
  }
  impl->work.emplace(impl->ioc.get_executor());
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<FakeWA>(new FakeWA(std::move(impl)));
}

std::string FakeWA::url() const {
  return impl_->opts.host == "::1" ? pv::format("wss://[::1]:%d/ws/chat", impl_->boundPort)
                                   : pv::format("wss://127.0.0.1:%d/ws/chat", impl_->boundPort);
}
uint16_t FakeWA::port() const { return impl_->boundPort; }
const std::string& FakeWA::caFile() const { return impl_->caPath; }
const std::string& FakeWA::caPEM() const { return impl_->ca.caCertPEM; }
const Key32& FakeWA::rootPublicKey() const { return impl_->authority.rootPublicKey(); }
const Key32& FakeWA::staticPublicKey() const { return impl_->staticKey.Pub; }

void FakeWA::setDefaultScript(ConnectionScript s) { impl_->record([&] { impl_->defaultScript = std::move(s); }); }
void FakeWA::queueScript(ConnectionScript s) { impl_->record([&] { impl_->queued.push_back(std::move(s)); }); }
void FakeWA::setIqHandler(IqHandler h) {
  impl_->record([&] { impl_->handler = std::make_shared<const IqHandler>(std::move(h)); });
}
void FakeWA::setAnswerPings(bool on) { impl_->record([&] { impl_->answerPings = on; }); }
void FakeWA::setPreKeyCount(uint32_t n) { impl_->record([&] { impl_->preKeys = n; }); }

pv::Status FakeWA::send(const Node& node) {
  bool sent = false;
  if (!impl_->onIoThread([&] {
        if (auto c = impl_->newestOpen()) {
          c->perform({ChatSession::sendNode(node)});
          sent = true;
        }
      })) {
    return pv::fail("the fake chat server has stopped");
  }
  if (!sent) return pv::fail("no open connection to send on");
  return {};
}

void FakeWA::close(int code) {
  impl_->onIoThread([&] {
    if (auto c = impl_->newestOpen()) c->perform({SessionAction{SessionAction::Kind::Close, {}, code, {}}});
  });
}

void FakeWA::drop() {
  impl_->onIoThread([&] {
    if (auto c = impl_->newestOpen()) c->cut();
  });
}

void FakeWA::pause() {
  impl_->onIoThread([&] { impl_->endAll(); });
}

pv::Status FakeWA::resume() {
  pv::Status st = pv::fail("the fake chat server has stopped");
  impl_->onIoThread([&] { st = impl_->acceptor.is_open() ? pv::Status{} : impl_->listen(); });
  return st;
}

void FakeWA::stop() {
  {
    std::lock_guard l(impl_->lifeM);
    if (impl_->stopped) return;
  }
  impl_->onIoThread([&] { impl_->endAll(); });
  {
    std::lock_guard l(impl_->lifeM);
    impl_->stopped = true;
  }
  impl_->work.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::error_code ec;
  std::filesystem::remove_all(impl_->tmpDir, ec);
}

std::vector<ReceivedNode> FakeWA::received() const {
  std::lock_guard l(impl_->m);
  return impl_->nodes;
}
std::vector<ConnectionRecord> FakeWA::connections() const {
  std::lock_guard l(impl_->m);
  return impl_->conns;
}
std::vector<PreKeyUpload> FakeWA::preKeyUploads() const {
  std::lock_guard l(impl_->m);
  return impl_->uploads;
}
uint32_t FakeWA::serverPreKeyCount() const {
  std::lock_guard l(impl_->m);
  return impl_->preKeys;
}
std::vector<bool> FakeWA::passiveStates() const {
  std::lock_guard l(impl_->m);
  return impl_->passive;
}
std::vector<std::string> FakeWA::unifiedSessions() const {
  std::lock_guard l(impl_->m);
  return impl_->unified;
}
int FakeWA::pings() const {
  std::lock_guard l(impl_->m);
  return impl_->pingCount;
}

bool FakeWA::waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock l(impl_->m);
  for (;;) {
    uint64_t seen = impl_->generation;
    l.unlock();
    if (cond()) return true;
    l.lock();
    if (!impl_->cv.wait_until(l, deadline, [&] { return impl_->generation != seen; })) {
      l.unlock();
      return cond();
    }
  }
}

std::optional<ReceivedNode> FakeWA::waitForNode(const Predicate& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock l(impl_->m);
  size_t next = 0;
  for (;;) {
    for (; next < impl_->nodes.size(); ++next) {
      if (pred(impl_->nodes[next])) return impl_->nodes[next];
    }
    if (!impl_->cv.wait_until(l, deadline, [&] { return impl_->nodes.size() > next; })) return std::nullopt;
  }
}

std::optional<ReceivedNode> FakeWA::waitForTag(const std::string& tag, const std::string& xmlns,
                                               std::chrono::milliseconds timeout) {
  return waitForNode(
      [&](const ReceivedNode& r) {
        if (r.node.Tag != tag) return false;
        if (xmlns.empty()) return true;
        const AttrValue* v = r.node.Attrs ? r.node.Attrs->find("xmlns") : nullptr;
        return v && *v == AttrValue(xmlns);
      },
      timeout);
}

bool FakeWA::waitForHandshake(int index, std::chrono::milliseconds timeout) {
  bool ok = false;
  waitUntil(
      [&] {
        std::lock_guard l(impl_->m);
        if (index < 0 || static_cast<size_t>(index) >= impl_->conns.size()) return false;
        const auto& c = impl_->conns[static_cast<size_t>(index)];
        ok = c.handshake.has_value();
        return ok || c.closed;
      },
      timeout);
  return ok;
}

bool FakeWA::waitForClosed(int index, std::chrono::milliseconds timeout) {
  return waitUntil(
      [&] {
        std::lock_guard l(impl_->m);
        return index >= 0 && static_cast<size_t>(index) < impl_->conns.size() && impl_->conns[static_cast<size_t>(index)].closed;
      },
      timeout);
}

bool FakeWA::waitForPreKeyUploads(size_t n, std::chrono::milliseconds timeout) {
  return waitUntil([&] { return preKeyUploads().size() >= n; }, timeout);
}

bool FakeWA::waitForPings(int n, std::chrono::milliseconds timeout) {
  return waitUntil([&] { return pings() >= n; }, timeout);
}

}  // namespace tandri::testing
