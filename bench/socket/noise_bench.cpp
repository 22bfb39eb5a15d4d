// Noise transport sealing and opening next to raw OpenSSL AES-256-GCM on the same buffers: the
// reference seals into a preallocated buffer and opens in place, with the key schedule set up
// once, which is the least any GCM transport can do per frame. The transport seals into and opens
// into buffers that keep their capacity from frame to frame.
#include "tandri/socket/noise_handshake.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

using namespace tandri;

namespace {

const pv::Bytes kKey(32, 0x42);

void BM_NoiseSealOpen(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  NoiseCipherState send(*gcmutil::prepare(kKey)), recv(*gcmutil::prepare(kKey));
  pv::Bytes plain(n, 0x5A), sealed, opened;
  sealed.reserve(n + 16);
  opened.reserve(n);
  for (auto _ : state) {
    sealed.clear();
    opened.clear();
    if (!send.seal(plain, sealed) || !recv.open(sealed, opened)) state.SkipWithError("seal/open failed");
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_RawGCMSealOpen(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr);
  pv::Bytes plain(n, 0x5A), buf(n + 16);
  uint32_t counter = 0;
  for (auto _ : state) {
    uint8_t iv[12] = {};
    iv[8] = static_cast<uint8_t>(counter >> 24);
    iv[9] = static_cast<uint8_t>(counter >> 16);
    iv[10] = static_cast<uint8_t>(counter >> 8);
    iv[11] = static_cast<uint8_t>(counter);
    ++counter;
    int len = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(enc, buf.data(), &len, plain.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(enc, buf.data() + n, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, buf.data() + n);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(dec, buf.data(), &len, buf.data(), static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, buf.data() + n);
    if (EVP_DecryptFinal_ex(dec, buf.data() + n, &len) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
}

}  // namespace

BENCHMARK(BM_NoiseSealOpen)->Arg(1024)->Arg(64 << 10);
BENCHMARK(BM_RawGCMSealOpen)->Arg(1024)->Arg(64 << 10);
