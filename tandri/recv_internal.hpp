// Internal pieces of the receiving road shared by its files (not part of the client's interface).
//
// Decrypted-event buffer key (the "ciphertext hash", bound by stored rows): SHA-256 over the
// part's ciphertext, then for each extra part one zero byte and its UTF-8 bytes, then two zero
// bytes. Extra parts: ["prekey", sender] for "pkmsg", ["normal", sender] for "msg",
// ["senderkey", chat, sender] for "skmsg", as JID text forms with the device.
//
// Padding of content version 2: 1..15 bytes each holding the padding length.
#pragma once

#include "tandri/client.hpp"

#include <array>
#include <string>
#include <vector>

namespace tandri {

using CiphertextHash = std::array<uint8_t, 32>;

CiphertextHash ciphertextHash(pv::ByteView ciphertext, const std::vector<std::string>& extra);

pv::Bytes padMessage(pv::ByteView plaintext);
bool isValidPadding(pv::ByteView plaintext);
// Version 3 is returned unchanged; "plaintext is empty"; "plaintext doesn't have expected padding".
pv::Result<pv::Bytes> unpadMessage(pv::ByteView plaintext, int64_t version);

struct DecryptResult {
  pv::Bytes plaintext;
  std::optional<CiphertextHash> hash;  // set when the buffer was used
};

// Pairwise part ("pkmsg" when isPreKey) from `from`; group part of `from` in `chat`.
pv::Result<DecryptResult> decryptDM(Client& cli, const Context& ctx, const Node& child, const JID& from, bool isPreKey,
                                    TimePoint serverTS);
pv::Result<DecryptResult> decryptGroupMsg(Client& cli, const Context& ctx, const Node& child, const JID& from,
                                          const JID& chat, TimePoint serverTS);
pv::Status clearUntrustedIdentity(Client& cli, const Context& ctx, const JID& target);

// The message secret of a received message (messageContextInfo.messageSecret), for the messages
// that later refer to it; an own root-secret distribution names the chat it belongs to.
void storeMessageSecret(Client& cli, const Context& ctx, const MessageInfo& info, const WAWebProtobufsE2E::Message& msg);

// A group stanza from a member's hosted device: its info names the member (the sender on the
// member's own server), but the hosted device's sessions and sender keys are its own and stay
// under the address the stanza names ("…@hosted", "…@hosted.lid"), where they have always been
// stored; two devices of one member never share Signal state. decryptMessages puts that address
// in the handlers' context; the address to store the stanza's sender-key distributions under.
extern const ContextKey<JID> kHostedGroupSender;
JID groupSenderKeyAddress(const Context& ctx, const JID& sender);

// Sender-key distribution message of `from` for `chat`, stored in the device's sender-key store.
void handleSenderKeyDistributionMessage(Client& cli, const Context& ctx, const JID& chat, const JID& from,
                                        pv::ByteView skdm);
// This device's own sender key in `chat` as a distribution message (created when missing).
pv::Result<pv::Bytes> ownSenderKeyDistribution(Client& cli, const Context& ctx, const JID& chat);

// Content version 3 (Messenger and Instagram envelopes). DecodeFBApplication fills `out` from a
// Messenger application; handleDecryptedArmadillo gives {handlerFailed, protobufFailed}.
pv::Status DecodeFBApplication(events::FBMessage& out, std::shared_ptr<const WAMsgApplication::MessageApplication> app);
pv::Result<std::shared_ptr<events::FBMessage>> decodeArmadillo(pv::ByteView plaintext);
std::pair<bool, bool> handleDecryptedArmadillo(Client& cli, const Context& ctx, const MessageInfo& info, pv::ByteView plaintext,
                                               int64_t retryCount);

// Base attributes of a receipt for the received stanza `node`: "id", "to" = its "from", and its
// "recipient" and "participant" when present.
AttrMap buildBaseReceipt(const std::string& id, const Node& node);

// The chat of a message stanza whose order the handler queue keeps (handler_queue.hpp), without
// the device: "recipient" for one of the own devices, else "from". A one-to-one chat goes by its
// LID when the stanza names it ("peer_recipient_lid" beside a recipient, "sender_lid" beside a
// sender), so a person's messages by phone number and by LID count as one chat.
std::string stanzaChat(const Node& node);

// The text of an attribute as received ("" when absent), for copying it into an answer.
std::string attrText(const Node& node, std::string_view key);

// Inside a receive batch (recv_batch.cpp): the stanza being handled on this thread failed before
// any plaintext was kept (a handler of an undecryptable message reported failure), so its whole
// savepoint is rolled back. Outside a batch: nothing.
void markReceiveStanzaFailed();
// Runs a decrypted message's handlers (`run` gives true when they failed) and gives whether they
// failed. Inside a receive batch under a savepoint of their own: their failure takes back what
// they wrote and prepared for after the commit, while the decryption and its buffered plaintext
// stay in the batch. Outside a batch `run` runs as it is.
bool runHandlersInSavepoint(Client& cli, const Context& ctx, const std::function<bool(const Context&)>& run);

}  // namespace tandri
