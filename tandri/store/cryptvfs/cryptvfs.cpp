// The SQLite VFS shim. Each open file wraps the base VFS's file; block I/O and key checks live
// here, everything else is forwarded.
#include "tandri/store/cryptvfs/cryptvfs.hpp"

#include "common/bytes.hpp"
#include "tandri/store/cryptvfs/adiantum.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>

namespace tandri::cryptvfs {
namespace {

constexpr sqlite3_int64 kBlock = sqlite3_int64(kBlockSize);
constexpr size_t kFrameHeader = 24;  // a log frame: this header, then one page
constexpr unsigned char kDbMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', 0};
constexpr unsigned char kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};

enum class Kind { Main, Journal, Wal, Plain };

struct Vfs {
  sqlite3_vfs vfs;
  sqlite3_vfs* base;
  std::string name;
};

// One encrypted file of the disk (by device and inode), shared by every connection of the process
// that has it open. A block write replaces a whole cipher message, and the kernel does not make a
// buffered read atomic against a write of the same page, so a read meeting a write would decrypt
// to garbage across all 4096 bytes. The engine does rewrite committed bytes that readers may be
// using: a log frame is not block-aligned, so the first frame of a commit rewrites the block
// holding the end of the last committed frame (with synchronous=FULL too: the padding that ends a
// synced commit runs past the block boundary). Every block read of the base file therefore holds
// `io` shared and every block write holds it exclusively; the lock covers the base call only, not
// the cipher. Other processes are not covered: one process owns a database.
struct Shared {
  std::shared_mutex io;
  std::pair<dev_t, ino_t> id;
  int refs = 0;
};

struct File {
  sqlite3_file io;  // must be first: SQLite sees this
  sqlite3_file* real;
  Vfs* owner;
  Kind kind;
  Shared* shared = nullptr;  // not for a plain file, or when the file could not be identified
  const char* dbName;              // the connection's database name (registry key)
  std::optional<Adiantum> cipher;  // set once keyed
  pv::SecureBytes key;             // Main only: the raw key, for this connection's journal and log
  unsigned char block[kBlockSize];  // scratch: ciphertext on its way to or from the disk
  unsigned char span[2 * kBlockSize];  // scratch: a read across a block boundary, in one call
  // Plaintext of the block this file last wrote, valid while no lock changed anywhere in the
  // process (lockEpoch): another writer of this file must take a lock that we gave up first.
  // It saves the read and decryption of read-modify-write when the log or journal appends a
  // frame header and then its page into the same block.
  unsigned char last[kBlockSize];
  sqlite3_int64 lastBlock = -1;
  uint64_t lastEpoch = 0;
  // `last` is not on disk yet. A write shorter than a block leaves it so (a log frame header, a
  // journal record's page number or checksum), and so does the page of a log frame that does not
  // commit: its last 24 bytes end inside a block that the next frame's header and page fill, so
  // holding it writes each block of a run of frames once instead of twice. A held block lasts
  // until the next call: a write elsewhere, and every other call on this file or on its database
  // file, writes it out first. The page of a commit frame (and every journal page) writes
  // through, so every frame that a commit makes visible has reached the file before the write of
  // the commit's page returns, exactly as without holding, and a sync, lock or read never misses
  // a held block.
  bool held = false;
  // Log only: where the page of the frame whose header was just written begins, when that frame
  // does not commit (its header's database size is 0); -1 otherwise. Any other write clears it.
  sqlite3_int64 openPage = -1;
  // The plaintext of the block after `last`, read with it when a short write started a
  // read-modify-write: the page that follows a frame header or record number ends in it. Same
  // validity rule as `last`; any write of that block drops it.
  unsigned char ahead[kBlockSize];
  sqlite3_int64 aheadBlock = -1;
  uint64_t aheadEpoch = 0;
  // The physical size, under the same validity rule as `last`; kept current by our own writes.
  sqlite3_int64 size = -1;
  uint64_t sizeEpoch = 0;
  // Log only: this connection holds the log's write lock, so no one else can change the log and
  // `last`, `ahead` and `size` stay valid whatever locks change meanwhile (see pinLog).
  bool pinned = false;
  // Log only, kept under the same rule as `last` while pinned: the furthest byte written since
  // this connection wrote the log's header at offset 0, or -1 when unknown. The engine writes
  // that header only when the log holds no frames (a new log, or one restarted with new salts),
  // so every byte past it is dead until written again: a block wholly past it starts a
  // read-modify-write as zeros instead of being read and decrypted. Its old bytes were frames
  // of an earlier log that no reader or recovery can take (their salts differ).
  sqlite3_int64 liveEnd = -1;
  // Main only: this connection's journal and log while open (their held blocks go out before
  // any call on the database file). Guarded by registryMu.
  File* sides[2] = {nullptr, nullptr};
  // Main only: shared-memory region 0, which starts with the log index header (two 48-byte
  // copies), and those 96 bytes as they were when this connection last gave up the log's write
  // lock with its caches current (`logHeaderKept`).
  const volatile unsigned char* shm0 = nullptr;
  unsigned char logHeader[96];
  bool logHeaderKept = false;
};

std::atomic<uint64_t> lockEpoch{0};

// Main database files by the engine's name pointer, which a journal or log name of the same
// connection leads back to (sqlite3_filename_database).
std::mutex registryMu;
// Never destroyed: a database may still be closed while the process exits (by a detached task
// that held the last reference to its owner), after static destructors have run.
std::map<const char*, File*>& registry() {
  static auto* m = new std::map<const char*, File*>;
  return *m;
}

// Shared entries by device and inode; guarded by registryMu, never destroyed (as the registry).
std::map<std::pair<dev_t, ino_t>, Shared*>& sharedFiles() {
  static auto* m = new std::map<std::pair<dev_t, ino_t>, Shared*>;
  return *m;
}

// The shared entry of the file at `path` (already open, so its inode stays while we hold it),
// or nullptr when it cannot be identified: then its reads and writes go unlocked, as before.
Shared* acquireShared(const char* path) {
  struct stat st {};
  if (!path || ::stat(path, &st) != 0) return nullptr;
  std::lock_guard lock(registryMu);
  Shared*& s = sharedFiles()[{st.st_dev, st.st_ino}];
  if (!s) {
    s = new Shared;
    s->id = {st.st_dev, st.st_ino};
  }
  ++s->refs;
  return s;
}

void releaseShared(Shared* s) {
  if (!s) return;
  std::lock_guard lock(registryMu);
  if (--s->refs == 0) {
    sharedFiles().erase(s->id);
    delete s;
  }
}

// The base file's read and write, under the shared entry's lock.
int readBase(sqlite3_file* real, Shared* shared, void* buf, int amt, sqlite3_int64 off) {
  std::shared_lock<std::shared_mutex> lock;
  if (shared) lock = std::shared_lock(shared->io);
  return real->pMethods->xRead(real, buf, amt, off);
}
int readBase(File* f, void* buf, int amt, sqlite3_int64 off) { return readBase(f->real, f->shared, buf, amt, off); }
int writeBase(File* f, const void* buf, int amt, sqlite3_int64 off) {
  std::unique_lock<std::shared_mutex> lock;
  if (f->shared) lock = std::unique_lock(f->shared->io);
  return f->real->pMethods->xWrite(f->real, buf, amt, off);
}

inline void tweakFor(sqlite3_int64 block, unsigned char out[8]) {
  uint64_t off = uint64_t(block) * kBlockSize;
  for (int i = 0; i < 8; ++i) out[i] = (unsigned char)(off >> (8 * i));
}

bool decryptBlock(File* f, sqlite3_int64 b, unsigned char* data) {
  unsigned char t[8];
  tweakFor(b, t);
  return f->cipher->decrypt({t, 8}, data, kBlockSize);
}
bool encryptBlock(File* f, sqlite3_int64 b, unsigned char* data) {
  unsigned char t[8];
  tweakFor(b, t);
  return f->cipher->encrypt({t, 8}, data, kBlockSize);
}

// A journal or log picks up the key of its connection's database once that has one.
bool ensureCipher(File* f) {
  if (f->cipher) return true;
  if (f->kind == Kind::Main || !f->dbName) return false;
  std::lock_guard lock(registryMu);
  auto it = registry().find(f->dbName);
  if (it == registry().end() || it->second->key.empty()) return false;
  auto c = Adiantum::create(it->second->key.view());
  if (!c) return false;
  f->cipher.emplace(std::move(*c));
  return true;
}

// Whether something cached at lock epoch `stamp` still holds.
inline bool current(const File* f, uint64_t stamp, uint64_t epoch) { return f->pinned || stamp == epoch; }

// The physical size: a whole number of blocks, including a held block.
int realSize(File* f, sqlite3_int64* size) {
  uint64_t epoch = lockEpoch.load();
  if (f->size < 0 || !current(f, f->sizeEpoch, epoch)) {
    sqlite3_int64 s = 0;
    if (int rc = f->real->pMethods->xFileSize(f->real, &s); rc != SQLITE_OK) return rc;
    f->size = s;
    f->sizeEpoch = epoch;
  }
  *size = f->size;
  if (f->held) *size = std::max(*size, (f->lastBlock + 1) * kBlock);
  return SQLITE_OK;
}

// Reads and decrypts block b into f->block; a block at or past `physical` bytes reads as zeros.
int loadBlock(File* f, sqlite3_int64 b, sqlite3_int64 physical) {
  if (b * kBlock >= physical) {
    std::memset(f->block, 0, kBlockSize);
    return SQLITE_OK;
  }
  int rc = readBase(f, f->block, kBlockSize, b * kBlock);
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
  return decryptBlock(f, b, f->block) ? SQLITE_OK : SQLITE_IOERR_READ;
}

int storeBlock(File* f, sqlite3_int64 b) {
  if (b == f->aheadBlock) f->aheadBlock = -1;
  if (!encryptBlock(f, b, f->block)) return SQLITE_IOERR_WRITE;
  int rc = writeBase(f, f->block, kBlockSize, b * kBlock);
  if (rc != SQLITE_OK) {
    f->size = -1;  // a failed write may have extended the file
  } else if (f->size >= 0 && f->size < (b + 1) * kBlock) {
    f->size = (b + 1) * kBlock;
  }
  return rc;
}

// Writes f->last as block b and keeps it as the remembered plaintext.
int storeLast(File* f, sqlite3_int64 b) {
  std::memcpy(f->block, f->last, kBlockSize);
  f->held = false;
  int rc = storeBlock(f, b);
  f->lastBlock = rc == SQLITE_OK ? b : -1;
  f->lastEpoch = lockEpoch.load();
  return rc;
}

// Writes out a held block. On failure it stays held, the call that needed it reports the
// error, and the next call tries again, so bytes a write accepted are never silently dropped.
int flushHeld(File* f) {
  if (!f->held) return SQLITE_OK;
  sqlite3_int64 b = f->lastBlock;
  int rc = storeLast(f, b);
  if (rc != SQLITE_OK) {
    f->lastBlock = b;
    f->held = true;
  }
  return rc;
}

// Before any call on a database file: its own held block and those of its journal and log.
// The engine serialises the calls of one connection, so the sides cannot close meanwhile.
int flushAll(File* f) {
  if (int rc = flushHeld(f); rc != SQLITE_OK || f->kind != Kind::Main) return rc;
  File* sides[2];
  {
    std::lock_guard lock(registryMu);
    std::copy(std::begin(f->sides), std::end(f->sides), sides);
  }
  for (File* side : sides) {
    if (!side) continue;
    if (int rc = flushHeld(side); rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// Fills f->last with the plaintext of block b, from memory when it is still valid (a held
// block always is: no one else may write this part of the file while we hold it). A block read
// from disk brings the next one along in the same call when that one exists.
int loadLast(File* f, sqlite3_int64 b, sqlite3_int64 physical) {
  uint64_t epoch = lockEpoch.load();
  if (f->lastBlock == b && (f->held || current(f, f->lastEpoch, epoch))) return SQLITE_OK;
  if (int rc = flushHeld(f); rc != SQLITE_OK) return rc;
  f->lastBlock = -1;
  if (f->aheadBlock == b && current(f, f->aheadEpoch, epoch)) {
    std::memcpy(f->last, f->ahead, kBlockSize);
    f->aheadBlock = -1;
    return SQLITE_OK;
  }
  if ((b + 2) * kBlock > physical) {
    if (int rc = loadBlock(f, b, physical); rc != SQLITE_OK) return rc;
    std::memcpy(f->last, f->block, kBlockSize);
    return SQLITE_OK;
  }
  int rc = readBase(f, f->span, int(2 * kBlockSize), b * kBlock);
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
  if (!decryptBlock(f, b, f->span) || !decryptBlock(f, b + 1, f->span + kBlockSize)) return SQLITE_IOERR_READ;
  std::memcpy(f->last, f->span, kBlockSize);
  std::memcpy(f->ahead, f->span + kBlockSize, kBlockSize);
  f->aheadBlock = b + 1;
  f->aheadEpoch = epoch;
  return SQLITE_OK;
}

// The log's caches across transactions. Every change to a log that other connections could
// see is made under the log's write lock (shared-memory lock 0), and every change that commits
// frames, restarts the log or truncates it also rewrites the log index header in region 0
// before that lock is released. So when this connection takes the write lock again and finds
// the header's 96 bytes as it left them, no one has committed, restarted or truncated the log
// since, and what it cached still holds. The only change that leaves the header alone is
// another writer's spilled frames that it then rolled back: they lie past the last commit, in
// bytes that neither readers nor recovery use (recovery stops at our next frame, whose checksum
// chain they do not continue), and such a file may be longer than our cached size, which only
// makes us read that dead region as zeros. A header that changed, or was not kept, drops the
// caches (never a held block: that is ours and not on disk yet).
File* logOf(File* db) {
  std::lock_guard lock(registryMu);
  return db->sides[1];
}

void pinLog(File* db) {
  File* log = logOf(db);
  if (!log) return;
  bool same = db->logHeaderKept && db->shm0 &&
              std::equal(db->logHeader, db->logHeader + sizeof db->logHeader, db->shm0);
  if (!same) {
    if (!log->held) log->lastBlock = -1;
    log->aheadBlock = -1;
    log->size = -1;
    log->liveEnd = -1;
  }
  log->pinned = true;
}

// `flushed`: the held blocks of this connection reached the file, so the caches match it.
void unpinLog(File* db, bool flushed) {
  File* log = logOf(db);
  db->logHeaderKept = false;
  if (!log) return;
  if (flushed && log->pinned && db->shm0) {
    std::copy(db->shm0, db->shm0 + sizeof db->logHeader, db->logHeader);
    db->logHeaderKept = true;
  }
  log->pinned = false;
}

// ---- file methods ----

File* self(sqlite3_file* p) { return reinterpret_cast<File*>(p); }

int xClose(sqlite3_file* p) {
  File* f = self(p);
  int flushed = f->real->pMethods ? flushAll(f) : SQLITE_OK;
  if (f->kind != Kind::Plain && f->dbName) {
    std::lock_guard lock(registryMu);
    auto it = registry().find(f->dbName);
    if (it != registry().end() && it->second == f) {
      registry().erase(it);
      for (File* side : f->sides) {
        if (side) side->dbName = nullptr;  // outlives its database file: no key to pick up later
      }
    } else if (it != registry().end() && f->kind != Kind::Main) {
      for (File*& side : it->second->sides) {
        if (side == f) side = nullptr;
      }
    }
  }
  int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  releaseShared(f->shared);
  if (rc == SQLITE_OK) rc = flushed;
  f->cipher.reset();
  f->key.clear();
  pv::wipe(f->block, kBlockSize);
  pv::wipe(f->last, kBlockSize);
  pv::wipe(f->span, sizeof f->span);
  pv::wipe(f->ahead, kBlockSize);
  f->~File();
  return rc;
}

int xRead(sqlite3_file* p, void* buf, int amt, sqlite3_int64 off) {
  File* f = self(p);
  if (f->kind == Kind::Plain) return f->real->pMethods->xRead(f->real, buf, amt, off);
  auto* out = static_cast<unsigned char*>(buf);
  if (!ensureCipher(f)) {
    // Only the engine's header probe at open runs before the key; it sees an empty file.
    if (f->kind != Kind::Main) return SQLITE_IOERR_READ;
    std::memset(out, 0, size_t(amt));
    return SQLITE_IOERR_SHORT_READ;
  }
  if (int rc = flushAll(f); rc != SQLITE_OK) return rc;
  if (off % kBlock == 0 && amt == int(kBlockSize)) {
    int rc = readBase(f, out, amt, off);
    if (rc == SQLITE_OK) return decryptBlock(f, off / kBlock, out) ? SQLITE_OK : SQLITE_IOERR_READ;
    if (rc != SQLITE_IOERR_SHORT_READ) return rc;
    // Past the end (or a torn tail): fall through to the general path, which zero-fills.
  }
  sqlite3_int64 physical = 0;
  if (int rc = realSize(f, &physical); rc != SQLITE_OK) return rc;
  sqlite3_int64 end = off + amt;
  // Up to two blocks per call of the base file: a log frame's page straddles two blocks.
  constexpr sqlite3_int64 kSpan = sqlite3_int64(sizeof File::span) / kBlock;
  for (sqlite3_int64 pos = off; pos < end;) {
    sqlite3_int64 first = pos / kBlock;
    sqlite3_int64 count = std::min((end - 1) / kBlock + 1 - first, kSpan);
    // Blocks at or past the physical end read as zeros without a call.
    sqlite3_int64 onDisk = std::clamp((physical - first * kBlock + kBlock - 1) / kBlock, sqlite3_int64(0), count);
    if (onDisk > 0) {
      int rc = readBase(f, f->span, int(onDisk * kBlock), first * kBlock);
      if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
    }
    std::memset(f->span + onDisk * kBlock, 0, size_t((count - onDisk) * kBlock));
    for (sqlite3_int64 i = 0; i < onDisk; ++i) {
      if (!decryptBlock(f, first + i, f->span + i * kBlock)) return SQLITE_IOERR_READ;
    }
    sqlite3_int64 n = std::min((first + count) * kBlock, end) - pos;
    std::memcpy(out + (pos - off), f->span + (pos - first * kBlock), size_t(n));
    pos += n;
  }
  return end > physical ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

int xWrite(sqlite3_file* p, const void* buf, int amt, sqlite3_int64 off) {
  File* f = self(p);
  if (f->kind == Kind::Plain) return f->real->pMethods->xWrite(f->real, buf, amt, off);
  if (!ensureCipher(f)) return SQLITE_IOERR_WRITE;
  if (f->kind == Kind::Main) {
    if (int rc = flushAll(f); rc != SQLITE_OK) return rc;
  } else if (f->held && f->lastBlock != off / kBlock) {
    if (int rc = flushHeld(f); rc != SQLITE_OK) return rc;
  }
  sqlite3_int64 physical = 0;
  if (int rc = realSize(f, &physical); rc != SQLITE_OK) return rc;
  sqlite3_int64 blocks = (physical + kBlock - 1) / kBlock;
  // What read-modify-write must read: up to the physical end, and in a log no further than the
  // block holding its live end.
  sqlite3_int64 meaningful = physical;
  if (f->kind == Kind::Wal) {
    if (!f->pinned) f->liveEnd = -1;
    else if (off == 0) f->liveEnd = 0;
    if (f->liveEnd >= 0) {
      meaningful = std::min(physical, (f->liveEnd + kBlock - 1) / kBlock * kBlock);
      f->liveEnd = std::max(f->liveEnd, off + amt);  // also when the write fails part-way
    }
  }
  // A gap between the end and the write becomes encrypted zero blocks, never raw holes.
  for (sqlite3_int64 b = blocks; b < off / kBlock; ++b) {
    std::memset(f->last, 0, kBlockSize);
    if (int rc = storeLast(f, b); rc != SQLITE_OK) return rc;
  }
  const auto* in = static_cast<const unsigned char*>(buf);
  sqlite3_int64 end = off + amt;
  // A page of a frame that does not commit may end held: the next frame continues its block.
  const bool pageOfOpenFrame = f->kind == Kind::Wal && off == f->openPage && amt == int(kBlockSize);
  f->openPage = -1;
  if (f->kind == Kind::Wal && amt == int(kFrameHeader)) {
    // Bytes 4-7 of a frame header: the database size in pages after a commit, 0 for no commit.
    const bool commits = in[4] | in[5] | in[6] | in[7];
    if (!commits) f->openPage = off + amt;
  }
  for (sqlite3_int64 pos = off; pos < end;) {
    sqlite3_int64 b = pos / kBlock, inBlock = pos % kBlock;
    sqlite3_int64 n = std::min(kBlock - inBlock, end - pos);
    if (n < kBlock) {
      if (int rc = loadLast(f, b, meaningful); rc != SQLITE_OK) return rc;
    }
    std::memcpy(f->last + inBlock, in + (pos - off), size_t(n));
    pos += n;
    if (pos == end && inBlock + n < kBlock && (amt < int(kBlockSize) || pageOfOpenFrame) && f->kind != Kind::Main) {
      // A write ending inside a block that the rest of its frame or record, or the next frame,
      // fills next.
      f->lastBlock = b;
      f->held = true;
      break;
    }
    if (int rc = storeLast(f, b); rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

int xTruncate(sqlite3_file* p, sqlite3_int64 size) {
  File* f = self(p);
  if (f->kind == Kind::Plain) return f->real->pMethods->xTruncate(f->real, size);
  if (!ensureCipher(f)) return SQLITE_IOERR_TRUNCATE;
  if (int rc = flushAll(f); rc != SQLITE_OK) return rc;
  f->lastBlock = -1;
  f->aheadBlock = -1;
  f->liveEnd = -1;
  f->openPage = -1;
  sqlite3_int64 physical = 0;
  if (int rc = realSize(f, &physical); rc != SQLITE_OK) return rc;
  sqlite3_int64 rounded = (size + kBlock - 1) / kBlock * kBlock;
  if (rounded >= physical) return SQLITE_OK;  // growing happens by writing; the tail reads as zeros
  if (size % kBlock != 0) {
    // The kept part of the last block stays; the cut-off part must read as zeros afterwards.
    sqlite3_int64 b = size / kBlock;
    if (int rc = loadBlock(f, b, physical); rc != SQLITE_OK) return rc;
    std::memset(f->block + size % kBlock, 0, size_t(kBlock - size % kBlock));
    if (int rc = storeBlock(f, b); rc != SQLITE_OK) return rc;
  }
  f->size = -1;
  return f->real->pMethods->xTruncate(f->real, rounded);
}

// The calls below write out held blocks first (a plain file never holds one, and has no sides).
int xSync(sqlite3_file* p, int flags) {
  if (int rc = flushAll(self(p)); rc != SQLITE_OK) return rc;
  return self(p)->real->pMethods->xSync(self(p)->real, flags);
}
int xFileSize(sqlite3_file* p, sqlite3_int64* size) {
  File* f = self(p);
  if (f->kind == Kind::Plain) return f->real->pMethods->xFileSize(f->real, size);
  if (int rc = flushAll(f); rc != SQLITE_OK) return rc;
  return realSize(f, size);
}
int xLock(sqlite3_file* p, int l) {
  if (int rc = flushAll(self(p)); rc != SQLITE_OK) return rc;
  ++lockEpoch;
  return self(p)->real->pMethods->xLock(self(p)->real, l);
}
int xUnlock(sqlite3_file* p, int l) {
  int rc = flushAll(self(p));
  ++lockEpoch;
  int unlocked = self(p)->real->pMethods->xUnlock(self(p)->real, l);
  return rc != SQLITE_OK ? rc : unlocked;
}
int xCheckReservedLock(sqlite3_file* p, int* out) {
  if (int rc = flushAll(self(p)); rc != SQLITE_OK) return rc;
  return self(p)->real->pMethods->xCheckReservedLock(self(p)->real, out);
}

bool parseKey(const char* hex, unsigned char out[32]) {
  if (!hex || std::strlen(hex) != 64) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (int i = 0; i < 32; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = (unsigned char)(hi << 4 | lo);
  }
  return true;
}

// Decrypts block 0 of `file` (already open) and compares its start with `magic`; *match stays
// false for a file shorter than a block. Read failures are returned, never taken for a mismatch.
int firstBlockMatches(sqlite3_file* file, Shared* shared, Adiantum& c, const unsigned char* magic, size_t n,
                      unsigned char* scratch, bool* match) {
  *match = false;
  sqlite3_int64 size = 0;
  if (int rc = file->pMethods->xFileSize(file, &size); rc != SQLITE_OK) return rc;
  if (size < kBlock) return SQLITE_OK;
  if (int rc = readBase(file, shared, scratch, kBlockSize, 0); rc != SQLITE_OK) return rc;
  unsigned char t[8] = {};
  *match = c.decrypt({t, 8}, scratch, kBlockSize) && std::memcmp(scratch, magic, n) == 0;
  pv::wipe(scratch, kBlockSize);
  return SQLITE_OK;
}

// Whether the journal or log `name` exists and its first block decrypts to one of `magics`.
int sideFileMatches(File* f, const char* name, Adiantum& c, std::initializer_list<std::string_view> magics,
                    bool* match) {
  *match = false;
  sqlite3_vfs* base = f->owner->base;
  int exists = 0;
  if (!name) return SQLITE_OK;
  if (int rc = base->xAccess(base, name, SQLITE_ACCESS_EXISTS, &exists); rc != SQLITE_OK || !exists) return rc;
  auto* side = static_cast<sqlite3_file*>(sqlite3_malloc(base->szOsFile));
  if (!side) return SQLITE_NOMEM;
  std::memset(side, 0, size_t(base->szOsFile));
  int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_JOURNAL;
  int rc = base->xOpen(base, name, side, flags, &flags);
  Shared* shared = rc == SQLITE_OK ? acquireShared(name) : nullptr;
  for (std::string_view m : magics) {
    if (rc != SQLITE_OK || *match) break;
    rc = firstBlockMatches(side, shared, c, reinterpret_cast<const unsigned char*>(m.data()), m.size(), f->block,
                           match);
  }
  releaseShared(shared);
  if (side->pMethods) side->pMethods->xClose(side);
  sqlite3_free(side);
  // A journal that vanished in between is no evidence either way.
  return rc == SQLITE_CANTOPEN ? SQLITE_OK : rc;
}

// Sets the key of a main database file after checking it against the stored blocks.
int setKey(File* f, const char* hex, char** msg) {
  unsigned char raw[32];
  if (!parseKey(hex, raw)) {
    *msg = sqlite3_mprintf("key must be 64 hexadecimal characters");
    return SQLITE_ERROR;
  }
  pv::SecureBytes key(pv::ByteView(raw, 32));
  pv::wipe(raw, 32);
  if (!f->key.empty()) {
    if (f->key.view().size() == 32 && std::memcmp(f->key.data(), key.data(), 32) == 0) return SQLITE_OK;
    *msg = sqlite3_mprintf("a different key is already set");
    return SQLITE_ERROR;
  }
  auto c = Adiantum::create(key.view());
  if (!c) {
    *msg = sqlite3_mprintf("cannot set up the cipher");
    return SQLITE_ERROR;
  }
  sqlite3_int64 size = 0;
  if (int rc = realSize(f, &size); rc != SQLITE_OK) return rc;
  if (size != 0) {
    // A crash during the first write can leave a torn first block beside the journal that
    // undoes it, so a matching journal or log header also proves the key.
    bool match = false;
    int rc = firstBlockMatches(f->real, f->shared, *c, kDbMagic, sizeof kDbMagic, f->block, &match);
    if (rc == SQLITE_OK && !match) {
      rc = sideFileMatches(f, sqlite3_filename_journal(f->dbName), *c,
                           {std::string_view(reinterpret_cast<const char*>(kJournalMagic), sizeof kJournalMagic)}, &match);
    }
    if (rc == SQLITE_OK && !match) {
      rc = sideFileMatches(f, sqlite3_filename_wal(f->dbName), *c,
                           {std::string_view("\x37\x7f\x06\x82", 4), std::string_view("\x37\x7f\x06\x83", 4)}, &match);
    }
    if (rc != SQLITE_OK) return rc;
    if (!match) {
      *msg = sqlite3_mprintf("file is not a database");
      return SQLITE_NOTADB;
    }
  }
  std::lock_guard lock(registryMu);
  f->cipher.emplace(std::move(*c));
  f->key = std::move(key);
  return SQLITE_OK;
}

int xFileControl(sqlite3_file* p, int op, void* arg) {
  File* f = self(p);
  if (int rc = flushAll(f); rc != SQLITE_OK) return rc;
  if (f->kind != Kind::Plain) {
    switch (op) {
      case SQLITE_FCNTL_SIZE_HINT:
      case SQLITE_FCNTL_CHUNK_SIZE:
        return SQLITE_OK;  // the base VFS would extend the file with raw bytes
      case SQLITE_FCNTL_MMAP_SIZE:
        *static_cast<sqlite3_int64*>(arg) = 0;
        return SQLITE_OK;
      case SQLITE_FCNTL_PRAGMA: {
        auto** a = static_cast<char**>(arg);
        if (f->kind == Kind::Main && sqlite3_stricmp(a[1], "key") == 0) return setKey(f, a[2], &a[0]);
        if (sqlite3_stricmp(a[1], "page_size") == 0 && a[2] && std::strcmp(a[2], "4096") != 0) {
          a[0] = sqlite3_mprintf("page size is fixed at 4096");
          return SQLITE_ERROR;
        }
        if ((sqlite3_stricmp(a[1], "mmap_size") == 0) && a[2]) {
          a[0] = sqlite3_mprintf("0");
          return SQLITE_OK;
        }
        break;
      }
      default:
        break;
    }
  }
  return f->real->pMethods->xFileControl(f->real, op, arg);
}

int xSectorSize(sqlite3_file* p) {
  File* f = self(p);
  return f->kind == Kind::Plain ? f->real->pMethods->xSectorSize(f->real) : int(kBlockSize);
}

int xDeviceCharacteristics(sqlite3_file* p) {
  File* f = self(p);
  int dc = f->real->pMethods->xDeviceCharacteristics(f->real);
  if (f->kind == Kind::Plain) return dc;
  // A block write replaces neighbouring bytes of the same block, so none of these hold.
  constexpr int kDropped = SQLITE_IOCAP_ATOMIC | SQLITE_IOCAP_ATOMIC512 | SQLITE_IOCAP_ATOMIC1K |
                           SQLITE_IOCAP_ATOMIC2K | SQLITE_IOCAP_ATOMIC4K | SQLITE_IOCAP_ATOMIC8K |
                           SQLITE_IOCAP_ATOMIC16K | SQLITE_IOCAP_ATOMIC32K | SQLITE_IOCAP_ATOMIC64K |
                           SQLITE_IOCAP_SAFE_APPEND | SQLITE_IOCAP_POWERSAFE_OVERWRITE |
                           SQLITE_IOCAP_BATCH_ATOMIC;
  return dc & ~kDropped;
}

int xShmMap(sqlite3_file* p, int pg, int pgsz, int extend, void volatile** out) {
  File* f = self(p);
  if (int rc = flushAll(f); rc != SQLITE_OK) return rc;
  int rc = f->real->pMethods->xShmMap(f->real, pg, pgsz, extend, out);
  if (pg == 0 && rc == SQLITE_OK && pgsz >= int(sizeof f->logHeader) && *out) {
    f->shm0 = static_cast<const volatile unsigned char*>(*out);
  }
  return rc;
}
int xShmLock(sqlite3_file* p, int offset, int n, int flags) {
  File* f = self(p);
  int rc = flushAll(f);
  if (rc != SQLITE_OK && !(flags & SQLITE_SHM_UNLOCK)) return rc;
  // Shared-memory lock 0 taken exclusively is the log's write lock.
  bool writeLock = offset == 0 && (flags & SQLITE_SHM_EXCLUSIVE) && f->kind == Kind::Main;
  if (writeLock && (flags & SQLITE_SHM_UNLOCK)) unpinLog(f, rc == SQLITE_OK);
  ++lockEpoch;
  int locked = f->real->pMethods->xShmLock(f->real, offset, n, flags);
  if (writeLock && (flags & SQLITE_SHM_LOCK) && locked == SQLITE_OK) pinLog(f);
  return rc != SQLITE_OK ? rc : locked;
}
// The log index header becomes visible to other connections behind this barrier; frames the
// header counts are always written out already (the page of a commit frame writes through, and
// with it every frame before it), so a failure here only concerns bytes of frames nobody can see
// yet; they stay held for the next call.
void xShmBarrier(sqlite3_file* p) {
  (void)flushAll(self(p));
  self(p)->real->pMethods->xShmBarrier(self(p)->real);
}
int xShmUnmap(sqlite3_file* p, int deleteFlag) {
  File* f = self(p);
  f->shm0 = nullptr;
  f->logHeaderKept = false;
  return f->real->pMethods->xShmUnmap(f->real, deleteFlag);
}

// Version 2: shared memory for the log index, but no xFetch, so the engine never maps the file.
const sqlite3_io_methods kMethods = {
    2,        xClose,      xRead,      xWrite,       xTruncate,    xSync,
    xFileSize, xLock,      xUnlock,    xCheckReservedLock, xFileControl, xSectorSize,
    xDeviceCharacteristics, xShmMap, xShmLock, xShmBarrier, xShmUnmap, nullptr, nullptr};

// ---- VFS methods ----

Vfs* owner(sqlite3_vfs* v) { return static_cast<Vfs*>(v->pAppData); }

int vOpen(sqlite3_vfs* v, sqlite3_filename name, sqlite3_file* p, int flags, int* outFlags) {
  Vfs* o = owner(v);
  auto* f = new (p) File{};
  f->owner = o;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(p) + sizeof(File));
  std::memset(f->real, 0, size_t(o->base->szOsFile));
  if (name && (flags & SQLITE_OPEN_MAIN_DB)) {
    f->kind = Kind::Main;
    f->dbName = name;
  } else if (name && (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL))) {
    f->kind = (flags & SQLITE_OPEN_WAL) ? Kind::Wal : Kind::Journal;
    f->dbName = sqlite3_filename_database(name);
  } else {
    f->kind = Kind::Plain;
  }
  int rc = o->base->xOpen(o->base, name, f->real, flags, outFlags);
  if (rc == SQLITE_OK && f->kind != Kind::Plain) f->shared = acquireShared(name);
  if (rc != SQLITE_OK) {
    // The engine calls xClose only when pMethods is set; leave it unset and clean up here.
    if (f->real->pMethods) f->real->pMethods->xClose(f->real);
    f->~File();
    p->pMethods = nullptr;
    return rc;
  }
  {
    std::lock_guard lock(registryMu);
    if (f->kind == Kind::Main) {
      registry()[f->dbName] = f;
    } else if (f->kind != Kind::Plain && f->dbName) {
      auto it = registry().find(f->dbName);
      if (it != registry().end()) it->second->sides[f->kind == Kind::Wal ? 1 : 0] = f;
    }
  }
  f->io.pMethods = &kMethods;
  return SQLITE_OK;
}

int vDelete(sqlite3_vfs* v, const char* n, int sync) { return owner(v)->base->xDelete(owner(v)->base, n, sync); }
int vAccess(sqlite3_vfs* v, const char* n, int flags, int* out) {
  return owner(v)->base->xAccess(owner(v)->base, n, flags, out);
}
int vFullPathname(sqlite3_vfs* v, const char* n, int size, char* out) {
  return owner(v)->base->xFullPathname(owner(v)->base, n, size, out);
}
void* vDlOpen(sqlite3_vfs* v, const char* n) { return owner(v)->base->xDlOpen(owner(v)->base, n); }
void vDlError(sqlite3_vfs* v, int n, char* out) { owner(v)->base->xDlError(owner(v)->base, n, out); }
void (*vDlSym(sqlite3_vfs* v, void* h, const char* s))(void) { return owner(v)->base->xDlSym(owner(v)->base, h, s); }
void vDlClose(sqlite3_vfs* v, void* h) { owner(v)->base->xDlClose(owner(v)->base, h); }
int vRandomness(sqlite3_vfs* v, int n, char* out) { return owner(v)->base->xRandomness(owner(v)->base, n, out); }
int vSleep(sqlite3_vfs* v, int us) { return owner(v)->base->xSleep(owner(v)->base, us); }
int vCurrentTime(sqlite3_vfs* v, double* out) { return owner(v)->base->xCurrentTime(owner(v)->base, out); }
int vGetLastError(sqlite3_vfs* v, int n, char* out) {
  sqlite3_vfs* b = owner(v)->base;
  return b->xGetLastError ? b->xGetLastError(b, n, out) : 0;
}
int vCurrentTimeInt64(sqlite3_vfs* v, sqlite3_int64* out) {
  sqlite3_vfs* b = owner(v)->base;
  if (b->iVersion >= 2 && b->xCurrentTimeInt64) return b->xCurrentTimeInt64(b, out);
  double d = 0;
  int rc = b->xCurrentTime(b, &d);
  *out = sqlite3_int64(d * 86400000.0);
  return rc;
}

std::mutex registerMu;

}  // namespace

pv::Status registerVfs(const std::string& name, const std::string& base) {
  std::lock_guard lock(registerMu);
  if (sqlite3_initialize() != SQLITE_OK) return pv::fail("cryptvfs: sqlite3_initialize failed");
  if (sqlite3_vfs* existing = sqlite3_vfs_find(name.c_str())) {
    if (existing->xOpen == vOpen && owner(existing)->base == sqlite3_vfs_find(base.empty() ? nullptr : base.c_str())) {
      return {};
    }
    return pv::fail("cryptvfs: a different VFS is registered as " + name);
  }
  sqlite3_vfs* b = sqlite3_vfs_find(base.empty() ? nullptr : base.c_str());
  if (!b) return pv::fail("cryptvfs: no base VFS " + base);
  // Registered VFSes live for the process; SQLite keeps pointers to them.
  auto* o = new Vfs{};
  o->base = b;
  o->name = name;
  sqlite3_vfs& v = o->vfs;
  v.iVersion = 2;
  v.szOsFile = int(sizeof(File)) + b->szOsFile;
  v.mxPathname = b->mxPathname;
  v.zName = o->name.c_str();
  v.pAppData = o;
  v.xOpen = vOpen;
  v.xDelete = vDelete;
  v.xAccess = vAccess;
  v.xFullPathname = vFullPathname;
  v.xDlOpen = vDlOpen;
  v.xDlError = vDlError;
  v.xDlSym = vDlSym;
  v.xDlClose = vDlClose;
  v.xRandomness = vRandomness;
  v.xSleep = vSleep;
  v.xCurrentTime = vCurrentTime;
  v.xGetLastError = vGetLastError;
  v.xCurrentTimeInt64 = vCurrentTimeInt64;
  if (int rc = sqlite3_vfs_register(&v, 0); rc != SQLITE_OK) {
    delete o;
    return pv::fail("cryptvfs: cannot register " + name);
  }
  return {};
}

pv::Status registerVfs() { return registerVfs(kVfsName, ""); }

}  // namespace tandri::cryptvfs
