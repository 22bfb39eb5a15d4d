// libsignal-protocol-c crypto provider on OpenSSL 3 and the library's shared context.
//
// The provider's callbacks are C callbacks: they never throw and report failure with SG_ERR_*.
// HMAC contexts are EVP_MAC_CTX (HMAC, SHA256), digests EVP_MD_CTX (SHA512); ciphers are AES-CTR
// without padding and AES-CBC with PKCS#5 padding for 128-, 192- and 256-bit keys.
#include "tandri/store/signal_context.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal/signal_protocol.h>

#include <cstdlib>

namespace tandri::store {
namespace {

EVP_MAC* hmacAlgorithm() {
  // Fetched once per process, as a fetch is costly. A failed fetch is remembered as null, and
  // every later hmacInit then returns SG_ERR_NOMEM.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

int randomBytes(uint8_t* data, size_t len, void*) {
  return RAND_bytes(data, static_cast<int>(len)) == 1 ? 0 : SG_ERR_UNKNOWN;
}

int hmacInit(void** ctx, const uint8_t* key, size_t keyLen, void*) {
  EVP_MAC_CTX* c = hmacAlgorithm() ? EVP_MAC_CTX_new(hmacAlgorithm()) : nullptr;
  if (!c) return SG_ERR_NOMEM;
  char digest[] = "SHA256";
  // Length 0 makes OpenSSL measure the string itself. The digest must be set here because HMAC has
  // no default one.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // OpenSSL refuses a NULL key pointer even for an empty key.
  static const uint8_t empty = 0;
  if (EVP_MAC_init(c, keyLen ? key : &empty, keyLen, params) != 1) {
    // The context is handed over through *ctx only on success, so a failed init has to free it
    // here.
    EVP_MAC_CTX_free(c);
    return SG_ERR_UNKNOWN;
  }
  *ctx = c;
  return 0;
}

int hmacUpdate(void* ctx, const uint8_t* data, size_t len, void*) {
  return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx), data, len) == 1 ? 0 : SG_ERR_UNKNOWN;
}

int hmacFinal(void* ctx, signal_buffer** out, void*) {
  uint8_t md[EVP_MAX_MD_SIZE];
  size_t n = 0;
  // For SHA256 n becomes 32, and only those bytes of md are copied into the buffer.
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx), md, &n, sizeof md) != 1) return SG_ERR_UNKNOWN;
  *out = signal_buffer_create(md, n);
  return *out ? 0 : SG_ERR_NOMEM;
}

void hmacCleanup(void* ctx, void*) { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx)); }

int sha512Init(void** ctx, void*) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (!c) return SG_ERR_NOMEM;
  if (EVP_DigestInit_ex(c, EVP_sha512(), nullptr) != 1) {
    EVP_MD_CTX_free(c);
    return SG_ERR_UNKNOWN;
  }
  *ctx = c;
  return 0;
}

int sha512Update(void* ctx, const uint8_t* data, size_t len, void*) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), data, len) == 1 ? 0 : SG_ERR_UNKNOWN;
}

// Finalises and re-arms the context, as the library expects to reuse it.
int sha512Final(void* ctx, signal_buffer** out, void*) {
  auto* c = static_cast<EVP_MD_CTX*>(ctx);
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  // Both steps must succeed before the 64-byte digest is handed out; on failure *out is left
  // untouched.
  if (EVP_DigestFinal_ex(c, md, &n) != 1 || EVP_DigestInit_ex(c, EVP_sha512(), nullptr) != 1) return SG_ERR_UNKNOWN;
  *out = signal_buffer_create(md, n);
  return *out ? 0 : SG_ERR_NOMEM;
}

void sha512Cleanup(void* ctx, void*) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx)); }

// Returns null for an unknown mode or a key length other than 16, 24 or 32 bytes, which aesCrypt
// turns into SG_ERR_INVAL.
const EVP_CIPHER* aesCipher(int cipher, size_t keyLen) {
  const bool ctr = cipher == SG_CIPHER_AES_CTR_NOPADDING;
  if (!ctr && cipher != SG_CIPHER_AES_CBC_PKCS5) return nullptr;
  switch (keyLen) {
    case 16: return ctr ? EVP_aes_128_ctr() : EVP_aes_128_cbc();
    case 24: return ctr ? EVP_aes_192_ctr() : EVP_aes_192_cbc();
    case 32: return ctr ? EVP_aes_256_ctr() : EVP_aes_256_cbc();
    default: return nullptr;
  }
}

