// The service's WhatsApp side: the connection state that "GET /v1/status" and the "state" records
// show, the readiness check of every action, pairing by QR code and logout.
//
// The protocol client plugs in through `Link` (ClientLink in the service, a fake in tests):
// whether a device is linked, whether the client is logged in, its QR channel, connecting,
// logout. The client's connection events reach `handle`, which moves the state.
#pragma once

#include "services/wa/api.hpp"
#include "services/wa/directory.hpp"
#include "services/wa/receiver.hpp"
#include "services/wa/lookups.hpp"
#include "tandri/store/sqldb/sqldb.hpp"
#include "services/wa/log.hpp"
#include "services/wa/media_download.hpp"
#include "services/wa/media_send.hpp"
#include "services/wa/queue.hpp"
#include "tandri/client_settings.hpp"
#include "tandri/types/events/event.hpp"
#include "tandri/types/jid.hpp"
#include "tandri/util/chan.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tandri::events {
struct MediaRetry;
}  // namespace tandri::events
namespace tandri {
class Client;
}
namespace WAWebProtobufsE2E {
class Message;
class HistorySyncNotification;
}

namespace pv::wa {

// One item of the client's pairing-code channel.
struct QRItem {
  std::string event;  // "code", "error", "passkey-request", "success", "timeout", or another "err-..." text
  std::string code;
  tandri::Duration timeout{};
  pv::Error error;
};

class Link {
 public:
  virtual ~Link() = default;
  virtual bool linked() = 0;     // the device has an address
  virtual bool loggedIn() = 0;   // connected and authenticated
  virtual std::string me() = 0;  // address without agent and device, "" when unlinked
  virtual std::string meLID() = 0;
  // Makes a new session when the device was deleted, opens the QR channel and connects.
  virtual pv::Result<tandri::Chan<QRItem>> startPairing(const tandri::Context& ctx) = 0;
  // The first connection at start-up of a linked device. A stop (the end of `stop`) that comes
  // while it dials or shakes hands ends it at once, as a failure.
  virtual pv::Status connect(const tandri::Context& stop) = 0;
  virtual void disconnect() = 0;
  // Ends the client for good at shutdown; returns once its tasks, which use the service's logger and
  // database, have ended.
  virtual void shutdown() { disconnect(); }
  virtual pv::Status logout(const tandri::Context& ctx) = 0;
  // Stops delivering the client's events; returns once no delivery is running.
  virtual void detach() {}
  // The protocol client that sends, queries and transfers media (none: the actions answer not_connected).
  virtual std::shared_ptr<tandri::Client> client() { return nullptr; }
};

class waClient final : public WA {
 public:
  // `link` may be null: no protocol client.
  waClient(tandri::sqldb::DB& db, Queue& q, Logger& log, std::unique_ptr<Link> link, tandri::Clock& clock = tandri::Clock::real(),
           MediaDownloadSettings media = {});
  ~waClient() override;

  // The start-up state: "connecting" with a linked device, then its first connection; else
  // "unpaired". The end of `stop` ends the first connection's dial and handshake.
  void start(const tandri::Context& stop = tandri::Context::background());
  void close();

  void setState(const std::string& state, const std::string& reason);
  void phoneSeen();
  void setKeepAliveSince(int64_t ms);
  // The client's event handler (connection events: state and keep-alive mark); true: handled.
  bool handle(const tandri::events::EventPtr& evt);
  // errNotPaired without a linked device, errNotConnected when linked but not logged in. The
  // client's login outlives a plain drop of its connection (only a stream error ends it), so
  // "logged in" also takes the state that the connection events keep (what the status shows):
  // not after an event that ended the connection (disconnected, outdated, banned, logged out).
  // That state is read without the client's socket lock, which a reconnect holds for as long as
  // its dial takes: a refusal is answered at once.
  pv::Status ready();
  bool connected();

  wa::Status Status() override;
  pv::Status Pair(const Context& ctx) override;
  pv::Status Logout(const Context& ctx) override;

