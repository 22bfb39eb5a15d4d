#include "tandri/store/sqldb/sqldb.hpp"

#include "common/format.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tandri::sqldb {

int resultCode(const pv::Error& err) {
  const SQLiteError* e = pv::as<SQLiteError>(err);
  return e ? e->code : 0;
}

// ---- rows ----

std::string Row::scanCountError(size_t want) const {
  return pv::format("sql: expected %d destination arguments in scan, not %d", cols_.size(), want);
}

namespace {

const char* typeName(const Value& v) {
  switch (v.index()) {
    case 0: return "NULL";
    case 1: return "INTEGER";
    case 2: return "REAL";
    case 3: return "TEXT";
    default: return "BLOB";
  }
}

pv::Error convertError(size_t i, const Value& v, const char* to) {
  return pv::Error::make(pv::format("sql: scan column %d: cannot convert %s to %s", i, typeName(v), to));
}

}  // namespace

pv::Status Row::scanOne(size_t i, int64_t& out) const {
  const Value& v = cols_[i];
  if (auto* p = std::get_if<int64_t>(&v)) {
    out = *p;
    return {};
  }
  return pv::fail(convertError(i, v, "integer"));
}

pv::Status Row::scanOne(size_t i, bool& out) const {
  int64_t v = 0;
  auto st = scanOne(i, v);
  if (st) out = v != 0;
  return st;
}

pv::Status Row::scanOne(size_t i, double& out) const {
  const Value& v = cols_[i];
  if (auto* p = std::get_if<double>(&v)) {
    out = *p;
    return {};
  }
  if (auto* p = std::get_if<int64_t>(&v)) {
    out = double(*p);
    return {};
  }
  return pv::fail(convertError(i, v, "real"));
}

pv::Status Row::scanOne(size_t i, std::string& out) const {
  const Value& v = cols_[i];
  if (auto* p = std::get_if<std::string>(&v)) {
    out = *p;
    return {};
  }
  if (auto* p = std::get_if<pv::Bytes>(&v)) {
    out.assign(p->begin(), p->end());
    return {};
  }
  return pv::fail(convertError(i, v, "text"));
}

pv::Status Row::scanOne(size_t i, pv::Bytes& out) const {
  const Value& v = cols_[i];
  if (auto* p = std::get_if<pv::Bytes>(&v)) {
    out = *p;
    return {};
  }
  if (auto* p = std::get_if<std::string>(&v)) {
    out.assign(p->begin(), p->end());
    return {};
  }
  if (std::holds_alternative<std::nullptr_t>(v)) {
    out.clear();
    return {};
  }
  return pv::fail(convertError(i, v, "blob"));
}

pv::Status Row::scanOne(size_t i, Value& out) const {
  out = cols_[i];
  return {};
}

// ---- connections ----

namespace {

// The connection's message belongs to `rc` when its last error has the same primary code; the
// connection reports extended codes (SQLITE_CONSTRAINT_TRIGGER, not SQLITE_CONSTRAINT), so the
// codes are compared without their extended bits, or the message ("UNIQUE constraint failed:
// t.id", a trigger's RAISE text) would give way to the code's generic text.
pv::Error engineError(sqlite3* db, int rc) {
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  std::string msg = db && (sqlite3_errcode(db) & 0xff) == (rc & 0xff) ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return pv::Error::withPayload(msg, SQLiteError{rc & 0xff, ext});
}

bool onlySpace(const char* s) {
  for (; *s; ++s) {
    if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r' && *s != ';') return false;
  }
  return true;
}

class Connection final : public Conn {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection() override {
    for (auto& [_, e] : cache_) sqlite3_finalize(e.stmt);
    sqlite3_close_v2(db_);
  }

  // The context whose end interrupts the statements that run next (nullptr: none).
  void bindContext(const Context* ctx) {
    ctx_ = ctx;
    if (ctx) {
      sqlite3_progress_handler(db_, 256, &Connection::progress, this);
    } else {
      sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    }
  }

