// HistorySyncPendingStore: the history-sync notifications a device has been told about and not
// yet handled, kept so that a restart or a failed download does not lose the history they point
// to. A notification is put when it is queued and deleted once its HistorySync event was handled
// (or it was given up); attempts counts the failed tries.
//
// Keys are the SHA-256 of the encoded notification, so the same notification put twice is kept
// once. The caller owns what it passes; the store owns nothing it returns.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/util/context.hpp"

#include <string>
#include <vector>

namespace tandri::store {

struct PendingHistorySync {
  pv::Bytes key;
  pv::Bytes notification;  // the encoded HistorySyncNotification
  int attempts = 0;
};

class HistorySyncPendingStore {
 public:
  virtual ~HistorySyncPendingStore() = default;
  // Keeps an existing entry (and its attempts) as it is.
  virtual pv::Status PutPendingHistorySync(const Context&, pv::ByteView key, pv::ByteView notification) = 0;
  // Oldest first.
  virtual pv::Result<std::vector<PendingHistorySync>> GetPendingHistorySyncs(const Context&) = 0;
  // The attempts after counting this one; 0 when no entry has the key.
  virtual pv::Result<int> NoteHistorySyncAttempt(const Context&, pv::ByteView key) = 0;
  virtual pv::Status DeletePendingHistorySync(const Context&, pv::ByteView key) = 0;
};

}  // namespace tandri::store
