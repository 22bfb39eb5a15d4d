// Connections of one process reading an encrypted database in WAL mode while another commits
// small transactions and a third checkpoints. Every block is one cipher message, so a read that
// meets a block half rewritten decrypts to garbage across the whole block: the readers would see
// "database disk image is malformed", a wrong key ("file is not a database") when reopening, or
// rows whose bytes no longer match their checksum. With synchronous=NORMAL the engine does not
// pad commits to a block boundary, so the next commit's first frame rewrites the block holding
// the end of the last committed one while readers may use it; FULL pads, and is the control.
//
// PV_CRYPTVFS_READERS_SECONDS stretches each run (default 1.5 s per mode) for soak runs by hand.
#include "tandri/store/cryptvfs/cryptvfs.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kKey = "5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b";

uint64_t checksum(const void* p, int n) {
  uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < n; ++i) h = (h ^ static_cast<const unsigned char*>(p)[i]) * 1099511628211ull;
  return h;
}

// Errors seen by any thread: counts by kind and the first message, for the failure text.
struct Errors {
  std::atomic<int> sqlite{0}, checksum{0};
  std::mutex mu;
  std::string first;
  void note(std::atomic<int>& counter, const std::string& what) {
    ++counter;
    std::lock_guard lock(mu);
    if (first.empty()) first = what;
  }
};

sqlite3* open(const fs::path& p, Errors& errors) {
  sqlite3* c = nullptr;
  std::string uri = "file:" + p.string() + "?vfs=" + tandri::cryptvfs::kVfsName;
  int rc = sqlite3_open_v2(uri.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(c, ("PRAGMA key = '" + kKey + "'; PRAGMA busy_timeout = 10000").c_str(), nullptr, nullptr,
                      nullptr);
  }
  if (rc != SQLITE_OK) errors.note(errors.sqlite, std::string("open: ") + sqlite3_errmsg(c));
  return c;
}

void exec(sqlite3* c, const std::string& sql, Errors& errors, const char* what) {
  if (sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    errors.note(errors.sqlite, std::string(what) + ": " + sqlite3_errmsg(c));
  }
}

// One query in one read transaction; every row it returns must match its checksum.
void verify(sqlite3* c, const char* sql, Errors& errors) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c, sql, -1, &st, nullptr) != SQLITE_OK) {
    errors.note(errors.sqlite, std::string("prepare: ") + sqlite3_errmsg(c));
    return;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const void* v = sqlite3_column_blob(st, 1);
    int n = sqlite3_column_bytes(st, 1);
    if (uint64_t(sqlite3_column_int64(st, 2)) != checksum(v, n)) {
      errors.note(errors.checksum, "row " + std::to_string(sqlite3_column_int64(st, 0)) + ": wrong checksum");
    }
  }
  if (rc != SQLITE_DONE) errors.note(errors.sqlite, std::string("scan: ") + sqlite3_errmsg(c));
  sqlite3_finalize(st);
}

constexpr const char* kScan = "SELECT k, v, s FROM t";
// The newest rows live in the pages the last commit wrote, whose last frame ends in the block
// the next commit rewrites first.
constexpr const char* kNewest = "SELECT k, v, s FROM t ORDER BY k DESC LIMIT 4";

double seconds() {
  const char* s = std::getenv("PV_CRYPTVFS_READERS_SECONDS");
  return s ? std::atof(s) : 1.5;
}

}  // namespace

TEST(Readers, SeeOnlyWholeBlocksWhileAnotherConnectionCommitsAndCheckpoints) {
  ASSERT_TRUE(tandri::cryptvfs::registerVfs());
  for (const char* sync : {"NORMAL", "FULL"}) {
    SCOPED_TRACE(sync);
    fs::path dir = fs::temp_directory_path() / ("cryptvfs-readers-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::path p = dir / "db";
    Errors errors;
    sqlite3* w = open(p, errors);
    // A small autocheckpoint makes the writer checkpoint and restart the log often, beside the
    // checkpointing thread.
    exec(w,
         std::string("PRAGMA journal_mode = WAL; PRAGMA synchronous = ") + sync +
             "; PRAGMA wal_autocheckpoint = 64; CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB NOT NULL, s INTEGER NOT "
             "NULL)",
         errors, "setup");
    ASSERT_EQ(errors.first, "");

    std::atomic<bool> stop{false};
    std::atomic<int> commits{0}, scans{0};
    std::vector<std::thread> threads;
    constexpr int kReaders = 4;
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&, r] {
        sqlite3* c = nullptr;
        for (int i = 0; !stop; ++i) {
          // A fresh connection now and then checks its key against block 0 while the
          // checkpointer may be rewriting page 1.
          if (i % 64 == 0) {
            sqlite3_close(c);
            c = open(p, errors);
          }
          verify(c, r == 0 ? kScan : kNewest, errors);
          ++scans;
        }
        sqlite3_close(c);
      });
    }
    threads.emplace_back([&] {
      sqlite3* c = open(p, errors);
      while (!stop) {
        exec(c, "PRAGMA wal_checkpoint(PASSIVE)", errors, "checkpoint");
        std::this_thread::sleep_for(std::chrono::milliseconds(3));  // pacing, not waiting
      }
      sqlite3_close(c);
    });

    // The writer: one row of random bytes per transaction, mostly short, every eighth one with
    // overflow pages; old rows are deleted so the table stays small and pages keep changing.
    sqlite3_stmt* ins = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(w, "INSERT INTO t (v, s) VALUES (?, ?)", -1, &ins, nullptr), SQLITE_OK);
    std::mt19937 rng(42);
    std::string v;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds());
    while (std::chrono::steady_clock::now() < until && errors.first.empty()) {
      v.resize(commits % 8 == 7 ? 3000 + rng() % 3000 : 20 + rng() % 400);
      for (char& ch : v) ch = char(rng());
      exec(w, "BEGIN", errors, "begin");
      sqlite3_bind_blob(ins, 1, v.data(), int(v.size()), SQLITE_STATIC);
      sqlite3_bind_int64(ins, 2, int64_t(checksum(v.data(), int(v.size()))));
      if (sqlite3_step(ins) != SQLITE_DONE) errors.note(errors.sqlite, std::string("insert: ") + sqlite3_errmsg(w));
      sqlite3_reset(ins);
      exec(w, "DELETE FROM t WHERE k <= (SELECT max(k) FROM t) - 150", errors, "delete");
      exec(w, "COMMIT", errors, "commit");
      ++commits;
    }
    sqlite3_finalize(ins);
    stop = true;
    for (auto& t : threads) t.join();

    EXPECT_GE(commits.load(), 10);  // FULL syncs every commit: few on a loaded disk
    std::printf("%s: %d commits, %d reads\n", sync, commits.load(), scans.load());
    EXPECT_GE(scans.load(), 10);
    EXPECT_EQ(errors.sqlite.load(), 0) << errors.first;
    EXPECT_EQ(errors.checksum.load(), 0) << errors.first;
    verify(w, kScan, errors);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(w, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
    sqlite3_finalize(st);
    sqlite3_close(w);
    fs::remove_all(dir);
    if (HasFailure()) return;
  }
}
