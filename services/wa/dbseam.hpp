// The service's view of its database: the statements that the event queue and the key-value
// settings run. The pooled, encrypted handle of the database module backs it once that module is
// in the tree; until then `openServiceDB` opens the same tables through plain SQLite, so the queue,
// the routes and the stream run for real (without encryption at rest, and without telling a wrong
// key apart: see the closing notes of this change).
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pv::wa {

extern const pv::Error errWrongKey;  // "db_key_mismatch"

struct Event {
  int64_t seq = 0;
  std::string body;
};

class ServiceDB {
 public:
  virtual ~ServiceDB() = default;
  // INSERT INTO pv_events (body) VALUES (?): the new row's sequence number.
  virtual pv::Result<int64_t> insertEvent(std::string_view body) = 0;
  // SELECT seq, body FROM pv_events WHERE seq > ? ORDER BY seq LIMIT ?
  virtual pv::Result<std::vector<Event>> eventsAfter(int64_t after, int64_t limit) = 0;
  // DELETE FROM pv_events WHERE seq <= ?
  virtual pv::Status deleteEventsUpTo(int64_t seq) = 0;
  virtual pv::Result<int64_t> countEvents() = 0;
  // pv_kv: a missing or unreadable value reads as ""; a failed write is ignored.
  virtual std::string kvGet(std::string_view key) = 0;
  virtual void kvSet(std::string_view key, std::string_view value) = 0;
};

// Opens (creating when missing) the database at `path` with its service tables.
pv::Result<std::unique_ptr<ServiceDB>> openServiceDB(const std::string& path, std::string_view keyHex);

}  // namespace pv::wa
