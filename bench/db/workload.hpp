// The encrypted-database workload shared by the in-process benchmark and the whole-process
// program (built against SQLite and against SQLCipher, so it is header-only): 10,000 single-row
// transactions of 600-byte rows, then every row read back by key. prepare() before the timed
// part, run() is the timed part and returns the bytes read back (6,000,000 when all rows are
// there), finish() after it.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <string>

namespace pv::bench {

class DbWorkload {
 public:
  static constexpr size_t kExpectedBytes = 6000000;

  bool prepare(sqlite3* db) {
    return sqlite3_prepare_v2(db, "INSERT INTO t (v) VALUES (?)", -1, &ins_, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &sel_, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin_, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(db, "COMMIT", -1, &commit_, nullptr) == SQLITE_OK;
  }

  size_t run() {
    std::string row(600, 'r');
    for (int i = 0; i < 10000; ++i) {
      row[size_t(i % 600)] = char('a' + i % 26);
      sqlite3_step(begin_);
      sqlite3_reset(begin_);
      sqlite3_bind_text(ins_, 1, row.data(), int(row.size()), SQLITE_STATIC);
      sqlite3_step(ins_);
      sqlite3_reset(ins_);
      sqlite3_step(commit_);
      sqlite3_reset(commit_);
    }
    size_t bytes = 0;
    for (int i = 1; i <= 10000; ++i) {
      sqlite3_bind_int(sel_, 1, i);
      if (sqlite3_step(sel_) == SQLITE_ROW) bytes += size_t(sqlite3_column_bytes(sel_, 0));
      sqlite3_reset(sel_);
    }
    return bytes;
  }

  void finish() {
    for (sqlite3_stmt* s : {ins_, sel_, begin_, commit_}) sqlite3_finalize(s);
    ins_ = sel_ = begin_ = commit_ = nullptr;
  }

 private:
  sqlite3_stmt *ins_ = nullptr, *sel_ = nullptr, *begin_ = nullptr, *commit_ = nullptr;
};

}  // namespace pv::bench
