// The encrypting VFS: block I/O rules on a raw file, the on-disk form of real databases, and
// what the layer refuses.
#include "common/encoding.hpp"
#include "tandri/store/cryptvfs/adiantum.hpp"
#include "tandri/store/cryptvfs/cryptvfs.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace fs = std::filesystem;
using namespace tandri::cryptvfs;

namespace {

const std::string kHex = "8c1b0f2e9d3a4c5b6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5";

pv::Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return pv::Bytes(std::istreambuf_iterator<char>(in), {});
}

pv::Bytes decryptBlock(pv::Bytes raw, size_t block) {
  auto a = Adiantum::create(pv::hexDecode(kHex).value()).value();
  uint8_t tweak[8] = {};
  uint64_t off = uint64_t(block) * kBlockSize;
  for (int i = 0; i < 8; ++i) tweak[i] = uint8_t(off >> (8 * i));
  pv::Bytes b(raw.begin() + long(block * kBlockSize), raw.begin() + long((block + 1) * kBlockSize));
  EXPECT_TRUE(a.decrypt({tweak, 8}, b.data(), b.size()));
  return b;
}

bool contains(const pv::Bytes& hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class CryptVfs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registerVfs());
    dir_ = fs::temp_directory_path() /
           ("cryptvfs-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (sqlite3* c : open_) sqlite3_close(c);
    fs::remove_all(dir_);
  }

  sqlite3* connect(const fs::path& p, const std::string& key = kHex) {
    sqlite3* c = nullptr;
    std::string uri = "file:" + p.string() + "?vfs=" + kVfsName;
    EXPECT_EQ(sqlite3_open_v2(uri.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr),
              SQLITE_OK);
    open_.push_back(c);
    if (!key.empty()) lastRc_ = sqlite3_exec(c, ("PRAGMA key = '" + key + "'").c_str(), nullptr, nullptr, nullptr);
    return c;
  }
  int exec(sqlite3* c, const std::string& sql) { return sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr); }

  fs::path dir_;
  std::vector<sqlite3*> open_;
  int lastRc_ = 0;
};

}  // namespace

// Block rules on one file driven through the VFS methods directly: partial writes across a block
// boundary, a write past the end leaving a gap, short reads, a truncate inside a block.
TEST_F(CryptVfs, BlockRulesOnARawFile) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(kVfsName);
  ASSERT_TRUE(vfs);
  fs::path p = dir_ / "raw.db";
  std::string name = p.string();
  name.push_back('\0');  // the engine's names end in two NULs (no URI parameters)
  name.push_back('\0');
  auto* f = static_cast<sqlite3_file*>(sqlite3_malloc(vfs->szOsFile));
  int outFlags = 0;
  ASSERT_EQ(vfs->xOpen(vfs, name.c_str(), f, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &outFlags),
            SQLITE_OK);
  const sqlite3_io_methods* m = f->pMethods;
  uint8_t buf[16] = {};
  EXPECT_EQ(m->xWrite(f, "abc", 3, 0), SQLITE_IOERR_WRITE) << "no write before the key";
  std::string keyText = kHex;
  char* args[4] = {nullptr, const_cast<char*>("key"), keyText.data(), nullptr};
  ASSERT_EQ(m->xFileControl(f, SQLITE_FCNTL_PRAGMA, args), SQLITE_OK);

  ASSERT_EQ(m->xWrite(f, "0123456789", 10, 4090), SQLITE_OK);  // straddles blocks 0 and 1
  sqlite3_int64 size = 0;
  ASSERT_EQ(m->xFileSize(f, &size), SQLITE_OK);
  EXPECT_EQ(size, 8192);
  ASSERT_EQ(m->xRead(f, buf, 12, 4089), SQLITE_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 12), std::string("\0" "0123456789\0", 12));

  ASSERT_EQ(m->xWrite(f, "Z", 1, 5 * 4096 + 7), SQLITE_OK);  // blocks 2..4 become encrypted zeros
  ASSERT_EQ(m->xFileSize(f, &size), SQLITE_OK);
  EXPECT_EQ(size, 6 * 4096);
  std::fill(buf, buf + 16, 0xAA);
  ASSERT_EQ(m->xRead(f, buf, 16, 3 * 4096), SQLITE_OK);
  EXPECT_TRUE(std::all_of(buf, buf + 16, [](uint8_t b) { return b == 0; }));
  std::fill(buf, buf + 16, 0xAA);
  EXPECT_EQ(m->xRead(f, buf, 16, 6 * 4096 - 8), SQLITE_IOERR_SHORT_READ);
  EXPECT_TRUE(std::all_of(buf, buf + 16, [](uint8_t b) { return b == 0; }));

  ASSERT_EQ(m->xTruncate(f, 4095), SQLITE_OK);  // keeps block 0, its last byte reads as zero
  ASSERT_EQ(m->xFileSize(f, &size), SQLITE_OK);
  EXPECT_EQ(size, 4096);
  ASSERT_EQ(m->xRead(f, buf, 4, 4092), SQLITE_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), std::string("234\0", 4));
  EXPECT_EQ(fs::file_size(p), 4096u);

  sqlite3_int64 mm = 1 << 20;
  ASSERT_EQ(m->xFileControl(f, SQLITE_FCNTL_MMAP_SIZE, &mm), SQLITE_OK);
  EXPECT_EQ(mm, 0);
  EXPECT_EQ(m->xSectorSize(f), 4096);
  EXPECT_EQ(m->xDeviceCharacteristics(f) & SQLITE_IOCAP_POWERSAFE_OVERWRITE, 0);
  m->xClose(f);
  sqlite3_free(f);

  pv::Bytes raw = readFile(p);
  ASSERT_EQ(raw.size(), 4096u);
  EXPECT_FALSE(contains(raw, "012345")) << "stored in the clear";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(decryptBlock(raw, 0).data()) + 4090, 6), std::string("01234\0", 6));
}

