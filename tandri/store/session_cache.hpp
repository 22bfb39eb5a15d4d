// The per-call Signal session cache: a caller about to encrypt for many devices prefetches their
// sessions in one query (Device::withCachedSessions), lets the library read and update them in
// memory, and writes the changed ones back in one transaction (Device::putCachedSessions).
//
// The cache travels as a value of the call context under a key private to the store; a context
// without it has no cache. Entries hold the library's own record bytes, so loads need no JSON
// conversion; the JSON form is made once per changed session when the cache is written. The map is
// guarded by its own reader-writer lock; one cache belongs to one sending call.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/bytes.hpp"
#include "tandri/util/context.hpp"

namespace tandri::store {

class SessionCache {
 public:
  struct Entry {
    bool dirty = false;  // changed since prefetch
    bool found = false;  // a stored session existed or has been written
    pv::Bytes record;    // the library's serialised session; empty for a new session
  };

  // The cached record (empty bytes: a new session), or nullopt when the address is not cached.
  std::optional<pv::Bytes> find(const std::string& address) const;
  void put(const std::string& address, Entry e);
  // A store by the library: marks the entry changed.
  void store(const std::string& address, pv::ByteView record);
  // Dirty entries by address.
  std::map<std::string, pv::Bytes> dirty() const;
  void clear();

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The cache carried by ctx, or null.
std::shared_ptr<SessionCache> sessionCacheOf(const Context& ctx);
Context withSessionCache(const Context& ctx, std::shared_ptr<SessionCache> cache);

}  // namespace tandri::store
