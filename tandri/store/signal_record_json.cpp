#include "tandri/store/signal_record_json.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <nlohmann/json.hpp>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "common/json_writer.hpp"
#include "tandri/store/signal_storage.pb.h"

namespace tandri::store {
namespace {

namespace pb = signalpb;
using nlohmann::json;
using pv::json::Writer;

constexpr uint8_t kDjbType = 5;

// ---- writing -------------------------------------------------------------------------------

// Base64 text never needs escaping, so it goes in as a finished JSON string.
void base64Value(Writer& w, pv::ByteView b) {
  std::string quoted;
  quoted.reserve((b.size() + 2) / 3 * 4 + 2);
  quoted += '"';
  quoted += pv::base64Encode(b);
  quoted += '"';
  w.raw(quoted);
}

void bytesOrNull(Writer& w, bool has, const std::string& b) {
  if (!has) {
    w.null();
    return;
  }
  base64Value(w, pv::view(b));
}

// Pending key exchange keys are kept as 32 raw bytes; the library's public keys carry the type byte.
std::string rawKey(const std::string& k) {
  if (k.size() == 33 && static_cast<uint8_t>(k[0]) == kDjbType) return k.substr(1);
  return k;
}

void rawKeyOrNull(Writer& w, bool has, const std::string& b) { bytesOrNull(w, has, rawKey(b)); }

void writeChain(Writer& w, const pb::SessionStructure::Chain& c) {
  w.beginObject();
  w.key("SenderRatchetKeyPublic");
  bytesOrNull(w, c.has_senderratchetkey(), c.senderratchetkey());
  w.key("SenderRatchetKeyPrivate");
  bytesOrNull(w, c.has_senderratchetkeyprivate() && !c.senderratchetkeyprivate().empty(), c.senderratchetkeyprivate());
  w.key("ChainKey").beginObject().key("Key");
  bytesOrNull(w, c.chainkey().has_key(), c.chainkey().key());
  w.key("Index").number(uint64_t{c.chainkey().index()}).endObject();
  w.key("MessageKeys").beginArray();
  for (const auto& k : c.messagekeys()) {
    w.beginObject().key("CipherKey");
    bytesOrNull(w, k.has_cipherkey(), k.cipherkey());
    w.key("MacKey");
    bytesOrNull(w, k.has_mackey(), k.mackey());
    w.key("IV");
    bytesOrNull(w, k.has_iv(), k.iv());
    w.key("Index").number(uint64_t{k.index()}).endObject();
  }
  w.endArray().endObject();
}

void writeState(Writer& w, const pb::SessionStructure& s) {
  w.beginObject();
  w.key("LocalIdentityPublic");
  bytesOrNull(w, s.has_localidentitypublic(), s.localidentitypublic());
  w.key("LocalRegistrationID").number(uint64_t{s.localregistrationid()});
  w.key("NeedsRefresh").boolean(s.needsrefresh());
  w.key("PendingKeyExchange");
  if (s.has_pendingkeyexchange()) {
    const auto& p = s.pendingkeyexchange();
    w.beginObject().key("Sequence").number(uint64_t{p.sequence()});
    w.key("LocalBaseKeyPublic");
    rawKeyOrNull(w, p.has_localbasekey(), p.localbasekey());
    w.key("LocalBaseKeyPrivate");
    rawKeyOrNull(w, p.has_localbasekeyprivate(), p.localbasekeyprivate());
    w.key("LocalRatchetKeyPublic");
    rawKeyOrNull(w, p.has_localratchetkey(), p.localratchetkey());
    w.key("LocalRatchetKeyPrivate");
    rawKeyOrNull(w, p.has_localratchetkeyprivate(), p.localratchetkeyprivate());
    w.key("LocalIdentityKeyPublic");
    rawKeyOrNull(w, p.has_localidentitykey(), p.localidentitykey());
    w.key("LocalIdentityKeyPrivate");
    rawKeyOrNull(w, p.has_localidentitykeyprivate(), p.localidentitykeyprivate());
    w.endObject();
  } else {
    w.null();
  }
  w.key("PendingPreKey");
  if (s.has_pendingprekey()) {
    const auto& p = s.pendingprekey();
    w.beginObject().key("PreKeyID");
    if (p.has_prekeyid()) {
      w.beginObject().key("Value").number(uint64_t{p.prekeyid()}).key("IsEmpty").boolean(false).endObject();
    } else {
      w.null();
    }
    w.key("SignedPreKeyID").number(int64_t{p.signedprekeyid()});
    w.key("BaseKey");
    bytesOrNull(w, p.has_basekey(), p.basekey());
    w.endObject();
  } else {
    w.null();
  }
  w.key("PreviousCounter").number(uint64_t{s.previouscounter()});
  w.key("ReceiverChains").beginArray();
  for (const auto& c : s.receiverchains()) writeChain(w, c);
  w.endArray();
  w.key("RemoteIdentityPublic");
  bytesOrNull(w, s.has_remoteidentitypublic(), s.remoteidentitypublic());
  w.key("RemoteRegistrationID").number(uint64_t{s.remoteregistrationid()});
  w.key("RootKey");
  bytesOrNull(w, s.has_rootkey(), s.rootkey());
  w.key("SenderBaseKey");
  bytesOrNull(w, s.has_alicebasekey(), s.alicebasekey());
  w.key("SenderChain");
  if (s.has_senderchain()) {
    writeChain(w, s.senderchain());
  } else {
    w.null();
  }
  w.key("SessionVersion").number(uint64_t{s.sessionversion()});
  w.endObject();
}

// IV (16) and cipher key (32) of a sender message key from its seed.
pv::Status deriveSenderMessageKey(const std::string& seed, uint8_t out[48]) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  static const char info[] = "WhisperGroup";
  static const uint8_t zeroSalt[32] = {};
  size_t n = 48;
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, zeroSalt, sizeof zeroSalt) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const uint8_t*>(seed.data()), static_cast<int>(seed.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const uint8_t*>(info), sizeof info - 1) == 1 &&
            EVP_PKEY_derive(ctx, out, &n) == 1 && n == 48;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return pv::fail("failed to derive sender message key");
  return {};
}

