// Single flight: the first caller fetches; callers arriving meanwhile wait on its shared future.
#include "apps/mac/update/feed_check.hpp"

#include "apps/mac/core/log.hpp"
#include "apps/mac/core/native_error.hpp"

// The transport error stays on the cause chain of "offline" for the log; the page sees the payload.

namespace postvine::update {

FeedCheck::FeedCheck(const HttpClient& http, std::string feedURL, PublicKey key, std::string current,
                     SkippedVersions skipped)
    : http_(http), feedURL_(std::move(feedURL)), key_(key), current_(std::move(current)), skipped_(std::move(skipped)) {}

pv::Result<CheckOutcome> FeedCheck::check() {
  std::shared_future<pv::Result<CheckOutcome>> shared;
  std::promise<pv::Result<CheckOutcome>> mine;
  bool owner = false;
  {
    std::lock_guard l(m_);
    ++callers_;
    if (!inFlight_.valid()) {
      inFlight_ = mine.get_future().share();
      owner = true;
    }
    shared = inFlight_;
  }
  if (owner) {
    auto result = fetchAndDecide();
    std::lock_guard l(m_);
    inFlight_ = {};  // a caller arriving from now on starts a new check
    mine.set_value(std::move(result));
  }
  auto result = shared.get();
  std::lock_guard l(m_);
  --callers_;
  return result;
}

int FeedCheck::callers() const {
  std::lock_guard l(m_);
  return callers_;
}

pv::Result<CheckOutcome> FeedCheck::fetchAndDecide() const {
  const NativeError offline{"offline", "Couldn’t check for updates. Check your internet connection."};
  auto feed = http_.get(feedURL_);
  if (!feed) return pv::fail(pv::Error::wrap(offline.message, {offline.error(), feed.error()}));
  auto sig = http_.get(signatureURL(feedURL_));
  if (!sig) return pv::fail(pv::Error::wrap(offline.message, {offline.error(), sig.error()}));
  auto entry = verifiedFeed(*feed, *sig, key_);
  if (!entry) {
    Log::update().error("update feed rejected");
    return pv::fail(NativeError{"bad_feed", "Couldn’t read the update information."}.error());
  }
  CheckOutcome out;
  out.decision = decide(*entry, current_, skipped_ ? skipped_() : std::set<std::string>{});
  out.latest = out.decision == Decision::none ? current_ : entry->version;
  out.feed = std::move(*entry);
  return out;
}

}  // namespace postvine::update