  pv::Result<wa::ChatInfo> ChatInfo(const Context&, const std::string&) override;
  pv::Result<std::vector<CheckResult>> Check(const Context&, const std::vector<std::string>&) override;
  pv::Status DeleteForMe(const Context&, const std::string&, const Ref&, int64_t) override;
  pv::Status Edit(const Context&, const std::string&, const std::string&, const std::string&, int64_t) override;
  pv::Status MarkRead(const Context&, const std::string&, const std::string&, const std::vector<std::string>&,
                      TimePoint) override;
  pv::Result<MediaBytes> Media(const Context&, const std::string&, const std::string&, bool) override;
  pv::Result<wa::Picture> Picture(const Context&, const std::string&, const std::string&) override;
  pv::Status React(const Context&, const std::string&, const Ref&, const std::string&) override;
  pv::Status RequestHistory(const Context&, const std::string&, const Ref&, TimePoint, int) override;
  pv::Result<std::vector<Resolved>> Resolve(const Context&, const std::string&,
                                            const std::vector<std::string>&) override;
  pv::Status Revoke(const Context&, const std::string&, const std::string&, int64_t) override;
  pv::Result<TimePoint> SendMedia(const Context&, const std::string&, const std::string&, const MediaSend&) override;
  pv::Result<TimePoint> SendShare(const Context&, const std::string&, const std::string&, const Share&) override;
  pv::Result<TimePoint> SendText(const Context&, const std::string&, const std::string&, const std::string&,
                                 const std::optional<Ref>&, const std::vector<std::string>&, bool,
                                 const std::optional<LinkPreview>&) override;
  pv::Status SetChatState(const Context&, const std::string&, const ChatState&) override;

  // Waits until no pairing task runs (for an orderly shutdown and for tests).
  void waitPairingDone();

  // Received content (receiver.hpp): messages, receipts, names, groups and history reach the
  // receiver made here, which reads `dir` and the group cache `groups` (may be null; it must
  // outlive this waClient). Without one those events count as handled and make no record.
  void attachReceiver(std::unique_ptr<Directory> dir, GroupLookup* groups, ReceiverSettings s = {});
  // The protocol client behind the link (none without one); for tests of the service's wiring.
  std::shared_ptr<tandri::Client> protocolClient() { return link_ ? link_->client() : nullptr; }
  // The protocol client gave up a history notification: the receiver forgets its progress.
  void historyGivenUp(const WAWebProtobufsE2E::HistorySyncNotification& notif) {
    if (recv_) recv_->forgetHistory(notif);
  }
  // media: the final send of SendMedia; empty: the protocol client's SendMessage (tests replace it)
  SendFn sendMessage;
  // Lookups (lookups.cpp): the group cache, people's names and the picture downloads.
  groupCache& groups() { return *groups_; }
  selfIDs self();
  void setPeople(std::unique_ptr<People> p);
  void setPictureHTTP(PictureHTTP h);

 private:
  void pairingTask(tandri::Chan<QRItem> ch);
  // Sending actions (sendtext.cpp, edit.cpp): ready(), then the client; SendMessage under the
  // parent's id (empty: the client's own) and the server's time of the send.
  pv::Result<std::shared_ptr<tandri::Client>> sender();
  pv::Result<TimePoint> send(const Context& ctx, const std::shared_ptr<tandri::Client>& c, const tandri::JID& to,
                             WAWebProtobufsE2E::Message& msg, const std::string& id);
  // The failure of an action that reached the protocol client, as the account stands once a
  // logout in progress has ended: errNotPaired when the device is no longer linked (the action was
  // cut off by the logout, not refused by the server), else `err` unchanged.
  pv::Error settle(pv::Error err);

  tandri::sqldb::DB& db_;
  Queue& q_;
  Logger& log_;
  std::unique_ptr<Link> link_;
  tandri::Clock& clock_;

  // Held across a logout, network included, so that concurrent logouts (and actions that failed
  // during one, settle) see the state it left. Taken before every other lock and by nothing
  // that holds one.
  std::mutex logoutMu_;
  std::mutex mu_;
  std::condition_variable pairingDone_;
  std::string state_, reason_;
  bool stateSet_ = false;
  bool pairing_ = false;
  // Ends the running pairing's context: its codes stop and its channel closes (close() at
  // shutdown; the route's context outlives the request and never ends by itself).
  tandri::Context::CancelFunc endPairing_;
  int64_t keepAliveSince_ = 0;

  // Received content.
  std::unique_ptr<Directory> dir_;
  std::unique_ptr<Receiver> recv_;
  // media (media_download.cpp)
  MediaDownloads media_;
  // Lookups.
  void initLookups();
  std::unique_ptr<groupCache> groups_;
  std::unique_ptr<People> people_;
  PictureHTTP pictureHTTP_;
};

extern const std::vector<std::string> features;

// Builds the WhatsApp side on the service database: the device settings, the device store's
// container (logging as "store"), its tables brought up to date and the protocol client for the
// first stored device, all with `ctx` (the stop signal's context, so a stop during start-up makes
// them fail); then the start-up state and, for a linked device, the first connection.
// The protocol client runs on `clock` with `clientSettings` (tests shrink its durations).
pv::Result<std::unique_ptr<waClient>> newWAClient(const tandri::Context& ctx, std::shared_ptr<tandri::sqldb::DB> db,
                                                  Queue& q, Logger& log, tandri::Clock& clock = tandri::Clock::real(),
                                                  tandri::ClientSettings clientSettings = {}, const std::string& dataDir = {},
                                                  MediaDownloadSettings media = {});

}  // namespace pv::wa