// ---- reading -------------------------------------------------------------------------------

// Reads keys of one JSON object; the first misfit sticks and names the key path.
class Reader {
 public:
  Reader(const json& obj, std::string path, std::string* err) : obj_(obj), path_(std::move(path)), err_(err) {}

  bool ok() const { return err_->empty(); }

  const json* get(const char* key) const {
    if (!ok() || !obj_.is_object()) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  // Bytes: absent for null, a missing key or "".
  bool bytes(const char* key, std::string* out) {
    const json* v = get(key);
    if (!v) return false;
    if (!v->is_string()) return fault(key, "expected a base64 string");
    const auto& s = v->get_ref<const std::string&>();
    if (s.empty()) return false;
    auto d = pv::base64Decode(s);
    if (!d) return fault(key, d.error().message());
    out->assign(d->begin(), d->end());
    return true;
  }

  uint64_t number(const char* key, int64_t min, int64_t max) {
    const json* v = get(key);
    if (!v) return 0;
    if (!v->is_number_integer()) return fault(key, "expected an integer"), 0;
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(max)) return fault(key, "number out of range"), 0;
      return u;
    }
    int64_t i = v->get<int64_t>();
    if (i < min || i > max) return fault(key, "number out of range"), 0;
    return static_cast<uint64_t>(i);
  }

  bool boolean(const char* key) {
    const json* v = get(key);
    if (!v) return false;
    if (!v->is_boolean()) return fault(key, "expected a boolean");
    return v->get<bool>();
  }

  // A nested object, or nullptr when absent.
  const json* object(const char* key) {
    const json* v = get(key);
    if (v && !v->is_object()) return fault(key, "expected an object"), nullptr;
    return v;
  }

  const json* array(const char* key) {
    const json* v = get(key);
    if (v && !v->is_array()) return fault(key, "expected an array"), nullptr;
    return v;
  }

  Reader sub(const json& v, const std::string& name) const { return Reader(v, path_ + "." + name, err_); }

  bool fault(const char* key, std::string_view what) {
    if (ok()) *err_ = pv::format("%s.%s: %s", path_, key, what);
    return false;
  }

 private:
  const json& obj_;
  std::string path_;
  std::string* err_;
};

constexpr int64_t kU32 = 0xFFFFFFFFll;

std::string withType(const std::string& raw) {
  if (raw.size() != 32) return raw;
  std::string k(1, static_cast<char>(kDjbType));
  return k + raw;
}

void readChain(Reader r, pb::SessionStructure::Chain* c) {
  std::string b;
  if (r.bytes("SenderRatchetKeyPublic", &b)) c->set_senderratchetkey(b);
  if (r.bytes("SenderRatchetKeyPrivate", &b)) c->set_senderratchetkeyprivate(b);
  if (const json* ck = r.object("ChainKey")) {
    Reader k = r.sub(*ck, "ChainKey");
    auto* out = c->mutable_chainkey();
    if (k.bytes("Key", &b)) out->set_key(b);
    out->set_index(static_cast<uint32_t>(k.number("Index", 0, kU32)));
  }
  if (const json* mks = r.array("MessageKeys")) {
    for (size_t i = 0; i < mks->size() && r.ok(); i++) {
      Reader m = r.sub((*mks)[i], pv::format("MessageKeys[%d]", i));
      if (!(*mks)[i].is_object()) {
        m.fault("", "expected an object");
        break;
      }
      auto* out = c->add_messagekeys();
      if (m.bytes("CipherKey", &b)) out->set_cipherkey(b);
      if (m.bytes("MacKey", &b)) out->set_mackey(b);
      if (m.bytes("IV", &b)) out->set_iv(b);
      out->set_index(static_cast<uint32_t>(m.number("Index", 0, kU32)));
    }
  }
}

