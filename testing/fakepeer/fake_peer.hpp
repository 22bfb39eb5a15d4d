// FakePeer: one device of another WhatsApp account (or another device of the user's own), for
// the protocol client's receiving and sending tests. Test-only; never linked into a program that
// ships.
//
// It is a Signal identity of its own on libsignal-protocol-c with plain in-memory stores (it does
// not use the device store or its adapter, so a conversation with the client checks the client
// against the library alone). It talks to the client only through the loopback server:
//   - publishBundle puts this device's bundle (registration id, identity, a new one-time pre-key
//     and a signed pre-key) on the server (FakeWA::setPeerBundle), for the client's bundle fetch;
//   - startSession reads the client's uploaded pre-keys (FakeWA::preKeyUploads) and builds a
//     pairwise session to the client device from them, as a sender that fetched the bundle;
//   - encrypt / groupEncrypt make "enc" parts: "pkmsg" until the client has answered over the
//     session (then "msg"), "skmsg" under this device's sender key of a group, whose distribution
//     message (SKDM) senderKeyDistribution gives;
//   - decrypt / decryptStanza read what the client sends to it ("pkmsg", "msg", "skmsg"), with the
//     padding removed and SKDMs inside decrypted messages processed on the way.
//
// Plaintexts of content version 2 are padded as the protocol pads them: n bytes of value n,
// 1 <= n <= 15, appended to the encoded message. Stanzas and messages are built by stanzas.hpp.
//
// Signal addresses are the protocol's: the JID's SignalAddressUser and its device number;
// sender-key names are (the group JID's text form, the sender's Signal address).
//
// Threads: one FakePeer is used from one thread at a time (the test's); several peers may work
// at once. Every library call takes the library's process-wide lock through its context.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/binary/node.hpp"
#include "tandri/types/jid.hpp"
#include "tandri/util/keys.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandri::testing {

class FakeWA;
struct PeerBundle;

// One encrypted part: its "type" ("pkmsg", "msg" or "skmsg") and its ciphertext.
struct EncPart {
  std::string type;
  pv::Bytes ciphertext;
};

// One part of a stanza that the client sent, decrypted.
struct DecryptedPart {
  std::string type;      // "pkmsg", "msg" or "skmsg"
  pv::Bytes plaintext;   // padding removed
};

// The keys of a receiving device, for a peer that shares another device's identity (a twin that
// decrypts the same ciphertexts with the bare library, as the benchmarks compare).
struct PeerKeys {
  KeyPair identity;
  uint32_t registrationID = 0;
  PreKey signedPreKey;              // with its signature
  std::vector<PreKey> preKeys;      // one-time pre-keys
};

class FakePeer {
 public:
  // A new identity (fresh identity key and registration id) for the device `jid`
  // (e.g. "5550001:2@s.whatsapp.net" or "88000111:0@lid").
  explicit FakePeer(JID jid);
  // A device with the given keys instead of new ones.
  FakePeer(JID jid, const PeerKeys& keys);
  // A device with the given identity key and a new registration id (a phone, whose identity
  // is its account key).
  FakePeer(JID jid, const KeyPair& identity);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  const JID& jid() const;
  uint32_t registrationID() const;
  Key32 identityPublic() const;

  // A bundle of this device: a new one-time pre-key (unless withOneTimeKey is false) and a new
  // signed pre-key, both kept here for the pre-key message that will come back.
  PeerBundle makeBundle(bool withOneTimeKey = true);
  // Serves makeBundle() on the server for the client's bundle fetch of this device.
  void publishBundle(FakeWA& server, bool withOneTimeKey = true);
  // Builds a pairwise session to `device` from its bundle, as a sender does after a fetch.
  pv::Status startSessionFromBundle(const JID& device, const PeerBundle& bundle);

  // Builds a pairwise session to `device` from the newest upload the server recorded: its
  // registration id, identity, signed pre-key and one of its one-time pre-keys. Pre-keys are
  // handed out in upload order across all peers of the process (wrapping around), so two peers
  // do not spend the same key. Fails when the server recorded no sound upload.
  pv::Status startSession(const FakeWA& server, const JID& device);
  bool hasSession(const JID& device) const;
  // Forgets the session (the next startSession makes a new one, as after a reinstall).
  void dropSession(const JID& device);
  // Takes over a session record in the library's serialised form (a twin that continues where
  // another holder of the same keys stands).
  void importSession(const JID& device, pv::ByteView record);

  // Pairwise encryption of `plaintext` for `device`; padded unless `pad` is false (content
  // version 3 is not padded).
  pv::Result<EncPart> encrypt(const JID& device, pv::ByteView plaintext, bool pad = true);

  // This device's sender key in `group` as a serialised distribution message (creates the key
  // on first use).
  pv::Result<pv::Bytes> senderKeyDistribution(const JID& group);
  // An "skmsg" part under this device's sender key of `group` (created on first use).
  pv::Result<EncPart> groupEncrypt(const JID& group, pv::ByteView plaintext, bool pad = true);

  // Decrypts a pairwise part from `from` and removes the padding (unless `padded` is false).
  pv::Result<pv::Bytes> decrypt(const JID& from, const std::string& type, pv::ByteView ciphertext, bool padded = true);
  // Stores the sender key that `from` distributed for `group`.
  pv::Status processSenderKeyDistribution(const JID& group, const JID& from, pv::ByteView skdm);
  pv::Result<pv::Bytes> groupDecrypt(const JID& group, const JID& from, pv::ByteView ciphertext, bool padded = true);

  // Every part of a "message" stanza that the client sent and that is meant for this device:
  // its direct "enc" children, the "enc" of the "participants"/"to" child whose "jid" is this
  // device, and an "skmsg" under the group named by the stanza's "to". `from` is the client's
  // device address. A decrypted WhatsApp message that carries a sender-key distribution message
  // has it processed before the next part, so a group fan-out reads in one call.
  pv::Result<std::vector<DecryptedPart>> decryptStanza(const Node& stanza, const JID& from);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Padding of content version 2: n bytes of value n, 1..15. `n` = 0 picks a random length.
pv::Bytes padPlaintext(pv::ByteView plaintext, uint8_t n = 0);
// Fails unless the text ends with b bytes of value b (b = its last byte).
pv::Result<pv::Bytes> unpadPlaintext(pv::ByteView plaintext);

}  // namespace tandri::testing
