// Test helper for the kill -9 loop: appends one 600-byte row per transaction to the encrypted
// database named by argv[1] (journal mode argv[2], key argv[3]) forever, printing each committed
// row id on its own line once COMMIT has returned.
#include "tandri/store/cryptvfs/cryptvfs.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4 || !tandri::cryptvfs::registerVfs()) return 2;
  std::string uri = std::string("file:") + argv[1] + "?vfs=" + tandri::cryptvfs::kVfsName;
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
  if (sqlite3_open_v2(uri.c_str(), &db, flags, nullptr) != SQLITE_OK) return 3;
  std::string setup = std::string("PRAGMA key = '") + argv[3] + "'; PRAGMA busy_timeout=10000; PRAGMA journal_mode=" +
                      argv[2] + "; CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)";
  if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return 4;
  sqlite3_stmt* ins = nullptr;
  const char* sql = "INSERT INTO t (v) VALUES (printf('%.600c', char(97 + abs(random()) % 26)))";
  if (sqlite3_prepare_v2(db, sql, -1, &ins, nullptr) != SQLITE_OK) return 5;
  for (;;) {
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return 6;
    if (sqlite3_step(ins) != SQLITE_DONE) return 7;
    sqlite3_reset(ins);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return 8;
    std::printf("%lld\n", static_cast<long long>(sqlite3_last_insert_rowid(db)));
    std::fflush(stdout);
  }
}
