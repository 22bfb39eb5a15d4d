// Encrypting SQLite file layer: every 4096-byte block of a database, its rollback journal and its
// write-ahead log is one Adiantum message.
//
// Format. Block b of a file (bytes 4096*b .. 4096*b+4095) is stored as
// Adiantum_K(tweak = LE64(4096*b), plaintext block), K the 32-byte database key used directly.
// There is no header, salt, MAC or check value; the physical file is always a whole number of
// blocks, so its size reads in whole blocks and the tail of the last block reads as zeros.
// Writes smaller than a block are read-modify-write; a block past the end starts as zeros, and a
// write past the end first fills the gap with encrypted zero blocks. In a log that was started
// anew, the bytes past its frames are dead and hold an earlier log's frames or zeros. The -shm
// index, temporary files and super-journals pass through unencrypted (the index holds no row
// data; temporary storage is kept in memory by the connection set-up).
//
// Key handling. A connection opened with "vfs=tandri-adiantum" gives its key as the first
// statement: PRAGMA key = '<64 hex digits>'. The layer checks the key against what is on disk
// (the first block must decrypt to the SQLite header, or a left-over journal or log block to its
// magic) and answers a mismatch with SQLITE_NOTADB ("file is not a database"), so a connection
// with a wrong key never reads far enough to roll back, checkpoint or delete anything. A journal
// or log takes the key of its own connection's database file. The key is held in wiped memory,
// never logged and never part of an error text.
//
// Refused. Reads of a journal or log and every write or truncation before the key is given
// (SQLITE_IOERR_*; only the engine's header probe at open sees zeros); a second, different key;
// page sizes other than 4096 (PRAGMA page_size); memory mapping (the file methods offer no
// xFetch, and the mmap size is pinned to 0); size and chunk hints, which would write raw bytes.
// The layer reports 4096-byte sectors and no power-safe overwrite, so the engine pads a synced
// commit of the log past a block boundary. It still rewrites blocks holding committed frames (the
// last frame of a commit, padded or not, ends inside the block the next commit's first frame is
// written into), so within a process every block read and write of a file takes a lock of that
// file (by device and inode): a reader never decrypts a block half rewritten by another
// connection.
//
// Tested by the published Adiantum, XChaCha12 and NHPoly1305 vectors, on-disk checks of the raw
// files, connections and threads writing one log by turns, readers checking every row while
// another connection commits and checkpoints, and fault-injection loops (failed
// reads, writes, syncs and opens; dropped and torn unsynced writes; kill -9 of a writing
// process) under this layer.
#pragma once

#include "common/error.hpp"

#include <cstddef>
#include <string>

namespace tandri::cryptvfs {

inline constexpr const char* kVfsName = "tandri-adiantum";
inline constexpr size_t kBlockSize = 4096;

// Registers kVfsName over the default VFS; idempotent and safe from any thread.
pv::Status registerVfs();

// Registers an encrypting VFS `name` over the already registered VFS `base` (a test puts a fault
// VFS underneath); idempotent for the same pair.
pv::Status registerVfs(const std::string& name, const std::string& base);

}  // namespace tandri::cryptvfs
