// One connection of the loopback chat server as a state machine without I/O: frames in, actions
// out. States: waiting for the client hello, waiting for the client finish, open (transport
// frames, one node each), done (a scripted end or a fault; further frames are ignored).
//
// Handshake frames travel unsealed; transport frames are sealed by seal(), which the I/O side
// calls at the moment it queues the frame for writing, so nonces follow the order on the wire
// even when some answers are delayed.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/binary/node.hpp"
#include "tandri/util/clock.hpp"
#include "tandri/util/keys.hpp"
#include "testing/fakewa/cert_chain.hpp"
#include "testing/fakewa/fake_wa.hpp"
#include "testing/fakewa/script.hpp"
#include "testing/wsserver/noise_responder.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace tandri::testing {

struct SessionAction {
  enum class Kind { SendHandshake, SendNode, Close, Drop };
  Kind kind = Kind::SendNode;
  pv::Bytes payload;  // SendHandshake: the frame as is; SendNode: flag byte and node, unsealed
  int code = 1000;    // Close
  // Wall-clock wait before this action and every later one of the same list.
  std::chrono::milliseconds delay{0};
};

// What a session reports to the server and asks of it. Called on the session's thread.
class SessionHub {
 public:
  virtual ~SessionHub() = default;
  virtual void handshakeDone(int conn, ClientHandshake hs) = 0;
  virtual void failed(int conn, std::string why) = 0;
  virtual void nodeReceived(int conn, const Node& n) = 0;
  // The test's IQ handler (for an info query), then the extensions.
  virtual IqReply askHandler(int conn, const Node& stanza, bool infoQuery) = 0;
  // A login answer in place of the script's (a test peer's login hook), or nullopt.
  virtual std::optional<Login> loginFor(int conn, const ClientHandshake& hs) = 0;
  // Takes the login answer of a logging-in (not registering) connection when the test holds
  // logins; the session then sends nothing until the server releases them.
  virtual bool holdLogin(int conn, std::vector<SessionAction>& answer) = 0;
  virtual uint32_t preKeyCount() = 0;
  virtual void preKeysUploaded(PreKeyUpload up) = 0;  // a sound upload adds its keys to the count
  virtual std::optional<PeerBundle> peerBundle(const std::string& jid) = 0;
  virtual void passiveSet(bool passive) = 0;
  virtual void unifiedSession(std::string id) = 0;
  // Counts the keep-alive; false when pings go unanswered.
  virtual bool pinged() = 0;
};

struct ServerIdentity {
  const KeyPair* staticKey;
  const CertAuthority* authority;
  const Clock* clock;
};

class ChatSession {
 public:
  ChatSession(int index, ConnectionScript script, ServerIdentity id, SessionHub& hub);

  std::vector<SessionAction> onFrame(pv::ByteView frame);
  // The transport frame of a SendNode payload; fails before the handshake finished.
  pv::Result<pv::Bytes> seal(pv::ByteView plain);
  bool open() const { return state_ == State::Open; }
  int index() const { return index_; }

  // The SendNode action for `n`.
  static SessionAction sendNode(const Node& n, std::chrono::milliseconds delay = {});

 private:
  enum class State { Hello, Finish, Open, Done };
  std::vector<SessionAction> onHello(pv::ByteView frame);
  std::vector<SessionAction> onFinish(pv::ByteView frame);
  std::vector<SessionAction> onNode(pv::ByteView frame);
  std::vector<SessionAction> loginActions();
  std::vector<SessionAction> builtinAnswer(const Node& iq);
  Node bundleAnswer(const Node& iq);
  std::vector<SessionAction> fail(std::string why);

  int index_;
  ConnectionScript script_;
  ServerIdentity id_;
  SessionHub& hub_;
  State state_ = State::Hello;
  NoiseResponder responder_;
  std::optional<ResponderTransport> transport_;
};

}  // namespace tandri::testing
