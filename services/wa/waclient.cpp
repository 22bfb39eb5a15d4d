#include "services/wa/waclient.hpp"

#include "services/wa/db.hpp"
#include "services/wa/qr.hpp"
#include "services/wa/records.hpp"
#include "tandri/util/task.hpp"

#include <charconv>

namespace pv::wa {

const std::vector<std::string> kFeatures = {"mention_all", "share", "link_preview", "delete_for_me"};

WaClient::WaClient(tandri::sqldb::DB& db, Queue& q, Logger& log, std::unique_ptr<Link> link, tandri::Clock& clock)
    : db_(db), q_(q), log_(log), link_(std::move(link)), clock_(clock) {}

WaClient::~WaClient() { waitPairingDone(); }

void WaClient::start() {
  if (link_ && link_->linked()) {
    setState("connecting", "");
  } else {
    setState("unpaired", "");
  }
}

void WaClient::close() {
  if (link_) link_->disconnect();
}

void WaClient::setState(const std::string& state, const std::string& reason) {
  {
    std::lock_guard lk(mu_);
    bool same = stateSet_ && state_ == state && reason_ == reason;
    state_ = state;
    reason_ = reason;
    stateSet_ = true;
    if (same) return;
  }
  log_.info("wa_state", {{"state", state}, {"reason", reason}});
  (void)q_.push(stateEvent(state, reason));  // a lost state record still leaves the state changed
}

void WaClient::phoneSeen() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
  kvSet(db_, "phone_seen_at", std::to_string(ms));
}

void WaClient::setKeepAliveSince(int64_t ms) {
  std::lock_guard lk(mu_);
  keepAliveSince_ = ms;
}

pv::Status WaClient::ready() {
  if (!link_ || !link_->linked()) return pv::fail(errNotPaired);
  if (!link_->loggedIn()) return pv::fail(errNotConnected);
  return {};
}

StatusInfo WaClient::status() {
  StatusInfo s;
  {
    std::lock_guard lk(mu_);
    s.state = pairing_ ? "pairing" : state_;
    s.reason = reason_;
    s.keepAliveFailingSince = keepAliveSince_;
  }
  s.features = kFeatures;
  if (link_ && link_->linked()) {
    s.me = link_->me();
    s.meLid = link_->meLID();
  }
  std::string seen = kvGet(db_, "phone_seen_at");
  int64_t v = 0;
  auto [p, ec] = std::from_chars(seen.data(), seen.data() + seen.size(), v);
  s.phoneSeenAt = (ec == std::errc() && p == seen.data() + seen.size()) ? v : 0;
  return s;
}

pv::Status WaClient::pair(const Context& ctx) {
  if (link_ && link_->linked()) return pv::fail(errAlreadyPaired);
  if (!link_) return pv::fail(errNotConnected);
  {
    std::lock_guard lk(mu_);
    if (pairing_) return {};
    pairing_ = true;
  }
  link_->disconnect();
  auto ch = link_->startPairing(ctx);
  if (!ch) {
    std::lock_guard lk(mu_);
    pairing_ = false;
    pairingDone_.notify_all();
    return pv::fail(ch.error());
  }
  tandri::go([this, c = *ch] { pairingTask(c); });
  return {};
}

void WaClient::pairingTask(tandri::Chan<QRItem> ch) {
  for (;;) {
    auto item = ch.recv(tandri::Context::background());
    if (!item) break;  // closed and drained
    const QRItem& it = *item;
    if (it.event == "code") {
      auto art = renderQR(it.code);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(it.timeout).count();
      (void)q_.push(qrEvent(it.code, art ? *art : std::string(), ms));
    } else if (it.event == "error") {
      log_.warn("pair_error", {{"error", safeErr(it.error)}});
      (void)q_.push(pairEvent("error"));
    } else if (it.event == "passkey-request") {
      (void)q_.push(pairEvent("passkey_required"));
    } else if (it.event == "success") {
      // the client's pairing-success event makes the record
    } else if (it.event == "timeout") {
      (void)q_.push(pairEvent("timeout"));
      link_->disconnect();
    } else {
      (void)q_.push(pairEvent(it.event));
    }
  }
  std::lock_guard lk(mu_);
  pairing_ = false;
  pairingDone_.notify_all();
}

void WaClient::waitPairingDone() {
  std::unique_lock lk(mu_);
  pairingDone_.wait(lk, [&] { return !pairing_; });
}

pv::Status WaClient::logout(const Context& ctx) {
  if (!link_ || !link_->linked()) return pv::fail(errNotPaired);
  if (auto st = link_->logout(ctx); !st) return st;
  setState("logged_out", "logout");
  return {};
}

pv::Status WaClient::action() {
  if (auto st = ready(); !st) return st;
  return pv::fail("this build has no WhatsApp protocol client");
}

namespace {
template <class T>
pv::Result<T> failed(pv::Status st) {
  return pv::fail(st.error());
}
}  // namespace

pv::Result<ChatInfo> WaClient::chatInfo(const Context&, const std::string&) { return failed<ChatInfo>(action()); }
pv::Result<std::vector<CheckResult>> WaClient::check(const Context&, const std::vector<std::string>&) {
  return failed<std::vector<CheckResult>>(action());
}
pv::Status WaClient::deleteForMe(const Context&, const std::string&, const Ref&, int64_t) { return action(); }
pv::Status WaClient::edit(const Context&, const std::string&, const std::string&, const std::string&, int64_t) {
  return action();
}
pv::Status WaClient::markRead(const Context&, const std::string&, const std::string&, const std::vector<std::string>&,
                              TimePoint) {
  return action();
}
pv::Result<MediaBytes> WaClient::media(const Context&, const std::string&, const std::string&, bool) {
  return failed<MediaBytes>(action());
}
pv::Result<Picture> WaClient::picture(const Context&, const std::string&, const std::string&) {
  return failed<Picture>(action());
}
pv::Status WaClient::react(const Context&, const std::string&, const Ref&, const std::string&) { return action(); }
pv::Status WaClient::requestHistory(const Context&, const std::string&, const Ref&, TimePoint, int) { return action(); }
pv::Result<std::vector<Resolved>> WaClient::resolve(const Context&, const std::string&, const std::vector<std::string>&) {
  return failed<std::vector<Resolved>>(action());
}
pv::Status WaClient::revoke(const Context&, const std::string&, const std::string&, int64_t) { return action(); }
pv::Result<TimePoint> WaClient::sendMedia(const Context&, const std::string&, const std::string&, const MediaSend&) {
  return failed<TimePoint>(action());
}
pv::Result<TimePoint> WaClient::sendShare(const Context&, const std::string&, const std::string&, const Share&) {
  return failed<TimePoint>(action());
}
pv::Result<TimePoint> WaClient::sendText(const Context&, const std::string&, const std::string&, const std::string&,
                                         const std::optional<Ref>&, const std::vector<std::string>&, bool,
                                         const std::optional<LinkPreview>&) {
  return failed<TimePoint>(action());
}
pv::Status WaClient::setChatState(const Context&, const std::string&, const ChatState&) { return action(); }

}  // namespace pv::wa
