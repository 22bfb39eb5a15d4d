// The encrypted-database workload as a whole process, for engines that cannot share one with
// SQLite: 10,000 single-row transactions of 600-byte rows, then every row read back by key, WAL.
// Built twice: against SQLite with the encrypting VFS (engines "unix" and "adiantum"), and with
// PV_SQLCIPHER against SQLCipher (engine "sqlcipher", raw 256-bit key, its default settings).
//   db_workload <engine> <NORMAL|FULL> <dir>
// prints one line: <engine> <synchronous> <wall ms> <cpu ms> of the timed part (set-up and close
// excluded, as in the in-process benchmark).
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/db/workload.hpp"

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
  pv::bench::DbWorkload work;
  if (!work.prepare(db)) return 6;
  double wall0 = nowMs(CLOCK_MONOTONIC), cpu0 = nowMs(CLOCK_PROCESS_CPUTIME_ID);
  size_t bytes = work.run();
  double wall = nowMs(CLOCK_MONOTONIC) - wall0, cpu = nowMs(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  if (bytes != pv::bench::DbWorkload::kExpectedBytes) return 7;
  work.finish();
  sqlite3_close(db);
  std::printf("%s %s %.1f %.1f\n", engine.c_str(), sync.c_str(), wall, cpu);
  return 0;
}
