// The application's client of the bridge agent's control socket: request/reply calls with
// time-outs and cancellation, and a stream of events pushed by the agent.
//
// The state is worked on by one serial IoExecutor (the socket's queue), under a lock of its own;
// public operations may be called from any thread and hop onto the queue, except that a call
// made off the queue while the client is connected and idle writes its request at once on the
// caller's thread (one thread hand-off less per call). Completions, event handlers and connect
// handlers always run on the queue, after the lock is released. The descriptor is non-blocking
// and close-on-exec, written with MSG_NOSIGNAL; outgoing bytes wait in a buffer while the agent
// does not read, so time-outs, cancellation and `reset` keep running. Each call has a state
// (queued or written): a call that is given up while its request still waits unsent is taken out
// of the buffer and never reaches the agent; a written one is followed by a "cancel" request
// naming it.
//
// Secrets pass over this socket, so its peer must be this user: the socket's folder must be the
// user's own, writable by neither group nor others, and the connected peer's credentials must
// carry the user's uid; otherwise the call fails as `notRunning`.
#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/mac/core/control_protocol.hpp"
#include "apps/mac/core/event_stream.hpp"
#include "apps/mac/core/executor.hpp"
#include "apps/mac/core/task.hpp"
#include "apps/mac/core/value.hpp"

namespace postvine {

class ControlSocket {
 public:
  struct Settings {
    Duration defaultTimeout = std::chrono::seconds(30);
    Duration firstReconnectDelay = std::chrono::milliseconds(500);
    Duration maxReconnectDelay = std::chrono::seconds(10);
    size_t readChunk = 65536;
  };
  using Completion = std::function<void(pv::Result<Any>)>;
  using EventHandler = std::function<void(const Dict&)>;
  using SubscriptionId = uint64_t;

  ControlSocket(std::string path, IoExecutor& queue);
  ControlSocket(std::string path, IoExecutor& queue, Settings settings);
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // The application's client of AppConfig::controlSocketPath, on a queue thread of its own.
  static ControlSocket& shared();

  // Sends one request and hands the reply's "result" (none for null or missing) or the failure to
  // `done`, on the queue. A cancelled `token` yields errCancelled().
  void callRaw(std::string method, Dict params, Duration timeout, CancelToken token, Completion done);

  class CallAwaiter;
  // For coroutines: resumes on `resumeOn` (the main actor unless given).
  CallAwaiter callRaw(std::string method, Dict params = {}, std::optional<Duration> timeout = std::nullopt,
                      CancelToken token = CancelToken::none(), Executor* resumeOn = nullptr);
  // As callRaw, with a result that is always a dictionary (empty unless the result is an object).
  Task<pv::Result<Dict>> call(std::string method, Dict params = {}, std::optional<Duration> timeout = std::nullopt,
                              CancelToken token = CancelToken::none());

  // Handlers run on the queue, one line at a time; they must not wait for the queue.
  SubscriptionId on(std::string event, EventHandler handler);
  SubscriptionId subscribe(std::string event, EventHandler handler) { return on(std::move(event), std::move(handler)); }
  void off(std::string event, SubscriptionId id);
  // The events of that name as a stream (unbounded buffer). It subscribes as `on` does; when the
  // stream ends (finished, destroyed, or its awaited `next` cancelled) the subscription is removed
  // as `off` does. A stream outliving this client receives what was buffered, then none.
  EventStream subscribe(std::string event);
  SubscriptionId onConnect(std::function<void()> handler);
  // Drops the connection: waiting calls fail with `disconnected`, subscribers reconnect.
  void reset();
  bool isConnected() const { return connected_->load(); }

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<std::atomic<bool>> connected_;
};

class ControlSocket::CallAwaiter {
 public:
  CallAwaiter(ControlSocket& s, std::string method, Dict params, Duration timeout, CancelToken token, Executor& ex)
      : socket_(s), method_(std::move(method)), params_(std::move(params)), timeout_(timeout),
        token_(std::move(token)), ex_(ex) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    socket_.callRaw(std::move(method_), std::move(params_), timeout_, token_, [this, h](pv::Result<Any> r) {
      result_ = std::move(r);
      ex_.post([h] { h.resume(); });
    });
  }
  pv::Result<Any> await_resume() { return std::move(*result_); }

 private:
  ControlSocket& socket_;
  std::string method_;
  Dict params_;
  Duration timeout_;
  CancelToken token_;
  Executor& ex_;
  std::optional<pv::Result<Any>> result_;
};

}  // namespace postvine
