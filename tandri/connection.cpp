// Connection lifecycle: connect (dial, handshake, the connection's tasks), wait, disconnect,
// reset, automatic reconnect with a growing delay, and logout.
//
// Whether a drop reconnects is decided by the connection's own state under socketLock_, never by
// when a callback happens to run: onDisconnect acts only for the socket that is still current,
// and Disconnect clears the current socket before it releases the lock. So a disconnect callback
// the frame socket had already launched when Disconnect stopped it finds a different (or no)
// socket and is ignored.
#include "tandri/client.hpp"

#include "common/format.hpp"
#include "tandri/connect_retry.hpp"
#include "tandri/handler_queue.hpp"
#include "tandri/handshake.hpp"
#include "tandri/recv_internal.hpp"
#include "tandri/socket/errors.hpp"
#include "tandri/util/duration_text.hpp"
#include "tandri/util/task.hpp"
#include "tandri/util/timer.hpp"

namespace tandri {

void Client::expectDisconnect() {
  forceAutoReconnect_ = false;
  expectedDisconnect_.set();
}

void Client::resetExpectedDisconnect() {
  forceAutoReconnect_ = false;
  expectedDisconnect_.reset();
}

void Client::dispatchInTask(events::EventPtr evt) {
  goJoined([self = shared_from_this(), evt = std::move(evt)] { (void)self->dispatchEvent(evt); });
}

bool Client::IsConnected() {
  std::shared_lock l(socketLock_);
  return socket_ && socket_->IsConnected();
}

pv::Status Client::ConnectContext(const Context& ctx) {
  std::unique_lock l(socketLock_);
  auto st = unlockedConnect(ctx);
  // Only a paired device is reconnected (autoReconnect returns at once without an ID): for an
  // unpaired one the failure is returned, or a pairing would be told the connect succeeded while
  // nothing follows but the Disconnected event.
  // A connect a stop ended (Disconnect, StopConnecting) is returned as it is.
  if (!st && !isExpectedDisconnect() && isRetryableConnectError(st.error()) && InitialAutoReconnect &&
      EnableAutoReconnect && Store->ID) {
    Log->Errorf("Initial connection failed but reconnecting in background (%v)", st.error());
    dispatchInTask(std::make_shared<events::Disconnected>());
    goJoined([self = shared_from_this(), ctx] { self->autoReconnect(ctx); });
    return {};
  }
  return st;
}

pv::Status Client::connect(const Context& ctx) {
  std::unique_lock l(socketLock_);
  return unlockedConnect(ctx);
}

pv::Status Client::unlockedConnect(const Context& ctx) {
  if (Store->Deleted) return pv::fail(store::ErrDeviceDeleted);
  if (socket_) {
    if (socket_->IsConnected()) return pv::fail(ErrAlreadyConnected);
    unlockedDisconnect();
  }
  // The attempt's own context ends the dial and the handshake when a stop comes (connect_abort.cpp);
  // the connection itself lives under ctx.
  auto [attempt, abort] = ctx.withCancel();
  if (auto st = beginAttempt(abort); !st) {
    abort();
    return st;
  }
  struct EndAttempt {
    Client* c;
    Context::CancelFunc abort;
    ~EndAttempt() {
      c->endAttempt();
      abort();
    }
  } endAttempt{this, abort};

  FrameSocketSettings fss;
  fss.closeTimeout = settings_.frameCloseTimeout;
  auto fs = NewFrameSocket(Log->Sub("Socket"), endpoint_.HTTP, fss);
  fs->URL = Messenger ? Messenger->WebsocketURL : endpoint_.URL;
  fs->HTTPHeaders["Origin"] = {endpoint_.Origin};
  fs->HTTPHeaders["Cache-Control"] = {"no-cache"};
  fs->HTTPHeaders["Pragma"] = {"no-cache"};
  std::string ua = Messenger ? Messenger->UserAgent : UserAgent;
  if (!ua.empty()) fs->HTTPHeaders["User-Agent"] = {ua};
  if (Messenger) fs->HTTPHeaders["Origin"] = {Messenger->BaseURL};
  for (const auto& [name, values] : WebSocketHeaders) fs->HTTPHeaders[name] = values;
  fs->Header.assign(WAConnHeader.begin(), WAConnHeader.end());

  {
    auto [dial, endDial] = attempt.withTimeout(settings_.connectTimeout, clock_);
    auto st = fs->Connect(ctx, dial);
    endDial();
    if (!st) {
      fs->Close(0);
      return st;
    }
  }
  auto queue = doHandshake(ctx, attempt, fs, NewKeyPair());
  if (!queue) {
    fs->Close(0);
    return pv::fail(pv::errorf("noise handshake failed: %w", queue.error()));
  }
  Signal closeWait;
  handlerQueueWait_ = closeWait;
  Context connCtx = fs->Context();

  auto self = shared_from_this();
  goJoined([self, ctx, connCtx] { self->keepAliveLoop(ctx, connCtx); });
  HandlerQueueEnv env;
  env.log = Log;
  env.endedByClient = [w = weak_from_this()] {
    auto c = w.lock();
    return !c || c->isExpectedDisconnect() || c->BackgroundEventCtx.done();
  };
  env.clock = &clock_;
  env.settings = settings_;
  env.handle = [self](const Context& c, const NodeRef& n) {
    NodeHandler h;
    {
      std::lock_guard l(self->handlersMu_);
      auto it = self->nodeHandlers_.find(n->Tag);
      if (it != self->nodeHandlers_.end()) h = it->second;
    }
    if (h) h(c, n);
  };
  env.handleStreamError = [self](const Context& c, const NodeRef& n) { self->handleStreamError(c, n); };
  // Message stanzas waiting together commit together (recv_batch.cpp).
  env.batchable = [self](const Node& n) { return n.Tag == "message" && self->EnableDecryptedEventBuffer; };
  env.handleBatch = [self](const Context& c, const std::vector<NodeRef>& nodes) { self->handleMessageBatch(c, nodes); };
  env.chatOf = stanzaChat;
  env.running = runningBatches_;  // a batch of the last connection may still run
  env.text = [](const Node& n) { return logText(n); };
  env.tasks = tasks_;
  goJoined([env, ctx, connCtx, q = *queue, closeWait] { handlerQueueLoop(env, ctx, connCtx, q, closeWait); });

  // The server may have closed the stream between the last handshake frame and Finish, before
  // the disconnect callback was installed; such a drop would otherwise go unnoticed.
  if (connCtx.done()) {
    goJoined([self, ctx, ns = socket_] { self->onDisconnect(ctx, ns, true); });
  }
  return {};
}

pv::Result<StanzaQueue> Client::doHandshake(const Context& ctx, const Context& attempt,
                                            const std::shared_ptr<FrameSocket>& fs, const KeyPair& ephemeralKP) {
  ClientHandshake hs(ephemeralKP, Store->NoiseKey, endpoint_.RootKey);
  auto hello = hs.hello(fs->Header);
  if (!hello) return pv::fail(hello.error());
  if (auto st = fs->SendFrame(*hello); !st) return pv::fail(pv::errorf("failed to send handshake message: %w", st.error()));

  std::optional<Frame> frame;
  {
    Timer timer(clock_, settings_.handshakeTimeout);
    Select sel;
    int got = sel.recv(fs->Frames(), &frame);
    int closed = sel.done(fs->Context());
    int stopped = sel.done(attempt);
    sel.signal(timer.signal());
    int idx = sel.wait();
    if (idx == stopped) return pv::fail(pv::errorf("%w while waiting for handshake response", attempt.err()));
    if (idx == closed || (idx == got && !frame)) {
      return pv::fail(pv::errorf("%w while waiting for handshake response", ErrSocketClosed));
    }
    if (idx != got) return pv::fail(ErrHandshakeTimeout);
  }

  auto finish = hs.respond(frame->view(), clock_.now(), [this]() -> pv::Result<store::ClientPayload> {
    if (GetClientPayload) {
      auto p = GetClientPayload();
      if (!p) return pv::fail("got nil client payload");
      return std::move(*p);
    }
    // The device reports why it could not build one (an ID that is the empty address); the
    // handshake ends for want of a payload, as it does for a hook that gives none.
    auto p = Store->GetClientPayload();
    if (!p) return pv::fail("got nil client payload");
    return p;
  });
  if (!finish) return pv::fail(finish.error());
  if (auto st = fs->SendFrame(*finish); !st) {
    return pv::fail(pv::errorf("failed to send handshake finish message: %w", st.error()));
  }

  StanzaQueue queue(settings_.handlerQueueSize, settings_.handlerOverflowLimit);
  std::weak_ptr<Client> weak = shared_from_this();
  FrameHandler onFrame = [weak, queue](const Context& c, Frame f) {
    if (auto self = weak.lock()) self->handleFrame(c, f.view(), queue);
  };
  DisconnectHandler onDisc = [weak, ctx](const Context&, const std::shared_ptr<NoiseSocket>& ns, bool remote) {
    if (auto self = weak.lock()) self->onDisconnect(ctx, ns, remote);
  };
  auto ns = hs.state().Finish(fs, std::move(onFrame), std::move(onDisc));
  if (!ns) return pv::fail(pv::errorf("failed to create noise socket: %w", ns.error()));
  socket_ = *ns;
  return queue;
}

bool Client::WaitForConnection(Duration timeout) {
  Timer timer(clock_, timeout);
  for (;;) {
    Signal woken;
    {
      std::shared_lock l(socketLock_);
      if (socket_ && socket_->IsConnected() && isLoggedIn_) return true;
      woken = socketWait_;
    }
    Select sel;
    sel.signal(expectedDisconnect_.signal());
    sel.signal(timer.signal());
    int login = sel.signal(woken);
    if (sel.wait() != login) return false;
  }
}

void Client::closeSocketWaitChan() {
  std::unique_lock l(socketLock_);
  socketWait_.fire();
  socketWait_ = Signal();
}

void Client::onDisconnect(const Context& ctx, const std::shared_ptr<NoiseSocket>& ns, bool remote) {
  ns->Stop(false, false);
  // The server sends "failure" or "stream:error" just before it closes the stream, so the drop
  // can overtake their handling. Let this connection's handler loop finish them (bounded) before
  // deciding, so the decision sees whether they marked the drop as expected.
  std::optional<Signal> loopDone;
  {
    std::shared_lock l(socketLock_);
    if (remote && ns == socket_) loopDone = handlerQueueWait_;
  }
  if (loopDone) {
    Timer grace(clock_, settings_.handlerQueueCloseWait);
    Select sel;
    sel.signal(*loopDone);
    sel.signal(grace.signal());
    sel.wait();
  }
  std::unique_lock l(socketLock_);
  if (ns != socket_) {
    Log->Debugf("Ignoring OnDisconnect on different socket");
    return;
  }
  socket_.reset();
  clearResponseWaiters(xmlStreamEndNode());
  bool unexpected = false;
  if (!isExpectedDisconnect()) unexpected = forceAutoReconnect_.exchange(false) || remote;
  if (unexpected) {
    Log->Debugf("Emitting Disconnected event");
    dispatchInTask(std::make_shared<events::Disconnected>());
    goJoined([self = shared_from_this(), ctx] { self->autoReconnect(ctx); });
  } else if (remote) {
    Log->Debugf("OnDisconnect() called, but it was expected, so not emitting event");
  } else {
    Log->Debugf("OnDisconnect() called after manual disconnection");
  }
}

void Client::autoReconnect(const Context& ctx) {
  if (!EnableAutoReconnect || !Store->ID) return;
  for (;;) {
    Duration delay = settings_.reconnectStep * autoReconnectErrors_.fetch_add(1);
    Log->Debugf("Automatically reconnecting after %s", durationText(delay));
    {
      Timer timer(clock_, delay);
      Select sel;
      int expected = sel.signal(expectedDisconnect_.signal());
      int stop = sel.done(ctx);
      sel.signal(timer.signal());
      int idx = sel.wait();
      if (idx == expected || isExpectedDisconnect()) {
        Log->Debugf("Cancelling automatic reconnect due to expected disconnect");
        return;
      }
      if (idx == stop) {
        Log->Debugf("Cancelling automatic reconnect due to context cancellation");
        return;
      }
    }
    pv::Status st;
    {
      // Checked again under the lock: a Disconnect that ran while this attempt waited for the
      // lock must win, or the attempt would clear its mark and connect anyway.
      std::unique_lock l(socketLock_);
      if (isExpectedDisconnect()) {
        Log->Debugf("Cancelling automatic reconnect due to expected disconnect");
        return;
      }
      st = unlockedConnect(ctx);
    }
    if (st) return;
    if (pv::is(st.error(), ErrAlreadyConnected)) {
      Log->Debugf("Connect() said we're already connected after autoreconnect sleep");
      return;
    }
    if (isExpectedDisconnect()) {
      Log->Debugf("Autoreconnect failed, but disconnect was expected, not reconnecting");
      return;
    }
    Log->Errorf("Error reconnecting after autoreconnect sleep: %v", st.error());
    if (AutoReconnectHook && !AutoReconnectHook(st.error())) {
      Log->Debugf("AutoReconnectHook returned false, not reconnecting");
      return;
    }
  }
}

void Client::Disconnect() {
  holdAttempts(false);
  {
    std::unique_lock l(socketLock_);
    expectDisconnect();
    unlockedDisconnect();
  }
  releaseAttempts();
  if (Hooks.clearDelayedMessageRequests) Hooks.clearDelayedMessageRequests();
}

void Client::unlockedDisconnect() {
  if (socket_) {
    socket_->Stop(true, false);
    socket_.reset();
    clearResponseWaiters(xmlStreamEndNode());
  }
  if (handlerQueueWait_) {
    Timer timer(clock_, settings_.handlerQueueCloseWait);
    Select sel;
    int fired = sel.signal(*handlerQueueWait_);
    sel.signal(timer.signal());
    if (sel.wait() == fired) {
      handlerQueueWait_.reset();
    } else {
      Log->Warnf("Handler queue wait channel not closed after 5 seconds");
    }
  }
}

void Client::ResetConnection() {
  std::unique_lock l(socketLock_);
  forceAutoReconnect_ = true;
  if (socket_) {
    socket_->Stop(true, true);
    clearResponseWaiters(xmlStreamEndNode());
  }
}

pv::Status Client::Logout(const Context& ctx) {
  if (!Store->ID) return pv::fail(ErrNotLoggedIn);
  infoQuery q;
  q.Type = "set";
  q.To = ServerJID;
  if (Messenger) {
    q.Namespace = "fbid:devices";
    pv::Bytes identity(Store->IdentityKey.Pub.begin(), Store->IdentityKey.Pub.end());
    q.Content = NodeList{Node{"remove", AttrMap{{"id", std::to_string(Store->ID->Device)}},
                              NodeList{Node{"identity", std::nullopt, Blob(std::move(identity))}}}};
  } else {
    q.Namespace = "md";
    q.Content = NodeList{Node{"remove-companion-device", AttrMap{{"jid", *Store->ID}, {"reason", "user_initiated"}}, {}}};
  }
  if (auto res = sendIQ(ctx, std::move(q)); !res) {
    return pv::fail(pv::errorf("error sending logout request: %w", res.error()));
  }
  Disconnect();
  if (auto st = Store->Delete(ctx); !st) return pv::fail(pv::errorf("error deleting data from store: %w", st.error()));
  return {};
}

}  // namespace tandri
