// A device-store database in a temporary folder for tests, set up as the service sets up its own
// (foreign keys on, WAL, a busy timeout), removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <memory>
#include <string>

#include "tandri/store/sqldb/sqldb.hpp"

namespace tandri::store::testing {

class TempDB {
 public:
  explicit TempDB(bool foreignKeys = true) {
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("tandri-store-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    open(foreignKeys);
  }
  ~TempDB() {
    db.reset();
    // A client's tasks may still hold the database and close it on their own thread, which
    // deletes its -shm and -wal files while the folder is being emptied: try again then.
    std::error_code ec;
    for (int i = 0; i < 100 && (std::filesystem::remove_all(dir_, ec), ec); ++i) {
    }
  }
  // Closes and opens the same file again (a restart).
  void reopen(bool foreignKeys = true) {
    db->close();
    db.reset();
    open(foreignKeys);
  }
  // Runs SQL that must succeed (several statements allowed).
  void exec(const std::string& sql) {
    auto r = db->exec(Context::background(), sql);
    ASSERT_TRUE(r) << r.error().message() << "\n" << sql;
  }
  int64_t count(const std::string& sql) {
    int64_t n = -1;
    auto row = db->queryRow(Context::background(), sql);
    EXPECT_TRUE(row && *row) << (row ? "no row" : row.error().message());
    if (row && *row) {
      EXPECT_TRUE((*row)->scan(n));
    }
    return n;
  }

  std::shared_ptr<sqldb::DB> db;

 private:
  void open(bool foreignKeys) {
    // The busy time-out first: setting the journal mode of a new pool connection waits for a
    // lock too, while another connection writes.
    std::string setup = std::string("PRAGMA busy_timeout=10000; PRAGMA foreign_keys=") + (foreignKeys ? "ON" : "OFF") +
                        "; PRAGMA journal_mode=WAL;";
    auto d = sqldb::DB::open("file:" + (dir_ / "store.db").string(), [setup](sqldb::Conn& c) -> pv::Status {
      auto r = c.exec(setup);
      if (!r) return pv::fail(r.error());
      return {};
    });
    ASSERT_TRUE(d) << d.error().message();
    db = *d;
  }
  std::filesystem::path dir_;
};

}  // namespace tandri::store::testing
