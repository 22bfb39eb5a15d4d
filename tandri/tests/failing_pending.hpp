// A pending history-sync store that fails on request: it hands every call to the device's real
// store unless the test has turned that call's failure on. The switches may be flipped while the
// client's tasks use the store.
#pragma once

#include "tandri/store/history_pending.hpp"

#include <atomic>
#include <memory>

namespace tandri::testsupport {

class FailingPending final : public store::HistorySyncPendingStore {
 public:
  explicit FailingPending(std::shared_ptr<store::HistorySyncPendingStore> real) : real_(std::move(real)) {}

  std::atomic<bool> failPut{false}, failCount{false};
  std::atomic<int> puts{0};

  pv::Status PutPendingHistorySync(const Context& ctx, pv::ByteView key, pv::ByteView notification) override {
    ++puts;
    if (failPut) return pv::fail("disk I/O error");
    return real_->PutPendingHistorySync(ctx, key, notification);
  }
  pv::Result<std::vector<store::PendingHistorySync>> GetPendingHistorySyncs(const Context& ctx) override {
    return real_->GetPendingHistorySyncs(ctx);
  }
  pv::Result<int> NoteHistorySyncAttempt(const Context& ctx, pv::ByteView key) override {
    if (failCount) return pv::fail("disk I/O error");
    return real_->NoteHistorySyncAttempt(ctx, key);
  }
  pv::Status DeletePendingHistorySync(const Context& ctx, pv::ByteView key) override {
    return real_->DeletePendingHistorySync(ctx, key);
  }

 private:
  std::shared_ptr<store::HistorySyncPendingStore> real_;
};

}  // namespace tandri::testsupport