// Shared body of aesEncrypt and aesDecrypt. The result is built in a scratch buffer and copied to
// *out at its exact length, so *out is not set when a cipher step fails, for instance on bad CBC
// padding.
int aesCrypt(bool encrypt, signal_buffer** out, int cipher, const uint8_t* key, size_t keyLen, const uint8_t* iv,
             size_t ivLen, const uint8_t* in, size_t inLen) {
  const EVP_CIPHER* c = aesCipher(cipher, keyLen);
  // Both modes take a 16-byte IV. The length cap keeps inLen + 16 within int, which OpenSSL uses
  // for its lengths.
  if (!c || ivLen != 16 || inLen > static_cast<size_t>(INT32_MAX) - 32) return SG_ERR_INVAL;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return SG_ERR_NOMEM;
  int rc = SG_ERR_UNKNOWN;
  // Padding adds at most one block: 16 bytes of CBC input give n1 = 16 and n2 = 16, filling all 32
  // bytes, while 20 bytes also give 32 of the 36 available. CTR output is as long as its input.
  signal_buffer* buf = signal_buffer_alloc(inLen + 16);
  int n1 = 0, n2 = 0;
  if (!buf) {
    rc = SG_ERR_NOMEM;
  } else if (EVP_CipherInit_ex(ctx, c, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
             EVP_CIPHER_CTX_set_padding(ctx, cipher == SG_CIPHER_AES_CBC_PKCS5 ? 1 : 0) == 1 &&
             EVP_CipherUpdate(ctx, signal_buffer_data(buf), &n1, in, static_cast<int>(inLen)) == 1 &&
             EVP_CipherFinal_ex(ctx, signal_buffer_data(buf) + n1, &n2) == 1) {
    *out = signal_buffer_create(signal_buffer_data(buf), static_cast<size_t>(n1 + n2));
    rc = *out ? 0 : SG_ERR_NOMEM;
  }
  // Wiped before it is freed, because after a decryption it holds plaintext, even when the final
  // step failed.
  if (buf) signal_buffer_bzero_free(buf);
  EVP_CIPHER_CTX_free(ctx);
  return rc;
}

int aesEncrypt(signal_buffer** out, int cipher, const uint8_t* key, size_t keyLen, const uint8_t* iv, size_t ivLen,
               const uint8_t* in, size_t inLen, void*) {
  return aesCrypt(true, out, cipher, key, keyLen, iv, ivLen, in, inLen);
}

int aesDecrypt(signal_buffer** out, int cipher, const uint8_t* key, size_t keyLen, const uint8_t* iv, size_t ivLen,
               const uint8_t* in, size_t inLen, void*) {
  return aesCrypt(false, out, cipher, key, keyLen, iv, ivLen, in, inLen);
}

// The library calls these around its own work. They use the same mutex as lockSignalLibrary, so a
// thread already holding that lock can enter the library without deadlock.
void lockLibrary(void*) { signalLibraryMutex().lock(); }
void unlockLibrary(void*) { signalLibraryMutex().unlock(); }

}  // namespace

const signal_crypto_provider& openSSLCryptoProvider() {
  // The initialisers are positional and must follow the field order of signal_crypto_provider. The
  // closing nullptr is the user data passed as each callback's last argument, which is why they
  // all ignore it.
  static const signal_crypto_provider provider = {
      randomBytes, hmacInit,     hmacUpdate,    hmacFinal,     hmacCleanup, sha512Init,
      sha512Update, sha512Final, sha512Cleanup, aesEncrypt,    aesDecrypt,  nullptr,
  };
  return provider;
}

std::recursive_mutex& signalLibraryMutex() {
  static std::recursive_mutex mu;
  return mu;
}

signal_context* signalContext() {
  // Initialising a function-local static runs once even when several threads arrive together, so
  // no caller sees a context without its provider and locking functions.
  static signal_context* ctx = [] {
    signal_context* c = nullptr;
    if (signal_context_create(&c, nullptr) != 0 || signal_context_set_crypto_provider(c, &openSSLCryptoProvider()) != 0 ||
        signal_context_set_locking_functions(c, lockLibrary, unlockLibrary) != 0) {
      std::abort();  // no Signal protocol without it; happens only when memory is exhausted
    }
    return c;
  }();
  return ctx;
}

}  // namespace tandri::store