  pv::Result<ExecResult> exec(std::string_view sql, Args args) override {
    if (auto st = checkContext(); !st) return pv::fail(st.error());
    if (args.size() == 0) return execAll(sql);
    auto st = prepared(sql);
    if (!st) return pv::fail(st.error());
    if (auto b = bind(*st, args); !b) return pv::fail(b.error());
    int rc;
    while ((rc = sqlite3_step(*st)) == SQLITE_ROW) {
    }
    sqlite3_reset(*st);
    sqlite3_clear_bindings(*st);
    if (rc != SQLITE_DONE) return pv::fail(stepError(rc));
    return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
  }

  pv::Result<Rows> query(std::string_view sql, Args args) override {
    if (auto st = checkContext(); !st) return pv::fail(st.error());
    auto st = prepared(sql);
    if (!st) return pv::fail(st.error());
    if (auto b = bind(*st, args); !b) return pv::fail(b.error());
    Rows rows;
    int rc;
    int n = sqlite3_column_count(*st);
    while ((rc = sqlite3_step(*st)) == SQLITE_ROW) {
      std::vector<Value> cols;
      cols.reserve(size_t(n));
      for (int i = 0; i < n; ++i) cols.push_back(column(*st, i));
      rows.emplace_back(std::move(cols));
    }
    sqlite3_reset(*st);
    sqlite3_clear_bindings(*st);
    if (rc != SQLITE_DONE) return pv::fail(stepError(rc));
    return rows;
  }

  bool autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

  pv::Result<int64_t> execWatchingLog(std::string_view sql, Args args, int restore) override {
    logFrames_ = 0;
    sqlite3_wal_hook(db_, &Connection::walHook, this);  // replaces the automatic checkpoint's hook
    auto r = exec(sql, args);
    sqlite3_wal_autocheckpoint(db_, restore);
    if (!r) return pv::fail(r.error());
    return logFrames_;
  }

 private:
  static int walHook(void* self, sqlite3*, const char*, int frames) {
    static_cast<Connection*>(self)->logFrames_ = frames;
    return SQLITE_OK;
  }

  static int progress(void* self) {
    auto* c = static_cast<Connection*>(self);
    return c->ctx_ && c->ctx_->done() ? 1 : 0;
  }

  pv::Status checkContext() const {
    if (ctx_ && ctx_->done()) return pv::fail(ctx_->err());
    return {};
  }

  pv::Error stepError(int rc) const {
    if ((rc & 0xff) == SQLITE_INTERRUPT && ctx_ && ctx_->done()) return ctx_->err();
    return engineError(db_, rc & 0xff);
  }

  pv::Result<ExecResult> execAll(std::string_view sql) {
    const char* p = sql.data();
    const char* end = sql.data() + sql.size();
    ExecResult res;
    while (p < end) {
      sqlite3_stmt* st = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db_, p, int(end - p), &st, &tail);
      if (rc != SQLITE_OK) return pv::fail(engineError(db_, rc));
      p = tail;
      if (!st) continue;  // whitespace or a comment
      if (int want = sqlite3_bind_parameter_count(st); want != 0) {
        sqlite3_finalize(st);
        return pv::fail(pv::format("sql: expected %d arguments, got 0", want));
      }
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      }
      sqlite3_finalize(st);
      if (rc != SQLITE_DONE) return pv::fail(stepError(rc));
      res = {sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
    }
    return res;
  }

