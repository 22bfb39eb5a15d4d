// The listener and the public face of FakeWA: one Asio thread accepts and runs every Connection;
// the members below either read the record or hand work to that thread and wait for it.
#include "testing/fakewa/fake_wa.hpp"

#include "common/format.hpp"
#include "testing/fakewa/connection.hpp"
#include "testing/fakewa/fake_wa_impl.hpp"

#include <fstream>

namespace tandri::testing {

// boundPort is 0 until the first bind, so the first call uses opts.port and a later call from
// resume() reuses the port already handed out. With opts.port 0 and a system choice of 50123, the
// first call stores 50123 and resume() binds 50123 again, which keeps url() valid.
pv::Status FakeWA::Impl::listen() {
  beast::error_code ec;
  const uint16_t port = boundPort.load();
  tcp::endpoint ep(net::ip::make_address(opts.host, ec), port ? port : opts.port);
  if (ec) return pv::fail(pv::format("listen address %q: %s", opts.host, ec.message()));
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(64, ec);
  // Closing here leaves is_open() false, so a later resume() tries to listen again instead of
  // reporting success on a half-opened acceptor.
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return pv::fail(pv::format("listen on %s port %d: %s", opts.host, ep.port(), ec.message()));
  }
  boundPort = acceptor.local_endpoint().port();
  doAccept();
  return {};
}

// Starts a single accept. onAccept() calls this again after each accepted socket, which makes the
// accept loop.
void FakeWA::Impl::doAccept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket sock) { onAccept(ec, std::move(sock)); });
}

void FakeWA::Impl::onAccept(beast::error_code ec, tcp::socket sock) {
  // Returning without another doAccept() ends the loop; listen() starts a new one on resume().
  if (ec) return;  // the listener was closed
  int index = 0;
  ConnectionScript script;
  // The index and the script are taken in one locked step, so the index equals the entry's
  // position in conns, which the later callbacks use to find it.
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
  // live holds weak references and so keeps no connection alive. Expired entries are swept on each
  // accept, so the list does not grow over a long test.
  std::erase_if(live, [](const auto& w) { return w.expired(); });
  live.push_back(c);
  c->run();
  doAccept();
}

// live is in accept order, so the search runs backwards and takes the first connection that is
// usable. The returned shared_ptr keeps it alive while the caller acts on it; null means there is
// none.
std::shared_ptr<Connection> FakeWA::Impl::newestOpen() {
  for (auto it = live.rbegin(); it != live.rend(); ++it) {
    if (auto c = it->lock(); c && c->usable()) return c;
  }
  return nullptr;
}

// The acceptor is closed first: the pending accept then completes with an error, and onAccept()
// starts no other.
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

// The I/O thread starts last, so everything before it sets up Impl without locks or races. A
// failure on the way returns an error and leaves no thread to join.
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

  // mkdtemp overwrites the trailing XXXXXX in place, so it needs a writable string, which holds
  // the real directory name afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "pv-fakewa-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return pv::fail("mkdtemp failed");
  impl->tmpDir = tmpl;
  // Until a FakeWA exists there is no stop() to remove the directory, so each failure from here on
  // has to go through this helper.
  auto failed = [&](pv::Error e) {
    std::error_code ignored;
    std::filesystem::remove_all(impl->tmpDir, ignored);
    return pv::fail(std::move(e));
  };
  impl->caPath = (impl->tmpDir / "ca.pem").string();
  {
    std::ofstream out(impl->caPath, std::ios::binary);
    out << impl->ca.caCertPEM;
    if (!out) return failed(pv::Error::make(pv::format("cannot write %s", impl->caPath)));
  }
  // Copied before opts is moved below. The setters change these copies under the lock, while opts
  // stays as given.
  impl->defaultScript = opts.defaultScript;
  impl->preKeys = opts.preKeyCount;
  impl->answerPings = opts.answerPings;
  impl->opts = std::move(opts);
  if (auto st = impl->listen(); !st) return failed(st.error());
  // Keeps run() from returning when nothing is pending. After pause() there may be no accept and
  // no connection left; without the guard the thread would end and resume() would wait for a task
  // that nobody runs.
  impl->work.emplace(impl->ioc.get_executor());
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<FakeWA>(new FakeWA(std::move(impl)));
}

// An IPv6 literal needs brackets in a URL. start() has refused any host but these two, so one
// comparison is enough.
std::string FakeWA::url() const {
  const int port = impl_->boundPort.load();
  return impl_->opts.host == "::1" ? pv::format("wss://[::1]:%d/ws/chat", port) : pv::format("wss://127.0.0.1:%d/ws/chat", port);
}
uint16_t FakeWA::port() const { return impl_->boundPort.load(); }
const std::string& FakeWA::caFile() const { return impl_->caPath; }
const std::string& FakeWA::caPEM() const { return impl_->ca.caCertPEM; }
const Key32& FakeWA::rootPublicKey() const { return impl_->authority.rootPublicKey(); }
const Key32& FakeWA::staticPublicKey() const { return impl_->staticKey.Pub; }

