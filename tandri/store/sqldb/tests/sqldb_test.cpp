#include "tandri/store/sqldb/sqldb.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

using namespace tandri;
using namespace tandri::sqldb;
using namespace std::chrono_literals;

namespace {

class SqlDB : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("sqldb-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto db = DB::open("file:" + (dir_ / "t.db").string(), [this](Conn& c) -> pv::Status {
      ++setups_;
      auto r = c.exec("PRAGMA busy_timeout=5000; PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL;");
      if (!r) return pv::fail(r.error());
      return {};
    });
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    ASSERT_TRUE(db_->exec(bg_, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, data BLOB, score REAL)"));
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  int64_t count() {
    int64_t n = -1;
    auto row = db_->queryRow(bg_, "SELECT count(*) FROM t");
    EXPECT_TRUE(row && *row && (*row)->scan(n));
    return n;
  }

  std::filesystem::path dir_;
  std::atomic<int> setups_{0};
  std::shared_ptr<DB> db_;
  Context bg_ = Context::background();
};

}  // namespace

TEST_F(SqlDB, ArgumentsAreBoundNotSpliced) {
  const std::string evil = "x'); DROP TABLE t; --";
  ASSERT_TRUE(db_->exec(bg_, "INSERT INTO t (name, data) VALUES (?, ?)", {evil, pv::Bytes{}}));
  auto row = db_->queryRow(bg_, "SELECT name, data IS NULL, typeof(data) FROM t WHERE name = ?", {evil});
  ASSERT_TRUE(row && *row);
  std::string name, type;
  bool isNull = true;
  ASSERT_TRUE((*row)->scan(name, isNull, type));
  EXPECT_EQ(name, evil);
  EXPECT_FALSE(isNull) << "an empty blob must stay a blob";
  EXPECT_EQ(type, "blob");

  auto wrong = db_->exec(bg_, "INSERT INTO t (name) VALUES (?)", {});
  EXPECT_FALSE(wrong);
  auto two = db_->exec(bg_, "INSERT INTO t (name) VALUES (?); DELETE FROM t", {"a"});
  EXPECT_FALSE(two) << "arguments with several statements";
  EXPECT_EQ(count(), 1);
}