  // Prepared statements by text, the least recently used dropped beyond kMaxCached (statements
  // built at run time, such as IN lists of varying length, would otherwise pile up).
  pv::Result<sqlite3_stmt*> prepared(std::string_view sql) {
    std::string key(sql);
    if (auto it = cache_.find(key); it != cache_.end()) {
      recent_.splice(recent_.begin(), recent_, it->second.pos);
      return it->second.stmt;
    }
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, &tail);
    if (rc != SQLITE_OK) return pv::fail(engineError(db_, rc));
    if (!st) return pv::fail("sql: empty statement");
    if (!onlySpace(tail)) {
      sqlite3_finalize(st);
      return pv::fail("sql: a query or a statement with arguments must be a single statement");
    }
    if (cache_.size() >= kMaxCached) {
      auto old = cache_.find(recent_.back());
      sqlite3_finalize(old->second.stmt);
      cache_.erase(old);
      recent_.pop_back();
    }
    recent_.push_front(key);
    cache_.emplace(std::move(key), Cached{st, recent_.begin()});
    return st;
  }

  pv::Status bind(sqlite3_stmt* st, Args args) {
    if (int(args.size()) != sqlite3_bind_parameter_count(st)) {
      return pv::fail(pv::format("sql: expected %d arguments, got %d", sqlite3_bind_parameter_count(st), args.size()));
    }
    int i = 1;
    for (const Arg& a : args) {
      const Value& v = a.value();
      int rc = SQLITE_OK;
      switch (v.index()) {
        case 0: rc = sqlite3_bind_null(st, i); break;
        case 1: rc = sqlite3_bind_int64(st, i, std::get<int64_t>(v)); break;
        case 2: rc = sqlite3_bind_double(st, i, std::get<double>(v)); break;
        case 3: {
          const auto& s = std::get<std::string>(v);
          rc = sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
        default: {
          const auto& b = std::get<pv::Bytes>(v);
          // A zero-length blob is still a blob, not NULL.
          rc = b.empty() ? sqlite3_bind_zeroblob(st, i, 0) : sqlite3_bind_blob64(st, i, b.data(), b.size(), SQLITE_TRANSIENT);
          break;
        }
      }
      if (rc != SQLITE_OK) {
        sqlite3_clear_bindings(st);
        return pv::fail(engineError(db_, rc));
      }
      ++i;
    }
    return {};
  }

  static Value column(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_INTEGER: return sqlite3_column_int64(st, i);
      case SQLITE_FLOAT: return sqlite3_column_double(st, i);
      case SQLITE_TEXT: {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        return std::string(p, size_t(sqlite3_column_bytes(st, i)));
      }
      case SQLITE_BLOB: {
        auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
        return pv::Bytes(p, p + sqlite3_column_bytes(st, i));
      }
      default: return nullptr;
    }
  }

  sqlite3* db_;
  const Context* ctx_ = nullptr;
  int64_t logFrames_ = 0;  // set by the log hook while execWatchingLog runs
  static constexpr size_t kMaxCached = 128;
  struct Cached {
    sqlite3_stmt* stmt;
    std::list<std::string>::iterator pos;
  };
  std::unordered_map<std::string, Cached> cache_;
  std::list<std::string> recent_;  // most recent first
};

}  // namespace

// ---- pool ----

struct DB::Pool : std::enable_shared_from_this<DB::Pool> {
  std::string uri;
  SetupFn setup;
  mutable std::mutex mu;
  std::condition_variable freed;  // a connection was given back or closed, or a waiter's context ended
  std::vector<std::unique_ptr<Connection>> idle;
  size_t maxIdle = DB::kDefaultMaxIdle;
  size_t maxOpen = DB::kDefaultMaxOpen;
  size_t open = 0;  // idle, in use and being opened
  size_t waiting = 0;
  uint64_t connects = 0, acquires = 0;
  bool closed = false;

  pv::Result<std::unique_ptr<Connection>> acquire(const Context& ctx) {
    Signal::Registration woken;  // made the first time this caller has to wait
    bool registered = false;
    std::unique_lock lock(mu);
    for (;;) {
      if (closed) return pv::fail(passOn(pv::Error::make("sql: database is closed")));
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        ++acquires;
        return c;
      }
      if (open < maxOpen) break;
      if (ctx.done()) return pv::fail(passOn(ctx.err()));
      if (!registered) {
        registered = true;
        // Registered outside the lock: a context that is already done runs the callback at once.
        lock.unlock();
        woken = ctx.onDone([w = weak_from_this()] {
          if (auto p = w.lock()) {
            { std::lock_guard l(p->mu); }
            p->freed.notify_all();
          }
        });
        lock.lock();
        continue;
      }
      ++waiting;
      freed.wait(lock);
      --waiting;
    }
    ++open;
    ++connects;
    ++acquires;
    lock.unlock();
    auto c = connect();
    if (!c) {
      lock.lock();
      --open;
      lock.unlock();
      freed.notify_one();
    }
    return c;
  }

  // Under mu: a waiter that leaves without a connection may have taken the wake-up meant for
  // another one.
  pv::Error passOn(pv::Error err) {
    if (waiting > 0 && (closed || !idle.empty() || open < maxOpen)) freed.notify_one();
    return err;
  }

  pv::Result<std::unique_ptr<Connection>> connect() {
    sqlite3* raw = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(uri.c_str(), &raw, flags, nullptr);
    if (rc != SQLITE_OK) {
      auto err = engineError(raw, rc);
      sqlite3_close_v2(raw);
      return pv::fail(err);
    }
    sqlite3_extended_result_codes(raw, 1);
    auto c = std::make_unique<Connection>(raw);
    if (setup) {
      if (auto st = setup(*c); !st) return pv::fail(st.error());
    }
    return c;
  }

  void release(std::unique_ptr<Connection> c) {
    c->bindContext(nullptr);
    if (!c->autocommit()) (void)c->exec("ROLLBACK", {});
    {
      std::lock_guard lock(mu);
      // Kept for a waiter that has not taken one of the idle connections yet, else within maxIdle.
      if (!closed && idle.size() < std::max(maxIdle, waiting)) {
        idle.push_back(std::move(c));
      } else {
        --open;
      }
    }
    freed.notify_one();
    c.reset();  // closed outside the lock
  }
};

