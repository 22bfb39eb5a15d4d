/*
 * Keeps the running state of a Noise handshake: the hash of everything exchanged, the chaining
 * key, the current cipher and its nonce counter. Start comes first, since Encrypt and Decrypt use
 * the cipher it sets. Each message part then goes into the hash and each mixed secret replaces
 * chaining key and cipher, so both sides must make matching calls in the same order. Split turns
 * the final chaining key into two transport keys, and Finish hands them to a NoiseSocket.
 */
#include "tandri/socket/noise_handshake.hpp"

#include "common/format.hpp"
#include "tandri/util/hkdfutil.hpp"
#include "tandri/util/keys.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace tandri {

const pv::Error ErrNonceExhausted = pv::Error::named("noise nonce counter exhausted");

std::array<uint8_t, gcmutil::NonceSize> generateIV(uint32_t counter) {
  std::array<uint8_t, gcmutil::NonceSize> iv{};
  iv[8] = static_cast<uint8_t>(counter >> 24);
  iv[9] = static_cast<uint8_t>(counter >> 16);
  iv[10] = static_cast<uint8_t>(counter >> 8);
  iv[11] = static_cast<uint8_t>(counter);
  return iv;
}

namespace {

struct Halves {
  Key32 first{};
  Key32 second{};
  ~Halves() {
    pv::wipe(first.data(), first.size());
    pv::wipe(second.data(), second.size());
  }
};

// HKDF-SHA256 with data as input keying material, salt as salt and empty info: the first 32
// output bytes and the next 32.
Halves extractAndExpand(pv::ByteView salt, pv::ByteView data) {
  // The helper takes the keying material first and the salt second, the reverse of this function's
  // own parameters.
  pv::SecureBytes okm = hkdfutil::sha256(data, salt, {}, 64);
  Halves h;
  std::memcpy(h.first.data(), okm.data(), 32);
  std::memcpy(h.second.data(), okm.data() + 32, 32);
  return h;
}

}  // namespace

pv::Status NoiseCipherState::take(uint32_t* n) {
  // The counter is 64 bits wide so that it can pass the limit without wrapping: 4294967295 is the
  // last nonce given out, then it stays at 4294967296 and every call fails.
  if (counter_ > std::numeric_limits<uint32_t>::max()) return pv::fail(ErrNonceExhausted);
  *n = static_cast<uint32_t>(counter_++);
  return {};
}

// The nonce is used up before sealing, so a failed seal does not give it back.
pv::Status NoiseCipherState::seal(pv::ByteView plain, pv::Bytes& out) {
  uint32_t n = 0;
  if (auto st = take(&n); !st) return st;
  return cipher_.seal(generateIV(n), plain, {}, out);
}

pv::Status NoiseCipherState::open(pv::ByteView sealed, pv::Bytes& out) {
  uint32_t n = 0;
  if (auto st = take(&n); !st) return st;
  return cipher_.open(generateIV(n), sealed, {}, out);
}

NoiseHandshake::~NoiseHandshake() { pv::wipe(salt_.data(), salt_.size()); }

std::unique_ptr<NoiseHandshake> NewNoiseHandshake() { return std::make_unique<NoiseHandshake>(); }

void NoiseHandshake::Start(std::string_view pattern, pv::ByteView header) {
  if (pattern.size() == 32) {
    std::memcpy(hash_.data(), pattern.data(), 32);
  } else {
    hash_ = sha256(pv::view(pattern));
  }
  // Copied before the header is mixed in: the chaining key starts as the bare initial hash.
  salt_ = hash_;
  auto key = gcmutil::prepare(hash_);
  if (!key) std::abort();  // a 32-byte key cannot be refused
  key_.emplace(std::move(*key));
  started_ = true;
  Authenticate(header);
}

void NoiseHandshake::Authenticate(pv::ByteView data) {
  pv::Bytes buf;
  buf.reserve(hash_.size() + data.size());
  buf.insert(buf.end(), hash_.begin(), hash_.end());
  buf.insert(buf.end(), data.begin(), data.end());
  hash_ = sha256(buf);
}

// The ciphertext is sealed against the hash as it stood before this message, and only then mixed
// in; the peer's Decrypt follows the same order, so both hashes stay equal.
pv::Bytes NoiseHandshake::Encrypt(pv::ByteView plaintext) {
  pv::Bytes ct;
  // Sealing with a prepared key and a 12-byte nonce cannot fail.
  if (!key_->seal(generateIV(postIncrementCounter()), plaintext, hash_, ct)) std::abort();
  Authenticate(ct);
  return ct;
}

pv::Result<pv::Bytes> NoiseHandshake::Decrypt(pv::ByteView ciphertext) {
  pv::Bytes plain;
  if (auto st = key_->open(generateIV(postIncrementCounter()), ciphertext, hash_, plain); !st) {
    return pv::fail(st.error());
  }
  Authenticate(ciphertext);
  return plain;
}

pv::Status NoiseHandshake::MixSharedSecretIntoKey(pv::ByteView priv, pv::ByteView pub) {
  if (priv.size() != 32) return pv::fail("failed to do x25519 scalar multiplication: private key must be 32 bytes");
  Key32 k;
  std::memcpy(k.data(), priv.data(), 32);
  auto secret = sharedSecret(k, pub);
  // The key copy is wiped before the error check, so both paths clear it; the shared secret goes
  // likewise once it is mixed in.
  pv::wipe(k.data(), k.size());
  if (!secret) return pv::fail(pv::errorf("failed to do x25519 scalar multiplication: %w", secret.error()));
  auto st = MixIntoKey(*secret);
  pv::wipe(secret->data(), secret->size());
  return st;
}

pv::Status NoiseHandshake::MixIntoKey(pv::ByteView data) {
  // Nonces may restart at 0 because a new key is installed below. The first half of the output
  // becomes the next chaining key, the second the cipher key.
  counter_.store(0);
  Halves h = extractAndExpand(salt_, data);
  salt_ = h.first;
  auto key = gcmutil::prepare(h.second);
  if (!key) return pv::fail(pv::errorf("failed to create new cipher while mixing keys: %w", key.error()));
  key_.emplace(std::move(*key));
  return {};
}

// Reads only the chaining key and changes nothing, so it belongs after the last mix; an earlier
// call would give keys that lack the later secrets.
pv::Result<NoiseTransportKeys> NoiseHandshake::Split() const {
  Halves h = extractAndExpand(salt_, {});
  auto write = gcmutil::prepare(h.first);
  if (!write) return pv::fail(pv::errorf("failed to create final write cipher: %w", write.error()));
  auto read = gcmutil::prepare(h.second);
  if (!read) return pv::fail(pv::errorf("failed to create final read cipher: %w", read.error()));
  return NoiseTransportKeys{std::move(*write), std::move(*read)};
}

pv::Result<std::shared_ptr<NoiseSocket>> NoiseHandshake::Finish(std::shared_ptr<FrameSocket> fs, FrameHandler onFrame,
                                                               DisconnectHandler onDisconnect) {
  auto keys = Split();
  if (!keys) return pv::fail(keys.error());
  // The first half is passed as the write key, which is the initiator's assignment.
  auto ns = newNoiseSocket(std::move(fs), std::move(keys->write), std::move(keys->read), std::move(onFrame),
                           std::move(onDisconnect));
  if (!ns) return pv::fail(pv::errorf("failed to create noise socket: %w", ns.error()));
  return ns;
}

}  // namespace tandri
