// FakePhone: the user's phone and its WhatsApp account, played on a FakeWA for pairing tests.
// Test-only; written from the pairing protocol, sharing nothing with the client's pairing code
// but the primitives (XEdDSA, X25519, HMAC, HKDF, AES).
//
// What it does on the server it is attached to:
//   - A registration connection (an unpaired device's handshake) is answered with a "pair-device"
//     query carrying `refs` pairing references instead of a login answer.
//   - scan(qr) is the user pointing the phone at a code: the text is parsed, its reference must
//     be one the server gave the connection whose Noise key the code names, still within its
//     life (the first reference for firstCodeLife, each further one codeLife more, on the
//     server's clock), on a connection still open. The phone then makes the device identity
//     (ADVDeviceIdentity: raw id, time, key index, E2EE), signs it with its account key over
//     6,0 ‖ details ‖ the code's identity key, wraps it in the HMAC container keyed with the
//     code's ADV secret (a hosted account: HOSTED types, 6,5 before the signed bytes and before
//     the HMAC's input) and pushes "pair-success" with the new device's address, LID, business
//     name and platform, on the server's newest connection (FakeWA::send): a scan while an
//     older client still reconnects goes to whichever handshake finished last.
//   - The client's answer: an error (code and text recorded), or the confirmation, whose device
//     signature (6,1 ‖ details ‖ identity key ‖ account key, by the code's identity key), details,
//     account signature, missing account key and key index are checked. A sound confirmation
//     makes the device known and is followed by stream error 515; the known device's later login
//     gets "success" with its LID, a device the phone refused gets failure 401, any other device
//     of the account (linked by an earlier server) "success" with the account's LID and its
//     device number.
//   - Faults (setFault): a wrong HMAC, a bad account signature, the server refusing the
//     confirmation (515 still follows; the device's login then fails with 401).
//   - With options.messages, the phone's end-to-end side (PhonePeer): a device linked here gets
//     the app-state keys and the initial history at its first login, any other of the account
//     the keys.
//   - "remove-companion-device" (a companion's logout) is answered and the device forgotten.
//   - Phone code and passkey: the phone's half of both (the wrapped ephemeral key, the key
//     bundle's unwrapping, the primary ephemeral identity) and answers to the client's "md" queries
//     of those flows.
//
// Threads: the handlers run on the server's I/O thread; every member may be called from any
// thread. The phone's state outlives the phone object as long as the server holds its handlers.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/binary/node.hpp"
#include "tandri/util/clock.hpp"
#include "tandri/util/keys.hpp"
#include "testing/fakephone/phone_peer.hpp"
#include "testing/fakewa/fake_wa.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandri::testing {

struct FakePhoneOptions {
  std::string user = "15551234567";      // the account's phone number
  // the account's LID user: the one the server's default login answer names, so a device
  // linked here and logging in to the plain server (a restart) keeps its LID
  std::string lidUser = "123456789012345";
  uint16_t firstDevice = 11;             // device number of the first linked companion
  std::string businessName = "Fern Bakery";
  std::string platform = "android";
  uint32_t keyIndex = 3;
  // A hosted account: the container and the device identity are HOSTED, so the HMAC and the
  // account signature both take the hosted prefix 6,5 (in place of the signature's 6,0).
  bool hosted = false;
  int refs = 6;
  std::chrono::seconds firstCodeLife{60}, codeLife{20};
  const Clock* clock = nullptr;  // the server's clock; the real one when null
  // The account's key (also the phone's Signal identity); none: a new account's, new with every
  // phone object. A device linked by an earlier phone object trusts only the same key.
  std::optional<KeyPair> accountKey;
  // The phone's end-to-end side (phone_peer.hpp: the app-state key share, history notices and
  // answers to history requests); none when absent. Its `user` is this account's.
  std::optional<PhonePeerOptions> messages;
};

// NoDeviceChild leaves the <device> child out of the pair-success; GroupDeviceAddress names a
// group address as the device. Both keep a valid HMAC and correct signatures.
enum class PhoneFault { None, WrongHMAC, BadAccountSignature, RefuseConfirmation, NoDeviceChild, GroupDeviceAddress };

// The fields of a QR text.
struct ScannedCode {
  std::string ref;
  Key32 noisePub{}, identityPub{};
  pv::Bytes advSecret;
  std::string clientType;
};

// What the phone saw of one scan.
struct PairOutcome {
  std::string requestID;
  JID device, lid;
  bool answered = false;   // the client answered (error or confirmation)
  bool confirmed = false;  // a sound confirmation
  int64_t errorCode = 0;
  std::string errorText;
  std::string problem;     // why a confirmation was not sound
  TimePoint scannedAt{}, answeredAt{};
};

// The phone's side of a phone-code pairing.
struct LinkCodeOffer {
  Node notification;     // "link_code_companion_reg" to hand to the client
  KeyPair companionKey;  // the ephemeral pair the companion's start operation made
};
struct LinkCodeResult {
  pv::Bytes wrappedBundle;
  Key32 companionIdentity{};
  pv::Bytes advSecret;  // what the phone derives: must equal the companion's new ADV secret
  std::string problem;
};

class FakePhone {
 public:
  FakePhone(FakeWA& server, FakePhoneOptions opts = {});
  ~FakePhone();
  FakePhone(const FakePhone&) = delete;
  FakePhone& operator=(const FakePhone&) = delete;

  static pv::Result<ScannedCode> parseQR(std::string_view text);
  // Pushes "pair-success" for the code, or says why the phone refused it.
  pv::Status scan(std::string_view qrText);
  void setFault(PhoneFault f);

  // The n-th scan's outcome (0-based) once the client answered it.
  std::optional<PairOutcome> waitAnswer(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<PairOutcome> outcomes() const;
  // Pairing references given out so far, in order.
  std::vector<std::string> refs() const;
  const KeyPair& accountKey() const;
  // The end-to-end side, when the options asked for one.
  PhonePeer* messages();

  // Phone code: the notification for a companion whose linking cache holds `linkingCode`,
  // `ref` and the returned key pair; then the phone's unwrapping of what the companion sent back.
  LinkCodeOffer offerLinkCode(const std::string& linkingCode, const std::string& ref);
  std::optional<LinkCodeResult> waitLinkCodeFinish(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Passkey: the continuation notification with the phone's ephemeral identity, its key pair
  // and nonce.
  struct PasskeyContinuation {
    Node notification;
    KeyPair phoneKey;
    pv::Bytes nonce;
  };
  PasskeyContinuation passkeyContinuation(size_t publicKeyLength = 32);

  struct State;

 private:
  FakeWA& server_;
  std::shared_ptr<State> s_;
  std::unique_ptr<PhonePeer> messages_;
};

}  // namespace tandri::testing
