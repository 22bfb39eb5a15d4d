/*
 * Keeps the event queue and the key-value settings in one SQLite connection. `openServiceDB` opens
 * the file, sets up the connection, probes it and creates the tables, then hands the connection to
 * a `SqliteDB`, which owns it from there on. `SqliteDB` prepares its statements once and reuses
 * them under one mutex. Each call locks, binds, steps and copies its result out, and a guard
 * resets the statement before the lock is released.
 */
#include "services/wa/dbseam.hpp"

#include "common/format.hpp"
#include "services/wa/lock.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <mutex>

namespace pv::wa {

const pv::Error errWrongKey = pv::Error::named("db_key_mismatch");

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS pv_events (seq INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS pv_media (chat TEXT NOT NULL, id TEXT NOT NULL, info TEXT NOT NULL,"
    " message BLOB NOT NULL, PRIMARY KEY (chat, id));"
    "CREATE INDEX IF NOT EXISTS pv_media_id ON pv_media (id);"
    "CREATE TABLE IF NOT EXISTS pv_kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// One statement, prepared once, reset after every use.
class Stmt {
 public:
  // The length -1 makes SQLite read up to the terminating zero. The persistent flag tells it that
  // the statement will be kept and reused for long.
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr); }
  ~Stmt() { sqlite3_finalize(s_); }
  sqlite3_stmt* get() { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// Resetting ends the statement's hold on the database, and clearing drops the bound pointers.
// Methods declare this guard after the lock, so it is destroyed first and the reset still happens
// under the mutex.
class Reset {
 public:
  explicit Reset(sqlite3_stmt* s) : s_(s) {}
  ~Reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

 private:
  sqlite3_stmt* s_;
};

class SqliteDB final : public ServiceDB {
 public:
  // The tables must exist already, because preparing a statement against a missing table fails.
  // That is why `openServiceDB` runs the schema first.
  explicit SqliteDB(sqlite3* db)
      : conn_{db},
        db_(db),
        insert_(db, "INSERT INTO pv_events (body) VALUES (?)"),
        after_(db, "SELECT seq, body FROM pv_events WHERE seq > ? ORDER BY seq LIMIT ?"),
        ack_(db, "DELETE FROM pv_events WHERE seq <= ?"),
        count_(db, "SELECT count(*) FROM pv_events"),
        kvGet_(db, "SELECT value FROM pv_kv WHERE key = ?"),
        kvSet_(db, "INSERT INTO pv_kv (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value") {}

  pv::Result<int64_t> insertEvent(std::string_view body) override {
    std::lock_guard lk(mu_);
    sqlite3_stmt* s = insert_.get();
    Reset r(s);
    // `SQLITE_STATIC` makes SQLite use the caller's bytes without copying them. This holds because
    // the view outlives the call and the guard clears the binding before returning.
    sqlite3_bind_text(s, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_DONE) return pv::fail(err("insert event"));
    // The last row id belongs to the connection, so it must be read under the same lock as the
    // insert; otherwise another thread's insert could change it in between.
    return sqlite3_last_insert_rowid(db_);
  }

  // The bound is exclusive: with rows 5, 6 and 7, `after` 5 and `limit` 1 give row 6 only. A
  // caller pages on by passing the last sequence number it got. SQLite treats a negative limit as
  // none.
  pv::Result<std::vector<Event>> eventsAfter(int64_t after, int64_t limit) override {
    std::lock_guard lk(mu_);
    sqlite3_stmt* s = after_.get();
    Reset r(s);
    sqlite3_bind_int64(s, 1, after);
    sqlite3_bind_int64(s, 2, limit);
    std::vector<Event> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
      // The text is copied because the next step invalidates the pointer. Taking the length from
      // SQLite keeps bodies with embedded zero bytes whole.
      out.push_back({sqlite3_column_int64(s, 0), std::string(text ? text : "", sqlite3_column_bytes(s, 1))});
    }
    // The loop also ends on an error, in which case the rows read so far are discarded and the
    // failure is returned.
    if (rc != SQLITE_DONE) return pv::fail(err("read events"));
    return out;
  }

  // The bound is inclusive, and matching no row is a success. AUTOINCREMENT keeps counting after
  // the queue is emptied: once row 7 is deleted the next is at least 8, so a reader asking for
  // rows after 7 still finds it.
  pv::Status deleteEventsUpTo(int64_t seq) override {
    std::lock_guard lk(mu_);
    sqlite3_stmt* s = ack_.get();
    Reset r(s);
    sqlite3_bind_int64(s, 1, seq);
    if (sqlite3_step(s) != SQLITE_DONE) return pv::fail(err("delete events"));
    return {};
  }

  pv::Result<int64_t> countEvents() override {
    std::lock_guard lk(mu_);
    sqlite3_stmt* s = count_.get();
    Reset r(s);
    if (sqlite3_step(s) != SQLITE_ROW) return pv::fail(err("count events"));
    return sqlite3_column_int64(s, 0);
  }

  std::string kvGet(std::string_view key) override {
    std::lock_guard lk(mu_);
    sqlite3_stmt* s = kvGet_.get();
    Reset r(s);
    sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_ROW) return {};
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    return std::string(text ? text : "", sqlite3_column_bytes(s, 0));
  }

  void kvSet(std::string_view key, std::string_view value) override {
    std::lock_guard lk(mu_);
    sqlite3_stmt* s = kvSet_.get();
    Reset r(s);
    sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    (void)sqlite3_step(s);
  }

 private:
  // SQLite keeps only the latest message per connection, so this must be called with the lock held
  // and before any other call on the connection.
  pv::Error err(const char* what) { return pv::Error::make(pv::format("%s: %s", what, sqlite3_errmsg(db_))); }

  // Declared first so that it closes after every statement has been finalised.
  struct Conn {
    sqlite3* db;
    ~Conn() { sqlite3_close_v2(db); }
  } conn_;
  std::mutex mu_;
  sqlite3* db_;
  Stmt insert_, after_, ack_, count_, kvGet_, kvSet_;
};

}  // namespace