// A call on a database file or its log that must first write out what the log holds in memory.
struct LogCall {
  const char* name;
  std::function<int(sqlite3_file* db, sqlite3_file* wal)> call;
};

// A keyed database file and its log, opened through the VFS directly under the names the
// engine would give them.
struct DbAndLog {
  sqlite3_filename fn = nullptr;
  sqlite3_file* db = nullptr;
  sqlite3_file* wal = nullptr;
  bool walOpen = false, dbOpen = false;

  void open(sqlite3_vfs* vfs, const fs::path& p) {
    fn = sqlite3_create_filename(p.c_str(), (p.string() + "-journal").c_str(), (p.string() + "-wal").c_str(), 0, nullptr);
    db = static_cast<sqlite3_file*>(sqlite3_malloc(vfs->szOsFile));
    wal = static_cast<sqlite3_file*>(sqlite3_malloc(vfs->szOsFile));
    int out = 0;
    ASSERT_EQ(vfs->xOpen(vfs, fn, db, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &out), SQLITE_OK);
    dbOpen = true;
    std::string keyText = kHex;
    char* args[4] = {nullptr, const_cast<char*>("key"), keyText.data(), nullptr};
    ASSERT_EQ(db->pMethods->xFileControl(db, SQLITE_FCNTL_PRAGMA, args), SQLITE_OK);
    ASSERT_EQ(vfs->xOpen(vfs, sqlite3_filename_wal(fn), wal, SQLITE_OPEN_WAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &out),
              SQLITE_OK);
    walOpen = true;
  }
  // The same on a path whose earlier files are removed first.
  void openFresh(sqlite3_vfs* vfs, const fs::path& p) {
    for (const char* s : {"", "-wal"}) fs::remove(p.string() + s);
    open(vfs, p);
  }
  ~DbAndLog() {
    if (walOpen) wal->pMethods->xClose(wal);
    if (dbOpen) db->pMethods->xClose(db);
    sqlite3_free(wal);
    sqlite3_free(db);
    sqlite3_free_filename(fn);
  }
};

