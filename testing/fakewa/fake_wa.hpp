// FakeWA: a loopback WhatsApp chat server for the protocol client's tests. Test-only; never
// linked into a program that ships.
//
// What it serves, on 127.0.0.1 (or ::1) only:
//   - TLS with a certificate for 127.0.0.1/localhost from a test CA made at start; caFile() is
//     the CA's PEM file for the client to trust. The upgrade must target "/ws/chat"; the request
//     headers ("origin", "user-agent", …, names in lower case) are recorded, not judged.
//   - The chat framing: the 4-byte header "WA" 6 3 in front of the client's first frame, every
//     frame a 3-byte big-endian length and the payload, spread over WebSocket messages in any
//     way. A wrong header, a text message, or a frame that does not open or decode ends the
//     connection (recorded as the connection's error). The server sends one frame per message,
//     unless the script asks for split or half-written frames.
//   - The responder of the Noise XX handshake (Noise_XX_25519_AESGCM_SHA256, prologue = the
//     header) in HandshakeMessage records: client hello {ephemeral}, server hello {ephemeral,
//     static, payload = certificate chain}, client finish {static, payload = ClientPayload}. The
//     chain is minted per connection under rootPublicKey() for the server's static key.
//   - After the handshake, one node per frame (flag byte, then the binary node form, both
//     directions) sealed with the transport keys. The login answer follows the connection's
//     script; info queries are answered as below.
//
// Info queries ("iq" with an "id"): the test's handler sees each first, then the extensions
// (addStanzaHandler); either may answer, stay silent, drop or close; otherwise the built-in
// answers are:
//   "encrypt" get <count/>       <iq type=result><count value=N/></iq>, N = serverPreKeyCount()
//   "encrypt" set (the upload)   checked and recorded (preKeyUploads()); result when sound, else
//                                error 400 "bad-request"; a sound upload adds its keys to N
//   "encrypt" get <key><user jid=…/>…</key>   the bundle fetch: <iq type=result><list> with one
//                                <user jid=…> per requested device, in order: for a device given
//                                to setPeerBundle <registration/><keys><identity/><key/>?<skey/>
//                                </keys>, for any other <error code="404" text="item-not-found"/>
//   "passive" set <passive/>|<active/>   result; recorded (passiveStates())
//   "w:p" get (keep-alive)       result (unless answerPings is off)
//   anything else                error 501 "feature-not-implemented"
// Other stanzas are only recorded: an "ib" with <unified_session id=…/> also lands in
// unifiedSessions().
//
// Connections: the n-th accepted connection (0-based index) runs the n-th script queued with
// queueScript(), or the default script once the queue is empty. send()/close()/drop() act on the
// newest connection whose handshake has finished.
//
// Threads: one I/O thread runs every connection (Boost.Asio); the IQ handler runs on it and must
// return quickly (to answer late, return Ignore and send() the answer later; send(), close() and
// drop() may be called from the handler itself). Every other member may be called from any
// thread. Every wait takes a time-out and returns on the event, never after a sleep. stop() (also run by the destructor) closes everything and joins the I/O thread;
// no handler runs after it returns.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/binary/node.hpp"
#include "tandri/util/clock.hpp"
#include "tandri/util/keys.hpp"
#include "testing/fakewa/script.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandri::testing {

struct FakeWAOptions {
  std::string host = "127.0.0.1";  // "127.0.0.1" or "::1"; anything else is refused
  uint16_t port = 0;               // 0 picks a free port
  ConnectionScript defaultScript;
  uint32_t preKeyCount = 0;  // the server's count of one-time pre-keys at start
  bool answerPings = true;
  // Times of the certificates and of "t" in "success"; the real clock when null. Must outlive
  // the server.
  const Clock* clock = nullptr;
};

// The client payload of one handshake, decoded.
struct ClientHandshake {
  Key32 clientStatic{};   // the client's long-term Noise public key
  pv::Bytes payload;      // the encoded ClientPayload as received
  bool registration = false;  // carries devicePairingData (an unpaired device)
  uint64_t username = 0;
  uint32_t device = 0;
  bool passive = false;
  bool pull = false;
};

struct ConnectionRecord {
  int index = 0;
  std::string target;                         // request target of the upgrade
  std::map<std::string, std::string> headers; // names in lower case
  std::optional<ClientHandshake> handshake;   // set once the client finish checked out
  std::string error;                          // why the server gave the connection up, if it did
  bool closed = false;                        // the connection has ended
  int clientCloseCode = 0;                    // close code the client sent (0: none)
};

struct ReceivedNode {
  int connection = 0;
  Node node;
};

struct UploadedPreKey {
  uint32_t id = 0;
  pv::Bytes pub;
  pv::Bytes signature;  // only for the signed pre-key
};

struct PreKeyUpload {
  int connection = 0;
  uint32_t registrationID = 0;
  uint8_t keyType = 0;
  pv::Bytes identity;
  std::vector<UploadedPreKey> keys;
  UploadedPreKey signedPreKey;
  // Empty when the upload is sound: registration of 4 bytes, key type 5, a 32-byte identity,
  // every key with a 3-byte id and a 32-byte value, and the signed pre-key's 64-byte XEdDSA
  // signature valid under the identity key over 0x05 ‖ its public key.
  std::string problem;
};