// Every way a statement runs (with arguments, as a script, as a query) reports the engine's own
// message of an extended result code, with the primary code as payload.
TEST_F(SqlDB, EngineFailuresKeepTheEnginesMessage) {
  ASSERT_TRUE(db_->exec(bg_, "INSERT INTO t (id, name) VALUES (1, 'a')"));
  ASSERT_TRUE(db_->exec(bg_, "CREATE TRIGGER refuse BEFORE DELETE ON t BEGIN SELECT RAISE(ABORT, 'refused by a trigger'); END"));
  const auto failure = [](const auto& r) { return r ? pv::Error{} : r.error(); };
  struct Case {
    const char* name;
    std::function<pv::Error()> run;
    std::string message;
  };
  const Case cases[] = {
      {"exec with arguments", [&] { return failure(db_->exec(bg_, "INSERT INTO t (id) VALUES (?)", {int64_t{1}})); },
       "UNIQUE constraint failed: t.id"},
      {"exec as a script", [&] { return failure(db_->exec(bg_, "INSERT INTO t (id) VALUES (1)")); },
       "UNIQUE constraint failed: t.id"},
      {"query", [&] { return failure(db_->query(bg_, "DELETE FROM t WHERE id = ? RETURNING id", {int64_t{1}})); },
       "refused by a trigger"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pv::Error err = c.run();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(resultCode(err), 19);  // SQLITE_CONSTRAINT
  }
  EXPECT_EQ(count(), 1);
}

TEST_F(SqlDB, ScanConvertsAndRefusesNull) {
  ASSERT_TRUE(db_->exec(bg_, "INSERT INTO t (id, name, data, score) VALUES (?, ?, ?, ?)",
                        {7, std::optional<std::string>(), pv::Bytes{1, 2}, 2.5}));
  auto row = db_->queryRow(bg_, "SELECT id, name, data, score FROM t");
  ASSERT_TRUE(row && *row);
  const Row& r = **row;

  uint32_t id = 0;
  std::optional<std::string> name = "set";
  pv::Bytes data;
  double score = 0;
  ASSERT_TRUE(r.scan(id, name, data, score));
  EXPECT_EQ(id, 7u);
  EXPECT_FALSE(name);
  EXPECT_EQ(data, (pv::Bytes{1, 2}));
  EXPECT_EQ(score, 2.5);

  int64_t i = 0;
  std::string s;
  auto nullText = r.scan(i, s);
  ASSERT_FALSE(nullText);
  EXPECT_NE(nullText.error().message().find("NULL"), std::string::npos);
  std::string a, b, c, d, e;
  EXPECT_FALSE(r.scan(a, b, c, d, e)) << "more destinations than columns";
  EXPECT_FALSE(db_->queryRow(bg_, "SELECT name FROM t WHERE id = 8").value().has_value());
}

TEST_F(SqlDB, TransactionCommitsRollsBackAndNests) {
  auto insert = [&](const Context& ctx, const char* n) { return db_->exec(ctx, "INSERT INTO t (name) VALUES (?)", {n}); };
  ASSERT_TRUE(db_->doTxn(bg_, [&](const Context& tx) -> pv::Status {
    EXPECT_TRUE(db_->inTxn(tx));
    EXPECT_TRUE(insert(tx, "a"));
    // A nested transaction joins the outer one: its failure is the outer's to handle.
    auto inner = db_->doTxn(tx, [&](const Context& tx2) -> pv::Status {
      EXPECT_TRUE(insert(tx2, "b"));
      return {};
    });
    EXPECT_TRUE(inner);
    auto seen = db_->queryRow(tx, "SELECT count(*) FROM t");
    EXPECT_EQ(std::get<int64_t>((**seen)[0]), 2) << "own uncommitted rows are visible";
    return {};
  }));
  EXPECT_EQ(count(), 2);

  auto failed = db_->doTxn(bg_, [&](const Context& tx) -> pv::Status {
    EXPECT_TRUE(insert(tx, "c"));
    return pv::fail("stop");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "stop");
  EXPECT_EQ(count(), 2);

  // A failing statement inside: the transaction still rolls back as a whole.
  auto bad = db_->doTxn(bg_, [&](const Context& tx) -> pv::Status {
    EXPECT_TRUE(insert(tx, "d"));
    auto r = db_->exec(tx, "INSERT INTO nope VALUES (1)");
    if (!r) return pv::fail(r.error());
    return {};
  });
  EXPECT_FALSE(bad);
  EXPECT_EQ(count(), 2);
}

TEST_F(SqlDB, SetupRunsOnEveryPooledConnection) {
  EXPECT_EQ(setups_, 1);
  // While a transaction holds one connection, other work gets a second one, also set up.
  ASSERT_TRUE(db_->doTxn(bg_, [&](const Context& tx) -> pv::Status {
    EXPECT_TRUE(db_->exec(tx, "INSERT INTO t (name) VALUES ('x')"));
    std::thread other([&] {
      auto fk = db_->queryRow(bg_, "PRAGMA foreign_keys");
      EXPECT_TRUE(fk && *fk && std::get<int64_t>((**fk)[0]) == 1);
      auto n = db_->queryRow(bg_, "SELECT count(*) FROM t");
      EXPECT_EQ(std::get<int64_t>((**n)[0]), 0) << "readers do not see the open transaction";
    });
    other.join();
    return {};
  }));
  EXPECT_EQ(setups_, 2);
  EXPECT_EQ(db_->openConnections(), 2u);
  db_->close();
  EXPECT_EQ(db_->openConnections(), 0u);
  EXPECT_FALSE(db_->exec(bg_, "SELECT 1"));
}

TEST_F(SqlDB, FailingSetupFailsOpen) {
  auto db = DB::open("file:" + (dir_ / "u.db").string(), [](Conn& c) -> pv::Status {
    auto r = c.exec("PRAGMA nonsense; SELECT * FROM missing");
    if (!r) return pv::fail(r.error());
    return {};
  });
  ASSERT_FALSE(db);
  EXPECT_EQ(resultCode(db.error()), 1);
  EXPECT_EQ(db.error().message(), "no such table: missing");
}

TEST_F(SqlDB, EndedContextInterruptsStatements) {
  auto [cancelled, cancel] = bg_.withCancel();
  cancel();
  auto r = db_->exec(cancelled, "INSERT INTO t (name) VALUES ('x')");
  ASSERT_FALSE(r);
  EXPECT_TRUE(pv::is(r.error(), ErrCanceled));
  EXPECT_FALSE(db_->doTxn(cancelled, [](const Context&) -> pv::Status { return {}; }));

  auto [timed, stop] = bg_.withTimeout(50ms);
  auto endless = db_->query(timed, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
  stop();
  ASSERT_FALSE(endless);
  EXPECT_TRUE(pv::is(endless.error(), ErrDeadlineExceeded)) << endless.error().message();
  EXPECT_EQ(count(), 0);
}

// Statements built at run time (IN lists of varying length) must not pile up, and a statement
// dropped from the cache must be prepared again, not reused.
TEST_F(SqlDB, ManyDistinctStatementsStayCorrect) {
  for (int round = 0; round < 2; ++round) {
    for (int n = 1; n <= 300; ++n) {
      std::vector<Arg> args;
      std::string sql = "SELECT count(*) FROM (SELECT 1 AS x) WHERE x IN (";
      for (int i = 0; i < n; ++i) {
        sql += i ? ",?" : "?";
        args.emplace_back(i + 1 == n ? 1 : 1000 + i);
      }
      sql += ")";
      auto row = db_->queryRow(bg_, sql, args);
      ASSERT_TRUE(row && *row) << n;
      EXPECT_EQ(std::get<int64_t>((**row)[0]), 1) << n;
    }
  }
}

// The endless statement that holds its connection until its context ends.
constexpr const char* kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c";

// Starts threads that each hold a connection until ctx ends, as many as the bound, and returns
// once every one of them holds its own.
void holdEveryConnection(DB& db, const Context& ctx, std::vector<std::thread>& ts) {
  const uint64_t before = db.stats().acquires;
  for (size_t i = 0; i < DB::kDefaultMaxOpen; i++) {
    ts.emplace_back([&db, ctx] { EXPECT_FALSE(db.query(ctx, kEndless)); });
  }
  while (db.stats().acquires < before + DB::kDefaultMaxOpen) std::this_thread::yield();
}

// A burst opens connections up to the bound and no further: later callers wait for one to be
// given back and run on it, and once the burst is over only the idle bound stays open.
TEST_F(SqlDB, ABurstWaitsAtTheBoundAndLeavesOnlyTheIdleBoundOpen) {
  constexpr size_t kBound = DB::kDefaultMaxOpen;
  constexpr size_t kLate = 4;
  auto [ctx, cancel] = bg_.withCancel();
  std::vector<std::thread> ts;
  holdEveryConnection(*db_, ctx, ts);
  for (size_t i = 0; i < kLate; i++) {
    ts.emplace_back([&] { EXPECT_TRUE(db_->exec(bg_, "INSERT INTO t (name) VALUES ('late')")); });
  }
  while (db_->stats().waiting < kLate) std::this_thread::yield();
  EXPECT_EQ(db_->openConnections(), kBound);
  cancel();
  for (auto& t : ts) t.join();
  EXPECT_EQ(count(), int64_t(kLate));
  EXPECT_EQ(setups_, int(kBound)) << "the late callers ran on the holders' connections";
  EXPECT_EQ(db_->openConnections(), DB::kDefaultMaxIdle);
  EXPECT_EQ(db_->stats().waiting, 0u);
}

// A caller waiting for a connection leaves with an error, and without one, when its context
// ends or the database is closed.
TEST_F(SqlDB, AWaitForAConnectionEndsWithItsContextOrTheDatabase) {
  struct Case {
    const char* name;
    bool closeDB;
  } cases[] = {{"context ends", false}, {"database closes", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto [hold, release] = bg_.withCancel();
    std::vector<std::thread> holders;
    holdEveryConnection(*db_, hold, holders);
    auto [ctx, cancel] = bg_.withCancel();
    pv::Result<Rows> got;
    std::thread waiter([&, ctx = ctx] { got = db_->query(ctx, "SELECT 1"); });
    while (db_->stats().waiting < 1) std::this_thread::yield();
    if (k.closeDB) {
      db_->close();
    } else {
      cancel();
    }
    waiter.join();
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_EQ(got.error().message(), k.closeDB ? "sql: database is closed" : "context canceled");
    }
    release();
    for (auto& t : holders) t.join();
    cancel();
  }
}

// A transaction is its thread's: statements of that thread join it whatever context they carry,
// another thread's statements (even with the transaction's context) wait for its commit.
TEST_F(SqlDB, TransactionBelongsToItsThread) {
  Context inside;
  std::atomic<bool> otherDone{false};
  std::thread other;
  ASSERT_TRUE(db_->doTxn(bg_, [&](const Context& tx) -> pv::Status {
    inside = tx;
    EXPECT_TRUE(db_->exec(bg_, "INSERT INTO t (name) VALUES ('plain context')"));
    EXPECT_TRUE(db_->inTxn(bg_));
    auto seen = db_->queryRow(bg_, "SELECT count(*) FROM t");
    EXPECT_EQ(std::get<int64_t>((**seen)[0]), 1) << "the thread's reads see its uncommitted rows";
    other = std::thread([&] {
      EXPECT_FALSE(db_->inTxn(inside));
      EXPECT_TRUE(db_->exec(inside, "INSERT INTO t (name) VALUES ('other thread')"));
      otherDone = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(otherDone) << "another thread waits for the commit";
    return {};
  }));
  other.join();
  EXPECT_TRUE(otherDone);
  EXPECT_EQ(count(), 2);
  EXPECT_FALSE(db_->inTxn(inside)) << "a context made inside a finished transaction runs outside it";
  EXPECT_TRUE(db_->exec(inside, "INSERT INTO t (name) VALUES ('after')"));
  EXPECT_EQ(count(), 3);
}

// A nested transaction is a savepoint: its failure undoes its own rows and the work it registered
// for after the commit; the outer one commits the rest, and its hooks run only after the commit.
TEST_F(SqlDB, NestedFailureUndoesOnlyItsOwnPart) {
  auto insert = [&](const char* n) { return db_->exec(bg_, "INSERT INTO t (name) VALUES (?)", {n}); };
  std::vector<std::string> hooks;
  ASSERT_TRUE(db_->doTxn(bg_, [&](const Context& tx) -> pv::Status {
    EXPECT_TRUE(insert("outer"));
    db_->afterCommit(tx, [&] { hooks.push_back("outer:" + std::to_string(count())); });
    auto inner = db_->doTxn(tx, [&](const Context& tx2) -> pv::Status {
      EXPECT_TRUE(insert("inner"));
      db_->afterCommit(tx2, [&] { hooks.push_back("inner"); });
      return pv::fail("inner fails");
    });
    EXPECT_FALSE(inner);
    auto kept = db_->doTxn(tx, [&](const Context&) -> pv::Status {
      EXPECT_TRUE(insert("second inner"));
      return {};
    });
    EXPECT_TRUE(kept);
    EXPECT_TRUE(hooks.empty()) << "nothing runs before the commit";
    return {};
  }));
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(hooks, std::vector<std::string>{"outer:2"}) << "the hook runs after the commit, outside the transaction";

  hooks.clear();
  EXPECT_FALSE(db_->doTxn(bg_, [&](const Context& tx) -> pv::Status {
    db_->afterCommit(tx, [&] { hooks.push_back("rolled back"); });
    return pv::fail("stop");
  }));
  EXPECT_TRUE(hooks.empty());
  db_->afterCommit(bg_, [&] { hooks.push_back("now"); });
  EXPECT_EQ(hooks, std::vector<std::string>{"now"}) << "outside a transaction at once";
}

// An interrupted write makes the engine roll the whole transaction back. The statements after it
// must not commit one by one on the connection that is no longer in a transaction.
TEST_F(SqlDB, AnEngineRollbackFailsTheRestOfTheTransaction) {
  auto st = db_->doTxn(bg_, [&](const Context&) -> pv::Status {
    EXPECT_TRUE(db_->exec(bg_, "INSERT INTO t (name) VALUES ('before')"));
    auto [timed, stop] = bg_.withTimeout(50ms);
    auto endless = db_->exec(timed,
                             "INSERT INTO t (name) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                             "SELECT 'x' FROM c");
    stop();
    EXPECT_FALSE(endless);
    auto after = db_->exec(bg_, "INSERT INTO t (name) VALUES ('after')");
    EXPECT_FALSE(after) << "a statement after the engine's rollback";
    auto nested = db_->doTxn(bg_, [](const Context&) -> pv::Status { return {}; });
    EXPECT_FALSE(nested);
    return {};  // the caller did not notice: the commit must still fail
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(count(), 0);
}

// A failed savepoint that cannot be undone breaks the whole transaction: its rows must not commit
// with the rest, nor the statements after it one by one outside any transaction.
TEST_F(SqlDB, ASavepointThatCannotBeUndoneFailsTheWholeTransaction) {
  struct Case {
    const char* name;
    const char* inside;  // run inside the failing savepoint, so that ROLLBACK TO fails
  };
  const Case cases[] = {
      {"the transaction ended inside the savepoint", "ROLLBACK"},
      {"the savepoint was released inside it", "RELEASE pv_nested_1"},  // its rows joined the outer part
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->exec(bg_, "DELETE FROM t"));
    bool hookRan = false;
    auto st = db_->doTxn(bg_, [&](const Context& tx) -> pv::Status {
      EXPECT_TRUE(db_->exec(tx, "INSERT INTO t (name) VALUES ('before')")) << c.name;
      auto nested = db_->doTxn(tx, [&](const Context& tx2) -> pv::Status {
        EXPECT_TRUE(db_->exec(tx2, "INSERT INTO t (name) VALUES ('inner')")) << c.name;
        db_->afterCommit(tx2, [&] { hookRan = true; });
        EXPECT_TRUE(db_->exec(tx2, c.inside)) << c.name;
        return pv::fail("inner fails");
      });
      EXPECT_FALSE(nested) << c.name;
      EXPECT_FALSE(db_->exec(tx, "INSERT INTO t (name) VALUES ('after')")) << c.name;
      EXPECT_FALSE(db_->doTxn(tx, [](const Context&) -> pv::Status { return {}; })) << c.name;
      return {};  // the caller did not notice: the commit must still fail
    });
    EXPECT_FALSE(st) << c.name;
    EXPECT_EQ(count(), 0) << c.name;
    EXPECT_FALSE(hookRan) << c.name;
  }
}
