// Types that the client's handling of notifications, calls, presence, chat states and history
// sync shares with its neighbours: the user-devices cache entry and its hash, the handler type of
// the notification-type registry, and the seams through which this handling reaches parts of the
// client that live elsewhere (sending, media, lookups, the receiving road).
//
// The client's construction fills in the download, the deletion and the renewal; tests may
// replace any seam. An empty seam means that part is not there: the handling that needs it logs
// and goes on (a history blob that is not inline fails to download and stays pending, nothing is
// deleted from the media server, a privacy token is not renewed); without storeNCTSalt the salt
// goes straight to the device store.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/binary/node.hpp"
#include "tandri/errors.hpp"
#include "tandri/types/jid.hpp"
#include "tandri/types/message.hpp"
#include "tandri/util/context.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace WAWebProtobufsE2E {
class HistorySyncNotification;
}
namespace WAWebProtobufsHistorySync {
class Pushname;
}

namespace tandri {

// deviceCache and participantListHashV2 are the sending road's (send_types.hpp, usync.hpp).

// A history-sync notification waiting for the worker, with its key in the pending store.
struct queuedHistorySync {
  std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification> notif;
  pv::Bytes key;
};

// Handles one notification of a registered type; true withholds the acknowledgement.
using NotificationTypeHandler = std::function<bool(const Context&, const NodeRef&)>;

struct NotifSeams {
  // Renews the privacy token sent to a contact whose identity changed (runs in a task of its own).
  std::function<void(const Context&, const JID& sender)> renewPrivacyTokenAfterIdentityChange;
  // Fetches and decrypts a history blob that is not inline.
  std::function<pv::Result<pv::Bytes>(const Context&, const WAWebProtobufsE2E::HistorySyncNotification&)> downloadHistory;
  // Deletes a media blob from the server: media type, direct path, encrypted SHA-256, handle.
  std::function<pv::Status(const Context&, const std::string& mediaType, const std::string& directPath,
                           pv::ByteView fileEncSHA256, const std::string& encHandle)>
      deleteMedia;
  // The NCT salt of a history chunk.
  std::function<void(const Context&, pv::ByteView salt)> storeNCTSalt;
};

}  // namespace tandri