void readState(Reader r, pb::SessionStructure* s) {
  std::string b;
  if (r.bytes("LocalIdentityPublic", &b)) s->set_localidentitypublic(b);
  s->set_localregistrationid(static_cast<uint32_t>(r.number("LocalRegistrationID", 0, kU32)));
  s->set_needsrefresh(r.boolean("NeedsRefresh"));
  if (const json* p = r.object("PendingKeyExchange")) {
    Reader k = r.sub(*p, "PendingKeyExchange");
    auto* out = s->mutable_pendingkeyexchange();
    out->set_sequence(static_cast<uint32_t>(k.number("Sequence", 0, kU32)));
    if (k.bytes("LocalBaseKeyPublic", &b)) out->set_localbasekey(withType(b));
    if (k.bytes("LocalBaseKeyPrivate", &b)) out->set_localbasekeyprivate(b);
    if (k.bytes("LocalRatchetKeyPublic", &b)) out->set_localratchetkey(withType(b));
    if (k.bytes("LocalRatchetKeyPrivate", &b)) out->set_localratchetkeyprivate(b);
    if (k.bytes("LocalIdentityKeyPublic", &b)) out->set_localidentitykey(withType(b));
    if (k.bytes("LocalIdentityKeyPrivate", &b)) out->set_localidentitykeyprivate(b);
  }
  if (const json* p = r.object("PendingPreKey")) {
    Reader k = r.sub(*p, "PendingPreKey");
    auto* out = s->mutable_pendingprekey();
    if (const json* id = k.object("PreKeyID")) {
      Reader i = k.sub(*id, "PreKeyID");
      uint32_t v = static_cast<uint32_t>(i.number("Value", 0, kU32));
      if (!i.boolean("IsEmpty")) out->set_prekeyid(v);
    }
    out->set_signedprekeyid(static_cast<int32_t>(k.number("SignedPreKeyID", INT32_MIN, INT32_MAX)));
    if (k.bytes("BaseKey", &b)) out->set_basekey(b);
  }
  s->set_previouscounter(static_cast<uint32_t>(r.number("PreviousCounter", 0, kU32)));
  if (const json* chains = r.array("ReceiverChains")) {
    for (size_t i = 0; i < chains->size() && r.ok(); i++) {
      Reader c = r.sub((*chains)[i], pv::format("ReceiverChains[%d]", i));
      if (!(*chains)[i].is_object()) {
        c.fault("", "expected an object");
        break;
      }
      readChain(c, s->add_receiverchains());
    }
  }
  if (r.bytes("RemoteIdentityPublic", &b)) s->set_remoteidentitypublic(b);
  s->set_remoteregistrationid(static_cast<uint32_t>(r.number("RemoteRegistrationID", 0, kU32)));
  if (r.bytes("RootKey", &b)) s->set_rootkey(b);
  if (r.bytes("SenderBaseKey", &b)) s->set_alicebasekey(b);
  if (const json* c = r.object("SenderChain")) readChain(r.sub(*c, "SenderChain"), s->mutable_senderchain());
  s->set_sessionversion(static_cast<uint32_t>(r.number("SessionVersion", 0, kU32)));
}

pv::Result<json> parseObject(std::string_view text, const char* what) {
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return pv::fail(pv::format("invalid %s JSON", what));
  if (!doc.is_object()) return pv::fail(pv::format("%s JSON is not an object", what));
  return doc;
}

template <class M>
pv::Result<pv::Bytes> encode(const M& m) {
  pv::Bytes out(m.ByteSizeLong());
  if (!m.SerializeToArray(out.data(), static_cast<int>(out.size()))) return pv::fail("failed to encode record");
  return out;
}

}  // namespace

