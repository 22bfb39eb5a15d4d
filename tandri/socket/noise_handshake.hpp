// Symmetric state of a Noise XX handshake (Curve25519, AES-256-GCM, SHA-256), as primitives that
// the connection driver strings together in the order its message pattern needs. No I/O: the
// driver sends and receives the handshake messages itself.
//
// Unlike the textbook symmetric state, `Start` already keys the cipher (with the initial hash), so
// `Encrypt` always seals; a driver that follows the standard order mixes a first-message payload
// with `Authenticate` instead, as the standard does while no key is set.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/socket/noise_socket.hpp"
#include "tandri/util/gcmutil.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace tandri {

// The protocol name as the driver passes it: 28 characters and four zero bytes, so that it is the
// initial hash unchanged.
inline constexpr std::string_view NoiseStartPattern{"Noise_XX_25519_AESGCM_SHA256\0\0\0\0", 32};

// The nonce of the handshake and the transport: 8 zero bytes, then the counter big-endian.
std::array<uint8_t, gcmutil::NonceSize> generateIV(uint32_t counter);

extern const pv::Error ErrNonceExhausted;  // "noise nonce counter exhausted"

// One direction of the transport: a key and its nonce counter, no associated data. Counters are
// 32 bits wide; sealing or opening refuses to go past 2^32 - 1, since a wrapped counter would
// reuse a nonce.
class NoiseCipherState {
 public:
  explicit NoiseCipherState(gcmutil::Cipher c) : cipher_(std::move(c)) {}

  // Appends ciphertext ‖ tag to `out`.
  pv::Status seal(pv::ByteView plain, pv::Bytes& out);
  // Appends the plaintext to `out`. The counter moves on whether or not the frame authenticates,
  // so one bad frame does not spoil the next.
  pv::Status open(pv::ByteView sealed, pv::Bytes& out);
  uint64_t counter() const { return counter_; }

 private:
  pv::Status take(uint32_t* n);
  gcmutil::Cipher cipher_;
  uint64_t counter_ = 0;
};

// Transport keys after the handshake, from the initiator's side: it writes with `write` (the first
// 32 derived bytes) and reads with `read` (the next 32). A responder uses them the other way round.
struct NoiseTransportKeys {
  gcmutil::Cipher write;
  gcmutil::Cipher read;
};

class NoiseHandshake {
 public:
  NoiseHandshake() = default;
  ~NoiseHandshake();
  NoiseHandshake(const NoiseHandshake&) = delete;
  NoiseHandshake& operator=(const NoiseHandshake&) = delete;

  // A pattern of exactly 32 bytes is the initial hash; any other is hashed first. Both hash and
  // chaining key start as the initial hash, the cipher is keyed with it, and the header (the
  // prologue) is mixed into the hash.
  void Start(std::string_view pattern, pv::ByteView header);
  // hash = SHA-256(hash ‖ data).
  void Authenticate(pv::ByteView data);
  // Seals under the current key with the hash as associated data, then mixes in the ciphertext.
  pv::Bytes Encrypt(pv::ByteView plaintext);
  // Opens with the hash as associated data; on success mixes in the ciphertext as received. A
  // failed open returns the cipher's error, leaves the hash alone and uses up the nonce.
  pv::Result<pv::Bytes> Decrypt(pv::ByteView ciphertext);
  // X25519 of the pair, then MixIntoKey. A low-order public key fails.
  pv::Status MixSharedSecretIntoKey(pv::ByteView priv, pv::ByteView pub);
  // New chaining key and cipher from HKDF(salt = chaining key, ikm = data); the counter restarts.
  pv::Status MixIntoKey(pv::ByteView data);

  // The transport keys: HKDF(salt = chaining key, empty input) split in two.
  pv::Result<NoiseTransportKeys> Split() const;
  // Split, then wrap the frame socket into a running NoiseSocket.
  pv::Result<std::shared_ptr<NoiseSocket>> Finish(std::shared_ptr<FrameSocket> fs, FrameHandler onFrame,
                                                 DisconnectHandler onDisconnect);

  pv::ByteView hash() const { return {hash_.data(), started_ ? hash_.size() : 0}; }

 private:
  uint32_t postIncrementCounter() { return counter_.fetch_add(1); }
  std::array<uint8_t, 32> hash_{};
  std::array<uint8_t, 32> salt_{};
  std::optional<gcmutil::Cipher> key_;
  std::atomic<uint32_t> counter_{0};
  bool started_ = false;
};

// An empty handshake state (no hash, no salt, no key, counter 0).
std::unique_ptr<NoiseHandshake> NewNoiseHandshake();

}  // namespace tandri
