/*
 * Recognises a client's pre-key upload query and unpacks it into a PreKeyUpload. The helpers
 * report trouble as text, an empty string meaning success, and the parser stops at the first
 * non-empty one and stores it in `problem`. Sizes are checked before bytes are used, so the
 * signature check at the end can rely on full-length keys.
 */
#include "testing/fakewa/prekey_upload.hpp"

#include "common/format.hpp"

namespace tandri::testing {

namespace {

// The first child with this tag, or null; later duplicates are ignored. The pointer refers into
// `n`, so `n` must outlive its use.
const Node* child(const Node& n, std::string_view tag) {
  auto v = n.GetChildrenByTag(tag);
  return v.empty() ? nullptr : v.front();
}

// The byte content of child `tag` when it has exactly `size` bytes, else a problem text.
std::string bytesOf(const Node& parent, std::string_view tag, size_t size, pv::Bytes& out) {
  const Node* c = child(parent, tag);
  if (!c) return pv::format("<%s> has no <%s>", parent.Tag, tag);
  const Blob* b = std::get_if<Blob>(&c->Content);
  if (!b) return pv::format("<%s> in <%s> holds %s, not bytes", tag, parent.Tag, std::string(kindName(c->Content)));
  if (b->size() != size) return pv::format("<%s> in <%s> has %d bytes, expected %d", tag, parent.Tag, b->size(), size);
  out = b->toBytes();
  return {};
}

// Shifts in one byte at a time: 00 01 02 gives 258. Four bytes fill the result, and longer input
// would lose its leading bytes.
uint32_t bigEndian(const pv::Bytes& b) {
  uint32_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

std::string readKey(const Node& n, bool isSigned, UploadedPreKey& key) {
  pv::Bytes id;
  if (auto p = bytesOf(n, "id", 3, id); !p.empty()) return p;
  key.id = bigEndian(id);
  if (auto p = bytesOf(n, "value", 32, key.pub); !p.empty()) return p;
  if (isSigned) return bytesOf(n, "signature", 64, key.signature);
  return {};
}

}  // namespace

// Looks only for the presence of "registration", not its content, so a malformed upload still
// reaches the parser and gets a problem text.
bool isPreKeyUpload(const Node& iq) {
  if (iq.Tag != "iq" || !iq.Attrs) return false;
  const auto* ns = iq.Attrs->find("xmlns");
  const auto* type = iq.Attrs->find("type");
  return ns && type && *ns == AttrValue(std::string("encrypt")) && *type == AttrValue(std::string("set")) &&
         child(iq, "registration") != nullptr;
}

PreKeyUpload parsePreKeyUpload(const Node& iq) {
  PreKeyUpload up;
  // Fills `up` as it goes, so fields read before a failure stay set in the result.
  auto check = [&]() -> std::string {
    pv::Bytes reg, type;
    if (auto p = bytesOf(iq, "registration", 4, reg); !p.empty()) return p;
    up.registrationID = bigEndian(reg);
    if (auto p = bytesOf(iq, "type", 1, type); !p.empty()) return p;
    up.keyType = type[0];
    if (up.keyType != 5) return pv::format("key type %d, expected 5", up.keyType);
    if (auto p = bytesOf(iq, "identity", 32, up.identity); !p.empty()) return p;
    const Node* list = child(iq, "list");
    if (!list) return "no <list>";
    // An empty list passes. A bad key ends the check, with the keys before it already in
    // `up.keys`.
    for (const Node& k : list->GetChildren()) {
      if (k.Tag != "key") return pv::format("<%s> in <list>, expected <key>", k.Tag);
      UploadedPreKey key;
      if (auto p = readKey(k, false, key); !p.empty()) return p;
      up.keys.push_back(std::move(key));
    }
    const Node* skey = child(iq, "skey");
    if (!skey) return "no <skey>";
    if (auto p = readKey(*skey, true, up.signedPreKey); !p.empty()) return p;
    // The copy fits because "identity" was accepted only at exactly 32 bytes.
    Key32 identity;
    std::copy(up.identity.begin(), up.identity.end(), identity.begin());
    // The signature covers 33 bytes, the type byte and then the key, so verifying the bare 32-byte
    // key would fail.
    pv::Bytes signedBytes{0x05};
    signedBytes.insert(signedBytes.end(), up.signedPreKey.pub.begin(), up.signedPreKey.pub.end());
    if (!verifySignature(identity, signedBytes, up.signedPreKey.signature)) {
      return "signed pre-key signature does not verify under the identity key";
    }
    return {};
  };
  up.problem = check();
  return up;
}

}  // namespace tandri::testing
