/*
 * Loads many sessions up front into an in-memory map, then writes back just the changed ones.
 * WithCachedSessions fills a new SessionCache with clean entries and returns a context carrying
 * it. Later calls reach the cache through sessionCacheOf, and store() marks an entry dirty.
 * PutCachedSessions must get that derived context, since without a cache it succeeds and writes
 * nothing.
 */
#include "tandri/store/session_cache.hpp"

#include <mutex>

#include "common/format.hpp"
#include "tandri/store/device.hpp"
#include "tandri/store/signal_record_json.hpp"

namespace tandri::store {
namespace {

const ContextKey<std::shared_ptr<SessionCache>> contextKeySessionCache{"tandri.store.sessionCache"};

}  // namespace

std::optional<pv::Bytes> SessionCache::find(const std::string& address) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return std::nullopt;
  return it->second.record;
}

void SessionCache::put(const std::string& address, Entry e) {
  std::unique_lock lock(mu_);
  entries_[address] = std::move(e);
}

void SessionCache::store(const std::string& address, pv::ByteView record) {
  put(address, Entry{true, true, pv::Bytes(record.begin(), record.end())});
}

std::map<std::string, pv::Bytes> SessionCache::dirty() const {
  std::shared_lock lock(mu_);
  std::map<std::string, pv::Bytes> out;
  for (const auto& [addr, e] : entries_) {
    if (e.dirty) out.emplace(addr, e.record);
  }
  return out;
}

void SessionCache::clear() {
  std::unique_lock lock(mu_);
  entries_.clear();
}

std::shared_ptr<SessionCache> sessionCacheOf(const Context& ctx) {
  const auto* c = ctx.value(contextKeySessionCache);
  return c ? *c : nullptr;
}

Context withSessionCache(const Context& ctx, std::shared_ptr<SessionCache> cache) {
  return ctx.withValue(contextKeySessionCache, std::move(cache));
}

pv::Result<Device::CachedSessions> Device::WithCachedSessions(Ctx ctx, const std::vector<std::string>& addresses) {
  // No cache is attached here; the returned context is the caller's own.
  if (addresses.empty()) return CachedSessions{{}, ctx};
  auto stored = Sessions->GetManySessions(ctx, addresses);
  if (!stored) return pv::fail(pv::errorf("failed to prefetch sessions: %w", stored.error()));
  auto cache = std::make_shared<SessionCache>();
  CachedSessions out{{}, ctx};
  for (auto& [addr, json] : *stored) {
    // Empty JSON means no stored session: the address is still cached, with found false and an
    // empty record, so find() returns empty bytes instead of nullopt.
    SessionCache::Entry e{false, !json.empty(), {}};
    if (!json.empty()) {
      auto bytes = sessionRecordFromJSON(pv::text(json));
      if (!bytes) {
        if (Log) Log->Errorf("Failed to deserialize session address=%s: %v", addr, bytes.error());
        // An unreadable session is left out of both the cache and out.found, and the other
        // addresses still load.
        continue;
      }
      e.record = std::move(*bytes);
    }
    out.found[addr] = e.found;
    cache->put(addr, std::move(e));
  }
  out.ctx = withSessionCache(ctx, std::move(cache));
  return out;
}

pv::Status Device::PutCachedSessions(Ctx ctx) {
  auto cache = sessionCacheOf(ctx);
  if (!cache) return {};
  std::map<std::string, pv::Bytes> changed;
  for (auto& [addr, record] : cache->dirty()) {
    auto json = sessionRecordToJSON(record);
    // One failed conversion ends the call before anything is written.
    if (!json) return pv::fail(pv::errorf("failed to store cached sessions: %w", json.error()));
    changed.emplace(addr, pv::toBytes(*json));
  }
  if (!changed.empty()) {
    if (auto st = Sessions->PutManySessions(ctx, changed); !st) {
      return pv::fail(pv::errorf("failed to store cached sessions: %w", st.error()));
    }
  }
  // Reached only after a successful write or with nothing dirty; on failure the entries stay
  // dirty. Clean entries are dropped too, so later lookups miss.
  cache->clear();
  return {};
}

}  // namespace tandri::store
