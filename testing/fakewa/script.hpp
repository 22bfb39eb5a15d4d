// What the loopback chat server does on one connection: how it answers the handshake and the
// login, and what it sends after that. Plain values, made by the test before the client connects.
//
// Node builders for the stanzas the chat server sends unasked ("success", "failure",
// "stream:error", "ib") and for answers to info queries live here too, so tests that push a node
// themselves build the same forms the script does.
#pragma once

#include "tandri/binary/node.hpp"
#include "testing/fakewa/cert_chain.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tandri::testing {

// Faults of the server hello (the second handshake message).
enum class HelloFault {
  None,
  Silence,         // no server hello at all: the client's hello time-out must fire
  Close,           // close the WebSocket instead of answering
  Garbage,         // a frame that is not a HandshakeMessage
  Ephemeral31,     // ephemeral key of 31 bytes
  Ephemeral33,     // ephemeral key of 33 bytes
  NoStatic,        // no encrypted static key
  NoPayload,       // no encrypted certificate chain
  Static33,        // the static key decrypts to 33 bytes
  BadStaticTag,    // the encrypted static key fails authentication
};

// How a connection ends after the scripted answer was sent.
enum class Ending {
  Keep,                // stays open (the default after "success" and silence)
  Close,               // WebSocket close 1000 (the default after "failure" and "stream:error")
  StreamEndThenClose,  // an "xmlstreamend" node, then close 1000
  Drop,                // TCP connection cut without a close frame
};

// The server's answer to the client payload.
struct Login {
  enum class Kind { Answer, Silence, Drop, Close };
  Kind kind = Kind::Answer;
  Node node;  // with Kind::Answer: the stanza sent

  // <success t=… lid=…/>; `t` defaults to the server clock's now (Unix seconds); an empty `lid`
  // leaves the attribute out.
  static Login success(std::string lid = "123456789012345@lid", std::optional<int64_t> t = {});
  // <failure reason=… [message=…] extra…/> (for 402: "code", "expire"; for 403:
  // "logout_message_header", "logout_message_subtext").
  static Login failure(int reason, AttrMap extra = {});
  // <stream:error code=…><conflict type=…/></stream:error>; an empty `code` or `conflictType`
  // leaves it out; `typeOnStreamError` puts the type on the stream:error itself instead of a
  // conflict child.
  static Login streamError(std::string code, std::string conflictType = "", bool typeOnStreamError = false);
  static Login silence();
  static Login drop();
  static Login close();
};

struct ConnectionScript {
  HelloFault hello = HelloFault::None;
  CertVariant cert = CertVariant::Good;
  // HTTP status that refuses the WebSocket upgrade (0: accept).
  int refuseStatus = 0;
  Login login = Login::success();
  // Wall-clock wait before the login answer (a slow server); 0 answers at once.
  std::chrono::milliseconds loginDelay{0};
  // Sent right after the login answer, in order (e.g. ibOffline(7)).
  std::vector<Node> afterLogin;
  // Unset: Keep after "success" and silence, Close after "failure" and "stream:error".
  std::optional<Ending> ending;

  // Framing faults of what the server sends.
  // Every frame goes out as two WebSocket messages, cut inside its 3-byte length.
  bool splitFrames = false;
  // After this many transport frames (those after the handshake), the next one is sent only up
  // to half its length and the connection is cut: a half-written frame. Negative: never.
  int cutAfterFrames = -1;
};

namespace nodes {

Node success(std::string lid, int64_t t);
Node failure(int reason, AttrMap extra = {});
Node streamError(std::string code, std::string conflictType = "", bool typeOnStreamError = false);
Node streamEnd();  // "xmlstreamend"
Node ibOffline(int count);
Node ibOfflinePreview(int total, int appdata, int message, int notification, int receipt);
Node ibChildren(NodeList children);

// <iq id=(request's id) from="s.whatsapp.net" type="result">content</iq>
Node iqResult(const Node& request, NodeContent content = {});
// <iq id=… from=… type="error"><error code=… text=…/></iq>
Node iqError(const Node& request, int code, std::string text);

}  // namespace nodes

}  // namespace tandri::testing
