// The waiters of the media route for the phone's media-retry answers, keyed by message id.
//
// Each registration is its own entry: two requests for one message id both get the answer, and
// each one's removal takes out only its own waiter (a shared entry per id, which the first request
// to finish removed, left the second waiting out its full time although the phone had answered).
// `deliver` offers the event to every waiter of the id without blocking (capacity 1 each; a full
// channel drops it). All operations take one mutex for a single map operation.
#pragma once

#include "tandri/types/events/events.hpp"
#include "tandri/util/chan.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace pv::wa {

using MediaRetryEvent = std::shared_ptr<const tandri::events::MediaRetry>;

class MediaRetries {
 public:
  // A registration; its destructor removes exactly this waiter.
  class Waiter {
   public:
    Waiter(MediaRetries& owner, std::string id, uint64_t token, tandri::Chan<MediaRetryEvent> ch)
        : owner_(owner), id_(std::move(id)), token_(token), ch_(std::move(ch)) {}
    ~Waiter() { owner_.remove(id_, token_); }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    const tandri::Chan<MediaRetryEvent>& channel() const { return ch_; }

   private:
    MediaRetries& owner_;
    std::string id_;
    uint64_t token_;
    tandri::Chan<MediaRetryEvent> ch_;
  };

  std::unique_ptr<Waiter> add(const std::string& messageID);
  // True when at least one waiter took the event.
  bool deliver(const MediaRetryEvent& evt);
  size_t waiting(const std::string& messageID) const;

 private:
  void remove(const std::string& id, uint64_t token);

  mutable std::mutex mu_;
  uint64_t next_ = 0;
  std::multimap<std::string, std::pair<uint64_t, tandri::Chan<MediaRetryEvent>>> waiters_;
};

}  // namespace pv::wa
