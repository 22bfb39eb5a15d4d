// The keep-alive loop of a connection: an info query "w:p" every 20 to 30 seconds, answered
// within 10 seconds, with misses reported as events and a forced reconnect after 3 minutes
// without an answer. The request and its answer stay out of the node logs.
#include "tandri/keepalive.hpp"

#include "tandri/client.hpp"
#include "tandri/util/keys.hpp"
#include "tandri/util/timer.hpp"

namespace tandri {

KeepAliveOutcome KeepAliveTracker::record(bool success, TimePoint now, bool autoReconnect) {
  KeepAliveOutcome out;
  if (!success) {
    ++errorCount_;
    out.timedOut = true;
    out.errorCount = errorCount_;
    out.lastSuccess = lastSuccess_;
    out.reset = autoReconnect && now - lastSuccess_ > maxFailTime_;
    return out;
  }
  if (errorCount_ > 0) {
    out.restored = true;
    errorCount_ = 0;
  }
  lastSuccess_ = now;
  return out;
}

Duration keepAlivePause(const ClientSettings& s, std::mt19937_64& rng) {
  using std::chrono::milliseconds;
  auto lo = std::chrono::duration_cast<milliseconds>(s.keepAliveIntervalMin).count();
  auto hi = std::chrono::duration_cast<milliseconds>(s.keepAliveIntervalMax).count();
  if (hi <= lo) hi = lo + 1;
  std::uniform_int_distribution<int64_t> dist(lo, hi - 1);
  return milliseconds(dist(rng));
}

void Client::keepAliveLoop(const Context& ctx, const Context& connCtx) {
  (void)ctx;
  std::mt19937_64 rng([] {
    uint64_t seed;
    randomBytes({reinterpret_cast<uint8_t*>(&seed), sizeof seed});
    return seed;
  }());
  KeepAliveTracker tracker(clock_.now(), settings_.keepAliveMaxFailTime);
  for (;;) {
    if (connCtx.waitFor(keepAlivePause(settings_, rng), clock_)) return;
    auto [isSuccess, shouldContinue] = sendKeepAlive(connCtx);
    if (!shouldContinue) return;
    KeepAliveOutcome out = tracker.record(isSuccess, clock_.now(), EnableAutoReconnect);
    if (out.timedOut) {
      auto evt = std::make_shared<events::KeepAliveTimeout>();
      evt->ErrorCount = out.errorCount;
      evt->LastSuccess = out.lastSuccess;
      dispatchInTask(std::move(evt));
    }
    if (out.reset) {
      Log->Debugf("Forcing reconnect due to keepalive failure");
      ResetConnection();
    }
    if (out.restored) dispatchInTask(std::make_shared<events::KeepAliveRestored>());
  }
}

std::pair<bool, bool> Client::sendKeepAlive(const Context& ctx) {
  infoQuery q;
  q.ID = generateRequestID();
  {
    std::lock_guard l(keepAliveIDMu_);
    lastKeepAliveID_ = std::make_shared<const std::string>(q.ID);
  }
  q.Namespace = "w:p";
  q.Type = "get";
  q.To = ServerJID;
  auto sent = sendIQAsyncAndGetData(ctx, q);
  if (ctx.done()) return {false, false};
  if (!sent) {
    Log->Warnf("Failed to send keepalive: %v", sent.error());
    return {false, true};
  }
  Timer deadline(clock_, settings_.keepAliveResponseDeadline);
  std::optional<NodeRef> got;
  Select sel;
  int answer = sel.recv(sent->waiter, &got);
  int stop = sel.done(ctx);
  sel.signal(deadline.signal());
  int idx = sel.wait();
  if (idx == answer) {
    // The connection's end reaches waiters as the stream-end or stream-error node: no answer,
    // and no point in going on.
    if (!got || *got == xmlStreamEndNode() || (*got)->Tag == "stream:error") return {false, false};
    return {true, true};
  }
  if (idx == stop) return {false, false};
  Log->Warnf("Keepalive timed out");
  return {false, true};
}

}  // namespace tandri
