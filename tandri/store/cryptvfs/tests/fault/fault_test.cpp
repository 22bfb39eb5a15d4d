// Fault loops under the encrypting layer: for each kind of call, fail the Nth one (once, from then
// on, or as a power loss that drops or tears unsynced writes) for N = 1, 2, ... until the workload
// finishes without reaching N. After every trial the database, reopened without faults, must pass
// integrity_check and hold exactly the state before or after the transaction, and the state after
// it whenever COMMIT reported success.
#include "tandri/store/cryptvfs/cryptvfs.hpp"
#include "testing/faultvfs/faultvfs.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

namespace fs = std::filesystem;
namespace fv = pv::faultvfs;

namespace {

// Faults are injected below the encryption, so they hit reads and writes of encrypted blocks. Only
// the workload of a trial runs over this pair; setup and checking use the plain encrypting VFS.
constexpr const char* kFaultVfs = "pv-fault";
constexpr const char* kCryptOverFault = "tandri-adiantum-over-fault";
const std::string kKey = std::string(32, 'a') + std::string(32, '5');
// Bounds a loop whose fault fires in every trial, which would otherwise never end.
constexpr int64_t kMaxTrials = 5000;

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// Returns the handle even when opening or keying failed, with the reason in *rc, so callers close
// it in either case.
sqlite3* connect(const fs::path& p, const char* vfs, int* rc) {
  sqlite3* db = nullptr;
  std::string uri = "file:" + p.string() + "?vfs=" + vfs;
  *rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  if (*rc == SQLITE_OK) *rc = exec(db, ("PRAGMA key = '" + kKey + "'").c_str());
  return db;
}

// A failed query or one without a row gives "<error>", which can match neither a saved state nor
// "ok"; an SQL NULL gives an empty string.
std::string text(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  std::string out = "<error>";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    out = t ? reinterpret_cast<const char*>(t) : "";
  }
  sqlite3_finalize(st);
  return out;
}

// The inner ORDER BY fixes the order of the rows, so two equal tables give equal strings:
// "1:old-1-xxx...,2:old-2-xxx...".
constexpr const char* kState = "SELECT group_concat(k || ':' || v, ',') FROM (SELECT k, v FROM t ORDER BY k)";

// The transaction under test: touches most pages, spills the small cache mid-way, deletes and
// inserts. Returns true when COMMIT succeeded.
bool workload(sqlite3* db, bool checkpoint) {
  // Three pages are fewer than the 60 rows of about 306 bytes fill, so changed pages must reach
  // the files before COMMIT.
  if (exec(db, "PRAGMA cache_size=3") != SQLITE_OK) return false;
  if (exec(db, "BEGIN IMMEDIATE") != SQLITE_OK) return false;
  // substr counts from 1, so 'old-5-x...' becomes 'new-5-x...'. The DELETE drops 8 rows (7, 14,
  // ... 56) and the INSERT copies the 10 left below 12, which makes 62 rows.
  bool ok = exec(db, "UPDATE t SET v = 'new' || substr(v, 4)") == SQLITE_OK &&
            exec(db, "DELETE FROM t WHERE k % 7 = 0") == SQLITE_OK &&
            exec(db, "INSERT INTO t (v) SELECT 'add-' || v FROM t WHERE k < 12") == SQLITE_OK;
  if (!ok || exec(db, "COMMIT") != SQLITE_OK) {
    // The result is ignored because the engine may already have rolled back by itself after the
    // error.
    exec(db, "ROLLBACK");
    return false;
  }
  // A failing checkpoint doesn't change the return value: the transaction is already committed and
  // must survive. It also puts the copying of the log into the database within reach of the
  // faults.
  if (checkpoint) exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  return true;
}

struct Mode {
  const char* journal;
  bool wal;
  friend void PrintTo(const Mode& m, std::ostream* os) { *os << m.journal; }
};

