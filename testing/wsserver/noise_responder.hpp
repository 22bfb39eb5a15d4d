// The chat server's side of the Noise XX handshake, from the socket layer's primitives, in the
// message order the client drives: the client's first message mixes only its ephemeral key (no
// payload) into the hash.
//
// Sans-IO. The handshake messages travel as these byte layouts, the fields in order:
//   client hello   e_i (32)
//   server hello   e_r (32) ‖ Encrypt(s_r) (48) ‖ Encrypt(payload)
//   client finish  Encrypt(s_i) (48) ‖ Encrypt(payload)
// (The chat protocol wraps the same fields in its handshake records; the fake chat server of
// the client's tests swaps the layout for those.)
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/socket/noise_handshake.hpp"

#include <array>

namespace tandri::testing {

struct ServerHello {
  pv::Bytes ephemeral;        // 32
  pv::Bytes encryptedStatic;  // 48
  pv::Bytes encryptedPayload;
  pv::Bytes encode() const;
};

struct ClientFinish {
  pv::Bytes encryptedStatic;  // 48
  pv::Bytes encryptedPayload;
  pv::Bytes encode() const;
  static pv::Result<ClientFinish> decode(pv::ByteView b);
};

// The server's transport after the handshake: it reads with the initiator's write key.
struct ResponderTransport {
  NoiseCipherState send;
  NoiseCipherState recv;
  // Conveniences for tests: a sealed frame, and the plaintext of one (error when it fails).
  pv::Bytes seal(pv::ByteView plain);
  pv::Result<pv::Bytes> open(pv::ByteView sealed);
};

class NoiseResponder {
 public:
  // `staticPriv` is the server's long-term key; `ephemeralPriv` empty makes a fresh one.
  NoiseResponder(pv::ByteView staticPriv, pv::ByteView ephemeralPriv = {}, pv::ByteView prologue = {});

  // Takes the client hello and answers with the server hello carrying `certPayload`. A non-empty
  // `staticPlain` is encrypted in place of the static public key (a server that lies about it).
  pv::Result<ServerHello> respond(pv::ByteView clientEphemeral, pv::ByteView certPayload,
                                  pv::ByteView staticPlain = {});
  // Takes the client finish; returns the client's static public key and its payload.
  struct Finished {
    pv::Bytes clientStatic;
    pv::Bytes payload;
  };
  pv::Result<Finished> finish(const ClientFinish& msg);
  pv::Result<ResponderTransport> transport() const;

  pv::ByteView staticPublic() const { return staticPub_; }

 private:
  NoiseHandshake hs_;
  pv::SecureBytes staticPriv_;
  pv::SecureBytes ephemeralPriv_;
  std::array<uint8_t, 32> staticPub_{};
};

}  // namespace tandri::testing
