/*
 * Encrypts and decrypts a buffer in place without changing its length. create derives the subkeys
 * once; after that each call hashes the tweak, mixes a hash of the bulk into the last 16 bytes,
 * runs AES on that block, uses the result as nonce for the bulk's stream cipher, and takes a
 * second bulk hash off the block. The AES contexts in Keys are shared by successive calls.
 */
#include "tandri/store/cryptvfs/adiantum.hpp"

#include "tandri/store/cryptvfs/chacha.hpp"
#include "tandri/store/cryptvfs/poly1305.hpp"

#include <openssl/evp.h>

#include <cstring>

namespace tandri::cryptvfs {

// Field order matters: the destructor wipes everything in front of `enc`, so key material must
// stay above the two context pointers.
struct Adiantum::Keys {
  uint8_t stream[32];  // K itself: XChaCha12 key of the bulk
  Poly1305Key tweakKey;
  Poly1305Key msgKey;
  uint32_t nh[kNhKeyWords];
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~Keys() {
    EVP_CIPHER_CTX_free(enc);  // cleanses the AES schedule
    EVP_CIPHER_CTX_free(dec);
    pv::wipe(this, offsetof(Keys, enc));
  }
};

namespace {

constexpr size_t kAesKey = 32, kPolyKey = 16, kNhKeyBytes = kNhKeyWords * 4;
// 32 + 2 * 16 + 1072 = 1136 bytes, cut up in this order by create.
constexpr size_t kDerived = kAesKey + 2 * kPolyKey + kNhKeyBytes;

// Little-endian addition modulo 2^128; the last carry is dropped. 0xFF + 1 in a byte stores 0 and
// carries 1.
inline void add128(uint8_t a[16], const uint8_t b[16]) {
  unsigned carry = 0;
  for (int i = 0; i < 16; ++i) {
    unsigned s = unsigned(a[i]) + b[i] + carry;
    a[i] = uint8_t(s);
    carry = s >> 8;
  }
}
// Undoes add128. 0 - 1 in a byte gives -1, stored as 0xFF with a borrow of 1.
inline void sub128(uint8_t a[16], const uint8_t b[16]) {
  int borrow = 0;
  for (int i = 0; i < 16; ++i) {
    int d = int(a[i]) - b[i] - borrow;
    a[i] = uint8_t(d);
    borrow = d < 0;
  }
}

// AES-256 as the default provider implements it, fetched once per process and kept for its
// lifetime. Initialising a context with EVP_aes_256_ecb() fetches the implementation again every
// time (a walk over the provider's name tables): every file that every database connection opens
// builds two contexts, which made the fetches a tenth of the service's start.
const EVP_CIPHER* aes256Ecb() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  return cipher;
}

EVP_CIPHER_CTX* aesContext(const uint8_t* key, bool encrypt) {
  const EVP_CIPHER* aes = aes256Ecb();
  if (!aes) return nullptr;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return nullptr;
  // Padding must be off: otherwise decryption holds back the last block until a final call, and
  // aesBlock would get no output.
  if (EVP_CipherInit_ex(c, aes, nullptr, key, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(c, 0) != 1) {
    EVP_CIPHER_CTX_free(c);
    return nullptr;
  }
  return c;
}

// ECB keeps no chaining state, so one context serves block after block without a new setup.
bool aesBlock(EVP_CIPHER_CTX* c, uint8_t block[16]) {
  int outl = 0;
  return EVP_CipherUpdate(c, block, &outl, block, 16) == 1 && outl == 16;
}

}  // namespace

pv::Result<Adiantum> Adiantum::create(pv::ByteView key) {
  if (key.size() != kKeySize) return pv::fail("adiantum: key must be 32 bytes");
  auto k = std::make_unique<Keys>();
  std::memcpy(k->stream, key.data(), kKeySize);
  // Zeroed, so that the XOR leaves the bare keystream here.
  uint8_t derived[kDerived] = {};
  uint8_t nonce[24] = {1};
  xchacha12Xor(k->stream, nonce, 0, derived, derived, sizeof derived);
  const uint8_t* p = derived;
  k->enc = aesContext(p, true);
  k->dec = aesContext(p, false);
  p += kAesKey;
  k->tweakKey = poly1305Clamp(p);
  p += kPolyKey;
  k->msgKey = poly1305Clamp(p);
  p += kPolyKey;
  for (size_t i = 0; i < kNhKeyWords; ++i, p += 4) {
    k->nh[i] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  pv::wipe(derived, sizeof derived);
  // Tested after the wipe, so the derived bytes are cleared on failure too; Keys frees whichever
  // context was made.
  if (!k->enc || !k->dec) return pv::fail("adiantum: cannot set up AES-256");
  return Adiantum(std::move(k));
}

Adiantum::Adiantum(std::unique_ptr<Keys> k) : k_(std::move(k)) {}
// Defaulted here, where Keys is complete, as the unique_ptr needs for deletion.
Adiantum::~Adiantum() = default;
Adiantum::Adiantum(Adiantum&&) noexcept = default;
Adiantum& Adiantum::operator=(Adiantum&&) noexcept = default;

void Adiantum::tweakHash(pv::ByteView tweak, size_t bulkLen, uint8_t out[16]) const {
  Poly1305 t(k_->tweakKey);
  uint8_t header[16] = {};
  // A 4096-byte message has a bulk of 4080 bytes, 32640 bits or 0x7F80, so the header starts 80
  // 7F.
  uint64_t bits = uint64_t(bulkLen) * 8;
  for (int i = 0; i < 8; ++i) header[i] = uint8_t(bits >> (8 * i));
  t.blocks(header, 1);
  t.blocks(tweak.data(), tweak.size() / 16);
  // The tail after the whole blocks: a 20-byte tweak gives one block above and 4 bytes here.
  t.finish(tweak.data() + (tweak.size() & ~size_t(15)), tweak.size() % 16, out);
}

void Adiantum::hash(const uint8_t tweakPart[16], const uint8_t* bulk, size_t bulkLen, uint8_t out[16]) const {
  nhPoly1305(k_->msgKey, k_->nh, bulk, bulkLen, out);
  add128(out, tweakPart);
}

void Adiantum::stream(const uint8_t cm[16], uint8_t* bulk, size_t bulkLen) const {
  uint8_t nonce[24] = {};
  std::memcpy(nonce, cm, 16);
  // Byte 16 is 0 in the nonce that create uses, so no message stream repeats the subkey keystream.
  nonce[16] = 1;
  xchacha12Xor(k_->stream, nonce, 0, bulk, bulk, bulkLen);
}

// Both directions hash the same tweak and length twice; that part is computed once.
bool Adiantum::encrypt(pv::ByteView tweak, uint8_t* data, size_t len) {
  if (len < kMinMessage) return false;
  size_t bulkLen = len - 16;
  uint8_t* right = data + bulkLen;
  uint8_t t[16], h[16];
  tweakHash(tweak, bulkLen, t);
  hash(t, data, bulkLen, h);
  add128(right, h);
  // A failure here returns with the last 16 bytes already changed.
  if (!aesBlock(k_->enc, right)) return false;
  stream(right, data, bulkLen);
  hash(t, data, bulkLen, h);
  sub128(right, h);
  return true;
}

bool Adiantum::decrypt(pv::ByteView tweak, uint8_t* data, size_t len) {
  if (len < kMinMessage) return false;
  size_t bulkLen = len - 16;
  uint8_t* right = data + bulkLen;
  uint8_t t[16], h[16];
  tweakHash(tweak, bulkLen, t);
  hash(t, data, bulkLen, h);
  add128(right, h);
  // Must precede the AES step: `right` holds the nonce block only until it is decrypted.
  stream(right, data, bulkLen);
  if (!aesBlock(k_->dec, right)) return false;
  hash(t, data, bulkLen, h);
  sub128(right, h);
  return true;
}

}  // namespace tandri::cryptvfs