// What the server holds for another device, as the bundle fetch hands it out. Byte fields are
// sent as given (unchecked), so tests can serve malformed keys too.
struct PeerBundle {
  uint32_t registrationID = 0;
  pv::Bytes identity;
  std::optional<UploadedPreKey> preKey;  // the one-time pre-key, when the server has one left
  UploadedPreKey signedPreKey;
};

struct IqReply {
  enum class Kind { Builtin, Answer, Ignore, Drop, Close };
  Kind kind = Kind::Builtin;
  Node node;                          // with Answer
  std::chrono::milliseconds delay{0}; // with Answer: wall-clock wait before sending

  static IqReply builtin() { return {}; }
  static IqReply answer(Node n, std::chrono::milliseconds delay = {}) { return {Kind::Answer, std::move(n), delay}; }
  static IqReply ignore() { return {Kind::Ignore, {}, {}}; }
  static IqReply drop() { return {Kind::Drop, {}, {}}; }
  static IqReply close() { return {Kind::Close, {}, {}}; }
};
using IqHandler = std::function<IqReply(int connection, const Node& iq)>;
// An extension's handler (a fake phone, a fake peer, answers for one more namespace): sees every
// stanza received after the handshake, "ib" included.
using StanzaHandler = std::function<IqReply(int connection, const Node& stanza)>;
// Decides the login answer of a connection from its handshake (a fake phone knows which devices
// it has linked); nullopt keeps the connection's script. Runs on the I/O thread.
using LoginHook = std::function<std::optional<Login>(int connection, const ClientHandshake& hs)>;

class FakeWA {
 public:
  static pv::Result<std::unique_ptr<FakeWA>> start(FakeWAOptions opts = {});
  ~FakeWA();
  FakeWA(const FakeWA&) = delete;
  FakeWA& operator=(const FakeWA&) = delete;

  // "wss://127.0.0.1:<port>/ws/chat".
  std::string url() const;
  uint16_t port() const;
  // Path of the test CA's PEM file (removed by stop()).
  const std::string& caFile() const;
  const std::string& caPEM() const;
  const Key32& rootPublicKey() const;
  // The server's static Noise public key (what a good leaf certifies).
  const Key32& staticPublicKey() const;

  void setDefaultScript(ConnectionScript s);
  void queueScript(ConnectionScript s);
  void setIqHandler(IqHandler h);
  // Extensions are asked in the order added, after the IQ handler for an info query; the first
  // reply other than builtin() is taken. For a stanza that is not an info query builtin() means
  // no answer. They run on the I/O thread under the IQ handler's rules and cannot be removed.
  void addStanzaHandler(StanzaHandler h);
  // login answers decided by a test peer
  void setLoginHook(LoginHook h);
  void setAnswerPings(bool on);
  // A gate on logins: while held, a connection of a paired device gets no login answer (nor
  // the script's nodes after it) until releaseLogins() sends each held answer on its connection,
  // when that is still open, and lets later logins through. heldLogins() counts the waiting ones.
  void holdLogins();
  void releaseLogins();
  size_t heldLogins() const;
  void setPreKeyCount(uint32_t n);
  // The bundle served for device `jid` (its text form, e.g. "123:4@s.whatsapp.net").
  void setPeerBundle(const std::string& jid, PeerBundle b);

  // Sends `node` on the newest connection whose handshake finished. Fails when there is none or
  // it has ended.
  pv::Status send(const Node& node);
  void close(int code = 1000);
  void drop();

  // Closes the listener and cuts every connection; resume() listens on the same port again (for
  // tests of reconnects while the server is away).
  void pause();
  pv::Status resume();
  void stop();

  // Snapshots of what the server saw.
  std::vector<ReceivedNode> received() const;
  std::vector<ConnectionRecord> connections() const;
  std::vector<PreKeyUpload> preKeyUploads() const;
  uint32_t serverPreKeyCount() const;
  std::vector<bool> passiveStates() const;  // true for <passive/>, false for <active/>
  std::vector<std::string> unifiedSessions() const;
  int pings() const;

  // Awaitables. Each looks at everything recorded so far, then at what arrives, until `pred`
  // holds or `timeout` passes. `pred` runs under the record's lock: it must not call the server.
  using Predicate = std::function<bool(const ReceivedNode&)>;
  std::optional<ReceivedNode> waitForNode(const Predicate& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The first received node with this tag and, when given, this "xmlns".
  std::optional<ReceivedNode> waitForTag(const std::string& tag, const std::string& xmlns = "",
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Connection `index` exists and its handshake finished (true) or it ended without (false).
  bool waitForHandshake(int index, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool waitForClosed(int index, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool waitForPreKeyUploads(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool waitForHeldLogin(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool waitForPings(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The general form, for anything the snapshots can tell: `cond` (which may call the snapshot
  // members) is tried at once and again each time something new is recorded.
  bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  struct Impl;

 private:
  explicit FakeWA(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tandri::testing
