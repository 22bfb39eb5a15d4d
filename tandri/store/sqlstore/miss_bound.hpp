// MissBound: the bound on the misses that a cache remembers. A cache that remembers that a key
// has no row (so that looking up an unknown user again costs no query) is keyed by values that
// peers choose, so without a bound every distinct unknown user would stay for good. MissBound
// keeps the order in which the misses were remembered and their cost in bytes; past either limit
// the oldest are forgotten.
//
// The owner's cache stays the only record of what is cached: forgetting calls the owner's
// `drop(key)`, which erases the key's entry only when it still is a miss (a later fill or write
// may have replaced it). A key remembered again is listed again; its older place then forgets it
// early, which costs one query at most. Listed keys therefore bound the remembered misses in
// number and bytes from above. Not thread-safe: the owner's cache lock guards it.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <utility>

namespace tandri::store {

struct MissLimits {
  size_t entries = 10000;
  size_t bytes = 4u << 20;
};

template <class Key>
class MissBound {
 public:
  explicit MissBound(MissLimits limits) : limits_(limits) {}

  // The cache has just remembered a miss under `key`, at `cost` bytes (its entry and this list's).
  template <class Drop>
  void remember(Key key, size_t cost, Drop&& drop) {
    bytes_ += cost;
    listed_.emplace_back(std::move(key), cost);
    while (!listed_.empty() && (listed_.size() > limits_.entries || bytes_ > limits_.bytes)) {
      auto& oldest = listed_.front();
      bytes_ -= oldest.second;
      drop(oldest.first);
      listed_.pop_front();
    }
  }

  size_t entries() const { return listed_.size(); }
  size_t bytes() const { return bytes_; }

 private:
  MissLimits limits_;
  std::deque<std::pair<Key, size_t>> listed_;
  size_t bytes_ = 0;
};

// What one remembered miss costs a hash map whose entry (key and value) takes `entryBytes` plus
// `textBytes` of heap text, with this list's copy of the key.
template <class Key>
size_t missCost(size_t textBytes, size_t entryBytes) {
  constexpr size_t kNodeAndBucket = 48;  // a hash node's link, cached hash and bucket slot
  return 2 * textBytes + entryBytes + kNodeAndBucket + sizeof(std::pair<Key, size_t>);
}

}  // namespace tandri::store