// A short write to a log (a frame header) stays in memory only until the next call: the page
// that continues it writes both through, and any other call on the log or on its database file
// writes it out first, so no sync, lock, size or read can miss it.
TEST_F(CryptVfs, AShortLogWriteIsHeldOnlyUntilTheNextCall) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(kVfsName);
  ASSERT_TRUE(vfs);
  const LogCall cases[] = {
      {"log sync", [](sqlite3_file*, sqlite3_file* w) { return w->pMethods->xSync(w, SQLITE_SYNC_NORMAL); }},
      {"log size", [](sqlite3_file*, sqlite3_file* w) { sqlite3_int64 n; return w->pMethods->xFileSize(w, &n); }},
      {"log read elsewhere", [](sqlite3_file*, sqlite3_file* w) {
         uint8_t b[8];
         int rc = w->pMethods->xRead(w, b, 8, 8192);
         return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_OK : rc;
       }},
      {"log write in another block", [](sqlite3_file*, sqlite3_file* w) { return w->pMethods->xWrite(w, "x", 1, 9000); }},
      {"database lock", [](sqlite3_file* d, sqlite3_file*) { return d->pMethods->xLock(d, SQLITE_LOCK_SHARED); }},
      {"database read", [](sqlite3_file* d, sqlite3_file*) {
         uint8_t b[8];
         int rc = d->pMethods->xRead(d, b, 8, 0);
         return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_OK : rc;
       }},
      {"database file control", [](sqlite3_file* d, sqlite3_file*) {
         int moved = 0;
         return d->pMethods->xFileControl(d, SQLITE_FCNTL_HAS_MOVED, &moved);
       }},
      {"log close", [](sqlite3_file*, sqlite3_file* w) { return w->pMethods->xClose(w); }},
  };
  const std::string header = "frame-header-24-bytes!!!";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = dir_ / "held.db";
    DbAndLog files;
    ASSERT_NO_FATAL_FAILURE(files.openFresh(vfs, p));
    sqlite3_file *db = files.db, *wal = files.wal;

    ASSERT_EQ(wal->pMethods->xWrite(wal, header.data(), int(header.size()), 32), SQLITE_OK);
    EXPECT_EQ(fs::file_size(p.string() + "-wal"), 0u) << "held in memory";
    EXPECT_EQ(c.call(db, wal), SQLITE_OK);
    pv::Bytes raw = readFile(p.string() + "-wal");
    ASSERT_GE(raw.size(), 4096u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(decryptBlock(raw, 0).data()) + 32, header.size()), header);

    if (std::string_view(c.name) == "log close") files.walOpen = false;
  }

  // The page after the header writes both through, and reads back from the file.
  fs::path p = dir_ / "page.db";
  DbAndLog files;
  ASSERT_NO_FATAL_FAILURE(files.open(vfs, p));
  sqlite3_file* wal = files.wal;
  std::string page(4096, 'p');
  ASSERT_EQ(wal->pMethods->xWrite(wal, header.data(), int(header.size()), 32), SQLITE_OK);
  ASSERT_EQ(wal->pMethods->xWrite(wal, page.data(), int(page.size()), 56), SQLITE_OK);
  pv::Bytes raw = readFile(p.string() + "-wal");
  ASSERT_EQ(raw.size(), 8192u);
  pv::Bytes b0 = decryptBlock(raw, 0), b1 = decryptBlock(raw, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b0.data()) + 32, 24), header);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b0.data()) + 56, 4040), page.substr(0, 4040));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b1.data()), 56), page.substr(4040));
  std::string back(4120, '\0');
  ASSERT_EQ(wal->pMethods->xRead(wal, back.data(), 4120, 32), SQLITE_OK);
  EXPECT_EQ(back, header + page);
}