void FakeWA::setDefaultScript(ConnectionScript s) { impl_->record([&] { impl_->defaultScript = std::move(s); }); }
void FakeWA::queueScript(ConnectionScript s) { impl_->record([&] { impl_->queued.push_back(std::move(s)); }); }
// The handler sits behind a shared_ptr so that askHandler() can copy the pointer under the lock
// and call it unlocked. Replacing a handler while it runs leaves the running one alive.
void FakeWA::setIqHandler(IqHandler h) {
  impl_->record([&] { impl_->handler = std::make_shared<const IqHandler>(std::move(h)); });
}
void FakeWA::addStanzaHandler(StanzaHandler h) {
  impl_->record([&] { impl_->extensions.push_back(std::make_shared<const StanzaHandler>(std::move(h))); });
}
void FakeWA::setLoginHook(LoginHook h) {
  impl_->record([&] { impl_->loginHook = std::make_shared<const LoginHook>(std::move(h)); });
}
void FakeWA::holdLogins() { impl_->record([&] { impl_->holdingLogins = true; }); }

// Clearing the flag and taking the list happen in one locked step, so no login can be held after
// the list was taken. The I/O work is done after the lock is released: waiting for that thread
// with the lock held would deadlock as soon as it tried to record something.
void FakeWA::releaseLogins() {
  std::vector<std::pair<int, std::vector<SessionAction>>> held;
  impl_->record([&] {
    impl_->holdingLogins = false;
    held = std::exchange(impl_->heldLogins, {});
  });
  impl_->onIoThread([&] {
    for (auto& [index, answer] : held) {
      for (auto& w : impl_->live) {
        // An answer whose connection has ended finds no match here and is dropped.
        if (auto c = w.lock(); c && c->index() == index && c->usable()) c->perform(std::move(answer));
      }
    }
  });
}

// Locks directly instead of using record(): a read must not bump the generation, or a condition
// calling it would wake waitUntil() over and over.
size_t FakeWA::heldLogins() const {
  std::lock_guard l(impl_->m);
  return impl_->heldLogins.size();
}

void FakeWA::setAnswerPings(bool on) { impl_->record([&] { impl_->answerPings = on; }); }
void FakeWA::setPreKeyCount(uint32_t n) { impl_->record([&] { impl_->preKeys = n; }); }
void FakeWA::setPeerBundle(const std::string& jid, PeerBundle b) {
  impl_->record([&] { impl_->peers[jid] = std::move(b); });
}

// Tells two failures apart: onIoThread() returns false once the server has stopped, while `sent`
// stays false when no connection is usable. Capturing locals by reference works because
// onIoThread() returns only after the lambda has run.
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

// The preset error stands when onIoThread() refuses to run the lambda. Resuming a server that is
// still listening succeeds and changes nothing.
pv::Status FakeWA::resume() {
  pv::Status st = pv::fail("the fake chat server has stopped");
  impl_->onIoThread([&] { st = impl_->acceptor.is_open() ? pv::Status{} : impl_->listen(); });
  return st;
}

// The order matters. endAll() has to run before `stopped` is set, because onIoThread() refuses
// work afterwards; then the work guard is released so that run() can return, and the join waits
// for it. Call it from outside the I/O thread, which cannot join itself. A later call returns at
// the first check, so the destructor may follow an explicit stop().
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
    // The generation is read before `cond` runs, and `cond` runs unlocked because the snapshot
    // members lock the same mutex. If `seen` is 7 and a record makes it 8 while `cond` is
    // returning false, the wait below sees 8 != 7 and returns at once, so no change is missed.
    uint64_t seen = impl_->generation;
    l.unlock();
    if (cond()) return true;
    l.lock();
    if (!impl_->cv.wait_until(l, deadline, [&] { return impl_->generation != seen; })) {
      l.unlock();
      // One last try at the deadline.
      return cond();
    }
  }
}

// `next` survives each wake-up, so every node is tested once: after three misses it is 3, and the
// wait lasts until a fourth node arrives. This relies on nodes only being appended to.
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
        // Compares as a string value, so an "xmlns" held as another type does not match.
        return v && *v == AttrValue(xmlns);
      },
      timeout);
}

// The wait also ends when the connection closes without a handshake, so the result is `ok` and not
// what waitUntil() returns. An index not accepted yet just keeps waiting.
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

// Counts uploads since the start, unsound ones included, because both kinds are recorded.
bool FakeWA::waitForPreKeyUploads(size_t n, std::chrono::milliseconds timeout) {
  return waitUntil([&] { return preKeyUploads().size() >= n; }, timeout);
}

bool FakeWA::waitForHeldLogin(std::chrono::milliseconds timeout) {
  return waitUntil([&] { return heldLogins() > 0; }, timeout);
}

// Pings count even while answering them is switched off.
bool FakeWA::waitForPings(int n, std::chrono::milliseconds timeout) {
  return waitUntil([&] { return pings() >= n; }, timeout);
}

}  // namespace tandri::testing
