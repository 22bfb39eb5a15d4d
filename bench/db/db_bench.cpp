// Adiantum per 4 KiB block next to OpenSSL ChaCha20-Poly1305 on the same buffer, 10,000
// single-row transactions of 600-byte rows followed by reads, and four connections of one process
// reading rows by key at once (while a fifth commits, or not), through the encrypting VFS next to
// the plain unix VFS. Compare the pairs' times (or bytes_per_second) within one run.
#include "bench/db/workload.hpp"
#include "tandri/store/cryptvfs/adiantum.hpp"
#include "tandri/store/cryptvfs/chacha.hpp"
#include "tandri/store/cryptvfs/cryptvfs.hpp"
#include "tandri/store/cryptvfs/poly1305.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kBlock = 4096;

void AdiantumEncrypt4K(benchmark::State& state) {
  auto a = tandri::cryptvfs::Adiantum::create(pv::Bytes(32, 0x42)).value();
  pv::Bytes buf(kBlock, 0x17);
  uint8_t tweak[8] = {};
  for (auto _ : state) {
    a.encrypt({tweak, 8}, buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}
BENCHMARK(AdiantumEncrypt4K);

void AdiantumDecrypt4K(benchmark::State& state) {
  auto a = tandri::cryptvfs::Adiantum::create(pv::Bytes(32, 0x42)).value();
  pv::Bytes buf(kBlock, 0x17);
  uint8_t tweak[8] = {};
  for (auto _ : state) {
    a.decrypt({tweak, 8}, buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}
BENCHMARK(AdiantumDecrypt4K);

// The reference: one AEAD seal of the same 4 KiB buffer (fresh nonce set per call, as a real
// user of it must).
void OpenSSLChaCha20Poly1305Seal4K(benchmark::State& state) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  pv::Bytes key(32, 0x42), nonce(12, 0), buf(kBlock, 0x17), out(kBlock);
  uint8_t tag[16];
  EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(c, out.data(), &n, buf.data(), int(buf.size()));
    EVP_EncryptFinal_ex(c, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(out.data());
    ++nonce[0];
  }
  EVP_CIPHER_CTX_free(c);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}
BENCHMARK(OpenSSLChaCha20Poly1305Seal4K);

// Adiantum's parts on one block's bulk (4,080 bytes) next to OpenSSL's bare ChaCha20 and
// Poly1305 on 4 KiB: the stream (twelve rounds against twenty) and the hash that runs twice per
// block. state.range(0) picks the vector path (0 portable, 1 AVX2, 2 AVX-512; a path the CPU
// lacks is skipped).
bool pickPath(benchmark::State& state) {
  auto want = tandri::cryptvfs::Simd(state.range(0));
  tandri::cryptvfs::setSimd(want);
  if (tandri::cryptvfs::simd() != want) {
    state.SkipWithError("the CPU lacks this vector extension");
    return false;
  }
  return true;
}

void XChaCha12Bulk(benchmark::State& state) {
  if (!pickPath(state)) return;
  pv::Bytes key(32, 0x42), buf(kBlock - 16, 0x17);
  uint8_t nonce[24] = {1};
  for (auto _ : state) {
    tandri::cryptvfs::xchacha12Xor(key.data(), nonce, 0, buf.data(), buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
    ++nonce[0];
  }
  tandri::cryptvfs::setSimd(tandri::cryptvfs::Simd::Avx512);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
BENCHMARK(XChaCha12Bulk)->Arg(0)->Arg(1)->Arg(2);

void NHPoly1305Bulk(benchmark::State& state) {
  if (!pickPath(state)) return;
  uint8_t polyKey[16] = {3};
  uint32_t nh[tandri::cryptvfs::kNhKeyWords];
  for (size_t i = 0; i < tandri::cryptvfs::kNhKeyWords; ++i) nh[i] = uint32_t(i * 2654435761u);
  auto pk = tandri::cryptvfs::poly1305Clamp(polyKey);
  pv::Bytes buf(kBlock - 16, 0x17);
  uint8_t out[16];
  for (auto _ : state) {
    tandri::cryptvfs::nhPoly1305(pk, nh, buf.data(), buf.size(), out);
    benchmark::DoNotOptimize(out);
    ++buf[0];
  }
  tandri::cryptvfs::setSimd(tandri::cryptvfs::Simd::Avx512);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
BENCHMARK(NHPoly1305Bulk)->Arg(0)->Arg(1)->Arg(2);

void OpenSSLChaCha20_4K(benchmark::State& state) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  pv::Bytes key(32, 0x42), iv(16, 0), buf(kBlock, 0x17);
  EVP_EncryptInit_ex(c, EVP_chacha20(), nullptr, key.data(), iv.data());
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv.data());
    EVP_EncryptUpdate(c, buf.data(), &n, buf.data(), int(buf.size()));
    benchmark::DoNotOptimize(buf.data());
    ++iv[4];
  }
  EVP_CIPHER_CTX_free(c);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}
BENCHMARK(OpenSSLChaCha20_4K);

void OpenSSLPoly1305_4K(benchmark::State& state) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
  pv::Bytes key(32, 0x42), buf(kBlock, 0x17);
  uint8_t tag[16];
  for (auto _ : state) {
    size_t n = 0;
    EVP_MAC_init(c, key.data(), key.size(), nullptr);
    EVP_MAC_update(c, buf.data(), buf.size());
    EVP_MAC_final(c, tag, &n, sizeof tag);
    benchmark::DoNotOptimize(tag);
    ++buf[0];
  }
  EVP_MAC_CTX_free(c);
  EVP_MAC_free(mac);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}
BENCHMARK(OpenSSLPoly1305_4K);

// 10,000 inserts of 600-byte rows, one transaction each, then every row read back by key, with
// the service's settings (WAL, default synchronous=FULL). state.range(0): 1 = encrypting VFS.
void SqliteWorkload(benchmark::State& state, bool encrypted, const char* synchronous) {
  (void)tandri::cryptvfs::registerVfs();
  auto dir = std::filesystem::temp_directory_path() / ("db-bench-" + std::to_string(::getpid()));
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string uri = "file:" + (dir / "b.db").string() + "?vfs=" + (encrypted ? tandri::cryptvfs::kVfsName : "unix");
    sqlite3* db = nullptr;
    sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
    std::string setup = std::string(encrypted ? "PRAGMA key = '" + std::string(64, 'e') + "';" : "") +
                        "PRAGMA journal_mode=WAL; PRAGMA synchronous=" + synchronous +
                        "; CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)";
    if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError("setup");
    pv::bench::DbWorkload work;
    if (!work.prepare(db)) state.SkipWithError("prepare");
    state.ResumeTiming();

    if (work.run() != pv::bench::DbWorkload::kExpectedBytes) state.SkipWithError("rows missing");

    state.PauseTiming();
    work.finish();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK_CAPTURE(SqliteWorkload, unix_full, false, "FULL")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(SqliteWorkload, adiantum_full, true, "FULL")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(SqliteWorkload, unix_normal, false, "NORMAL")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(SqliteWorkload, adiantum_normal, true, "NORMAL")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Four reader threads, each with its own connection, 20,000 point reads each of a 10,000-row table
// in WAL mode; with `writing`, a fifth connection commits single-row updates all along. The log
// is left full, so the readers read pages from it and share its blocks (and the file locks of the
// encrypting VFS) with the writer.
void SqliteReaders(benchmark::State& state, bool encrypted, bool writing) {
  (void)tandri::cryptvfs::registerVfs();
  auto dir = std::filesystem::temp_directory_path() / ("db-bench-readers-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string uri = "file:" + (dir / "r.db").string() + "?vfs=" + (encrypted ? tandri::cryptvfs::kVfsName : "unix");
  std::string keySql = encrypted ? "PRAGMA key = '" + std::string(64, 'e') + "'; " : "";
  auto open = [&] {
    sqlite3* db = nullptr;
    sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
    sqlite3_exec(db, (keySql + "PRAGMA busy_timeout = 10000; PRAGMA synchronous = NORMAL").c_str(), nullptr, nullptr,
                 nullptr);
    return db;
  };
  sqlite3* w = open();
  if (sqlite3_exec(w,
                   "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                   "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB NOT NULL); BEGIN; "
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
                   "INSERT INTO t SELECT i, randomblob(600) FROM n; COMMIT",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    state.SkipWithError("setup");
  }
  constexpr int kReaders = 4, kReads = 20000;
  std::vector<sqlite3*> readers;
  for (int r = 0; r < kReaders; ++r) readers.push_back(open());
  sqlite3_stmt* upd = nullptr;
  sqlite3_prepare_v2(w, "UPDATE t SET v = randomblob(600) WHERE k = ?", -1, &upd, nullptr);
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::thread writer;
    if (writing) {
      writer = std::thread([&] {
        for (int i = 0; !stop; ++i) {
          sqlite3_bind_int(upd, 1, 1 + (i * 7919) % 10000);
          sqlite3_step(upd);
          sqlite3_reset(upd);
        }
      });
    }
    std::vector<std::thread> threads;
    std::atomic<int64_t> bytes{0};
    for (sqlite3* db : readers) {
      threads.emplace_back([&, db] {
        sqlite3_stmt* sel = nullptr;
        sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &sel, nullptr);
        int64_t n = 0;
        for (int i = 0; i < kReads; ++i) {
          sqlite3_bind_int(sel, 1, 1 + (i * 104729) % 10000);
          if (sqlite3_step(sel) == SQLITE_ROW) n += sqlite3_column_bytes(sel, 0);
          sqlite3_reset(sel);
        }
        sqlite3_finalize(sel);
        bytes += n;
      });
    }
    for (auto& t : threads) t.join();
    stop = true;
    if (writer.joinable()) writer.join();
    if (bytes != int64_t(kReaders) * kReads * 600) state.SkipWithError("rows missing");
  }
  sqlite3_finalize(upd);
  for (sqlite3* db : readers) sqlite3_close(db);
  sqlite3_close(w);
  std::filesystem::remove_all(dir);
}
BENCHMARK_CAPTURE(SqliteReaders, unix, false, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(SqliteReaders, adiantum, true, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(SqliteReaders, unix_writing, false, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(SqliteReaders, adiantum_writing, true, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
