/*
 * Opens the encrypted SQLite database and reads and writes its small key-value table. `openDB`
 * prepares the folder and file, opens a pool through the encrypting VFS with a setup step that
 * hands over the key, and then probes, switches to WAL and creates the tables, in that order. A
 * failure after the pool is open closes it before the error is returned. The key-value functions
 * need a handle whose tables already exist.
 */
#include "services/wa/db.hpp"

#include "common/bytes.hpp"
#include "common/format.hpp"
#include "tandri/store/cryptvfs/cryptvfs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace pv::wa {

const pv::Error errWrongKey = pv::Error::named("db_key_mismatch");

namespace {

namespace fs = std::filesystem;
using tandri::Context;
using tandri::sqldb::DB;

constexpr int kNotADatabase = 26;

// `IF NOT EXISTS` leaves existing tables as they are, so a column changed here reaches new
// databases only. The primary key of pv_media starts with `chat`, so a search by `id` alone needs
// the extra index.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS pv_events (seq INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS pv_media (chat TEXT NOT NULL, id TEXT NOT NULL, info TEXT NOT NULL,"
    " message BLOB NOT NULL, PRIMARY KEY (chat, id));"
    "CREATE INDEX IF NOT EXISTS pv_media_id ON pv_media (id);"
    "CREATE TABLE IF NOT EXISTS pv_kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// Besides the length, this keeps quotes out of the key, which `openDB` places inside a quoted SQL
// literal.
bool isHexKey(std::string_view k) {
  if (k.size() != 64) return false;
  for (char c : k) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Creates `dir` and its missing parents with mode 0700.
pv::Status makeDirs(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // Parents come first: with only "/data" present, "/data/a/b" creates "/data/a" and then
  // "/data/a/b". The recursion ends at an existing folder or an empty path.
  if (auto st = makeDirs(dir.parent_path()); !st) return st;
  // `EEXIST` is accepted because another process may create the folder between the check and this
  // call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return pv::fail(pv::format("mkdir %s: %s", dir.string(), std::strerror(errno)));
  }
  return {};
}

// "file:" URI of an absolute path: unreserved characters and "/" stay, the rest is %XX.
std::string fileURI(const fs::path& abs) {
  std::string out = "file:";
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : abs.string()) {
    // Escaping keeps "?", "#" and "%" in a path from being read as URI syntax. A space, 0x20,
    // becomes "%20" from its high and low four bits.
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + "?vfs=" + tandri::cryptvfs::kVfsName;
}

// Wraps both errors, so callers can match `errWrongKey` and still see the engine's message. Other
// errors pass through unchanged.
pv::Error mapWrongKey(const pv::Error& err) {
  return tandri::sqldb::resultCode(err) == kNotADatabase ? pv::errorf("%w: %w", errWrongKey, err) : err;
}

}  // namespace

pv::Result<std::shared_ptr<DB>> openDB(const std::string& path, std::string_view hexKey) {
  if (!isHexKey(hexKey)) return pv::fail("database key must be 64 hexadecimal characters");
  if (auto st = tandri::cryptvfs::registerVfs(); !st) return pv::fail(st.error());
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return pv::fail(pv::format("database path %s: %s", path, ec.message()));
  if (auto st = makeDirs(abs.parent_path()); !st) return pv::fail(st.error());
  // Created 0600 before the engine opens it: the engine gives the journal, -wal and -shm files
  // the database file's mode, so none of them is ever readable by others.
  if (int fd = ::open(abs.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);

  // Only hexadecimal digits reach the statement text (checked above).
  auto key = std::make_shared<pv::SecureBytes>(hexKey);
  // The lambda shares ownership of the key, so the key lives as long as the pool may still set up
  // connections.
  auto setup = [key](tandri::sqldb::Conn& c) -> pv::Status {
    std::string sql = "PRAGMA key = '";
    // The whole statement takes 157 bytes with a 64-character key. Reserving more up front means
    // that no append reallocates and leaves a copy of the key in freed memory, out of reach of the
    // `wipe` below.
    sql.reserve(200);
    sql.append(key->text());
    sql += "'; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=10000; PRAGMA temp_store=MEMORY;";
    auto r = c.exec(sql);
    pv::wipe(sql);
    if (!r) return pv::fail(r.error());
    return {};
  };
  auto db = DB::open(fileURI(abs), setup);
  if (!db) return pv::fail(mapWrongKey(db.error()));

  auto ctx = Context::background();
  auto fail = [&](const pv::Error& e) {
    (*db)->close();
    return pv::fail(e);
  };
  // SQLite reads the file only when a statement needs it, so this query is what brings a key
  // mismatch to light, before the journal mode or the tables are touched.
  if (auto r = (*db)->query(ctx, "SELECT count(*) FROM sqlite_master"); !r) return fail(mapWrongKey(r.error()));
  if (auto r = (*db)->exec(ctx, "PRAGMA journal_mode=WAL"); !r) return fail(r.error());
  // Runs after the switch to WAL and also narrows the mode of files that existed before; a
  // companion file that is absent is ignored.
  for (const char* suffix : {"", "-wal", "-shm"}) (void)::chmod((abs.string() + suffix).c_str(), 0600);
  if (auto r = (*db)->exec(ctx, kSchema); !r) return fail(r.error());
  return db;
}

// Uses a background context, so it does not take part in a caller's transaction.
std::string kvGet(DB& db, std::string_view key) {
  auto row = db.queryRow(Context::background(), "SELECT value FROM pv_kv WHERE key = ?", {key});
  std::string value;
  if (!row || !*row || !(*row)->scan(value)) return "";
  return value;
}

void kvSet(DB& db, std::string_view key, std::string_view value) { (void)kvPut(Context::background(), db, key, value); }

// The upsert keeps one row per key: a second write replaces the value instead of failing on the
// primary key.
pv::Status kvPut(const Context& ctx, DB& db, std::string_view key, std::string_view value) {
  auto res = db.exec(ctx, "INSERT INTO pv_kv (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                     {key, value});
  if (!res) return pv::fail(res.error());
  return {};
}

pv::Status kvDelete(const Context& ctx, DB& db, std::string_view key) {
  auto res = db.exec(ctx, "DELETE FROM pv_kv WHERE key = ?", {key});
  if (!res) return pv::fail(res.error());
  return {};
}

}  // namespace pv::wa
