// The other side of the fake chat server for its own tests: a small client made from the lowest
// layers (the frame socket, the Noise handshake primitives and cipher states, the node codec and
// the schemas), and
// an independent reading of the certificate chain check, so that a fault in what the server
// mints or sends shows up here and not first in the protocol client's tests.
#pragma once

#include "common/error.hpp"
#include "tandri/binary/node.hpp"
#include "tandri/socket/frame_socket.hpp"
#include "tandri/socket/noise_handshake.hpp"
#include "tandri/util/keys.hpp"
#include "testing/fakewa/fake_wa.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace fakewatest {

using namespace std::chrono_literals;

// The chain check as the client runs it, first failure wins; empty when the chain is good. Texts
// start with "failed to verify server cert: "; validity failures stop after "(current time ".
std::string checkChain(pv::ByteView chain, pv::ByteView serverStatic, const tandri::Key32& root, tandri::TimePoint now);

// An encoded login payload (username, device, passive, pull) or, with `registration`, one with
// device pairing data.
pv::Bytes clientPayload(uint64_t username = 15551234567, uint32_t device = 7, bool registration = false);

struct ServerHelloParts {
  pv::Bytes raw;  // the frame as received
  bool decoded = false;
  bool hasStatic = false, hasPayload = false;
  size_t ephemeralSize = 0;
};

struct Inbox;

// Where a server listens and what a client must trust.
struct Endpoint {
  std::string url;
  std::string caPEM;
  tandri::Key32 root{};
};
Endpoint endpointOf(const tandri::testing::FakeWA& server);

class ScriptedClient {
 public:
  ~ScriptedClient();

  // Dials the server (trusting its CA) and sends the client hello. `header` replaces the
  // connection header.
  static pv::Result<std::unique_ptr<ScriptedClient>> dial(const Endpoint& server, pv::Bytes header = {});
  // Waits for the server hello.
  pv::Result<ServerHelloParts> awaitHello(std::chrono::milliseconds timeout = 10s);
  // Completes the handshake on the hello taken by awaitHello: static key, chain (under `root`),
  // client finish with `payload`. Errors name the step, chain errors as checkChain gives them.
  pv::Status finish(const tandri::Key32& root, pv::Bytes payload = clientPayload());
  // dial + awaitHello + finish.
  static pv::Result<std::unique_ptr<ScriptedClient>> connect(const Endpoint& server, pv::Bytes payload = clientPayload());

  pv::Status send(const tandri::Node& n);
  pv::Status sendRawFrame(pv::ByteView frame);  // unsealed, straight onto the frame socket
  // The next node from the server; fails after `timeout` or once the connection has ended and
  // every node before the end was taken.
  pv::Result<tandri::Node> next(std::chrono::milliseconds timeout = 10s);
  // The answer to the query with this id, skipping other nodes.
  pv::Result<tandri::Node> answerTo(const std::string& id, std::chrono::milliseconds timeout = 10s);
  // Sends <iq id=… xmlns=… type=… to=s.whatsapp.net>content</iq> and waits for its answer.
  pv::Result<tandri::Node> query(const std::string& xmlns, const std::string& type, tandri::NodeContent content = {});
  bool waitEnded(std::chrono::milliseconds timeout = 10s);
  void close();

  const tandri::KeyPair& noiseKey() const { return noiseKey_; }

 private:
  ScriptedClient() = default;
  std::shared_ptr<tandri::FrameSocket> fs_;
  std::unique_ptr<tandri::NoiseHandshake> hs_;
  tandri::KeyPair eph_ = tandri::NewKeyPair();
  tandri::KeyPair noiseKey_ = tandri::NewKeyPair();
  pv::Bytes hello_;
  std::mutex sendMu_;  // seals and queues in one step, so frames go out in nonce order
  std::optional<tandri::NoiseCipherState> send_;
  std::thread reader_;
  int nextID_ = 0;

  std::shared_ptr<Inbox> inbox_;  // shared with the reader thread
};

}  // namespace fakewatest
