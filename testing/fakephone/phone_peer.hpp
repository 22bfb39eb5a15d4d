// PhonePeer: the phone as the account's primary device in end-to-end messages with its linked
// companions, on a FakeWA. Test-only; written from the protocol (app-state key shares, history
// notices, peer data operation requests), on a FakePeer for the Signal side, the loopback media
// host for history blobs and the protocol buffer schemas.
//
// What it does:
//   - Key share. When a companion of the account (a connection whose handshake names the
//     account's user and is no registration) uploads its pre-keys, the phone builds a pairwise
//     session from that upload and sends the device one message from device 0 of the account
//     ("<user>@s.whatsapp.net"): a protocol message APP_STATE_SYNC_KEY_SHARE (6) with every
//     app-state sync key of the account (id, data, a fingerprint, a time). A device uploads at
//     its first login to a server that counts none of its pre-keys (a FakeWA's count starts at
//     0), so it gets the share once per phone object: at the first login after linking, or at
//     the first login this run of the server sees. The phone's Signal identity is the account
//     key the options name (a FakePhone names its own: a phone's identity is its account key,
//     which its companions store at pairing), else new with every phone object, as after a
//     reinstall; the client trusts a new one.
//   - Initial history. After the share, a device that linked through this phone (linked())
//     gets one history notice: HISTORY_SYNC_NOTIFICATION (5) of type INITIAL_BOOTSTRAP with the
//     zlib-compressed HistorySync in initialHistBootstrapInlinePayload, as a phone sends the
//     first chunk: one conversation with initialHistory's messages and the contact's push name.
//   - On-demand history. A peer message from a companion ("message" with category "peer" to the
//     account) is decrypted; a PEER_DATA_OPERATION_REQUEST_MESSAGE of type HISTORY_SYNC_ON_DEMAND
//     (3) is recorded and answered with a notice of type ON_DEMAND whose HistorySync holds the
//     requested chat with `count` made-up messages older than the oldest one named: inline, or
//     (onDemand = Hosted) sealed under the media type "WhatsApp History Keys" and stored on the
//     media host, the notice carrying its direct path, media key, hashes and length.
// Messages are sent from a worker thread, never from the server's I/O thread; the destructor
// joins it. Reports go to `report` (one line each, "phone: ...") when given.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/types/jid.hpp"
#include "testing/fakewa/fake_wa.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandri::testing {

class MediaHost;

struct AppStateKeyShare {
  pv::Bytes keyID, keyData;
  int64_t timestamp = 0;
};

// The app-state sync key of the loopback account: the same on every run, so a companion linked
// in an earlier run of the server reads what another device seals now.
AppStateKeyShare loopbackAppStateKey();

enum class HistoryDelivery { Inline, Hosted };

struct HistoryMessage {
  std::string id;
  bool fromMe = false;
  std::string text;
  int64_t timestamp = 0;  // Unix seconds
};

struct PhonePeerOptions {
  std::string user;     // the account's phone number
  std::vector<AppStateKeyShare> keys{loopbackAppStateKey()};
  HistoryDelivery onDemand = HistoryDelivery::Inline;
  MediaHost* media = nullptr;  // required for Hosted; must outlive the phone
  // The initial chunk: one conversation with this chat and these messages, and its push name.
  std::string initialChat = "15550001234@s.whatsapp.net";
  std::string initialPushName = "Loopback Ada";
  std::vector<HistoryMessage> initialHistory{{"HIST0001", false, "welcome to the loopback", 1700000000},
                                             {"HIST0002", true, "glad to be here", 1700000060}};
  std::function<void(const std::string&)> report;
  std::optional<KeyPair> identity;  // the account key; none: a new identity
};

struct HistoryRequest {
  JID from;  // the companion device
  std::string chat, oldestID;
  bool oldestFromMe = false;
  int count = 0;
  int64_t oldestTimestampMS = 0;  // Unix seconds, as the requester fills the field
};

class PhonePeer {
 public:
  PhonePeer(FakeWA& server, PhonePeerOptions opts);
  ~PhonePeer();
  PhonePeer(const PhonePeer&) = delete;
  PhonePeer& operator=(const PhonePeer&) = delete;

  // The companion `device` has just linked: its next key share is followed by the initial history.
  void linked(const JID& device);
  void setOnDemand(HistoryDelivery d);

  // The devices that were sent the key share, in order.
  bool waitKeysShared(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<JID> keysSharedWith() const;
  // History notices sent (initial and on demand).
  bool waitHistorySent(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<HistoryRequest> historyRequests() const;
  // Why something the phone tried failed, in order (empty when all went well).
  std::vector<std::string> problems() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tandri::testing
