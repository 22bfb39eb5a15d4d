// Pooled access to one SQLite database: parameterised statements, row scanning and transactions
// that travel in the Context.
//
// A DB opens connections on demand, at most `maxOpen` at a time, and runs the set-up hook on each
// new one before anything else uses it; a connection whose set-up fails is closed and the failure
// returned. A caller that finds every connection in use waits for one to be given back (or for
// its context to end), so a burst of callers costs queued threads, not a fresh connection each
// (opening one means opening the file, deriving its cipher and reading the schema). Of the
// connections given back it keeps at most `maxIdle` open for reuse, and closes the rest unless a
// caller is waiting, so a burst does not leave its descriptors and caches behind. Waiting for a
// connection is waiting for a lock: a transaction's own statements run on its connection, so it
// never waits for one, but a thread must not wait for another connection while it holds one
// (inside withConn), and a transaction that waits for another thread's statements may wait until
// the writers queued behind its write lock give theirs up (their busy time-out). Statements bind
// their arguments by position ("?"), never by splicing text. Every
// engine failure is a pv::Error carrying an `SQLiteError` payload with the result codes; error
// texts are the engine's own and never contain the statement text (set-up statements may hold a
// key).
//
// Transactions begin immediately (BEGIN IMMEDIATE takes the write lock at once, so a transaction
// never fails half-way for lack of it). A transaction belongs to the thread that runs `doTxn`'s
// function: every call on the same DB from that thread, whatever its context, runs on the
// transaction's connection (on any other connection it could only wait for the lock the
// transaction holds), and calls from other threads stay outside it, even with a context that was
// made inside it (a task started from a transaction waits for its commit like any writer). So a
// caller that owns a transaction can call code that knows nothing of it and have that code's
// statements commit with its own. A nested `doTxn` is a savepoint: its failure undoes its own
// statements, and the outer transaction decides whether to go on. When a failing statement makes
// the engine roll the whole transaction back (I/O errors, a full disk, an interruption), every
// later statement of it fails and so does its commit. A context that is done before or during a
// statement interrupts it with the context's error.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/util/context.hpp"

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tandri::sqldb {

// A column or argument value: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string, pv::Bytes>;

// Payload of every engine failure.
struct SQLiteError {
  int code;          // primary result code (SQLITE_NOTADB is 26)
  int extendedCode;  // extended result code
};

// The engine's primary result code of `err` (searching its causes), 0 when it has none.
int resultCode(const pv::Error& err);

// One statement argument.
class Arg {
 public:
  Arg(std::nullptr_t) : v_(nullptr) {}
  template <std::integral T>
  Arg(T v) : v_(int64_t(v)) {}
  template <std::floating_point T>
  Arg(T v) : v_(double(v)) {}
  Arg(const char* s) : v_(std::string(s)) {}
  Arg(std::string_view s) : v_(std::string(s)) {}
  Arg(const std::string& s) : v_(s) {}
  Arg(std::string&& s) : v_(std::move(s)) {}
  Arg(pv::ByteView b) : v_(pv::Bytes(b.begin(), b.end())) {}
  Arg(const pv::Bytes& b) : v_(b) {}
  Arg(pv::Bytes&& b) : v_(std::move(b)) {}
  template <class T>
  Arg(const std::optional<T>& o) : v_(nullptr) {
    if (o) v_ = Arg(*o).v_;
  }
  const Value& value() const { return v_; }

 private:
  Value v_;
};
// The arguments of one statement: a braced list at the call, or a vector built at run time (IN
// lists, multi-row inserts). A view: what it refers to must outlive the call.
class Args {
 public:
  Args() = default;
  Args(std::initializer_list<Arg> l) : list_(l) {}
  Args(const std::vector<Arg>& v) : vec_(&v) {}
  const Arg* begin() const { return vec_ ? vec_->data() : list_.begin(); }
  const Arg* end() const { return begin() + size(); }
  size_t size() const { return vec_ ? vec_->size() : list_.size(); }

 private:
  std::initializer_list<Arg> list_;
  const std::vector<Arg>* vec_ = nullptr;
};

// One result row. `scan` converts columns in order into the given variables: integers (NULL is
// an error), bool, double, std::string (from TEXT or BLOB; NULL is an error), pv::Bytes (NULL
// reads as empty), std::optional<T> (NULL reads as nullopt) and Value (as stored).
class Row {
 public:
  explicit Row(std::vector<Value> cols) : cols_(std::move(cols)) {}
  size_t size() const { return cols_.size(); }
  const Value& operator[](size_t i) const { return cols_.at(i); }
  bool isNull(size_t i) const { return std::holds_alternative<std::nullptr_t>(cols_.at(i)); }

  template <class... T>
  pv::Status scan(T&... out) const {
    if (sizeof...(T) > cols_.size()) return pv::fail(scanCountError(sizeof...(T)));
    size_t i = 0;
    pv::Status st;
    ((st = st ? scanOne(i++, out) : st), ...);
    return st;
  }

 private:
  std::string scanCountError(size_t want) const;
  pv::Status scanOne(size_t i, int64_t& out) const;
  pv::Status scanOne(size_t i, double& out) const;
  pv::Status scanOne(size_t i, bool& out) const;
  pv::Status scanOne(size_t i, std::string& out) const;
  pv::Status scanOne(size_t i, pv::Bytes& out) const;
  pv::Status scanOne(size_t i, Value& out) const;
  template <std::integral T>
    requires(!std::same_as<T, int64_t> && !std::same_as<T, bool>)
  pv::Status scanOne(size_t i, T& out) const {
    int64_t v = 0;
    auto st = scanOne(i, v);
    if (st) out = T(v);
    return st;
  }
  template <class T>
  pv::Status scanOne(size_t i, std::optional<T>& out) const {
    if (isNull(i)) {
      out.reset();
      return {};
    }
    T v{};
    auto st = scanOne(i, v);
    if (st) out = std::move(v);
    return st;
  }
  std::vector<Value> cols_;
};
using Rows = std::vector<Row>;

struct ExecResult {
  int64_t rowsAffected = 0;
  int64_t lastInsertId = 0;
};

// One connection, as the set-up hook sees it.
class Conn {
 public:
  virtual ~Conn() = default;
  // Without arguments `sql` may hold several statements, run in order.
  virtual pv::Result<ExecResult> exec(std::string_view sql, Args args = {}) = 0;
  virtual pv::Result<Rows> query(std::string_view sql, Args args = {}) = 0;
  // Runs sql (as exec) with the connection's automatic checkpoint off and gives the frames in the
  // write-ahead log after its commit (0 outside WAL mode, or when nothing was committed), so the
  // caller decides when a checkpoint is due. The automatic checkpoint is restored to `restore`
  // frames afterwards (SQLite's default is 1000).
  virtual pv::Result<int64_t> execWatchingLog(std::string_view sql, Args args, int restore) = 0;
};

using SetupFn = std::function<pv::Status(Conn&)>;
using TxnFn = std::function<pv::Status(const Context&)>;

class DB {
 public:
  // Opens the first connection (so a bad name or a failing set-up shows here). `uri` is an SQLite
  // URI filename ("file:/path?vfs=...").
  static constexpr size_t kDefaultMaxIdle = 2;
  static constexpr size_t kDefaultMaxOpen = 8;
  static pv::Result<std::shared_ptr<DB>> open(std::string uri, SetupFn setup = {}, size_t maxIdle = kDefaultMaxIdle,
                                              size_t maxOpen = kDefaultMaxOpen);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  pv::Result<ExecResult> exec(const Context& ctx, std::string_view sql, Args args = {});
  pv::Result<Rows> query(const Context& ctx, std::string_view sql, Args args = {});
  // The first row, or nullopt when there is none.
  pv::Result<std::optional<Row>> queryRow(const Context& ctx, std::string_view sql, Args args = {});

  // Runs fn on one connection (the context's transaction's, else a pooled one), for statements
  // that must share a connection without a transaction, such as a connection setting around a
  // statement. fn must leave the connection's settings as it found them.
  pv::Status withConn(const Context& ctx, const std::function<pv::Status(Conn&)>& fn);

  // Runs fn in a transaction of this thread; commits when fn succeeds, rolls back otherwise.
  // Inside a transaction of this DB it runs fn under a savepoint of that one.
  pv::Status doTxn(const Context& ctx, const TxnFn& fn);
  // Whether this thread has a transaction of this DB open.
  bool inTxn(const Context& ctx) const;
  // Runs fn once the outermost transaction of this thread has committed (never when it rolls
  // back, nor when the savepoint it was registered under does), or at once outside a
  // transaction. fn runs on the committing thread after the connection is given back.
  void afterCommit(const Context& ctx, std::function<void()> fn);

  // Closes idle connections now and busy ones when they are given back; later calls fail.
  void close();
  // Connections open right now (idle and in use).
  size_t openConnections() const;
  struct Stats {
    size_t open = 0;        // connections open right now
    size_t waiting = 0;     // callers waiting for a connection right now
    uint64_t connects = 0;  // connections opened so far
    uint64_t acquires = 0;  // pooled connections handed out so far (statements outside transactions,
                            // withConn calls and transactions)
  };
  Stats stats() const;

  struct Pool;

 private:
  explicit DB(std::shared_ptr<Pool> p) : pool_(std::move(p)) {}
  std::shared_ptr<Pool> pool_;
};

}  // namespace tandri::sqldb