// Each test builds one template database and records the states before and after the workload;
// every trial then starts from a fresh copy of the template.
class FaultLoop : public ::testing::TestWithParam<Mode> {
 protected:
  // The fault VFS goes in first, since the second registration names it as its base.
  static void SetUpTestSuite() {
    fv::install(kFaultVfs);
    ASSERT_TRUE(tandri::cryptvfs::registerVfs());
    ASSERT_TRUE(tandri::cryptvfs::registerVfs(kCryptOverFault, kFaultVfs));
  }

  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cryptvfs-fault-" + std::to_string(::getpid()) + "-" + GetParam().journal);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "template");
    fs::path t = dir_ / "template" / "db";
    int rc = 0;
    sqlite3* db = connect(t, tandri::cryptvfs::kVfsName, &rc);
    ASSERT_EQ(rc, SQLITE_OK);
    ASSERT_EQ(exec(db, (std::string("PRAGMA journal_mode=") + GetParam().journal).c_str()), SQLITE_OK);
    ASSERT_EQ(exec(db, "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL);"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60)"
                       "INSERT INTO t (v) SELECT 'old-' || i || '-' || printf('%.300c', 'x') FROM n"),
              SQLITE_OK);
    old_ = text(db, kState);
    // Must come before restore(), which copies the files: closing the last connection brings the
    // log into the database.
    sqlite3_close(db);

    // The state after the transaction, from a fault-free run on a copy.
    restore();
    db = connect(path(), tandri::cryptvfs::kVfsName, &rc);
    ASSERT_TRUE(workload(db, GetParam().wal));
    new_ = text(db, kState);
    sqlite3_close(db);
    // With equal states a lost commit would go unnoticed.
    ASSERT_NE(old_, new_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path path() const { return dir_ / "db"; }
  void restore() {
    // A log or journal left by the previous trial could be replayed into the new copy, and
    // copy_file fails when its target exists.
    for (const char* s : {"", "-wal", "-shm", "-journal"}) fs::remove(path().string() + s);
    for (const auto& e : fs::directory_iterator(dir_ / "template")) {
      fs::copy_file(e.path(), dir_ / e.path().filename().string());
    }
  }

  // One trial; returns whether the fault fired.
  bool trial(fv::Op op, int64_t n, bool persistent, std::optional<fv::Crash> crash) {
    restore();
    fv::track(crash.has_value());
    // Armed after the copying but before connecting, so that calls made while opening and keying
    // the database can fail too.
    fv::arm(op, n, persistent, crash.has_value());
    int rc = 0;
    bool committed = false;
    sqlite3* db = connect(path(), kCryptOverFault, &rc);
    if (rc == SQLITE_OK) committed = workload(db, GetParam().wal);
    sqlite3_close(db);
    // Read after the close, so a fault first reached while closing still counts and the loop goes
    // on.
    bool fired = fv::fired();
    if (crash) {
      fv::crash(*crash, uint64_t(n));
      fs::remove(path().string() + "-shm");  // shared memory does not survive a power loss
    }
    fv::disarm();
    fv::track(false);

    // This connection bypasses the fault layer. Its first reads make the engine recover from
    // whatever journal or log the trial left.
    db = connect(path(), tandri::cryptvfs::kVfsName, &rc);
    EXPECT_EQ(rc, SQLITE_OK) << "reopen";
    EXPECT_EQ(text(db, "PRAGMA integrity_check"), "ok");
    std::string state = text(db, kState);
    EXPECT_TRUE(state == old_ || state == new_) << "neither the old nor the new state";
    // Without a reported success either state is right, as COMMIT can fail after its decisive
    // write has reached the file.
    if (committed) {
      EXPECT_EQ(state, new_) << "a committed transaction was lost";
    }
    sqlite3_close(db);
    return fired;
  }

  // If the workload makes 12 such calls, trials 1 to 12 fire and trial 13 runs undisturbed and
  // ends the loop with n = 13.
  void loop(fv::Op op, bool persistent, std::optional<fv::Crash> crash) {
    int64_t n = 1;
    for (; n <= kMaxTrials; ++n) {
      SCOPED_TRACE(::testing::Message() << "fault at call " << n);
      bool fired = trial(op, n, persistent, crash);
      // Stops at the first failing N, so the trace names the call that broke it.
      if (::testing::Test::HasFailure()) return;
      if (!fired) break;
    }
    EXPECT_LT(n, kMaxTrials) << "the workload never outran the fault";
    if (std::getenv("PV_FAULT_VERBOSE")) std::fprintf(stderr, "%s: %lld trials\n", GetParam().journal, (long long)n);
    // n is still 1 when the very first trial didn't fire, which means that this kind of fault
    // tested nothing.
    EXPECT_GT(n, 1) << "no call of this kind was made";
  }

  fs::path dir_;
  std::string old_, new_;
};

struct OpName {
  fv::Op op;
  const char* name;
};
constexpr OpName kOps[] = {{fv::Op::Read, "read"}, {fv::Op::Write, "write"}, {fv::Op::Sync, "sync"}, {fv::Op::Open, "open"}};

}  // namespace

TEST_P(FaultLoop, FailingCallOnceOrFromThenOn) {
  for (const OpName& o : kOps) {
    for (bool persistent : {false, true}) {
      SCOPED_TRACE(::testing::Message() << o.name << (persistent ? " from then on" : " once"));
      loop(o.op, persistent, std::nullopt);
      if (HasFailure()) return;
    }
  }
}

TEST_P(FaultLoop, PowerLossDropsOrTearsUnsyncedWrites) {
  for (const OpName& o : kOps) {
    for (fv::Crash c : {fv::Crash::Drop, fv::Crash::Tear}) {
      SCOPED_TRACE(::testing::Message() << "power loss at " << o.name << (c == fv::Crash::Drop ? ", dropped" : ", torn"));
      loop(o.op, false, c);
      if (HasFailure()) return;
    }
  }
}

// The journal name becomes part of the test name, where only letters, digits and underscores are
// allowed.
INSTANTIATE_TEST_SUITE_P(Journal, FaultLoop, ::testing::Values(Mode{"WAL", true}, Mode{"DELETE", false}),
                         [](const auto& info) { return std::string(info.param.journal); });