pv::Result<std::string> sessionRecordToJSON(pv::ByteView bytes) {
  pb::RecordStructure rec;
  if (!rec.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return pv::fail("invalid session record bytes");
  Writer w;
  w.beginObject().key("SessionState");
  if (rec.has_currentsession()) {
    writeState(w, rec.currentsession());
  } else {
    w.null();
  }
  w.key("PreviousStates").beginArray();
  for (const auto& s : rec.previoussessions()) writeState(w, s);
  w.endArray().endObject();
  return w.take();
}

pv::Result<pv::Bytes> sessionRecordFromJSON(std::string_view text) {
  auto doc = parseObject(text, "session");
  if (!doc) return pv::fail(doc.error());
  std::string err;
  Reader r(*doc, "session", &err);
  pb::RecordStructure rec;
  if (const json* s = r.object("SessionState")) readState(r.sub(*s, "SessionState"), rec.mutable_currentsession());
  if (const json* prev = r.array("PreviousStates")) {
    for (size_t i = 0; i < prev->size() && r.ok(); i++) {
      Reader p = r.sub((*prev)[i], pv::format("PreviousStates[%d]", i));
      if (!(*prev)[i].is_object()) {
        p.fault("", "expected an object");
        break;
      }
      readState(p, rec.add_previoussessions());
    }
  }
  if (!err.empty()) return pv::fail(err);
  return encode(rec);
}

pv::Result<std::string> senderKeyRecordToJSON(pv::ByteView bytes) {
  pb::SenderKeyRecordStructure rec;
  if (!rec.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return pv::fail("invalid sender key record bytes");
  }
  Writer w;
  w.beginObject().key("SenderKeyStates").beginArray();
  for (const auto& s : rec.senderkeystates()) {
    w.beginObject().key("Keys").beginArray();
    for (const auto& k : s.sendermessagekeys()) {
      uint8_t derived[48];
      if (auto st = deriveSenderMessageKey(k.seed(), derived); !st) return pv::fail(st.error());
      w.beginObject().key("Iteration").number(uint64_t{k.iteration()});
      base64Value(w.key("IV"), pv::ByteView(derived, 16));
      base64Value(w.key("CipherKey"), pv::ByteView(derived + 16, 32));
      w.key("Seed");
      bytesOrNull(w, k.has_seed(), k.seed());
      w.endObject();
      pv::wipe(derived, sizeof derived);
    }
    w.endArray();
    w.key("KeyID").number(uint64_t{s.senderkeyid()});
    w.key("SenderChainKey").beginObject().key("Iteration").number(uint64_t{s.senderchainkey().iteration()});
    w.key("ChainKey");
    bytesOrNull(w, s.senderchainkey().has_seed(), s.senderchainkey().seed());
    w.endObject();
    const auto& sk = s.sendersigningkey();
    w.key("SigningKeyPrivate");
    bytesOrNull(w, sk.has_private_() && !sk.private_().empty(), sk.private_());
    w.key("SigningKeyPublic");
    bytesOrNull(w, sk.has_public_(), sk.public_());
    w.endObject();
  }
  w.endArray().endObject();
  return w.take();
}

pv::Result<pv::Bytes> senderKeyRecordFromJSON(std::string_view text) {
  auto doc = parseObject(text, "sender key");
  if (!doc) return pv::fail(doc.error());
  std::string err;
  Reader r(*doc, "senderKey", &err);
  pb::SenderKeyRecordStructure rec;
  std::string b;
  if (const json* states = r.array("SenderKeyStates")) {
    for (size_t i = 0; i < states->size() && r.ok(); i++) {
      Reader s = r.sub((*states)[i], pv::format("SenderKeyStates[%d]", i));
      if (!(*states)[i].is_object()) {
        s.fault("", "expected an object");
        break;
      }
      auto* out = rec.add_senderkeystates();
      if (const json* keys = s.array("Keys")) {
        for (size_t j = 0; j < keys->size() && s.ok(); j++) {
          Reader k = s.sub((*keys)[j], pv::format("Keys[%d]", j));
          if (!(*keys)[j].is_object()) {
            k.fault("", "expected an object");
            break;
          }
          auto* mk = out->add_sendermessagekeys();
          mk->set_iteration(static_cast<uint32_t>(k.number("Iteration", 0, kU32)));
          if (k.bytes("Seed", &b)) mk->set_seed(b);
        }
      }
      out->set_senderkeyid(static_cast<uint32_t>(s.number("KeyID", 0, kU32)));
      auto* ck = out->mutable_senderchainkey();
      if (const json* c = s.object("SenderChainKey")) {
        Reader cr = s.sub(*c, "SenderChainKey");
        ck->set_iteration(static_cast<uint32_t>(cr.number("Iteration", 0, kU32)));
        if (cr.bytes("ChainKey", &b)) ck->set_seed(b);
      }
      auto* sk = out->mutable_sendersigningkey();
      if (s.bytes("SigningKeyPrivate", &b)) sk->set_private_(b);
      if (s.bytes("SigningKeyPublic", &b)) sk->set_public_(b);
    }
  }
  if (!err.empty()) return pv::fail(err);
  return encode(rec);
}

}  // namespace tandri::store
