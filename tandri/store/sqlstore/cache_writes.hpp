// CacheWrites: what a cache of committed rows needs beside it so that it always ends equal to its
// table, however the writers' commits and their after-commit changes interleave, and so that of
// two calls for one key the later call's value is the one stored.
//
// - Writes in flight: the keys of every write, from its start until its after-commit change has
//   run (or it rolled back). A write that would skip itself because the cache already holds its
//   value decides so only for keys with no write in flight: then the cache shows the table.
// - Turns: a write made outside a transaction draws a turn when it checks the cache (with the
//   cache's lock held, so call order is turn order) and begins its transaction only once every
//   turn drawn before it has ended. The decision that nothing needs writing is then taken inside
//   the transaction, on the row read under the write lock. Waiting for a turn is waiting for the
//   write lock: whoever holds a turn waits only for that lock, never for the cache's lock. A write
//   whose context ends while it waits leaves the queue at once and writes nothing; the turns after
//   it no longer wait for it.
// - Generation: every after-commit change bumps it. A read made without the cache's lock fills
//   the cache only when the generation is still the one it saw before reading, so a fill never
//   brings back a row older than a commit whose change has already run (the change of a commit
//   that ends after the read runs after the fill, or bumps the generation before it).
//
// After-commit changes only drop entries (the next read fills them from the table): a change that
// set a value could run after the change of a later commit and leave the older value cached. They
// make no store write themselves: they run while their write still holds its turn.
//
// The in-flight set and the turns have a leaf lock of their own; the generation is guarded by
// the owner's cache lock. A key is an opaque string (the owner prefixes its kinds); a write of
// every key (an empty list) counts as in flight for each.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tandri/util/context.hpp"

namespace tandri::store {

class CacheWrites {
 public:
  using Keys = std::vector<std::string>;

  // A write's place in call order and its keys in flight, from the draw until it is destroyed.
  class Turn {
   public:
    Turn(Turn&& o) noexcept
        : owner_(o.owner_), number_(o.number_), keys_(std::move(o.keys_)), waited_(o.waited_), left_(o.left_) {
      o.owner_ = nullptr;
    }
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    ~Turn();
    // Blocks until every turn drawn before this one has ended: true. False when `ctx` ended first:
    // the turn has then left the queue (the turns after it no longer wait for it) and the caller
    // must not write.
    bool wait(const Context& ctx);

   private:
    friend class CacheWrites;
    Turn(CacheWrites* owner, uint64_t number, Keys keys) : owner_(owner), number_(number), keys_(std::move(keys)) {}
    CacheWrites* owner_;
    uint64_t number_;
    Keys keys_;
    bool waited_ = false;
    bool left_ = false;  // gave up waiting: it never held the turn
  };

  // Any thread: whether a write of `key` is in flight.
  bool inFlight(const std::string& key) const;
  // With the cache's lock held (so that the draw is ordered with the check that led to it).
  Turn draw(Keys keys);
  // A write inside a transaction: `keys` count as in flight until the returned token is gone;
  // the write's after-commit change holds it, so it goes with the change or the rollback.
  std::shared_ptr<void> mark(Keys keys);

  // Turns drawn so far (a test's way to see that a call has reached its turn).
  uint64_t turnsDrawn() const;

  // With the cache's lock held.
  uint64_t generation() const { return generation_; }
  void bump() { ++generation_; }

 private:
  void add(const Keys& keys);
  void remove(const Keys& keys);
  // mu_ held: the turn after `serving_` ended, skipping those that left the queue.
  void advance();

  mutable std::mutex mu_;
  std::condition_variable turnEnded_;
  std::unordered_map<std::string, int> inFlight_;
  int all_ = 0;           // writes of every key in flight
  uint64_t drawn_ = 0;    // turns drawn
  uint64_t serving_ = 0;  // the turn that may write now
  std::set<uint64_t> left_;  // turns not yet served that left the queue
  uint64_t generation_ = 0;
};

}  // namespace tandri::store