// A run of log frames as the engine writes a commit of several pages: each frame that does not
// commit leaves the block its page ends in held, since the next frame's header and page fill it,
// so every block of the run is encrypted and written once; the commit frame's page writes through,
// so the whole run is in the file when that write returns. A held tail also goes out at once on
// any other call, and a frame header that no page follows holds nothing past the next write.
TEST_F(CryptVfs, AFrameThatDoesNotCommitHoldsItsLastBlockUntilTheNextFrame) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(kVfsName);
  ASSERT_TRUE(vfs);
  constexpr int kHdr = 24, kPage = 4096, kFrame = kHdr + kPage;
  auto header = [](char tag, bool commits) {
    std::string h(kHdr, tag);
    h[4] = h[5] = h[6] = '\0';
    h[7] = commits ? '\1' : '\0';  // the database size after a commit, 0 for no commit
    return h;
  };
  auto frame = [&](sqlite3_file* wal, int i, bool commits) {
    std::string h = header(char('A' + i), commits), page(kPage, char('a' + i));
    sqlite3_int64 off = 32 + sqlite3_int64(i) * kFrame;
    EXPECT_EQ(wal->pMethods->xWrite(wal, h.data(), kHdr, off), SQLITE_OK);
    EXPECT_EQ(wal->pMethods->xWrite(wal, page.data(), kPage, off + kHdr), SQLITE_OK);
    return h + page;
  };
  auto walSize = [](const fs::path& p) { return fs::file_size(p.string() + "-wal"); };

  fs::path p = dir_ / "run.db";
  {
    DbAndLog files;
    ASSERT_NO_FATAL_FAILURE(files.open(vfs, p));
    std::string want;
    want += frame(files.wal, 0, false);
    EXPECT_EQ(walSize(p), 4096u) << "the first frame's last block is held";
    want += frame(files.wal, 1, false);
    EXPECT_EQ(walSize(p), 8192u) << "the second frame completed it and holds its own";
    want += frame(files.wal, 2, true);
    EXPECT_EQ(walSize(p), 16384u) << "the commit frame wrote the whole run";
    pv::Bytes raw = readFile(p.string() + "-wal");
    std::string plain;
    for (size_t b = 0; b < 4; ++b) {
      pv::Bytes block = decryptBlock(raw, b);
      plain.append(reinterpret_cast<char*>(block.data()), block.size());
    }
    EXPECT_EQ(plain.substr(32, want.size()), want);
  }

  // The held tail of a frame goes out on the next call of another kind.
  const LogCall cases[] = {
      {"log sync", [](sqlite3_file*, sqlite3_file* w) { return w->pMethods->xSync(w, SQLITE_SYNC_NORMAL); }},
      {"log read", [](sqlite3_file*, sqlite3_file* w) {
         uint8_t b[8];
         return w->pMethods->xRead(w, b, 8, 32);
       }},
      {"database lock", [](sqlite3_file* d, sqlite3_file*) { return d->pMethods->xLock(d, SQLITE_LOCK_SHARED); }},
      {"a write that is not the next frame", [](sqlite3_file*, sqlite3_file* w) {
         return w->pMethods->xWrite(w, "x", 1, 20000);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path q = dir_ / "tail.db";
    DbAndLog files;
    ASSERT_NO_FATAL_FAILURE(files.openFresh(vfs, q));
    std::string want = frame(files.wal, 0, false);
    ASSERT_EQ(walSize(q), 4096u);
    EXPECT_EQ(c.call(files.db, files.wal), SQLITE_OK);
    ASSERT_GE(walSize(q), 8192u);
    pv::Bytes raw = readFile(q.string() + "-wal");
    pv::Bytes b1 = decryptBlock(raw, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b1.data()), 32 + kFrame - 4096), want.substr(4096 - 32));
  }

  // A page written anywhere but right after a header that does not commit writes through.
  fs::path r = dir_ / "through.db";
  DbAndLog files;
  ASSERT_NO_FATAL_FAILURE(files.open(vfs, r));
  std::string h = header('H', false), page(kPage, 'p');
  ASSERT_EQ(files.wal->pMethods->xWrite(files.wal, h.data(), kHdr, 32), SQLITE_OK);
  ASSERT_EQ(files.wal->pMethods->xWrite(files.wal, page.data(), kPage, 32 + kFrame + kHdr), SQLITE_OK);
  EXPECT_EQ(walSize(r), 12288u);
}

