// Pre-key upkeep: the server's count of this device's one-time pre-keys, uploads (812 on the first
// login, 50 when the supply runs low), and the bundles of other devices.
//
// Node form of one key: "key" (one-time) or "skey" (signed) holding "id" (3 bytes big-endian: the
// low 24 bits of the id), "value" (32-byte public key) and, in "skey" only, "signature" (64 bytes).
// Upload content: "registration" (4 bytes BE), "type" (1 byte: 5), "identity" (32 bytes),
// "list" of "key" elements, then the signed pre-key as "skey".
#include "tandri/prekeys.hpp"

#include "common/format.hpp"
#include "tandri/binary/attrs.hpp"
#include "tandri/client.hpp"

namespace tandri {

namespace {

// Used twice by uploadPreKeys: as the batch size of later uploads, and as the server count from
// which a repeated upload is cancelled.
constexpr uint32_t WantedPreKeyCount = 50;
constexpr uint32_t InitialPreKeyCount = 812;

Blob bytesBlob(pv::ByteView b) { return Blob(pv::Bytes(b.begin(), b.end())); }

// Writes the low n bytes, filling from the end, and drops the higher ones: 0x01020304 gives 02 03
// 04 for n = 3 and all four bytes for n = 4.
pv::Bytes bigEndian(uint32_t v, int n) {
  pv::Bytes out(n);
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
  return out;
}

// The byte content of child `tag`, with the three refusal texts of a key element.
pv::Result<pv::ByteView> keyPart(const Node& node, const char* tag, const char* what, size_t want) {
  auto [child, found] = node.GetOptionalChildByTag({tag});
  if (!found) return pv::fail(pv::format("prekey node doesn't contain %s tag", what));
  const auto* blob = std::get_if<Blob>(&child->Content);
  if (!blob) return pv::fail(pv::format("prekey %s has unexpected content (%s)", what, kindName(child->Content)));
  if (blob->size() != want) {
    return pv::fail(pv::format("prekey %s has unexpected number of bytes (%d, expected %d)", what, blob->size(), want));
  }
  // The view points into the node's own bytes, so it must not outlive the node; nodeToPreKey
  // copies what it keeps.
  return blob->view();
}

}  // namespace

// The signature alone decides the form: a key that has one becomes "skey", any other "key". The
// upload uses this for both kinds.
Node preKeyToNode(const PreKey& key) {
  NodeList kids{Node{"id", std::nullopt, Blob(bigEndian(key.KeyID, 3))},
                Node{"value", std::nullopt, bytesBlob(key.Pub)}};
  if (key.Signature) {
    kids.push_back(Node{"signature", std::nullopt, bytesBlob(*key.Signature)});
    return Node{"skey", std::nullopt, std::move(kids)};
  }
  return Node{"key", std::nullopt, std::move(kids)};
}

NodeList preKeysToNodes(const std::vector<PreKey>& keys) {
  NodeList out;
  out.reserve(keys.size());
  for (const PreKey& k : keys) out.push_back(preKeyToNode(k));
  return out;
}

// Reverses preKeyToNode. The id bytes 01 02 03 give 0x010203 = 66051. Only the tag "skey" makes a
// signature required; in an element with another tag a signature child is not looked at.
pv::Result<PreKey> nodeToPreKey(const Node& node) {
  PreKey key;
  auto id = keyPart(node, "id", "ID", 3);
  if (!id) return pv::fail(id.error());
  key.KeyID = (uint32_t{(*id)[0]} << 16) | (uint32_t{(*id)[1]} << 8) | (*id)[2];
  auto value = keyPart(node, "value", "value", 32);
  if (!value) return pv::fail(value.error());
  std::copy(value->begin(), value->end(), key.Pub.begin());
  if (node.Tag == "skey") {
    auto sig = keyPart(node, "signature", "signature", 64);
    if (!sig) return pv::fail(sig.error());
    Signature64 s;
    std::copy(sig->begin(), sig->end(), s.begin());
    key.Signature = s;
  }
  return key;
}

// Any required part that is missing or has the wrong size refuses the whole bundle. An "error"
// child is looked for first, so that the server's reason is reported and not a missing field.
pv::Result<PreKeyBundle> nodeToPreKeyBundle(uint32_t deviceID, const Node& node) {
  if (auto [err, found] = node.GetOptionalChildByTag({"error"}); found) {
    return pv::fail(pv::format("got error getting prekeys: %s", Client::logText(*err)));
  }
  auto [reg, regFound] = node.GetOptionalChildByTag({"registration"});
  const auto* regBytes = regFound ? std::get_if<Blob>(&reg->Content) : nullptr;
  if (!regBytes || regBytes->size() != 4) return pv::fail("invalid registration ID in prekey response");
  PreKeyBundle b;
  const uint8_t* r = regBytes->data();
  // Big-endian, as in the upload: 00 00 01 02 gives 258. The size check above guarantees the four
  // bytes.
  b.RegistrationID = (uint32_t{r[0]} << 24) | (uint32_t{r[1]} << 16) | (uint32_t{r[2]} << 8) | r[3];
  b.DeviceID = deviceID;
  auto [keysNode, keysFound] = node.GetOptionalChildByTag({"keys"});
  // The key elements may sit inside a "keys" child or directly under the node; the registration is
  // read from the node itself in both cases.
  const Node& keys = keysFound ? *keysNode : node;
  auto [ident, identFound] = keys.GetOptionalChildByTag({"identity"});
  const auto* identBytes = identFound ? std::get_if<Blob>(&ident->Content) : nullptr;
  if (!identBytes || identBytes->size() != 32) return pv::fail("invalid identity key in prekey response");
  std::copy(identBytes->view().begin(), identBytes->view().end(), b.IdentityKey.begin());
  // The one-time pre-key is optional, and without it the bundle's two fields for it stay unset.
  // One that is present but malformed still refuses the bundle.
  if (auto [k, kFound] = keys.GetOptionalChildByTag({"key"}); kFound) {
    auto pk = nodeToPreKey(*k);
    if (!pk) return pv::fail(pv::errorf("invalid prekey in prekey response: %w", pk.error()));
    b.PreKeyID = pk->KeyID;
    b.PreKeyPublic = pk->Pub;
  }
  auto [sk, skFound] = keys.GetOptionalChildByTag({"skey"});
  auto spk = skFound ? nodeToPreKey(*sk) : pv::Result<PreKey>(pv::fail("prekey node doesn't contain skey tag"));
  if (!spk) return pv::fail(pv::errorf("invalid signed prekey in prekey response: %w", spk.error()));
  b.SignedPreKeyID = spk->KeyID;
  b.SignedPreKeyPublic = spk->Pub;
  // A signature is present here: the element was found by the tag "skey", and for that tag
  // nodeToPreKey either fills it or fails.
  b.SignedPreKeySignature = *spk->Signature;
  return b;
}

// Every failure gives a count of 0 beside the error. uploadPreKeys reads only the count, so for it
// a failed query looks like an empty supply and the upload goes ahead.
ServerPreKeyCount Client::getServerPreKeyCount(const Context& ctx) {
  infoQuery q;
  q.Namespace = "encrypt";
  q.Type = "get";
  q.To = ServerJID;
  q.Content = NodeList{Node{"count", std::nullopt, {}}};
  auto res = sendIQ(ctx, std::move(q));
  if (!res) return {0, pv::errorf("failed to get prekey count on server: %w", res.error())};
  auto ag = (*res)->GetChildByTag({"count"}).AttrGetter();
  int64_t v = ag.integer("value");
  if (!ag.ok()) return {0, ag.error()};
  return {v, {}};
}

// The lock is held for the whole upload, so a second caller waits and then meets the repeat guard.
// The steps run in order: generate, send, mark as uploaded, record the time, signal. A failure at
// one of them skips the rest.
void Client::uploadPreKeys(const Context& ctx, bool initialUpload) {
  std::lock_guard l(uploadPreKeysLock_);
  TimePoint last;
  {
    std::lock_guard m(miscMu_);
    last = lastPreKeyUpload_;
  }
  // A default TimePoint means that no upload has been recorded yet, so the guard does not apply.
  // Within the guard time the server is asked: 50 keys or more cancel the upload, 49 let it
  // continue.
  if (last != TimePoint{} && clock_.now() - last < settings_.preKeyRepeatGuard) {
    if (getServerPreKeyCount(ctx).count >= WantedPreKeyCount) {
      Log->Debugf("Canceling prekey upload request due to likely race condition");
      return;
    }
  }
  auto keys = Store->PreKeys->GetOrGenPreKeys(ctx, initialUpload ? InitialPreKeyCount : WantedPreKeyCount);
  if (!keys) {
    Log->Logf(failureLevel(keys.error(), Logger::Level::Error), "Failed to get prekeys to upload: %v", keys.error());
    return;
  }
  if (keys->empty()) {  // the store promises the requested number; an empty batch marks nothing
    Log->Errorf("Failed to get prekeys to upload: %v", pv::Error::make("store returned no prekeys"));
    return;
  }
  Log->Infof("Uploading %d new prekeys to server", keys->size());
  infoQuery q;
  q.Namespace = "encrypt";
  q.Type = "set";
  q.To = ServerJID;
  q.Content = NodeList{
      Node{"registration", std::nullopt, Blob(bigEndian(Store->RegistrationID, 4))},
      Node{"type", std::nullopt, Blob(pv::Bytes{5})},
      Node{"identity", std::nullopt, bytesBlob(Store->IdentityKey.Pub)},
      Node{"list", std::nullopt, preKeysToNodes(*keys)},
      preKeyToNode(Store->SignedPreKey),
  };
  // After a failed send the keys are not marked and the time is not recorded, so the repeat guard
  // does not hold back the next attempt.
  if (auto res = sendIQ(ctx, std::move(q)); !res) {
    Log->Logf(failureLevel(res.error(), Logger::Level::Error), "Failed to send request to upload prekeys: %v",
              res.error());
    return;
  }
  Log->Debugf("Got response to uploading prekeys");
  // Only the last id of the batch is passed, so this relies on the order in which the store
  // returned the keys. It happens after the server's answer, because marking earlier could count
  // keys the server never received.
  if (auto st = Store->PreKeys->MarkPreKeysAsUploaded(ctx, keys->back().KeyID); !st) {
    Log->Logf(failureLevel(st.error(), Logger::Level::Warn), "Failed to mark prekeys as uploaded: %v", st.error());
    return;
  }
  {
    std::lock_guard m(miscMu_);
    lastPreKeyUpload_ = clock_.now();
  }
  PreKeysUploaded.set();
}

// An answer with no children fails as a whole, while a problem with one user is kept in that
// user's entry and the others are still decoded. If a JID occurs twice, the later entry replaces
// the earlier.
pv::Result<PreKeyResps> preKeyRespsFromAnswer(const Node& answer) {
  if (answer.GetChildren().empty()) return pv::fail("got empty response to prekey request");
  PreKeyResps out;
  for (const Node& child : answer.GetChildByTag({"list"}).GetChildren()) {
    if (child.Tag != "user") continue;
    auto ag = child.AttrGetter();
    JID jid = ag.jid("jid");
    preKeyResp r;
    if (!ag.ok()) {
      // Nobody asked for a device the answer cannot name: keep the reason, decode nothing.
      r.err = ag.error();
    } else if (auto bundle = nodeToPreKeyBundle(jid.Device, child)) {
      r.bundle = std::move(*bundle);
    } else {
      r.err = bundle.error();
    }
    out[jid] = std::move(r);
  }
  return out;
}

// Asks for all the devices in a single request. An error means that the request failed or the
// answer was empty; failures of single devices are in the returned map.
pv::Result<PreKeyResps> Client::fetchPreKeys(const Context& ctx, const std::vector<JID>& users) {
  NodeList requests;
  requests.reserve(users.size());
  for (const JID& u : users) requests.push_back(Node{"user", AttrMap{{"jid", u}, {"reason", "identity"}}, {}});
  infoQuery q;
  q.Namespace = "encrypt";
  q.Type = "get";
  q.To = ServerJID;
  q.Content = NodeList{Node{"key", std::nullopt, std::move(requests)}};
  auto res = sendIQ(ctx, std::move(q));
  if (!res) return pv::fail(pv::errorf("failed to send prekey request: %w", res.error()));
  return preKeyRespsFromAnswer(**res);
}

// No value means an empty list or a failed request. Otherwise the map holds just the devices whose
// bundle was decoded, so a caller must expect some, or even all, of those it asked for to be
// absent.
std::optional<PreKeyBundles> Client::fetchPreKeysNoError(const Context& ctx, const std::vector<JID>& retryDevices) {
  if (retryDevices.empty()) return std::nullopt;
  auto resps = fetchPreKeys(ctx, retryDevices);
  if (!resps) {
    std::string list = "[";
    // The size is 1 while only the bracket is there, so the first device gets no space before it
    // and the result reads "[a b]".
    for (const JID& d : retryDevices) list += (list.size() > 1 ? " " : "") + d.toString();
    list += "]";
    Log->Warnf("Failed to fetch prekeys for %v with no existing session: %v", list, resps.error());
    return std::nullopt;
  }
  PreKeyBundles out;
  for (const JID& d : retryDevices) {
    auto it = resps->find(d);
    // A device the answer does not mention is left out without a log line, unlike one with an
    // error.
    if (it == resps->end()) continue;
    if (it->second.err) {
      Log->Warnf("Failed to fetch prekey for %s: %v", d, it->second.err);
    } else if (it->second.bundle) {
      out[d] = *it->second.bundle;
    }
  }
  return out;
}

}  // namespace tandri