namespace {

// An open transaction. It belongs to the thread that began it: every statement of that thread on
// the same database runs on its connection, whatever context the statement was given (another
// connection of the same thread could only wait for the write lock this one holds), and no other
// thread's statement does (it waits for the commit like any other writer).
struct Txn {
  std::shared_ptr<DB::Pool> pool;
  std::unique_ptr<Connection> conn;
  // Set when a failing statement made the engine roll the whole transaction back (an I/O or
  // disk-full error, an interruption): later statements would otherwise commit one by one.
  pv::Error broken;
  int savepoints = 0;  // nested doTxn levels open
  std::vector<std::function<void()>> afterCommit;
};

// The transactions this thread has open, innermost last (one per database at most).
thread_local std::vector<Txn*> threadTxns;

Txn* txnOf(const std::shared_ptr<DB::Pool>& pool) {
  for (auto it = threadTxns.rbegin(); it != threadTxns.rend(); ++it) {
    if ((*it)->pool == pool) return *it;
  }
  return nullptr;
}

pv::Error brokenError(const pv::Error& cause) {
  return pv::errorf("sql: the transaction was rolled back by an earlier failure: %w", cause);
}

// Runs op on the transaction connection of this thread, or on a pooled one.
template <class R, class Op>
pv::Result<R> onConn(const std::shared_ptr<DB::Pool>& pool, const Context& ctx, Op op) {
  if (Txn* t = txnOf(pool)) {
    if (t->broken) return pv::fail(brokenError(t->broken));
    t->conn->bindContext(&ctx);
    auto r = op(*t->conn);
    t->conn->bindContext(nullptr);
    if (!r && t->conn->autocommit()) t->broken = r.error();
    return r;
  }
  if (ctx.done()) return pv::fail(ctx.err());
  auto c = pool->acquire(ctx);
  if (!c) return pv::fail(c.error());
  (*c)->bindContext(&ctx);
  auto r = op(**c);
  pool->release(std::move(*c));
  return r;
}

// A nested doTxn: a savepoint, so that its failure undoes its own statements (and drops the
// work it registered for after the commit) while the outer transaction goes on. When the
// savepoint cannot be undone (ROLLBACK TO or its RELEASE fails, or the transaction ended inside
// fn) its rows would stay in the transaction, or later statements would run one by one outside
// any: the transaction is broken instead, so nothing of it commits.
pv::Status nestedTxn(Txn& t, const Context& ctx, const TxnFn& fn) {
  if (t.broken) return pv::fail(brokenError(t.broken));
  const std::string name = "pv_nested_" + std::to_string(++t.savepoints);
  const size_t hooks = t.afterCommit.size();
  if (auto r = t.conn->exec("SAVEPOINT " + name, {}); !r) {
    --t.savepoints;
    return pv::fail(r.error());
  }
  pv::Status result = fn(ctx);
  if (!t.broken && t.conn->autocommit()) t.broken = pv::Error::make("sql: the transaction ended inside a nested one");
  if (result && !t.broken) {
    if (auto r = t.conn->exec("RELEASE " + name, {}); !r) result = pv::fail(r.error());
  }
  if (!result || t.broken) {
    t.afterCommit.resize(std::min(hooks, t.afterCommit.size()));
    if (!t.broken) {
      auto undone = t.conn->exec("ROLLBACK TO " + name, {});
      if (undone) undone = t.conn->exec("RELEASE " + name, {});
      if (!undone) t.broken = undone.error();
    }
  }
  --t.savepoints;
  if (t.broken) return pv::fail(brokenError(t.broken));
  return result;
}

}  // namespace

