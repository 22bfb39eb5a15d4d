#include "services/wa/clientlink.hpp"

#include "tandri/store/payload.hpp"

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

ClientLink::ClientLink(std::shared_ptr<tandri::store::Container> container, Logger& log)
    : container_(std::move(container)), log_(log) {}

ClientLink::~ClientLink() { detach(); }

pv::Status ClientLink::newSession(const tandri::Context& ctx) {
  auto device = container_->GetFirstDevice(ctx);
  if (!device) return pv::fail(device.error());
  auto cli = tandri::Client::NewClient(*device, waLogger::make(log_, "client"));
  // Acknowledge stanzas only after the service's handler succeeded.
  cli->SynchronousAck = true;
  cli->EnableDecryptedEventBuffer = true;
  cli->AutomaticMessageRerequestFromPhone = true;
  cli->InitialAutoReconnect = true;
  std::shared_ptr<tandri::Client> old;
  uint32_t oldID;
  {
    std::lock_guard l(mu_);
    old = std::exchange(cli_, cli);
    oldID = std::exchange(handlerID_, handler_ ? cli->AddEventHandlerWithSuccessStatus(handler_) : 0);
  }
  if (old && oldID) old->RemoveEventHandler(oldID);
  return {};
}

void ClientLink::attach(Handler h) {
  std::lock_guard l(mu_);
  handler_ = std::move(h);
  if (cli_) handlerID_ = cli_->AddEventHandlerWithSuccessStatus(handler_);
}

// Outside mu_: removing waits for running dispatches, whose handler may call back into the link.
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
}

std::shared_ptr<tandri::Client> ClientLink::client() {
  std::lock_guard l(mu_);
  return cli_;
}

bool ClientLink::linked() {
  auto c = client();
  return c && c->Store->ID.has_value();
}

bool ClientLink::loggedIn() {
  auto c = client();
  return c && c->IsLoggedIn();
}

std::string ClientLink::me() {
  auto c = client();
  return c && c->Store->ID ? c->Store->ID->ToNonAD().toString() : "";
}

std::string ClientLink::meLID() {
  auto c = client();
  return c && !c->Store->LID.isEmpty() ? c->Store->LID.ToNonAD().toString() : "";
}

pv::Result<tandri::Chan<QRItem>> ClientLink::startPairing(const tandri::Context&) {
  // Pairing by QR code comes with its own part of the client; until then nothing can pair.
  return pv::fail(errNotConnected);
}

pv::Status ClientLink::connect() {
  auto c = client();
  if (!c) return pv::fail(errNotConnected);
  return c->ConnectContext(c->BackgroundEventCtx);
}

void ClientLink::disconnect() {
  if (auto c = client()) c->Disconnect();
}

pv::Status ClientLink::logout(const tandri::Context& ctx) {
  auto c = client();
  if (!c) return pv::fail(errNotPaired);
  return c->Logout(ctx);
}

}  // namespace pv::wa
