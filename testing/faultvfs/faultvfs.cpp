/*
 * Puts a thin SQLite VFS over the default one and fails calls on demand. SQLite enters through
 * vOpen, which places a wrapper in front of the base VFS's file; the wrapper's methods consult
 * shared state under one process-wide lock, then return an I/O error or forward the call. arm()
 * picks the call to fail and whether later I/O fails with it. With tracking on, opens and syncs
 * record file contents, from which crash() rewrites the files. install() comes first, then arm()
 * or track(), then the database work.
 */
#include "testing/faultvfs/faultvfs.hpp"

#include <sqlite3.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <vector>

namespace pv::faultvfs {
namespace {

using Bytes = std::vector<unsigned char>;
// The unit in which crash() chooses between old and new content.
constexpr size_t kSector = 512;

struct State {
  std::mutex mu;
  sqlite3_vfs* base = nullptr;
  int64_t counts[4] = {};
  Op op = Op::Read;
  int64_t nth = 0;  // 0: no fault
  bool persistent = false;
  bool crashAfter = false;
  bool fired = false;
  // Set by a fault armed with crashAfter; the calls that look at it fail until arm() or disarm()
  // clears it.
  bool stopped = false;
  bool tracking = false;
  std::map<std::string, Bytes> synced;  // path -> content at its last sync
};

State& st() {
  static State s;
  return s;
}

// A file that cannot be opened reads as empty, so crash() probes for existence separately.
Bytes readPath(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Writes left before killAtWrite's kill; 0: none armed. Lock-free, so a signal handler may set it.
std::atomic<int64_t> killLeft{0};
static_assert(std::atomic<int64_t>::is_always_lock_free);

void killPoint() {
  // fetch_sub returns the value before the decrement: after killAtWrite(3) two writes go through
  // and the third kills the process before reaching the file. The load first keeps an unarmed
  // counter at 0.
  if (killLeft.load(std::memory_order_relaxed) > 0 && killLeft.fetch_sub(1) == 1) ::kill(::getpid(), SIGKILL);
}

// True when this call must fail. Called with the lock held.
bool hit(State& s, Op op) {
  // Comes before the count, so calls refused after a simulated crash do not show up in calls().
  if (s.stopped) return true;
  // Counts even with no fault armed, so a dry run can tell how many calls there are to fail in
  // turn.
  int64_t n = ++s.counts[int(op)];
  if (s.nth == 0 || op != s.op) return false;
  // With nth 3, calls 1 and 2 pass and 3 fails; call 4 passes again unless persistent is set.
  if (n == s.nth || (s.persistent && n > s.nth)) {
    s.fired = true;
    if (s.crashAfter) s.stopped = true;
    return true;
  }
  return false;
}

struct File {
  // Must stay the first member: SQLite holds a pointer to this part, and self() casts it back to
  // File.
  sqlite3_file io;
  sqlite3_file* real;
  std::string path;
};

File* self(sqlite3_file* p) { return reinterpret_cast<File*>(p); }

// Takes the lock, which is not recursive; code already holding it, like fSync, calls hit()
// directly.
bool check(Op op) {
  std::lock_guard lock(st().mu);
  return hit(st(), op);
}
bool stopped() {
  std::lock_guard lock(st().mu);
  return st().stopped;
}

int fClose(sqlite3_file* p) {
  File* f = self(p);
  int rc = f->real->pMethods->xClose(f->real);
  // SQLite owns the memory and knows nothing of the C++ members, so the destructor is run by hand
  // to free the path.
  f->~File();
  return rc;
}
int fRead(sqlite3_file* p, void* b, int n, sqlite3_int64 off) {
  if (check(Op::Read)) return SQLITE_IOERR_READ;
  return self(p)->real->pMethods->xRead(self(p)->real, b, n, off);
}
int fWrite(sqlite3_file* p, const void* b, int n, sqlite3_int64 off) {
  killPoint();
  if (check(Op::Write)) return SQLITE_IOERR_WRITE;
  return self(p)->real->pMethods->xWrite(self(p)->real, b, n, off);
}
int fTruncate(sqlite3_file* p, sqlite3_int64 size) {
  killPoint();
  // A truncate counts as a write, both here and for killAtWrite.
  if (check(Op::Write)) return SQLITE_IOERR_TRUNCATE;
  return self(p)->real->pMethods->xTruncate(self(p)->real, size);
}
int fSync(sqlite3_file* p, int) {
  File* f = self(p);
  std::lock_guard lock(st().mu);
  // A failed sync leaves the previous snapshot in place, so a later crash() falls back to that
  // older content.
  if (hit(st(), Op::Sync)) return SQLITE_IOERR_FSYNC;
  if (st().tracking && !f->path.empty()) st().synced[f->path] = readPath(f->path);
  return SQLITE_OK;  // the real fsync adds nothing to a simulated power loss
}
int fFileSize(sqlite3_file* p, sqlite3_int64* size) {
  if (stopped()) return SQLITE_IOERR_FSTAT;
  return self(p)->real->pMethods->xFileSize(self(p)->real, size);
}
int fLock(sqlite3_file* p, int l) {
  if (stopped()) return SQLITE_IOERR_LOCK;
  return self(p)->real->pMethods->xLock(self(p)->real, l);
}
// Unlocking, like closing, ignores the stopped state, so a connection can still let go of its file
// after a simulated crash.
int fUnlock(sqlite3_file* p, int l) { return self(p)->real->pMethods->xUnlock(self(p)->real, l); }
int fCheckReserved(sqlite3_file* p, int* out) { return self(p)->real->pMethods->xCheckReservedLock(self(p)->real, out); }
int fFileControl(sqlite3_file* p, int op, void* arg) { return self(p)->real->pMethods->xFileControl(self(p)->real, op, arg); }
int fSectorSize(sqlite3_file* p) { return self(p)->real->pMethods->xSectorSize(self(p)->real); }
int fDevice(sqlite3_file* p) { return self(p)->real->pMethods->xDeviceCharacteristics(self(p)->real); }
int fShmMap(sqlite3_file* p, int pg, int sz, int ext, void volatile** out) {
  if (stopped()) return SQLITE_IOERR_SHMMAP;
  return self(p)->real->pMethods->xShmMap(self(p)->real, pg, sz, ext, out);
}
int fShmLock(sqlite3_file* p, int off, int n, int flags) {
  return self(p)->real->pMethods->xShmLock(self(p)->real, off, n, flags);
}
void fShmBarrier(sqlite3_file* p) { self(p)->real->pMethods->xShmBarrier(self(p)->real); }
int fShmUnmap(sqlite3_file* p, int del) { return self(p)->real->pMethods->xShmUnmap(self(p)->real, del); }

// Version 2 offers the shared memory that WAL needs but no xFetch, so SQLite does not memory-map
// the database and its reads pass through fRead.
const sqlite3_io_methods kMethods = {2, fClose, fRead, fWrite, fTruncate, fSync, fFileSize, fLock, fUnlock,
                                     fCheckReserved, fFileControl, fSectorSize, fDevice, fShmMap, fShmLock,
                                     fShmBarrier, fShmUnmap, nullptr, nullptr};

int vOpen(sqlite3_vfs* v, sqlite3_filename name, sqlite3_file* p, int flags, int* out) {
  sqlite3_vfs* base = static_cast<sqlite3_vfs*>(v->pAppData);
  auto* f = new (p) File{};
  // The base VFS's file object lies right behind File in the same allocation; install() enlarges
  // szOsFile to make room.
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(p) + sizeof(File));
  std::memset(f->real, 0, size_t(base->szOsFile));
  // SQLite calls xClose after a failed open if pMethods is set. It stays null until the open has
  // succeeded, and the failure paths below clean up themselves.
  p->pMethods = nullptr;
  if (check(Op::Open)) {
    f->~File();
    return SQLITE_CANTOPEN;
  }
  int rc = base->xOpen(base, name, f->real, flags, out);
  if (rc != SQLITE_OK) {
    // The base may have set its methods although its open failed, and then it expects a close; the
    // memset above makes this test reliable.
    if (f->real->pMethods) f->real->pMethods->xClose(f->real);
    f->~File();
    return rc;
  }
  // Temporary files have no name; their path stays empty and they are not tracked.
  if (name) f->path = name;
  {
    std::lock_guard lock(st().mu);
    // A file seen for the first time counts as synced with what it holds now.
    if (st().tracking && name && !st().synced.count(f->path)) st().synced[f->path] = readPath(f->path);
  }
  f->io.pMethods = &kMethods;
  return SQLITE_OK;
}

sqlite3_vfs* baseOf(sqlite3_vfs* v) { return static_cast<sqlite3_vfs*>(v->pAppData); }
int vDelete(sqlite3_vfs* v, const char* n, int sync) {
  {
    std::lock_guard lock(st().mu);
    if (st().stopped) return SQLITE_IOERR_DELETE;
    // Without this, a file created later under the same name would inherit the deleted one's
    // snapshot.
    st().synced.erase(n);  // taken as durable at once
  }
  return baseOf(v)->xDelete(baseOf(v), n, sync);
}
int vAccess(sqlite3_vfs* v, const char* n, int f, int* out) {
  if (stopped()) return SQLITE_IOERR_ACCESS;
  return baseOf(v)->xAccess(baseOf(v), n, f, out);
}
int vFull(sqlite3_vfs* v, const char* n, int sz, char* out) { return baseOf(v)->xFullPathname(baseOf(v), n, sz, out); }
int vRandom(sqlite3_vfs* v, int n, char* out) { return baseOf(v)->xRandomness(baseOf(v), n, out); }
int vSleep(sqlite3_vfs* v, int us) { return baseOf(v)->xSleep(baseOf(v), us); }
int vTime(sqlite3_vfs* v, double* out) { return baseOf(v)->xCurrentTime(baseOf(v), out); }
int vTime64(sqlite3_vfs* v, sqlite3_int64* out) { return baseOf(v)->xCurrentTimeInt64(baseOf(v), out); }
int vLastError(sqlite3_vfs* v, int n, char* out) { return baseOf(v)->xGetLastError(baseOf(v), n, out); }

}  // namespace

// Only the first call registers, so its name and makeDefault hold for the whole process; later
// calls just reset faults and tracking. The statics must outlive the call because SQLite keeps
// pointers to them.
void install(const std::string& name, bool makeDefault) {
  static std::once_flag once;
  static std::string vfsName;
  static sqlite3_vfs vfs;
  std::call_once(once, [&] {
    sqlite3_initialize();
    // Looked up before registering: afterwards the default could be this VFS itself, and
    // forwarding would recurse.
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    vfsName = name;
    vfs.iVersion = 2;
    vfs.szOsFile = int(sizeof(File)) + base->szOsFile;
    vfs.mxPathname = base->mxPathname;
    vfs.zName = vfsName.c_str();
    vfs.pAppData = base;
    vfs.xOpen = vOpen;
    vfs.xDelete = vDelete;
    vfs.xAccess = vAccess;
    vfs.xFullPathname = vFull;
    vfs.xRandomness = vRandom;
    vfs.xSleep = vSleep;
    vfs.xCurrentTime = vTime;
    vfs.xGetLastError = vLastError;
    vfs.xCurrentTimeInt64 = vTime64;
    sqlite3_vfs_register(&vfs, makeDefault ? 1 : 0);
    st().base = base;
  });
  disarm();
  track(false);
}

// Counting restarts here, so nth is relative to this call and starts at 1; 0 only counts. A
// pending killAtWrite is left alone.
void arm(Op op, int64_t nth, bool persistent, bool crashAfter) {
  std::lock_guard lock(st().mu);
  State& s = st();
  std::fill(std::begin(s.counts), std::end(s.counts), 0);
  s.op = op;
  s.nth = nth;
  s.persistent = persistent;
  s.crashAfter = crashAfter;
  s.fired = s.stopped = false;
}

// Also clears the counts and the fired flag, so read calls() and fired() before this.
void disarm() {
  std::lock_guard lock(st().mu);
  State& s = st();
  std::fill(std::begin(s.counts), std::end(s.counts), 0);
  s.nth = 0;
  s.fired = s.stopped = false;
}

// Switching either way drops the snapshots. A file already open gets one at its next sync or open;
// until then crash() leaves it untouched.
void track(bool on) {
  std::lock_guard lock(st().mu);
  st().tracking = on;
  st().synced.clear();
}

bool fired() {
  std::lock_guard lock(st().mu);
  return st().fired;
}

int64_t calls(Op op) {
  std::lock_guard lock(st().mu);
  return st().counts[int(op)];
}

// Outside Tear mode each tracked file goes back exactly to its last snapshot. The same seed and
// contents give the same result, as the map is walked in path order. The stopped state remains, so
// disarm() or arm() must follow before the database can be reopened.
void crash(Crash mode, uint64_t seed) {
  std::lock_guard lock(st().mu);
  std::mt19937_64 rng(seed);
  for (auto& [path, old] : st().synced) {
    Bytes now = readPath(path);
    std::ifstream probe(path);
    if (!probe) continue;  // deleted since
    // Torn: the synced length, the current one, or a sector boundary between them.
    size_t size = old.size();
    if (mode == Crash::Tear && now.size() != old.size()) {
      // For 1024 synced and 2560 current bytes, lo is 2 and hi is 5, so the default case yields
      // 1024, 1536, 2048 or 2560. min and max make this work for a shrunken file too.
      size_t lo = std::min(old.size(), now.size()) / kSector, hi = std::max(old.size(), now.size()) / kSector;
      switch (rng() % 3) {
        case 0: break;
        case 1: size = now.size(); break;
        default: size = (lo + rng() % (hi - lo + 1)) * kSector; break;
      }
    }
    Bytes out(size, 0);
    for (size_t off = 0; off < size; off += kSector) {
      size_t n = std::min(kSector, size - off);
      bool keepNew = mode == Crash::Tear && (rng() & 1);
      // A sector past the synced length that is not kept reads as zeros.
      const Bytes* src = keepNew ? &now : off < old.size() ? &old : nullptr;
      // Bytes beyond the end of the chosen source become zeros: with 700 old bytes and a size of
      // 1024, the second sector keeps bytes 512 to 699 and zeros the rest.
      for (size_t i = 0; src && i < n; ++i) out[off + i] = off + i < src->size() ? (*src)[off + i] : 0;
    }
    std::ofstream w(path, std::ios::binary | std::ios::trunc);
    w.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  }
  // Tracking itself stays on, so reopened files are recorded afresh with their content after the
  // crash.
  st().synced.clear();
}

// Zero or a negative number cancels a pending kill.
void killAtWrite(int64_t nth) { killLeft.store(nth > 0 ? nth : 0); }

}  // namespace pv::faultvfs
