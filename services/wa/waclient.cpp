/*
 * Joins the link to the messaging network with the service's database, record queue and log, and
 * carries out pairing, logout, status and media requests. newWAClient builds the parts in order,
 * attaches the event handlers and then starts the connection. State changes and pairing progress
 * go out as queue records. mu_ guards the state and pairing fields, while logoutMu_ makes failed
 * sends wait for a running logout. A pairing runs as its own task, which the destructor waits for.
 */
#include "services/wa/waclient.hpp"

#include "services/wa/clientlink.hpp"
#include "services/wa/db.hpp"
#include "services/wa/qr.hpp"
#include "services/wa/records.hpp"
#include "services/wa/address.hpp"
#include "services/wa/sendtext.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/store/sqlstore/container.hpp"
#include "tandri/util/task.hpp"

#include <charconv>

namespace pv::wa {

const std::vector<std::string> features = {"mention_all", "share", "link_preview", "delete_for_me"};

waClient::waClient(tandri::sqldb::DB& db, Queue& q, Logger& log, std::unique_ptr<Link> link, tandri::Clock& clock,
                   MediaDownloadSettings media)
    : db_(db), q_(q), log_(log), link_(std::move(link)), clock_(clock),
      media_(db, [this] { return link_ ? link_->client() : nullptr; }, clock, media) {
  media_.connected = [this] { return connected(); };
  initLookups();
}

// The pairing task works on this object through a bare pointer, so destruction blocks until it has
// finished. The destructor does not cancel a pairing itself: close() comes first, or the wait
// lasts until the pairing channel closes.
waClient::~waClient() {
  if (link_) link_->detach();
  waitPairingDone();
}

pv::Result<std::unique_ptr<waClient>> newWAClient(const tandri::Context& ctx, std::shared_ptr<tandri::sqldb::DB> db,
                                                  Queue& q, Logger& log, tandri::Clock& clock,
                                                  tandri::ClientSettings clientSettings, const std::string& dataDir,
                                                  MediaDownloadSettings media) {
  if (ctx.done()) return pv::fail(ctx.err());
  configureDevice();
  auto container = tandri::store::Container::NewWithDB(db, "sqlite3", waLogger::make(log, "store"), clock);
  if (!container) return pv::fail(container.error());
  // The schema upgrade comes before newSession, which works on the same container.
  if (auto st = (*container)->Upgrade(ctx); !st) return pv::fail(st.error());
  auto link = std::make_unique<ClientLink>(*container, log, std::move(clientSettings), clock);
  link->mediaSpoolDir = dataDir;
  if (auto st = link->newSession(ctx); !st) return pv::fail(st.error());
  // Taken before the move below empties link; the object stays owned by the waClient.
  ClientLink* l = link.get();
  auto wa = std::make_unique<waClient>(*db, q, log, std::move(link), clock, media);
  waClient* w = wa.get();
  wa->attachReceiver(std::make_unique<DeviceDirectory>(*l), &wa->groups());
  // Both handlers are attached before start(), because connecting may already raise events. They
  // hold a bare pointer to the client, whose destructor detaches the link first.
  l->attach([w](const tandri::events::EventPtr& e) { return w->handle(e); },
            [w](const WAWebProtobufsE2E::HistorySyncNotification& n) { w->historyGivenUp(n); });
  wa->start(ctx);
  return wa;
}

// A failed connect is not returned to the caller: newWAClient still hands out a client, in state
// "disconnected" with reason "connect_failed".
void waClient::start(const tandri::Context& stop) {
  if (link_ && link_->linked()) {
    setState("connecting", "");
    if (auto st = link_->connect(stop); !st) {
      setState("disconnected", "connect_failed");
      // A connect the stop ended is the stop, not a failure to report.
      if (!stop.done()) log_.Warn("connect_failed", {{"error", safeErr(st.error())}});
    }
  } else {
    setState("unpaired", "");
  }
}

void waClient::close() {
  // A pairing ends with the service: its channel would otherwise stay open for good once the
  // client's disconnect has stopped the codes, and the pairing task with it.
  tandri::Context::CancelFunc endPairing;
  {
    std::lock_guard lk(mu_);
    // Taking the function out under the lock means that either close() or the ending pairing task
    // gets it, not both. It is called after the lock is released, since the task needs mu_ to
    // finish.
    endPairing = std::exchange(endPairing_, nullptr);
  }
  if (endPairing) endPairing();
  if (link_) link_->shutdown();
}

void waClient::setState(const std::string& state, const std::string& reason) {
  {
    std::lock_guard lk(mu_);
    // A repeat of the same state and reason is neither logged nor queued, but a new reason alone
    // is: "disconnected" with "" and then with "connect_failed" makes two records. stateSet_ lets
    // the first call through whatever the fields held before.
    bool same = stateSet_ && state_ == state && reason_ == reason;
    state_ = state;
    reason_ = reason;
    stateSet_ = true;
    if (same) return;
  }
  log_.Info("wa_state", {{"state", state}, {"reason", reason}});
  (void)q_.Push(toJson(StateEvent{state, reason}));  // a lost state record still leaves the state changed
}

void waClient::phoneSeen() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
  kvSet(db_, "phone_seen_at", std::to_string(ms));
}

