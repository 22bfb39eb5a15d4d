// The service's database: "wa.db", encrypted block by block under the configured key, shared by
// the service's own tables and the device store.
//
// Tables (created at every start, never altered): pv_events (the event queue; AUTOINCREMENT, so
// sequence numbers are never reused), pv_media (received media messages by chat and id, indexed
// by id) and pv_kv (small settings; "phone_seen_at" holds decimal Unix milliseconds).
#pragma once

#include "common/error.hpp"
#include "tandri/store/sqldb/sqldb.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace pv::wa {

// "db_key_mismatch": the file is not a database under this key (another key, or a plain file).
extern const pv::Error errWrongKey;

// Opens (creating when missing) the database at `path` with the 64-hex-character key. Every
// pooled connection gets the key, foreign keys, a 10 s busy time-out and in-memory temporary
// storage before use. The file and its -wal and -shm companions get mode 0600, the folder 0700.
pv::Result<std::shared_ptr<tandri::sqldb::DB>> openDB(const std::string& path, std::string_view hexKey);

// The value stored under `key`; empty when it is missing or cannot be read.
std::string kvGet(tandri::sqldb::DB& db, std::string_view key);
// Stores or replaces the value of `key`; a failure is ignored.
void kvSet(tandri::sqldb::DB& db, std::string_view key, std::string_view value);
// The same inside the caller's transaction (its context), with the failure reported.
pv::Status kvPut(const tandri::Context& ctx, tandri::sqldb::DB& db, std::string_view key, std::string_view value);
// Deletes the row of `key`; a missing one is no failure.
pv::Status kvDelete(const tandri::Context& ctx, tandri::sqldb::DB& db, std::string_view key);

}  // namespace pv::wa
