// The state of one FakeWA behind its public face: the I/O objects (used on the I/O thread only)
// and the record that tests read (behind `m`, with a generation counter that every change bumps
// and every wait watches). Internal to the library: it includes Boost.
#pragma once

#include "testing/fakewa/chat_session.hpp"
#include "testing/fakewa/fake_wa.hpp"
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

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace tandri::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

class Connection;

struct FakeWA::Impl final : SessionHub {
  FakeWAOptions opts;
  TestCA ca;
  std::string caPath;
  std::filesystem::path tmpDir;
  CertAuthority authority;
  KeyPair staticKey = NewKeyPair();
  // Atomic because url() and port() read it from any thread. 0 means nothing has been bound yet.
  std::atomic<uint16_t> boundPort{0};  // rewritten by resume() on the I/O thread

  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  net::ssl::context tls{net::ssl::context::tls_server};
  // Declared after ioc, which it refers to, so it is constructed later and destroyed earlier.
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  bool stopped = false;  // guarded by lifeM
  std::mutex lifeM;
  // I/O thread only.
  std::vector<std::weak_ptr<Connection>> live;

  // The record and the script state.
  mutable std::mutex m;
  std::condition_variable cv;
  // Waiters only compare it for a difference. Setters go through record() too, so they wake
  // waiting tests as well.
  uint64_t generation = 0;
  // The callbacks below index this by connection number without a bounds check, so entries must
  // not be removed or reordered.
  std::vector<ConnectionRecord> conns;
  std::vector<ReceivedNode> nodes;
  std::vector<PreKeyUpload> uploads;
  uint32_t preKeys = 0;
  std::map<std::string, PeerBundle> peers;
  std::vector<bool> passive;
  std::vector<std::string> unified;
  int pingCount = 0;
  bool answerPings = true;
  std::deque<ConnectionScript> queued;
  ConnectionScript defaultScript;
  std::shared_ptr<const IqHandler> handler;
  std::vector<std::shared_ptr<const StanzaHandler>> extensions;
  std::shared_ptr<const LoginHook> loginHook;  // login answers decided by a test peer
  bool holdingLogins = false;
  std::vector<std::pair<int, std::vector<SessionAction>>> heldLogins;  // connection, its answer

  const Clock& clock() const { return opts.clock ? *opts.clock : Clock::real(); }

  // `f` runs with `m` held, and `m` is not recursive: it must not call record() or any member that
  // locks. Waiters are notified after the unlock, so they do not wake only to block on the mutex.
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
      // The first reason is kept, so errors that follow from it do not hide the cause.
      if (e.empty()) e = std::move(why);
    });
  }
  void nodeReceived(int conn, const Node& n) override { record([&] { nodes.push_back({conn, n}); }); }
  // The handlers are copied under the lock and called without it, so they may call setters,
  // snapshots or send(). An "ib" stanza skips the IQ handler and goes straight to the extensions.
  IqReply askHandler(int conn, const Node& stanza, bool infoQuery) override {
    std::shared_ptr<const IqHandler> h;
    std::vector<std::shared_ptr<const StanzaHandler>> ext;
    {
      std::lock_guard l(m);
      h = handler;
      ext = extensions;
    }
    // Both checks are needed: setIqHandler() given an empty function stores a non-null pointer to
    // it, and calling that would throw.
    if (infoQuery && h && *h) {
      IqReply r = (*h)(conn, stanza);
      if (r.kind != IqReply::Kind::Builtin) return r;
    }
    for (const auto& e : ext) {
      IqReply r = (*e)(conn, stanza);
      if (r.kind != IqReply::Kind::Builtin) return r;
    }
    return IqReply::builtin();
  }
  std::optional<Login> loginFor(int conn, const ClientHandshake& hs) override {
    std::shared_ptr<const LoginHook> h;
    {
      std::lock_guard l(m);
      h = loginHook;
    }
    if (!h || !*h) return std::nullopt;
    return (*h)(conn, hs);
  }
  uint32_t preKeyCount() override {
    std::lock_guard l(m);
    return preKeys;
  }
  void preKeysUploaded(PreKeyUpload up) override {
    record([&] {
      // Counted before `up` is moved away. With 5 keys on the server, a sound upload of 30 gives
      // 35; an unsound one is recorded but adds none.
      if (up.problem.empty()) preKeys += static_cast<uint32_t>(up.keys.size());
      uploads.push_back(std::move(up));
    });
  }
  std::optional<PeerBundle> peerBundle(const std::string& jid) override {
    std::lock_guard l(m);
    auto it = peers.find(jid);
    if (it == peers.end()) return std::nullopt;
    return it->second;
  }
  // Testing the gate and storing the answer share one lock with releaseLogins(): an answer is
  // either in the list that it takes, or finds the gate open. `answer` is moved from only when
  // this returns true; otherwise the caller still has it to send.
  bool holdLogin(int conn, std::vector<SessionAction>& answer) override {
    bool held = false;
    record([&] {
      if (!holdingLogins) return;
      heldLogins.emplace_back(conn, std::move(answer));
      held = true;
    });
    return held;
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
      // 0 means the client sent no code, and it does not overwrite one already recorded.
      if (clientCloseCode) c.clientCloseCode = clientCloseCode;
    });
  }

  pv::Status listen();
  void doAccept();
  void onAccept(beast::error_code ec, tcp::socket sock);
  // Runs `f` on the I/O thread and waits for it; false once the server has stopped.
  template <class F>
  bool onIoThread(F&& f) {
    // Posting and then waiting here would block the very thread that has to run the task.
    if (std::this_thread::get_id() == thread.get_id()) {  // from the IQ handler
      f();
      return true;
    }
    // The task lives on this stack and is posted by reference, which holds only because the wait
    // below lasts until it has run.
    std::packaged_task<void()> task(std::forward<F>(f));
    auto done = task.get_future();
    {
      // Checking and posting under lifeM orders this against stop(), which sets `stopped` under
      // the same lock before it releases the work guard. A task posted here is therefore still
      // run; one posted after run() had returned would leave the caller waiting forever.
      std::lock_guard l(lifeM);
      if (stopped) return false;
      net::post(ioc, [&task] { task(); });
    }
    // lifeM is already released, so other threads can post meanwhile.
    done.wait();
    return true;
  }
  std::shared_ptr<Connection> newestOpen();
  void endAll();
};

}  // namespace tandri::testing