pv::Result<std::shared_ptr<DB>> DB::open(std::string uri, SetupFn setup, size_t maxIdle, size_t maxOpen) {
  auto pool = std::make_shared<Pool>();
  pool->uri = std::move(uri);
  pool->setup = std::move(setup);
  pool->maxIdle = std::max<size_t>(maxIdle, 1);
  pool->maxOpen = std::max(maxOpen, pool->maxIdle);
  auto first = pool->acquire(Context::background());
  if (!first) return pv::fail(first.error());
  pool->release(std::move(*first));
  return std::shared_ptr<DB>(new DB(std::move(pool)));
}

DB::~DB() { close(); }

pv::Result<ExecResult> DB::exec(const Context& ctx, std::string_view sql, Args args) {
  return onConn<ExecResult>(pool_, ctx, [&](Connection& c) { return c.exec(sql, args); });
}

pv::Result<Rows> DB::query(const Context& ctx, std::string_view sql, Args args) {
  return onConn<Rows>(pool_, ctx, [&](Connection& c) { return c.query(sql, args); });
}

pv::Result<std::optional<Row>> DB::queryRow(const Context& ctx, std::string_view sql, Args args) {
  auto rows = query(ctx, sql, args);
  if (!rows) return pv::fail(rows.error());
  if (rows->empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows->front()));
}

pv::Status DB::withConn(const Context& ctx, const std::function<pv::Status(Conn&)>& fn) {
  auto r = onConn<bool>(pool_, ctx, [&](Connection& c) -> pv::Result<bool> {
    if (auto st = fn(c); !st) return pv::fail(st.error());
    return true;
  });
  if (!r) return pv::fail(r.error());
  return {};
}

bool DB::inTxn(const Context&) const { return txnOf(pool_) != nullptr; }

pv::Status DB::doTxn(const Context& ctx, const TxnFn& fn) {
  if (Txn* t = txnOf(pool_)) return nestedTxn(*t, ctx, fn);
  if (ctx.done()) return pv::fail(ctx.err());
  auto c = pool_->acquire(ctx);
  if (!c) return pv::fail(c.error());
  Txn t;
  t.pool = pool_;
  t.conn = std::move(*c);
  t.conn->bindContext(&ctx);
  auto begun = t.conn->exec("BEGIN IMMEDIATE", {});
  t.conn->bindContext(nullptr);
  if (!begun) {
    pool_->release(std::move(t.conn));
    return pv::fail(begun.error());
  }
  threadTxns.push_back(&t);
  pv::Status result;
  try {
    result = fn(ctx);
  } catch (...) {
    threadTxns.pop_back();
    (void)t.conn->exec("ROLLBACK", {});
    pool_->release(std::move(t.conn));
    throw;
  }
  threadTxns.pop_back();
  if (result && t.broken) result = pv::fail(brokenError(t.broken));
  if (result) {
    // The commit runs even when ctx ended meanwhile: fn's work is done and must not be lost.
    if (auto done = t.conn->exec("COMMIT", {}); !done) result = pv::fail(done.error());
  }
  if (!t.conn->autocommit()) (void)t.conn->exec("ROLLBACK", {});
  pool_->release(std::move(t.conn));
  if (result) {
    for (auto& hook : t.afterCommit) hook();
  }
  return result;
}

void DB::afterCommit(const Context&, std::function<void()> fn) {
  if (Txn* t = txnOf(pool_)) {
    t->afterCommit.push_back(std::move(fn));
    return;
  }
  fn();
}

void DB::close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(pool_->mu);
    pool_->closed = true;
    idle.swap(pool_->idle);
    pool_->open -= idle.size();
  }
  pool_->freed.notify_all();
}

size_t DB::openConnections() const { return stats().open; }

DB::Stats DB::stats() const {
  std::lock_guard lock(pool_->mu);
  return {pool_->open, pool_->waiting, pool_->connects, pool_->acquires};
}

}  // namespace tandri::sqldb
