// The client's side of the Noise XX handshake with the chat server, without I/O, and the check
// of the server's certificate chain.
//
// Messages (each one frame, each a HandshakeMessage record):
//   → client hello   {clientHello: {ephemeral: e.pub}}
//   ← server hello   {serverHello: {ephemeral: 32 bytes clear, static: enc(s), payload: enc(CertChain)}}
//   → client finish  {clientFinish: {static: enc(noiseKey.pub), payload: enc(ClientPayload)}}
// Order of the symmetric state (every Encrypt/Decrypt uses the running hash as associated data and
// mixes its ciphertext in; the counter restarts after each key mix), which is part of the wire
// protocol: Start(name, header); Authenticate(e.pub); Authenticate(re); MixDH(e, re);
// Decrypt(static) → rs; MixDH(e, rs); Decrypt(payload) → chain; verify chain;
// Encrypt(noiseKey.pub); MixDH(noiseKey, re); Encrypt(payload). Then Split.
//
// Certificate chain: CertChain {leaf, intermediate}, each {details (bytes, signed as received),
// signature (64 bytes XEdDSA)}. The root key signs the intermediate, whose key signs the leaf,
// whose key must be the server's static key. Signatures are checked over the raw details bytes
// before the details are decoded. Every refusal has its own text (see handshake.cpp).
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/socket/noise_handshake.hpp"
#include "tandri/store/payload.hpp"
#include "tandri/util/clock.hpp"
#include "tandri/util/keys.hpp"

#include <array>
#include <functional>
#include <memory>
#include <string>

namespace tandri {


// "certificate not valid yet (current time %s is before %s)" /
// "certificate expired (current time %s is after %s)"; bounds inclusive, absent fields are 0.
pv::Status checkCertValidity(uint64_t notBefore, uint64_t notAfter, TimePoint now);

// The whole chain check; the first failed check is returned (texts in handshake.cpp).
pv::Status verifyServerCert(pv::ByteView certDecrypted, pv::ByteView staticDecrypted,
                            const std::array<uint8_t, 32>& rootKey, TimePoint now);

// A point in time as the certificate errors print it, in local time:
// "2006-01-02 15:04:05.123 -0700 MST" (the fraction without trailing zeros, left out when zero).
std::string defaultTimeText(TimePoint t);

class ClientHandshake {
 public:
  using PayloadSource = std::function<pv::Result<store::ClientPayload>()>;

  ClientHandshake(const KeyPair& ephemeral, const KeyPair& noiseKey, const std::array<uint8_t, 32>& rootKey);

  // Starts the state with the prologue `header` and gives the encoded client hello.
  pv::Result<pv::Bytes> hello(pv::ByteView header);
  // Takes the server hello, checks the chain at `now` and gives the encoded client finish. The
  // payload is asked for only after the chain was accepted.
  pv::Result<pv::Bytes> respond(pv::ByteView serverHello, TimePoint now, const PayloadSource& payload);
  // The symmetric state, for Finish once the finish message is out.
  NoiseHandshake& state() { return *nh_; }

 private:
  KeyPair ephemeral_;
  KeyPair noiseKey_;
  std::array<uint8_t, 32> rootKey_;
  std::unique_ptr<NoiseHandshake> nh_;
};

}  // namespace tandri
