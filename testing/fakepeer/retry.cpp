/*
 * Builds a retry receipt by taking a plain receipt of type "retry" and replacing its content with
 * the attempt count and the registration id, plus a "keys" child when a bundle is given. Numbers
 * and keys travel as binary blobs, and the numbers have fixed widths. Everything is derived from
 * the arguments, and nothing is sent or stored here.
 */
#include "testing/fakepeer/retry.hpp"

#include "testing/fakepeer/stanzas.hpp"

namespace tandri::testing {

namespace {

// Fills from the last byte backwards and drops bits that do not fit: 258 in 3 bytes gives 00 01
// 02.
pv::Bytes bigEndian(uint32_t v, int n) {
  pv::Bytes out(static_cast<size_t>(n));
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  return out;
}

Node blob(std::string tag, pv::Bytes b) { return Node{std::move(tag), std::nullopt, Blob(std::move(b))}; }

Node keyNode(std::string tag, const UploadedPreKey& k) {
  NodeList kids{blob("id", bigEndian(k.id, 3)), blob("value", k.pub)};
  // An empty signature marks a one-time pre-key, which gets no "signature" child.
  if (!k.signature.empty()) kids.push_back(blob("signature", k.signature));
  return Node{std::move(tag), std::nullopt, std::move(kids)};
}

}  // namespace

Node retryReceiptStanza(const JID& from, const std::string& id, int64_t t, int count, uint32_t registrationID,
                        const PeerBundle* keys) {
  // The given `t` replaces the current time that receiptStanza would set.
  Node r = receiptStanza(from, {id}, "retry", {{"t", std::to_string(t)}});
  NodeList kids{Node{"retry", AttrMap{{"count", std::to_string(count)}, {"id", id}, {"t", std::to_string(t)}, {"v", "1"}},
                     std::monostate{}},
                blob("registration", bigEndian(registrationID, 4))};
  if (keys) {
    NodeList k{blob("type", pv::Bytes{5}), blob("identity", keys->identity)};
    if (keys->preKey) k.push_back(keyNode("key", *keys->preKey));
    k.push_back(keyNode("skey", keys->signedPreKey));
    kids.push_back(Node{"keys", std::nullopt, std::move(k)});
  }
  r.Content = std::move(kids);
  return r;
}

}  // namespace tandri::testing