void waClient::setKeepAliveSince(int64_t ms) {
  std::lock_guard lk(mu_);
  keepAliveSince_ = ms;
}

pv::Status waClient::ready() {
  if (!link_ || !link_->linked()) return pv::fail(errNotPaired);
  if (!link_->loggedIn() || !connected()) return pv::fail(errNotConnected);
  return {};
}

bool waClient::connected() {
  std::lock_guard lk(mu_);
  // Every state but these follows a login or leads to one ("connecting" at start-up, "connected"):
  // a logged-in client whose Connected event is still on its way is not refused.
  return state_ != "disconnected" && state_ != "outdated" && state_ != "banned" && state_ != "logged_out";
}

wa::Status waClient::Status() {
  wa::Status s;
  {
    std::lock_guard lk(mu_);
    // A running pairing hides the stored state, while the reason still belongs to that stored
    // state.
    s.State = pairing_ ? "pairing" : state_;
    s.Reason = reason_;
    s.KeepAliveFailingSince = keepAliveSince_;
  }
  s.Features = features;
  if (link_ && link_->linked()) {
    s.Me = link_->me();
    s.MeLID = link_->meLID();
  }
  std::string seen = kvGet(db_, "phone_seen_at");
  int64_t v = 0;
  auto [p, ec] = std::from_chars(seen.data(), seen.data() + seen.size(), v);
  // The whole text must be a number: "12x", an empty value or one too large for 64 bits gives 0.
  s.PhoneSeenAt = (ec == std::errc() && p == seen.data() + seen.size()) ? v : 0;
  return s;
}

pv::Status waClient::Pair(const Context& ctx) {
  if (link_ && link_->linked()) return pv::fail(errAlreadyPaired);
  if (!link_) return pv::fail(errNotConnected);
  {
    std::lock_guard lk(mu_);
    // A second call during a pairing succeeds without starting another; the running one goes on
    // delivering its codes.
    if (pairing_) return {};
    pairing_ = true;
  }
  link_->disconnect();
  auto [pairCtx, endPairing] = ctx.withCancel();
  auto ch = link_->startPairing(pairCtx);
  if (!ch) {
    endPairing();
    std::lock_guard lk(mu_);
    pairing_ = false;
    pairingDone_.notify_all();
    return pv::fail(ch.error());
  }
  {
    std::lock_guard lk(mu_);
    // Stored before the task starts, so that the task finds it when it ends.
    endPairing_ = endPairing;
  }
  tandri::go([this, c = *ch] { pairingTask(c); });
  return {};
}

