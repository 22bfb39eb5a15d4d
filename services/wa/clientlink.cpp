#include "services/wa/clientlink.hpp"

#include "tandri/store/payload.hpp"
#include "tandri/types/events/events.hpp"
#include "tandri/util/task.hpp"

#include <mutex>
#include <utility>

namespace pv::wa {

void configureDevice() {
  static std::once_flag once;
  std::call_once(once, [] {
    tandri::store::SetOSInfo("Postvine", {1, 0, 0});
    auto& props = tandri::store::DeviceProps();
    props.set_platformtype(WACompanionReg::DeviceProps::DESKTOP);
    props.set_requirefullsync(true);
  });
}

ClientLink::ClientLink(std::shared_ptr<tandri::store::Container> container, Logger& log, tandri::ClientSettings settings,
                       tandri::Clock& clock)
    : container_(std::move(container)), log_(log), settings_(std::move(settings)), clock_(clock) {}

ClientLink::~ClientLink() { detach(); }

pv::Status ClientLink::newSession(const tandri::Context& ctx) {
  auto device = container_->GetFirstDevice(ctx);
  if (!device) return pv::fail(device.error());
  tandri::ClientSettings settings = settings_;
  settings.mediaSpoolDir = mediaSpoolDir;
  auto cli = tandri::Client::NewClient(*device, waLogger::make(log_, "client"), settings, clock_);
  // Acknowledge stanzas only after the service's handler succeeded.
  cli->SynchronousAck = true;
  cli->EnableDecryptedEventBuffer = true;
  cli->AutomaticMessageRerequestFromPhone = true;
  cli->InitialAutoReconnect = true;
  // Holds the sink by its shared state, not the link: the client may outlive the link.
  cli->HistorySyncGivenUp = [gu = givenUp_](const tandri::Context&,
                                            const WAWebProtobufsE2E::HistorySyncNotification& n) {
    HistoryGivenUp g;
    {
      std::lock_guard l(gu->mu);
      if (!gu->sink) return;
      g = gu->sink;
      ++gu->running;
    }
    g(n);
    std::lock_guard l(gu->mu);
    if (--gu->running == 0) gu->idle.notify_all();
  };
  Identity id = identityOf(**device);  // the new client has not started: nothing else touches it
  bool withHandler;
  {
    std::lock_guard l(mu_);
    withHandler = handler_ != nullptr;
  }
  uint32_t newID = withHandler ? cli->AddEventHandlerWithSuccessStatus(
                                     [this](const tandri::events::EventPtr& e) { return onEvent(e); })
                               : 0;
  std::shared_ptr<tandri::Client> old;
  uint32_t oldID;
  {
    std::lock_guard l(mu_);
    old = std::exchange(cli_, cli);
    id_ = std::move(id);
    oldID = std::exchange(handlerID_, newID);
  }
  if (old && oldID) old->RemoveEventHandler(oldID);
  return {};
}

// Registration happens outside mu_: a running dispatch holds the client's handler lock and then
// takes mu_ in onEvent.
void ClientLink::attach(Handler h, HistoryGivenUp givenUp) {
  std::shared_ptr<tandri::Client> c;
  {
    std::lock_guard l(mu_);
    handler_ = std::move(h);
    c = cli_;
  }
  {
    std::lock_guard l(givenUp_->mu);
    givenUp_->sink = std::move(givenUp);
  }
  if (!c) return;
  uint32_t id = c->AddEventHandlerWithSuccessStatus([this](const tandri::events::EventPtr& e) { return onEvent(e); });
  std::lock_guard l(mu_);
  handlerID_ = id;
}

ClientLink::Identity ClientLink::identityOf(const tandri::store::Device& d) {
  Identity id;
  id.linked = d.ID.has_value();
  if (d.ID) id.me = d.ID->ToNonAD().toString();
  if (!d.LID.isEmpty()) id.meLID = d.LID.ToNonAD().toString();
  return id;
}

bool ClientLink::onEvent(const tandri::events::EventPtr& evt) {
  namespace ev = tandri::events;
  Handler h;
  {
    std::lock_guard l(mu_);
    if (evt->kind() == ev::Kind::LoggedOut) {
      id_ = Identity{};  // the client is deleting the device right now
    } else if (evt->kind() == ev::Kind::PairSuccess) {
      // The device was stored under these addresses before the event; its login follows only
      // after the server's restart request, and until then the device must already count as
      // linked, or a second pairing would cut the connection that is about to log in.
      const auto* ps = evt->as<ev::PairSuccess>();
      id_ = Identity{true, ps->ID.ToNonAD().toString(), ps->LID.isEmpty() ? std::string() : ps->LID.ToNonAD().toString()};
    } else if (evt->kind() == ev::Kind::Connected && cli_) {
      id_ = identityOf(*cli_->Store);
    }
    h = handler_;
  }
  return h ? h(evt) : true;
}

// Outside mu_: removing waits for running dispatches, whose handler may call back into the link;
// then for a running give-up call.
void ClientLink::detach() {
  std::shared_ptr<tandri::Client> c;
  uint32_t id;
  {
    std::lock_guard l(mu_);
    c = cli_;
    id = std::exchange(handlerID_, 0);
    handler_ = nullptr;
  }
  if (c && id) c->RemoveEventHandler(id);
  std::unique_lock l(givenUp_->mu);
  givenUp_->sink = nullptr;
  givenUp_->idle.wait(l, [this] { return givenUp_->running == 0; });
}

std::shared_ptr<tandri::Client> ClientLink::client() {
  std::lock_guard l(mu_);
  return cli_;
}

bool ClientLink::linked() {
  std::lock_guard l(mu_);
  return id_.linked;
}

bool ClientLink::loggedIn() {
  auto c = client();
  return c && c->IsLoggedIn();
}

std::string ClientLink::me() {
  std::lock_guard l(mu_);
  return id_.me;
}

std::string ClientLink::meLID() {
  std::lock_guard l(mu_);
  return id_.meLID;
}

// The client's channel is read by a forwarder that turns its items into the service's and ends
// the channel's context when it closes. A failed connect ends that context at once, so the
// channel's handler goes with the failure instead of waiting on the client for a later pairing.
pv::Result<tandri::Chan<QRItem>> ClientLink::startPairing(const tandri::Context& ctx) {
  auto c = client();
  if (!c) return pv::fail(errNotConnected);
  if (c->Store->Deleted) {
    if (auto st = newSession(ctx); !st) return pv::fail(st.error());
    c = client();
  }
  auto [pairCtx, cancel] = ctx.withCancel();
  auto qr = c->GetQRChannel(pairCtx);
  if (!qr) {
    cancel();
    return pv::fail(qr.error());
  }
  if (auto st = c->ConnectContext(c->BackgroundEventCtx); !st) {
    // The channel ends with its context and disconnects the client as it goes; waiting for its
    // close keeps that from landing on the next pairing's connection.
    cancel();
    while (qr->recv(tandri::Context::background())) {
    }
    return pv::fail(st.error());
  }
  tandri::Chan<QRItem> out(8);
  tandri::go([in = *qr, out, cancel = cancel] {
    for (;;) {
      auto it = in.recv(tandri::Context::background());
      if (!it) break;
      if (!out.send(tandri::Context::background(), QRItem{it->Event, it->Code, it->Timeout, it->Error})) break;
    }
    out.close();
    cancel();
  });
  return out;
}

// The connection lives under the client's background context, not under `stop`: the stop's own
// Disconnect ends it later with its closing handshake. Only the attempt ends with `stop`.
pv::Status ClientLink::connect(const tandri::Context& stop) {
  auto c = client();
  if (!c) return pv::fail(errNotConnected);
  auto onStop = stop.onDone([c] { c->StopConnecting(); });
  return c->ConnectContext(c->BackgroundEventCtx);
}

void ClientLink::disconnect() {
  if (auto c = client()) c->Disconnect();
}

void ClientLink::shutdown() {
  if (auto c = client(); c && !c->Shutdown()) log_.Warn("client_tasks_left", {});
}

pv::Status ClientLink::logout(const tandri::Context& ctx) {
  auto c = client();
  if (!c) return pv::fail(errNotPaired);
  if (auto st = c->Logout(ctx); !st) return st;
  std::lock_guard l(mu_);
  id_ = Identity{};
  return {};
}

}  // namespace pv::wa
