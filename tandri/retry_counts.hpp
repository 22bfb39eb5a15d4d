// RetryCounts: a count per key that is kept for a while, the form of the client's two retry
// tables (retry receipts sent per received message id, retry receipts answered per requesting
// device and message id). Any peer adds a key to them with every message that does not decrypt
// or every retry receipt it sends, so they are bounded: an entry lives `lifetime` from its first
// count, after which the key counts from 0 again, and with `cap` entries kept the oldest one goes
// to make room for a new key. Entries go in the order they came, so each call drops what is due
// in amortised constant time. Not synchronised: the owner holds its lock around each call.
#pragma once

#include "tandri/util/clock.hpp"

#include <cstddef>
#include <limits>
#include <list>
#include <map>
#include <utility>

namespace tandri {

template <class Key>
class RetryCounts {
 public:
  RetryCounts(Duration lifetime, size_t cap) : lifetime_(lifetime), cap_(cap > 0 ? cap : 1) {}

  // Adds one to the count of `key` (an absent or expired key starts at 0) and returns the count,
  // which the caller may change.
  int& add(const Key& key, TimePoint now) {
    dropExpired(now);
    auto it = counts_.find(key);
    if (it == counts_.end()) {
      while (counts_.size() >= cap_) dropOldest();
      order_.push_back(key);
      it = counts_.emplace(key, Entry{0, now}).first;
    }
    int& count = it->second.count;
    if (count < std::numeric_limits<int>::max()) ++count;  // a count past every limit stays there
    return count;
  }

  size_t size() const { return counts_.size(); }

 private:
  struct Entry {
    int count;
    TimePoint since;
  };

  void dropOldest() {
    counts_.erase(order_.front());
    order_.pop_front();
  }
  void dropExpired(TimePoint now) {
    while (!order_.empty() && now - counts_.at(order_.front()).since >= lifetime_) dropOldest();
  }

  Duration lifetime_;
  size_t cap_;
  std::map<Key, Entry> counts_;
  std::list<Key> order_;  // oldest first
};

}  // namespace tandri