void waClient::pairingTask(tandri::Chan<QRItem> ch) {
  // An error or timeout item does not end the loop. Only the closed channel does, and until then
  // pairing_ stays set and further Pair calls join this pairing.
  for (;;) {
    auto item = ch.recv(tandri::Context::background());
    if (!item) break;  // closed and drained
    const QRItem& it = *item;
    if (it.event == "code") {
      auto art = renderQR(it.code);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(it.timeout).count();
      (void)q_.Push(toJson(QREvent{it.code, art ? *art : std::string(), ms}));
    } else if (it.event == "error") {
      log_.Warn("pair_error", {{"error", safeErr(it.error)}});
      (void)q_.Push(toJson(PairEvent{"error"}));
    } else if (it.event == "passkey-request") {
      (void)q_.Push(toJson(PairEvent{"passkey_required"}));
    } else if (it.event == "success") {
      // the client's pairing-success event makes the record
    } else if (it.event == "timeout") {
      (void)q_.Push(toJson(PairEvent{"timeout"}));
      link_->disconnect();
    } else {
      (void)q_.Push(toJson(PairEvent{it.event}));
    }
  }
  tandri::Context::CancelFunc endPairing;
  {
    std::lock_guard lk(mu_);
    pairing_ = false;
    endPairing = std::exchange(endPairing_, nullptr);
    // Notified while mu_ is held, because a waiting destructor may go on as soon as the lock is
    // free. After this block only the local endPairing is used, no member.
    pairingDone_.notify_all();
  }
  if (endPairing) endPairing();  // releases the context
}

void waClient::waitPairingDone() {
  std::unique_lock lk(mu_);
  pairingDone_.wait(lk, [&] { return !pairing_; });
}

pv::Status waClient::Logout(const Context& ctx) {
  // Held until the state is "logged_out", so settle() sees the outcome of a logout and not its
  // middle. setState takes mu_ inside it, so code holding mu_ must not wait for logoutMu_.
  std::lock_guard lk(logoutMu_);
  if (!link_ || !link_->linked()) return pv::fail(errNotPaired);
  if (auto st = link_->logout(ctx); !st) return st;
  setState("logged_out", "logout");
  return {};
}

// Picks the error to report for a failed send. An API error passes unchanged; any other becomes
// errNotPaired if the device is no longer linked, as when a logout cut the send off.
pv::Error waClient::settle(pv::Error err) {
  if (!link_ || asAPIError(err)) return err;
  std::lock_guard lk(logoutMu_);  // a logout in progress ends first
  return link_->linked() ? err : errNotPaired;
}

pv::Result<MediaBytes> waClient::Media(const Context& ctx, const std::string& chat, const std::string& id, bool askPhone) {
  return media_.Media(ctx, chat, id, askPhone);
}
pv::Result<TimePoint> waClient::SendMedia(const Context& ctx, const std::string& chat, const std::string& id,
                                          const MediaSend& m) {
  // Both checks come before the upload reads a byte of the body.
  auto c = sender();
  if (!c) return pv::fail(c.error());
  auto to = parseChat(chat, ChatUse::message);
  if (!to) return pv::fail(to.error());
  // This shared pointer, copied into the lambda below, keeps the client alive for the whole upload
  // and send.
  std::shared_ptr<tandri::Client> cli = *c;
  SendFn through = sendMessage;
  // A sendMessage that is already set takes the place of the real send.
  if (!through) {
    through = [this, cli](const Context& c, const tandri::JID& dest, const WAWebProtobufsE2E::Message& message,
                          const std::string& msgID) {
      WAWebProtobufsE2E::Message copy = message;  // SendMessage adds its secret and metadata in place
      return send(c, cli, dest, copy, msgID);
    };
  }
  auto sent = sendMedia(ctx, *cli, db_, through, *to, id, m, clock_);
  if (!sent) return pv::fail(settle(sent.error()));
  return sent;
}

}  // namespace pv::wa
