#include "tandri/socket/noise_handshake.hpp"

#include "common/format.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace tandri {

const pv::Error ErrNonceExhausted = pv::Error::named("noise nonce counter exhausted");

pv::Status NoiseCipherState::take(uint32_t* n) {
  if (counter_ > std::numeric_limits<uint32_t>::max()) return pv::fail(ErrNonceExhausted);
  *n = static_cast<uint32_t>(counter_++);
  return {};
}

pv::Result<pv::Bytes> NoiseCipherState::seal(pv::ByteView plain) {
  uint32_t n = 0;
  if (auto st = take(&n); !st) return pv::fail(st.error());
  return cipher_.seal(generateIV(n), plain);
}

pv::Status NoiseCipherState::openInPlace(std::span<uint8_t> sealed) {
  uint32_t n = 0;
  if (auto st = take(&n); !st) return st;
  return cipher_.open(generateIV(n), sealed, {}, sealed.data());
}

NoiseHandshake::~NoiseHandshake() { pv::wipe(salt_.data(), salt_.size()); }

void NoiseHandshake::Start(std::string_view pattern, pv::ByteView header) {
  if (pattern.size() == 32) {
    std::memcpy(hash_.data(), pattern.data(), 32);
  } else {
    hash_ = sha256(pv::view(pattern));
  }
  salt_ = hash_;
  auto key = GCMCipher::Prepare(hash_);
  if (!key) std::abort();  // a 32-byte key cannot be refused
  key_ = std::move(*key);
  started_ = true;
  Authenticate(header);
}

void NoiseHandshake::Authenticate(pv::ByteView data) { hash_ = sha256(hash_, data); }

pv::Bytes NoiseHandshake::Encrypt(pv::ByteView plaintext) {
  pv::Bytes ct = key_.seal(generateIV(postIncrementCounter()), plaintext, hash_);
  Authenticate(ct);
  return ct;
}

pv::Result<pv::Bytes> NoiseHandshake::Decrypt(pv::ByteView ciphertext) {
  auto plain = key_.open(generateIV(postIncrementCounter()), ciphertext, hash_);
  if (!plain) return plain;
  Authenticate(ciphertext);
  return plain;
}

pv::Status NoiseHandshake::MixSharedSecretIntoKey(pv::ByteView priv, pv::ByteView pub) {
  auto secret = x25519Shared(priv, pub);
  if (!secret) return pv::fail(pv::errorf("failed to do x25519 scalar multiplication: %w", secret.error()));
  auto st = MixIntoKey(*secret);
  pv::wipe(secret->data(), secret->size());
  return st;
}

pv::Status NoiseHandshake::MixIntoKey(pv::ByteView data) {
  counter_.store(0);
  auto keys = hkdfSplit(salt_, data);
  if (!keys) return pv::fail(pv::errorf("failed to extract keys for mixing: %w", keys.error()));
  salt_ = keys->first;
  auto key = GCMCipher::Prepare(keys->second);
  if (!key) return pv::fail(pv::errorf("failed to create new cipher while mixing keys: %w", key.error()));
  key_ = std::move(*key);
  return {};
}

pv::Result<NoiseTransportKeys> NoiseHandshake::Split() const {
  auto keys = hkdfSplit(salt_, {});
  if (!keys) return pv::fail(pv::errorf("failed to extract final keys: %w", keys.error()));
  auto write = GCMCipher::Prepare(keys->first);
  if (!write) return pv::fail(pv::errorf("failed to create final write cipher: %w", write.error()));
  auto read = GCMCipher::Prepare(keys->second);
  if (!read) return pv::fail(pv::errorf("failed to create final read cipher: %w", read.error()));
  return NoiseTransportKeys{std::move(*write), std::move(*read)};
}

pv::Result<std::shared_ptr<NoiseSocket>> NoiseHandshake::Finish(std::shared_ptr<FrameSocket> fs, FrameHandler onFrame,
                                                               DisconnectHandler onDisconnect) {
  auto keys = Split();
  if (!keys) return pv::fail(keys.error());
  return NoiseSocket::create(std::move(fs), std::move(keys->write), std::move(keys->read), std::move(onFrame),
                             std::move(onDisconnect));
}

}  // namespace tandri
