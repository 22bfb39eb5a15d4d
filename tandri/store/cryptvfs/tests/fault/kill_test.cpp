// kill -9 of a process in the middle of writing transactions through the encrypting layer:
// every row whose COMMIT returned survives, and the database stays intact.
#include "tandri/store/cryptvfs/cryptvfs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>

namespace fs = std::filesystem;

namespace {

const std::string kKey = std::string(40, 'c') + std::string(24, '0');

// Gives -1 when the query fails or has no row, a value no count or row id here can have, so the
// checks below fail; an SQL NULL reads as 0.
int64_t one(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  int64_t v = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    v = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  return v;
}

// An error gives an empty string, which fails the comparison with "ok".
std::string textOf(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  std::string v;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  return v;
}

// Starts the writer, lets it commit `commits` rows (plus a random moment more), kills it; returns
// the last row id it reported as committed.
int64_t runAndKill(const fs::path& db, const char* journal, int commits, std::mt19937& rng) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The writer's standard output becomes the pipe, through which it reports its row ids.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string path = db.string(), mode = journal, key = kKey;
  char* argv[] = {const_cast<char*>(PV_CRYPTVFS_WRITER), path.data(), mode.data(), key.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, PV_CRYPTVFS_WRITER, &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // The parent has closed its own write end, so reading meets end of file once the writer is dead;
  // otherwise the draining loop after the kill would block forever.
  FILE* in = ::fdopen(out[0], "r");
  long long last = 0, id = 0;
  // Ends early if the writer exits by itself; the status check below then reports it.
  for (int i = 0; i < commits && std::fscanf(in, "%lld", &id) == 1; ++i) last = id;
  ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(rng));
  ::kill(pid, SIGKILL);
  // Rows reported before the kill landed are committed too.
  while (std::fscanf(in, "%lld", &id) == 1) last = id;
  std::fclose(in);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A writer that gave up returns an exit code instead, and its round would not have tested a
  // kill.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer stopped on its own: " << status;
  return last;
}

}  // namespace

TEST(KillLoop, CommittedRowsSurviveKill9) {
  ASSERT_TRUE(tandri::cryptvfs::registerVfs());
  // The fixed seed repeats the commit counts and delays, though where exactly the kill lands still
  // varies.
  std::mt19937 rng(20261219);
  for (const char* journal : {"WAL", "DELETE"}) {
    SCOPED_TRACE(journal);
    fs::path dir = fs::temp_directory_path() / ("cryptvfs-kill-" + std::to_string(::getpid()) + journal);
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Kept through all rounds of a mode, so later writers append to a database that has already
    // been killed and recovered.
    fs::path db = dir / "db";
    int64_t committed = 0;
    for (int round = 0; round < 15; ++round) {
      SCOPED_TRACE(::testing::Message() << "round " << round);
      committed = std::max(committed, runAndKill(db, journal, std::uniform_int_distribution<int>(1, 40)(rng), rng));
      sqlite3* c = nullptr;
      std::string uri = "file:" + db.string() + "?vfs=" + tandri::cryptvfs::kVfsName;
      // Without the CREATE flag a missing database is an error, not a new empty one.
      ASSERT_EQ(sqlite3_open_v2(uri.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(c, ("PRAGMA key = '" + kKey + "'").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      EXPECT_EQ(textOf(c, "PRAGMA integrity_check"), "ok");
      int64_t max = one(c, "SELECT max(k) FROM t"), count = one(c, "SELECT count(*) FROM t");
      // More rows than reported are fine: if the kill lands after the COMMIT of row 18 but before
      // its id is printed, committed is 17 and max is 18.
      EXPECT_GE(max, committed) << "a committed row is gone";
      // Ids start at 1 and each insert takes the highest plus one, with no deletes, so a row lost
      // from the middle leaves count below max.
      EXPECT_EQ(count, max) << "rows are not contiguous";
      EXPECT_EQ(one(c, "SELECT count(*) FROM t WHERE length(v) != 600"), 0);
      // Closed before the next round, so the next writer has the database to itself.
      sqlite3_close(c);
      if (HasFailure()) break;
    }
    fs::remove_all(dir);
  }
}
