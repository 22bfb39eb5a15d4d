// The client at process exit.
//
// Every task a client starts holds the client (or what it owns), so the last reference to a
// client, and with it its device store and database, may go in such a task. A task still running
// while the process exits would then close the database, or free TLS state, after OpenSSL's and
// the encrypted file layer's exit clean-up. So the rule for the client's code: every task it
// starts is joined work (goJoined, never plain go), and every wait in such a task ends once the
// exit hook below has run. The hook cancels each live client's BackgroundEventCtx (the context
// of Connect and of the client's own background work: the keep-alive loop, the handler loop and
// its handlers, the automatic reconnect, the history worker, the delayed phone re-requests) and
// marks its connection's end as expected, so no reconnect dials during exit.
//
// The hook is registered while the program starts, so it runs before the socket layer's (hooks
// run in registration order): a connection that the socket layer drops at exit then finds its
// end already expected and starts no reconnect.
#include "tandri/client.hpp"

#include "tandri/util/task.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace tandri {

namespace {

struct LiveClients {
  std::mutex m;
  std::vector<std::weak_ptr<Client>> live;

  void add(const std::shared_ptr<Client>& c) {
    std::lock_guard l(m);
    std::erase_if(live, [](const auto& w) { return w.expired(); });
    live.push_back(c);
  }

  void stopAll() {
    std::vector<std::shared_ptr<Client>> open;
    {
      std::lock_guard l(m);
      for (auto& w : live) {
        if (auto c = w.lock()) open.push_back(std::move(c));
      }
    }
    for (auto& c : open) c->stopForExit();
  }
};

LiveClients& liveClients() {
  static auto* l = new LiveClients();  // used at exit
  return *l;
}

const bool exitHookRegistered = [] {
  beforeExitJoin([] { liveClients().stopAll(); });
  return true;
}();

}  // namespace

void Client::joinAtExit() {
  (void)exitHookRegistered;
  std::tie(BackgroundEventCtx, stopBackground_) = Context::background().withCancel();
  liveClients().add(shared_from_this());
}

void Client::stopForExit() {
  expectDisconnect();
  stopBackground_();
}

bool Client::endedByOwnStop(const pv::Error& err) const {
  bool cancelled = pv::is(err, ErrCanceled);
  // A request the own Disconnect cut off gets the stream's end as its answer.
  bool gone = pv::is(err, ErrNotConnected) || pv::is(err, ErrSocketClosed) || pv::as<DisconnectedError>(err);
  return (cancelled && BackgroundEventCtx.done()) || ((cancelled || gone) && isExpectedDisconnect());
}

bool Client::Shutdown() {
  // A dial or handshake in progress holds the connection's lock that Disconnect waits for: it
  // ends first, and no reconnect starts another. The connection then ends with its closing
  // handshake: cancelling the background context, which the connection was made under, would
  // drop it without one.
  StopConnecting();
  Disconnect();
  stopForExit();
  flushNameUpdates();  // before the owner closes the store they go to
  return tasks_.wait(settings_.shutdownWait);
}

}  // namespace tandri
