/*
 * Checks how openDB creates, reopens and refuses a database file under a key, and how kvSet and
 * kvGet work on the result. The fixture gives each test its own directory, emptied before and
 * removed after, so path_ starts without a file or parent directories. A value written through one
 * handle and read through a later one proves that an open really reached the old data. Refusals
 * are told apart by error: errWrongKey for another key or an unencrypted file, a different one for
 * a malformed key.
 */
#include "services/wa/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using pv::wa::errWrongKey;
using pv::wa::kvGet;
using pv::wa::kvSet;
using pv::wa::openDB;
using tandri::Context;

namespace {

// 64 hex digits with both lower-case and upper-case letters, so both forms have to be accepted.
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
// Well formed as well, so a refusal comes from the mismatch and not from the format.
const std::string kOtherKey = std::string(64, '7');

class ServiceDB : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running at the same time out of each
    // other's directories.
    root_ = fs::temp_directory_path() /
            ("wa-db-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    path_ = (root_ / "data" / "deeper" / "wa.db").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  int64_t one(tandri::sqldb::DB& db, const char* sql) {
    auto row = db.queryRow(Context::background(), sql);
    // Starts at -1 so that a failed read cannot pass for a count of 0.
    int64_t v = -1;
    EXPECT_TRUE(row && *row && (*row)->scan(v)) << sql;
    return v;
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  fs::path root_;
  std::string path_;
};

}  // namespace

TEST_F(ServiceDB, FirstStartCreatesTablesPrivately) {
  auto db = openDB(path_, kKey);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(one(**db, "SELECT count(*) FROM sqlite_master WHERE name IN ('pv_events','pv_media','pv_media_id','pv_kv')"), 4);
  EXPECT_EQ(one(**db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(one(**db, "PRAGMA busy_timeout"), 10000);
  // The value 2 is SQLite's MEMORY setting, which keeps temporary tables and indexes out of files
  // on disk.
  EXPECT_EQ(one(**db, "PRAGMA temp_store"), 2);
  auto jm = (*db)->queryRow(Context::background(), "PRAGMA journal_mode");
  EXPECT_EQ(std::get<std::string>((**jm)[0]), "wal");
  // A write before the mode checks makes sure the log and its shared-memory file exist; stat would
  // fail on a missing one.
  kvSet(**db, "phone_seen_at", "1");
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode(path_ + suffix), 0600u) << suffix;
  EXPECT_EQ(mode(root_ / "data"), 0700u);
  EXPECT_EQ(mode(root_ / "data" / "deeper"), 0700u);
}

TEST_F(ServiceDB, KeyValueAndSequenceNumbers) {
  auto db = openDB(path_, kKey);
  ASSERT_TRUE(db);
  EXPECT_EQ(kvGet(**db, "phone_seen_at"), "");
  kvSet(**db, "phone_seen_at", "1700000000000");
  kvSet(**db, "phone_seen_at", "1700000000001");
  EXPECT_EQ(kvGet(**db, "phone_seen_at"), "1700000000001");
  EXPECT_EQ(one(**db, "SELECT count(*) FROM pv_kv"), 1);

  auto ctx = Context::background();
  // These rows take the numbers 1 to 3. A plain rowid table would start again at 1 once emptied,
  // so the 4 below depends on the table remembering its highest number.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*db)->exec(ctx, "INSERT INTO pv_events (body) VALUES ('{}')"));
  ASSERT_TRUE((*db)->exec(ctx, "DELETE FROM pv_events"));
  auto r = (*db)->exec(ctx, "INSERT INTO pv_events (body) VALUES ('{}')");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lastInsertId, 4) << "a sequence number is never reused";

  // Failures are swallowed: without the table both read as nothing.
  ASSERT_TRUE((*db)->exec(ctx, "DROP TABLE pv_kv"));
  kvSet(**db, "k", "v");
  EXPECT_EQ(kvGet(**db, "k"), "");
}

TEST_F(ServiceDB, RestartWrongKeyAndPlainFile) {
  {
    auto db = openDB(path_, kKey);
    ASSERT_TRUE(db);
    kvSet(**db, "phone_seen_at", "42");
  }
  auto again = openDB(path_, kKey);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(kvGet(**again, "phone_seen_at"), "42");
  again->reset();

  auto wrong = openDB(path_, kOtherKey);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(pv::is(wrong.error(), errWrongKey)) << wrong.error().message();

  auto bad = openDB(path_, "not-hex");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(pv::is(bad.error(), errWrongKey));

  std::string plain = (root_ / "plain" / "wa.db").string();
  fs::create_directories(root_ / "plain");
  sqlite3* raw = nullptr;
  // Written by SQLite without a key, so the file is a valid database that openDB still has to
  // refuse.
  ASSERT_EQ(sqlite3_open(plain.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE x (a); INSERT INTO x VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  auto p = openDB(plain, kKey);
  ASSERT_FALSE(p);
  EXPECT_TRUE(pv::is(p.error(), errWrongKey));
}

// A crash leaves committed rows only in the log. A start with the wrong key must not touch it:
// the engine deletes a log it thinks is empty when the last connection closes.
TEST_F(ServiceDB, WrongKeyLeavesAnUncheckpointedLogAlone) {
  auto db = openDB(path_, kKey);
  ASSERT_TRUE(db);
  kvSet(**db, "phone_seen_at", "99");
  fs::path crashed = root_ / "crashed";
  fs::create_directories(crashed);
  // The copy is taken while db is open, since closing the last connection would move the log into
  // the main file and delete it. The "-shm" file is not needed: it is rebuilt from the log.
  for (const char* suffix : {"", "-wal"}) fs::copy_file(path_ + suffix, (crashed / "wa.db").string() + suffix);
  db->reset();

  std::string copy = (crashed / "wa.db").string();
  auto walSize = fs::file_size(copy + "-wal");
  // With an empty log the size comparison below would prove nothing.
  ASSERT_GT(walSize, 0u);
  auto wrong = openDB(copy, kOtherKey);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(pv::is(wrong.error(), errWrongKey));
  ASSERT_TRUE(fs::exists(copy + "-wal"));
  EXPECT_EQ(fs::file_size(copy + "-wal"), walSize);

  // The right key recovers the row from the log, which shows that its content survived as well as
  // its size.
  auto right = openDB(copy, kKey);
  ASSERT_TRUE(right) << right.error().message();
  EXPECT_EQ(kvGet(**right, "phone_seen_at"), "99");
}