pv::Result<std::unique_ptr<ServiceDB>> openServiceDB(const std::string& path, std::string_view keyHex) {
  (void)keyHex;
  // "/data/wa/wa.db" creates "/data/wa". "wa.db" has no folder part, and for "/wa.db" the slash is
  // at 0, so both skip this step.
  if (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto st = makeDirs(path.substr(0, slash), 0700); !st) return pv::fail(st.error());
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  // Code and message are read before closing, because they belong to the handle. SQLite can return
  // a handle even when opening fails, so it is closed here as well; closing null does nothing.
  auto failWith = [&](const char* what) -> pv::Result<std::unique_ptr<ServiceDB>> {
    int code = db ? sqlite3_errcode(db) : rc;
    pv::Error e = pv::Error::make(pv::format("%s: %s", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close_v2(db);
    // The low byte is the primary result code, so extended variants match too. Both errors are
    // wrapped to keep the engine's message.
    if ((code & 0xff) == SQLITE_NOTADB) return pv::fail(pv::Error::wrap(errWrongKey.message(), {errWrongKey, e}));
    return pv::fail(e);
  };
  if (rc != SQLITE_OK) return failWith("open database");
  const char* setup = "PRAGMA foreign_keys=ON; PRAGMA busy_timeout=10000; PRAGMA temp_store=MEMORY;";
  if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) return failWith("set up connection");
  // Opening does not yet read the file; this query does, so a file that is no database is reported
  // before anything is written to it.
  if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return failWith("probe database");
  }
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) return failWith("journal mode");
  ::chmod(path.c_str(), 0600);
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return failWith("create tables");
  return std::unique_ptr<ServiceDB>(std::make_unique<SqliteDB>(db));
}

}  // namespace pv::wa