// The raw files of a live database in each journal mode: the first block decrypts under tweak
// LE64(0) to the engine's header or magic, sizes are whole blocks, no inserted text shows.
TEST_F(CryptVfs, OnDiskFormOfDatabaseJournalAndLog) {
  struct Case {
    const char* mode;
    const char* side;
    std::string magic;
  } cases[] = {
      {"WAL", "-wal", std::string("\x37\x7f\x06\x82", 4)},
      {"PERSIST", "-journal", std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::path p = dir_ / (std::string(c.mode) + ".db");
    sqlite3* db = connect(p);
    ASSERT_EQ(lastRc_, SQLITE_OK);
    ASSERT_EQ(exec(db, std::string("PRAGMA journal_mode=") + c.mode), SQLITE_OK);
    ASSERT_EQ(exec(db, "PRAGMA synchronous=OFF; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (v TEXT)"), SQLITE_OK);
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(exec(db, "INSERT INTO t VALUES ('secret-row-" + std::to_string(i) + "-" + std::string(300, 'q') + "')"),
                SQLITE_OK);
    }
    // A transaction larger than the page cache spills: the journal is synced with its magic (the
    // log gets frames) while the transaction is still open.
    ASSERT_EQ(exec(db, "PRAGMA cache_size=2; BEGIN; UPDATE t SET v = v || 'x'"), SQLITE_OK);

    pv::Bytes main = readFile(p), side = readFile(p.string() + c.side);
    ASSERT_FALSE(side.empty());
    EXPECT_EQ(main.size() % kBlockSize, 0u);
    EXPECT_EQ(side.size() % kBlockSize, 0u);
    auto first = decryptBlock(main, 0);
    EXPECT_EQ(std::string(first.begin(), first.begin() + 16), std::string("SQLite format 3\0", 16));
    auto sideFirst = decryptBlock(side, 0);
    std::string got(sideFirst.begin(), sideFirst.begin() + long(c.magic.size()));
    if (c.side == std::string("-wal") && got[3] == '\x83') got[3] = '\x82';  // either checksum order
    EXPECT_EQ(got, c.magic);
    for (const pv::Bytes* file : {&main, &side}) {
      EXPECT_FALSE(contains(*file, "secret-row")) << "plaintext in a file";
      EXPECT_FALSE(contains(*file, "qqqqqqqq"));
    }
    ASSERT_EQ(exec(db, "COMMIT"), SQLITE_OK);
  }
}

TEST_F(CryptVfs, KeyRulesAndRefusals) {
  fs::path p = dir_ / "k.db";
  sqlite3* nokey = connect(p, "");
  EXPECT_NE(exec(nokey, "CREATE TABLE t (a)"), SQLITE_OK) << "writes need the key";
  EXPECT_FALSE(fs::exists(p) && fs::file_size(p) > 0);

  struct BadKey {
    std::string key;
    int rc;
  } bad[] = {{"abc", SQLITE_ERROR}, {std::string(63, 'a') + "g", SQLITE_ERROR}, {std::string(66, 'a'), SQLITE_ERROR}};
  for (const auto& b : bad) {
    connect(p, b.key);
    EXPECT_EQ(lastRc_, b.rc) << b.key;
  }

  sqlite3* db = connect(p);
  ASSERT_EQ(lastRc_, SQLITE_OK);
  ASSERT_EQ(exec(db, "CREATE TABLE t (a); INSERT INTO t VALUES (1)"), SQLITE_OK);
  EXPECT_EQ(exec(db, "PRAGMA key = '" + kHex + "'"), SQLITE_OK) << "the same key again";
  EXPECT_EQ(exec(db, "PRAGMA key = '" + std::string(64, 'b') + "'"), SQLITE_ERROR) << "no re-keying";
  EXPECT_STREQ(sqlite3_errmsg(db), "a different key is already set");
  EXPECT_EQ(exec(db, "PRAGMA page_size = 8192"), SQLITE_ERROR);

  connect(p, std::string(64, 'b'));
  EXPECT_EQ(lastRc_, SQLITE_NOTADB) << "another key";
  EXPECT_EQ(std::string(sqlite3_errmsg(open_.back())).find(kHex), std::string::npos);
}
