// One check of the signed feed: the feed, then its ".sig", the signature verified before the
// document is parsed, then the decision. Concurrent callers share the check in flight and its
// outcome, so the timer, the page and the menu together cause one pair of requests.
// Errors carry a NativeError payload: "offline" (either fetch failed) or "bad_feed".
#pragma once

#include "apps/mac/update/http_client.hpp"
#include "apps/mac/update/update_feed.hpp"

#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>

namespace postvine::update {

struct CheckOutcome {
  Decision decision = Decision::none;
  Feed feed;
  std::string latest;  // the feed's version when acting on it, else the running version
};

class FeedCheck {
 public:
  using SkippedVersions = std::function<std::set<std::string>()>;  // read at each check
  FeedCheck(const HttpClient& http, std::string feedURL, PublicKey key, std::string current, SkippedVersions skipped);

  pv::Result<CheckOutcome> check();
  // Callers inside check() at this moment, the one doing the work included.
  int callers() const;

 private:
  pv::Result<CheckOutcome> fetchAndDecide() const;

  const HttpClient& http_;
  const std::string feedURL_;
  const PublicKey key_;
  const std::string current_;
  const SkippedVersions skipped_;
  mutable std::mutex m_;
  std::shared_future<pv::Result<CheckOutcome>> inFlight_;
  int callers_ = 0;
};

}  // namespace postvine::update
