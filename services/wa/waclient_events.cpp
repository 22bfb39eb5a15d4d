// The client's connection events in the service: the state words of "GET /v1/status" and the
// "state" records, and the keep-alive mark; media-retry answers go to their waiting requests, and
// received content to the receiver.
#include "services/wa/waclient.hpp"

#include "services/wa/records.hpp"
#include "tandri/types/events/events.hpp"

#include <chrono>

namespace pv::wa {

bool waClient::handle(const tandri::events::EventPtr& evt) {
  namespace ev = tandri::events;
  if (media_.handle(evt)) return true;  // the phone's media-retry answers
  switch (evt->kind()) {
    case ev::Kind::Connected:
      setKeepAliveSince(0);
      setState("connected", "");
      break;
    case ev::Kind::Disconnected:
      setState("disconnected", "");
      break;
    case ev::Kind::ConnectFailure:
      setState("disconnected", "connect_failure_" + evt->as<ev::ConnectFailure>()->Reason.NumberString());
      break;
    case ev::Kind::StreamReplaced:
      setState("disconnected", "stream_replaced");
      break;
    case ev::Kind::LoggedOut: {
      const auto* lo = evt->as<ev::LoggedOut>();
      setState("logged_out", lo->OnConnect ? "unlinked_" + lo->Reason.NumberString() : "unlinked");
      break;
    }
    case ev::Kind::ClientOutdated:
      setState("outdated", "client_outdated");
      break;
    case ev::Kind::TemporaryBan:
      setState("banned", "temp_ban_" + std::to_string(evt->as<ev::TemporaryBan>()->Code.Code));
      break;
    case ev::Kind::KeepAliveTimeout: {
      const auto* kt = evt->as<ev::KeepAliveTimeout>();
      int64_t ms = kt->LastSuccess == tandri::TimePoint{}
                       ? 0
                       : std::chrono::duration_cast<std::chrono::milliseconds>(kt->LastSuccess.time_since_epoch()).count();
      std::lock_guard lk(mu_);
      if (keepAliveSince_ == 0) keepAliveSince_ = ms;
      break;
    }
    case ev::Kind::KeepAliveRestored:
      setKeepAliveSince(0);
      break;
    // pairing
    case ev::Kind::PairSuccess:
      phoneSeen();
      (void)q_.Push(toJson(PairEvent{"success"}));  // a lost record still counts as handled
      break;
    case ev::Kind::PairError:
      log_.Warn("pair_error", {{"error", safeErr(evt->as<ev::PairError>()->Error)}});
      (void)q_.Push(toJson(PairEvent{"error"}));
      break;
    default:
      return recv_ ? recv_->handle(evt) : true;
  }
  return true;
}

void waClient::attachReceiver(std::unique_ptr<Directory> dir, GroupLookup* groups, ReceiverSettings s) {
  dir_ = std::move(dir);
  recv_ = std::make_unique<Receiver>(db_, q_, log_, *dir_, groups, [this] { phoneSeen(); }, clock_, s);
}

}  // namespace pv::wa
