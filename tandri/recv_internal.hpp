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

// Sender-key distribution message of `from` for `chat`, stored in the device's sender-key store.
void handleSenderKeyDistributionMessage(Client& cli, const Context& ctx, const JID& chat, const JID& from,
                                        pv::ByteView skdm);
// This device's own sender key in `chat` as a distribution message (created when missing).
pv::Result<pv::Bytes> ownSenderKeyDistribution(Client& cli, const Context& ctx, const JID& chat);

// Base attributes of a receipt for the received stanza `node`: "id", "to" = its "from", and its
// "recipient" and "participant" when present.
AttrMap buildBaseReceipt(const std::string& id, const Node& node);

// The text of an attribute as received ("" when absent), for copying it into an answer.
std::string attrText(const Node& node, std::string_view key);

}  // namespace tandri
