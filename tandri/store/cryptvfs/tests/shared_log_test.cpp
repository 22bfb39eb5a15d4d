// Two connections writing one encrypted database in WAL mode by turns: each connection keeps
// the log's tail blocks and size between its transactions, and must see every frame the other
// wrote meanwhile (also after the other restarted or truncated the log, or spilled frames into
// it and rolled them back). A stale block written back would destroy the other's committed
// frames, which the row check and integrity_check of a third connection find.
#include "tandri/store/cryptvfs/cryptvfs.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

sqlite3* open(const fs::path& p) {
  sqlite3* c = nullptr;
  std::string uri = "file:" + p.string() + "?vfs=" + tandri::cryptvfs::kVfsName;
  EXPECT_EQ(sqlite3_open_v2(uri.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(c, ("PRAGMA key = '" + kKey + "'; PRAGMA busy_timeout = 5000").c_str(), nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  return c;
}

int exec(sqlite3* c, const std::string& sql) { return sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr); }

std::string text(sqlite3* c, const char* sql) {
  sqlite3_stmt* st = nullptr;
  std::string out = "<error>";
  if (sqlite3_prepare_v2(c, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    out = t ? reinterpret_cast<const char*>(t) : "";
  }
  sqlite3_finalize(st);
  return out;
}

// Row k: its length varies from a few hundred bytes to overflow pages, so frames and their
// block boundaries fall differently in every transaction.
std::string row(int k) { return std::string(size_t(200 + (k * 997) % 5000), char('a' + k % 26)); }

// Rows as stored: "k:length:first letter" for each, in key order.
std::string rows(sqlite3* c) {
  return text(c, "SELECT group_concat(k || ':' || length(v) || ':' || substr(v, 1, 1), ',') FROM "
                 "(SELECT k, v FROM t ORDER BY k)");
}

}  // namespace

TEST(SharedLog, ConnectionsWritingByTurnsSeeEachOthersFrames) {
  ASSERT_TRUE(tandri::cryptvfs::registerVfs());
  struct Case {
    const char* name;
    const char* between;  // what the second connection does every fifth turn, besides its row
  } cases[] = {
      {"turns", nullptr},
      {"log restarted", "PRAGMA wal_checkpoint(RESTART)"},
      {"log truncated", "PRAGMA wal_checkpoint(TRUNCATE)"},
      {"spilled and rolled back",
       "PRAGMA cache_size = 2; BEGIN; INSERT INTO t (k, v) SELECT k + 100000, v || v FROM t; ROLLBACK; "
       "PRAGMA cache_size = -2000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = fs::temp_directory_path() / ("cryptvfs-shared-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::path p = dir / "db";
    sqlite3* a = open(p);
    ASSERT_EQ(exec(a, "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF; PRAGMA wal_autocheckpoint = 0;"
                      "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)"),
              SQLITE_OK);
    sqlite3* b = open(p);
    ASSERT_EQ(exec(b, "PRAGMA synchronous = OFF; PRAGMA wal_autocheckpoint = 0"), SQLITE_OK);

    std::string expected;
    sqlite3_stmt* ins[2] = {};
    sqlite3* conns[2] = {a, b};
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(sqlite3_prepare_v2(conns[i], "INSERT INTO t (k, v) VALUES (?, ?)", -1, &ins[i], nullptr), SQLITE_OK);
    }
    for (int k = 1; k <= 120; ++k) {
      SCOPED_TRACE(::testing::Message() << "row " << k);
      int who = k % 2;
      if (who == 1 && c.between && k % 5 == 0) {
        ASSERT_EQ(exec(b, c.between), SQLITE_OK) << sqlite3_errmsg(b);
      }
      std::string v = row(k);
      sqlite3_bind_int(ins[who], 1, k);
      sqlite3_bind_text(ins[who], 2, v.data(), int(v.size()), SQLITE_STATIC);
      ASSERT_EQ(sqlite3_step(ins[who]), SQLITE_DONE) << sqlite3_errmsg(conns[who]);
      sqlite3_reset(ins[who]);
      expected += (expected.empty() ? "" : ",") + std::to_string(k) + ":" + std::to_string(v.size()) + ":" + v[0];
    }
    for (sqlite3_stmt* s : ins) sqlite3_finalize(s);

    // A third connection reads the log as the two left it; then the last close checkpoints it.
    sqlite3* check = open(p);
    EXPECT_EQ(text(check, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(rows(check), expected);
    for (sqlite3* conn : {a, b, check}) sqlite3_close(conn);
    sqlite3* again = open(p);
    EXPECT_EQ(text(again, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(rows(again), expected);
    sqlite3_close(again);
    fs::remove_all(dir);
    if (HasFailure()) return;
  }
}

// The same through threads of one process, each with its own connection, taking turns as the
// write lock falls to them; every fourth commit of a thread also checkpoints, so the log
// restarts under the others.
TEST(SharedLog, ThreadsWritingAtOnceKeepEveryCommittedRow) {
  ASSERT_TRUE(tandri::cryptvfs::registerVfs());
  fs::path dir = fs::temp_directory_path() / ("cryptvfs-threads-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path p = dir / "db";
  sqlite3* setup = open(p);
  ASSERT_EQ(exec(setup, "PRAGMA journal_mode = WAL; CREATE TABLE t (who INTEGER, i INTEGER, v TEXT NOT NULL)"), SQLITE_OK);
  sqlite3_close(setup);

  constexpr int kThreads = 4, kRows = 60;
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      sqlite3* c = open(p);
      exec(c, "PRAGMA synchronous = OFF; PRAGMA wal_autocheckpoint = 0");
      for (int i = 0; i < kRows && errors[size_t(w)].empty(); ++i) {
        std::string v = row(w * kRows + i);
        std::string sql = "BEGIN IMMEDIATE; INSERT INTO t VALUES (" + std::to_string(w) + ", " + std::to_string(i) +
                          ", '" + v + "'); COMMIT";
        if (exec(c, sql) != SQLITE_OK) errors[size_t(w)] = sqlite3_errmsg(c);
        if (i % 4 == 3) exec(c, "PRAGMA wal_checkpoint(RESTART)");  // busy when others read: fine
      }
      sqlite3_close(c);
    });
  }
  for (auto& t : threads) t.join();
  for (int w = 0; w < kThreads; ++w) EXPECT_EQ(errors[size_t(w)], "") << "thread " << w;

  sqlite3* check = open(p);
  EXPECT_EQ(text(check, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(text(check, "SELECT count(*) FROM t"), std::to_string(kThreads * kRows));
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(check, "SELECT who, i, v FROM t", -1, &st, nullptr), SQLITE_OK);
  int wrong = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    int w = sqlite3_column_int(st, 0), i = sqlite3_column_int(st, 1);
    if (reinterpret_cast<const char*>(sqlite3_column_text(st, 2)) != row(w * kRows + i)) ++wrong;
  }
  sqlite3_finalize(st);
  EXPECT_EQ(wrong, 0) << "rows with other bytes than written";
  sqlite3_close(check);
  fs::remove_all(dir);
}
