// The encrypted-database workload as a whole process, for engines that cannot share one with
// SQLite: 10,000 single-row transactions of 600-byte rows, then every row read back by key, WAL.
// Built twice: against SQLite with the encrypting VFS (engines "unix" and "adiantum"), and with
// PV_SQLCIPHER against SQLCipher (engine "sqlcipher", raw 256-bit key, its default settings).
//   db_workload <engine> <NORMAL|FULL> <dir>
// prints one line: <engine> <synchronous> <wall ms> <cpu ms> of the timed part (set-up and close
// excluded, as in the in-process benchmark).
#include <sqlite3.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#ifndef PV_SQLCIPHER
#include "tandri/store/cryptvfs/cryptvfs.hpp"
#endif

namespace {

double nowMs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <engine> <NORMAL|FULL> <dir>\n", argv[0]);
    return 2;
  }
  const std::string engine = argv[1], sync = argv[2], path = std::string(argv[3]) + "/w.db";
  const std::string hexKey(64, 'e');
  std::string uri = "file:" + path, keySql;
#ifdef PV_SQLCIPHER
  if (engine != "sqlcipher") return 2;
  keySql = "PRAGMA key = \"x'" + hexKey + "'\";";
#else
  if (engine == "adiantum") {
    if (!tandri::cryptvfs::registerVfs()) return 3;
    uri += std::string("?vfs=") + tandri::cryptvfs::kVfsName;
    keySql = "PRAGMA key = '" + hexKey + "';";
  } else if (engine == "unix") {
    uri += "?vfs=unix";
  } else {
    return 2;
  }
#endif
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    return 4;
  }
  std::string setup = keySql + "PRAGMA journal_mode=WAL; PRAGMA synchronous=" + sync +
                      "; CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)";
  if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "setup: %s\n", sqlite3_errmsg(db));
    return 5;
  }
  sqlite3_stmt *ins = nullptr, *sel = nullptr, *begin = nullptr, *commit = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t (v) VALUES (?)", -1, &ins, nullptr);
  sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &sel, nullptr);
  sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  std::string row(600, 'r');

  double wall0 = nowMs(CLOCK_MONOTONIC), cpu0 = nowMs(CLOCK_PROCESS_CPUTIME_ID);
  for (int i = 0; i < 10000; ++i) {
    row[size_t(i % 600)] = char('a' + i % 26);
    sqlite3_step(begin);
    sqlite3_reset(begin);
    sqlite3_bind_text(ins, 1, row.data(), int(row.size()), SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
    if (sqlite3_step(commit) != SQLITE_DONE) return 6;
    sqlite3_reset(commit);
  }
  size_t bytes = 0;
  for (int i = 1; i <= 10000; ++i) {
    sqlite3_bind_int(sel, 1, i);
    if (sqlite3_step(sel) == SQLITE_ROW) bytes += size_t(sqlite3_column_bytes(sel, 0));
    sqlite3_reset(sel);
  }
  double wall = nowMs(CLOCK_MONOTONIC) - wall0, cpu = nowMs(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  if (bytes != 6000000) return 7;
  for (sqlite3_stmt* s : {ins, sel, begin, commit}) sqlite3_finalize(s);
  sqlite3_close(db);
  std::printf("%s %s %.1f %.1f\n", engine.c_str(), sync.c_str(), wall, cpu);
  return 0;
}
