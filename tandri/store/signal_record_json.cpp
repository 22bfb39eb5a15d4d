#include "tandri/store/signal_record_json.hpp"

#include <google/protobuf/arena.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <charconv>
#include <cstring>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "tandri/store/json_pull.hpp"
#include "tandri/store/signal_storage.pb.h"

namespace tandri::store {
namespace {

namespace pb = signalpb;

constexpr uint8_t kDjbType = 5;

// Records are parsed and built on an arena: a session holds dozens of byte fields, and one
// allocation per field was a fifth of the conversion time. The first block sits on the stack.
struct RecordArena {
  alignas(8) char first[16384];
  google::protobuf::Arena arena{options()};
  google::protobuf::ArenaOptions options() {
    google::protobuf::ArenaOptions o;
    o.initial_block = first;
    o.initial_block_size = sizeof first;
    return o;
  }
};

// ---- writing -------------------------------------------------------------------------------

// Compact JSON appended straight into one string. The keys are fixed ASCII and base64 needs no
// escaping, so nothing is escaped; the output is byte for byte what a general JSON writer gives.
class Out {
 public:
  explicit Out(size_t expect) { s_.reserve(expect); }

  // `text` is literal JSON: punctuation and quoted keys, e.g. ",\"RootKey\":".
  Out& lit(std::string_view text) {
    s_.append(text);
    return *this;
  }
  Out& null() { return lit("null"); }
  Out& boolean(bool b) { return lit(b ? "true" : "false"); }
  Out& number(uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    s_.append(buf, r.ptr);
    return *this;
  }
  Out& number(int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    s_.append(buf, r.ptr);
    return *this;
  }
  // Standard padded base64 in quotes.
  Out& base64(const uint8_t* d, size_t n) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t at = s_.size();
    s_.resize(at + (n + 2) / 3 * 4 + 2);
    char* o = s_.data() + at;
    *o++ = '"';
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
      uint32_t v = uint32_t(d[i]) << 16 | uint32_t(d[i + 1]) << 8 | d[i + 2];
      o[0] = kAlphabet[v >> 18];
      o[1] = kAlphabet[v >> 12 & 63];
      o[2] = kAlphabet[v >> 6 & 63];
      o[3] = kAlphabet[v & 63];
      o += 4;
    }
    if (i < n) {
      uint32_t v = uint32_t(d[i]) << 16 | (i + 1 < n ? uint32_t(d[i + 1]) << 8 : 0);
      o[0] = kAlphabet[v >> 18];
      o[1] = kAlphabet[v >> 12 & 63];
      o[2] = i + 1 < n ? kAlphabet[v >> 6 & 63] : '=';
      o[3] = '=';
      o += 4;
    }
    *o = '"';
    return *this;
  }
  Out& base64(std::string_view b) { return base64(reinterpret_cast<const uint8_t*>(b.data()), b.size()); }
  Out& bytesOrNull(bool has, std::string_view b) { return has ? base64(b) : null(); }

  std::string take() { return std::move(s_); }

 private:
  std::string s_;
};

// Pending key exchange keys are kept as 32 raw bytes; the library's public keys carry the type byte.
std::string_view rawKey(std::string_view k) {
  if (k.size() == 33 && static_cast<uint8_t>(k[0]) == kDjbType) k.remove_prefix(1);
  return k;
}

void writeChain(Out& w, const pb::SessionStructure::Chain& c) {
  w.lit("{\"SenderRatchetKeyPublic\":").bytesOrNull(c.has_senderratchetkey(), c.senderratchetkey());
  w.lit(",\"SenderRatchetKeyPrivate\":")
      .bytesOrNull(c.has_senderratchetkeyprivate() && !c.senderratchetkeyprivate().empty(), c.senderratchetkeyprivate());
  w.lit(",\"ChainKey\":{\"Key\":").bytesOrNull(c.chainkey().has_key(), c.chainkey().key());
  w.lit(",\"Index\":").number(uint64_t{c.chainkey().index()}).lit("},\"MessageKeys\":[");
  bool first = true;
  for (const auto& k : c.messagekeys()) {
    w.lit(first ? "{\"CipherKey\":" : ",{\"CipherKey\":").bytesOrNull(k.has_cipherkey(), k.cipherkey());
    w.lit(",\"MacKey\":").bytesOrNull(k.has_mackey(), k.mackey());
    w.lit(",\"IV\":").bytesOrNull(k.has_iv(), k.iv());
    w.lit(",\"Index\":").number(uint64_t{k.index()}).lit("}");
    first = false;
  }
  w.lit("]}");
}

void writeState(Out& w, const pb::SessionStructure& s) {
  w.lit("{\"LocalIdentityPublic\":").bytesOrNull(s.has_localidentitypublic(), s.localidentitypublic());
  w.lit(",\"LocalRegistrationID\":").number(uint64_t{s.localregistrationid()});
  w.lit(",\"NeedsRefresh\":").boolean(s.needsrefresh());
  w.lit(",\"PendingKeyExchange\":");
  if (s.has_pendingkeyexchange()) {
    const auto& p = s.pendingkeyexchange();
    w.lit("{\"Sequence\":").number(uint64_t{p.sequence()});
    w.lit(",\"LocalBaseKeyPublic\":").bytesOrNull(p.has_localbasekey(), rawKey(p.localbasekey()));
    w.lit(",\"LocalBaseKeyPrivate\":").bytesOrNull(p.has_localbasekeyprivate(), rawKey(p.localbasekeyprivate()));
    w.lit(",\"LocalRatchetKeyPublic\":").bytesOrNull(p.has_localratchetkey(), rawKey(p.localratchetkey()));
    w.lit(",\"LocalRatchetKeyPrivate\":").bytesOrNull(p.has_localratchetkeyprivate(), rawKey(p.localratchetkeyprivate()));
    w.lit(",\"LocalIdentityKeyPublic\":").bytesOrNull(p.has_localidentitykey(), rawKey(p.localidentitykey()));
    w.lit(",\"LocalIdentityKeyPrivate\":").bytesOrNull(p.has_localidentitykeyprivate(), rawKey(p.localidentitykeyprivate()));
    w.lit("}");
  } else {
    w.null();
  }
  w.lit(",\"PendingPreKey\":");
  if (s.has_pendingprekey()) {
    const auto& p = s.pendingprekey();
    w.lit("{\"PreKeyID\":");
    if (p.has_prekeyid()) {
      w.lit("{\"Value\":").number(uint64_t{p.prekeyid()}).lit(",\"IsEmpty\":false}");
    } else {
      w.null();
    }
    w.lit(",\"SignedPreKeyID\":").number(int64_t{p.signedprekeyid()});
    w.lit(",\"BaseKey\":").bytesOrNull(p.has_basekey(), p.basekey()).lit("}");
  } else {
    w.null();
  }
  w.lit(",\"PreviousCounter\":").number(uint64_t{s.previouscounter()});
  w.lit(",\"ReceiverChains\":[");
  for (int i = 0; i < s.receiverchains_size(); i++) {
    if (i) w.lit(",");
    writeChain(w, s.receiverchains(i));
  }
  w.lit("],\"RemoteIdentityPublic\":").bytesOrNull(s.has_remoteidentitypublic(), s.remoteidentitypublic());
  w.lit(",\"RemoteRegistrationID\":").number(uint64_t{s.remoteregistrationid()});
  w.lit(",\"RootKey\":").bytesOrNull(s.has_rootkey(), s.rootkey());
  w.lit(",\"SenderBaseKey\":").bytesOrNull(s.has_alicebasekey(), s.alicebasekey());
  w.lit(",\"SenderChain\":");
  if (s.has_senderchain()) {
    writeChain(w, s.senderchain());
  } else {
    w.null();
  }
  w.lit(",\"SessionVersion\":").number(uint64_t{s.sessionversion()}).lit("}");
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

// Reading goes straight from the text into the record. Keys may come in any order; unknown keys
// are skipped; a key given twice counts the last time, as in a JSON object read into a map. On the
// first misfit the reader stops; the whole text is then checked once more as plain JSON, so a
// syntax error anywhere still reports as invalid JSON rather than as the misfit before it.

constexpr int64_t kU32 = 0xFFFFFFFFll;
// Far above any real record (the library bounds its chains, keys and states) and below the
// protobuf encoder's 2 GiB limit.
constexpr size_t kMaxText = size_t(1) << 28;

// Where a value sits, for error texts: "session.SessionState.ReceiverChains[0]". Built on the
// stack as the reader descends; rendered only for an error.
struct Path {
  const Path* parent;
  std::string_view name;
  long index = -1;

  void render(std::string& out) const {
    if (parent) {
      parent->render(out);
      out += '.';
    }
    out += name;
    if (index >= 0) out += pv::format("[%d]", index);
  }
};

// Standard padded base64, canonical only; false for anything else (the caller then asks the
// general decoder, which either accepts it too or names the offending byte).
bool fastBase64(std::string_view t, std::string* out) {
  static const auto table = [] {
    std::array<int8_t, 256> v{};
    v.fill(-1);
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; i++) v[uint8_t(a[i])] = int8_t(i);
    return v;
  }();
  size_t n = t.size();
  if (n % 4 != 0) return false;
  size_t pads = n && t[n - 1] == '=' ? (t[n - 2] == '=' ? 2 : 1) : 0;
  out->resize(n / 4 * 3 - pads);
  char* o = out->data();
  const auto* in = reinterpret_cast<const uint8_t*>(t.data());
  size_t full = pads ? n - 4 : n;
  for (size_t i = 0; i < full; i += 4) {
    int a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
    if ((a | b | c | d) < 0) return false;
    uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    o[0] = char(v >> 16), o[1] = char(v >> 8), o[2] = char(v);
    o += 3;
  }
  if (pads) {
    int a = table[in[n - 4]], b = table[in[n - 3]], c = pads == 1 ? table[in[n - 2]] : 0;
    if ((a | b | c) < 0) return false;
    uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6;
    if (v & (pads == 1 ? 0xFFu : 0xFFFFu)) return false;  // non-zero trailing bits
    o[0] = char(v >> 16);
    if (pads == 1) o[1] = char(v >> 8);
  }
  return true;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : j_(text) {}

  JsonPull& json() { return j_; }
  bool ok() const { return err_.empty() && !j_.failed(); }
  const std::string& error() const { return err_; }

  bool fault(const Path& at, std::string_view key, std::string_view what) {
    if (err_.empty()) {
      at.render(err_);
      err_ += '.';
      err_ += key;
      err_ += ": ";
      err_ += what;
    }
    return false;
  }

  // Bytes into *out: true when present; false for null, "" and on a fault (check ok()).
  bool bytes(const Path& at, std::string_view key, std::string* out) {
    auto k = j_.peek();
    if (k == JsonPull::Kind::Null) return j_.null(), false;
    if (k != JsonPull::Kind::String) return fault(at, key, "expected a base64 string");
    std::string_view t;
    if (!j_.string(&t) || t.empty()) return false;
    if (fastBase64(t, out)) return true;
    auto d = pv::base64Decode(t);
    if (!d) return fault(at, key, d.error().message());
    out->assign(d->begin(), d->end());
    return true;
  }

  // An integer in [min, max]; null is 0.
  uint64_t number(const Path& at, std::string_view key, int64_t min, int64_t max) {
    auto k = j_.peek();
    if (k == JsonPull::Kind::Null) return j_.null(), 0;
    JsonPull::Number n;
    if (k != JsonPull::Kind::Number) return fault(at, key, "expected an integer"), 0;
    if (!j_.number(&n)) return 0;
    if (!n.integer) return fault(at, key, "expected an integer"), 0;
    if (!n.negative) {
      if (n.magnitude > uint64_t(max)) return fault(at, key, "number out of range"), 0;
      return n.magnitude;
    }
    if (n.magnitude == 0) return 0;
    int64_t v = n.magnitude > uint64_t(INT64_MAX) ? INT64_MIN : -int64_t(n.magnitude);
    if (v < min) return fault(at, key, "number out of range"), 0;
    return uint64_t(v);
  }

  bool boolean(const Path& at, std::string_view key) {
    auto k = j_.peek();
    if (k == JsonPull::Kind::Null) return j_.null(), false;
    if (k != JsonPull::Kind::Bool) return fault(at, key, "expected a boolean");
    bool b = false;
    j_.boolean(&b);
    return b;
  }

  // True when an object follows (and is opened); false for null or a fault.
  bool object(const Path& at, std::string_view key) { return open(at, key, JsonPull::Kind::Object, "expected an object"); }
  bool array(const Path& at, std::string_view key) { return open(at, key, JsonPull::Kind::Array, "expected an array"); }

  // Inside an array of objects: true with the next element opened as an object.
  bool nextObject(const Path& element) {
    if (!ok() || !j_.nextElement()) return false;
    if (j_.peek() != JsonPull::Kind::Object) return fault(element, "", "expected an object");
    return j_.beginObject();
  }

  // The next key of the open object (false at its end or on an error).
  bool key(std::string_view* k) { return ok() && j_.nextKey(k); }
  void skip() { j_.skip(); }

 private:
  bool open(const Path& at, std::string_view key, JsonPull::Kind want, const char* what) {
    auto k = j_.peek();
    if (k == JsonPull::Kind::Null) return j_.null(), false;
    if (k != want) return fault(at, key, what);
    return want == JsonPull::Kind::Object ? j_.beginObject() : j_.beginArray();
  }

  JsonPull j_;
  std::string err_;
};

std::string withType(std::string raw) {
  if (raw.size() != 32) return raw;
  raw.insert(raw.begin(), char(kDjbType));
  return raw;
}

// Each reader below is called with the object already opened and reads through its closing brace.

void readChainKey(Reader& r, const Path& at, pb::SessionStructure::Chain::ChainKey* out, std::string& b) {
  out->set_index(0);
  std::string_view k;
  while (r.key(&k)) {
    if (k == "Key") {
      if (r.bytes(at, k, &b)) out->set_key(b); else out->clear_key();
    } else if (k == "Index") {
      out->set_index(static_cast<uint32_t>(r.number(at, k, 0, kU32)));
    } else {
      r.skip();
    }
  }
}

void readMessageKey(Reader& r, const Path& at, pb::SessionStructure::Chain::MessageKey* out, std::string& b) {
  out->set_index(0);
  std::string_view k;
  while (r.key(&k)) {
    if (k == "CipherKey") {
      if (r.bytes(at, k, &b)) out->set_cipherkey(b); else out->clear_cipherkey();
    } else if (k == "MacKey") {
      if (r.bytes(at, k, &b)) out->set_mackey(b); else out->clear_mackey();
    } else if (k == "IV") {
      if (r.bytes(at, k, &b)) out->set_iv(b); else out->clear_iv();
    } else if (k == "Index") {
      out->set_index(static_cast<uint32_t>(r.number(at, k, 0, kU32)));
    } else {
      r.skip();
    }
  }
}

void readChain(Reader& r, const Path& at, pb::SessionStructure::Chain* c, std::string& b) {
  std::string_view k;
  while (r.key(&k)) {
    if (k == "SenderRatchetKeyPublic") {
      if (r.bytes(at, k, &b)) c->set_senderratchetkey(b); else c->clear_senderratchetkey();
    } else if (k == "SenderRatchetKeyPrivate") {
      if (r.bytes(at, k, &b)) c->set_senderratchetkeyprivate(b); else c->clear_senderratchetkeyprivate();
    } else if (k == "ChainKey") {
      c->clear_chainkey();
      Path sub{&at, "ChainKey"};
      if (r.object(at, k)) readChainKey(r, sub, c->mutable_chainkey(), b);
    } else if (k == "MessageKeys") {
      c->clear_messagekeys();
      if (!r.array(at, k)) continue;
      for (long i = 0;; i++) {
        Path el{&at, "MessageKeys", i};
        if (!r.nextObject(el)) break;
        readMessageKey(r, el, c->add_messagekeys(), b);
      }
    } else {
      r.skip();
    }
  }
}

void readPendingKeyExchange(Reader& r, const Path& at, pb::SessionStructure::PendingKeyExchange* out, std::string& b) {
  out->set_sequence(0);
  std::string_view k;
  while (r.key(&k)) {
    if (k == "Sequence") {
      out->set_sequence(static_cast<uint32_t>(r.number(at, k, 0, kU32)));
    } else if (k == "LocalBaseKeyPublic") {
      if (r.bytes(at, k, &b)) out->set_localbasekey(withType(b)); else out->clear_localbasekey();
    } else if (k == "LocalBaseKeyPrivate") {
      if (r.bytes(at, k, &b)) out->set_localbasekeyprivate(b); else out->clear_localbasekeyprivate();
    } else if (k == "LocalRatchetKeyPublic") {
      if (r.bytes(at, k, &b)) out->set_localratchetkey(withType(b)); else out->clear_localratchetkey();
    } else if (k == "LocalRatchetKeyPrivate") {
      if (r.bytes(at, k, &b)) out->set_localratchetkeyprivate(b); else out->clear_localratchetkeyprivate();
    } else if (k == "LocalIdentityKeyPublic") {
      if (r.bytes(at, k, &b)) out->set_localidentitykey(withType(b)); else out->clear_localidentitykey();
    } else if (k == "LocalIdentityKeyPrivate") {
      if (r.bytes(at, k, &b)) out->set_localidentitykeyprivate(b); else out->clear_localidentitykeyprivate();
    } else {
      r.skip();
    }
  }
}

void readPendingPreKey(Reader& r, const Path& at, pb::SessionStructure::PendingPreKey* out, std::string& b) {
  out->set_signedprekeyid(0);
  std::string_view k;
  while (r.key(&k)) {
    if (k == "PreKeyID") {
      out->clear_prekeyid();
      if (!r.object(at, k)) continue;
      // {"Value":n,"IsEmpty":b}: the id is present unless IsEmpty is true.
      Path sub{&at, "PreKeyID"};
      uint32_t value = 0;
      bool empty = false;
      std::string_view ik;
      while (r.key(&ik)) {
        if (ik == "Value") {
          value = static_cast<uint32_t>(r.number(sub, ik, 0, kU32));
        } else if (ik == "IsEmpty") {
          empty = r.boolean(sub, ik);
        } else {
          r.skip();
        }
      }
      if (!empty) out->set_prekeyid(value);
    } else if (k == "SignedPreKeyID") {
      out->set_signedprekeyid(static_cast<int32_t>(r.number(at, k, INT32_MIN, INT32_MAX)));
    } else if (k == "BaseKey") {
      if (r.bytes(at, k, &b)) out->set_basekey(b); else out->clear_basekey();
    } else {
      r.skip();
    }
  }
}

void readState(Reader& r, const Path& at, pb::SessionStructure* s, std::string& b) {
  // Numbers and flags are always present in the record, 0 or false when the text leaves them out.
  s->set_localregistrationid(0);
  s->set_needsrefresh(false);
  s->set_previouscounter(0);
  s->set_remoteregistrationid(0);
  s->set_sessionversion(0);
  std::string_view k;
  while (r.key(&k)) {
    if (k == "LocalIdentityPublic") {
      if (r.bytes(at, k, &b)) s->set_localidentitypublic(b); else s->clear_localidentitypublic();
    } else if (k == "LocalRegistrationID") {
      s->set_localregistrationid(static_cast<uint32_t>(r.number(at, k, 0, kU32)));
    } else if (k == "NeedsRefresh") {
      s->set_needsrefresh(r.boolean(at, k));
    } else if (k == "PendingKeyExchange") {
      s->clear_pendingkeyexchange();
      Path sub{&at, "PendingKeyExchange"};
      if (r.object(at, k)) readPendingKeyExchange(r, sub, s->mutable_pendingkeyexchange(), b);
    } else if (k == "PendingPreKey") {
      s->clear_pendingprekey();
      Path sub{&at, "PendingPreKey"};
      if (r.object(at, k)) readPendingPreKey(r, sub, s->mutable_pendingprekey(), b);
    } else if (k == "PreviousCounter") {
      s->set_previouscounter(static_cast<uint32_t>(r.number(at, k, 0, kU32)));
    } else if (k == "ReceiverChains") {
      s->clear_receiverchains();
      if (!r.array(at, k)) continue;
      for (long i = 0;; i++) {
        Path el{&at, "ReceiverChains", i};
        if (!r.nextObject(el)) break;
        readChain(r, el, s->add_receiverchains(), b);
      }
    } else if (k == "RemoteIdentityPublic") {
      if (r.bytes(at, k, &b)) s->set_remoteidentitypublic(b); else s->clear_remoteidentitypublic();
    } else if (k == "RemoteRegistrationID") {
      s->set_remoteregistrationid(static_cast<uint32_t>(r.number(at, k, 0, kU32)));
    } else if (k == "RootKey") {
      if (r.bytes(at, k, &b)) s->set_rootkey(b); else s->clear_rootkey();
    } else if (k == "SenderBaseKey") {
      if (r.bytes(at, k, &b)) s->set_alicebasekey(b); else s->clear_alicebasekey();
    } else if (k == "SenderChain") {
      s->clear_senderchain();
      Path sub{&at, "SenderChain"};
      if (r.object(at, k)) readChain(r, sub, s->mutable_senderchain(), b);
    } else if (k == "SessionVersion") {
      s->set_sessionversion(static_cast<uint32_t>(r.number(at, k, 0, kU32)));
    } else {
      r.skip();
    }
  }
}

void readSenderKeyState(Reader& r, const Path& at, pb::SenderKeyStateStructure* out, std::string& b) {
  out->set_senderkeyid(0);
  out->mutable_senderchainkey();
  out->mutable_sendersigningkey();
  std::string_view k;
  while (r.key(&k)) {
    if (k == "Keys") {
      out->clear_sendermessagekeys();
      if (!r.array(at, k)) continue;
      for (long i = 0;; i++) {
        Path el{&at, "Keys", i};
        if (!r.nextObject(el)) break;
        auto* mk = out->add_sendermessagekeys();
        mk->set_iteration(0);
        std::string_view mkKey;
        while (r.key(&mkKey)) {
          if (mkKey == "Iteration") {
            mk->set_iteration(static_cast<uint32_t>(r.number(el, mkKey, 0, kU32)));
          } else if (mkKey == "Seed") {
            if (r.bytes(el, mkKey, &b)) mk->set_seed(b); else mk->clear_seed();
          } else {
            r.skip();  // the IV and cipher key are derived from the seed again
          }
        }
      }
    } else if (k == "KeyID") {
      out->set_senderkeyid(static_cast<uint32_t>(r.number(at, k, 0, kU32)));
    } else if (k == "SenderChainKey") {
      auto* ck = out->mutable_senderchainkey();
      ck->Clear();
      if (!r.object(at, k)) continue;
      Path sub{&at, "SenderChainKey"};
      ck->set_iteration(0);
      std::string_view ckKey;
      while (r.key(&ckKey)) {
        if (ckKey == "Iteration") {
          ck->set_iteration(static_cast<uint32_t>(r.number(sub, ckKey, 0, kU32)));
        } else if (ckKey == "ChainKey") {
          if (r.bytes(sub, ckKey, &b)) ck->set_seed(b); else ck->clear_seed();
        } else {
          r.skip();
        }
      }
    } else if (k == "SigningKeyPrivate") {
      auto* sk = out->mutable_sendersigningkey();
      if (r.bytes(at, k, &b)) sk->set_private_(b); else sk->clear_private_();
    } else if (k == "SigningKeyPublic") {
      auto* sk = out->mutable_sendersigningkey();
      if (r.bytes(at, k, &b)) sk->set_public_(b); else sk->clear_public_();
    } else {
      r.skip();
    }
  }
}

// Reads one record document with `body` (called with the top object open), then settles which
// error to report.
template <class Body>
pv::Status readDocument(std::string_view text, const char* what, Body body) {
  if (text.size() > kMaxText) return pv::fail(pv::format("%s JSON is too large", what));
  Reader r(text);
  bool isObject = r.json().peek() == JsonPull::Kind::Object;
  if (isObject && r.json().beginObject()) body(r);
  if (isObject && r.ok() && r.json().atEnd()) return {};
  JsonPull check(text);
  if (!check.skip() || !check.atEnd()) return pv::fail(pv::format("invalid %s JSON", what));
  if (!isObject) return pv::fail(pv::format("%s JSON is not an object", what));
  return pv::fail(r.error());
}

template <class M>
pv::Result<pv::Bytes> encode(const M& m) {
  pv::Bytes out(m.ByteSizeLong());
  if (!m.SerializeToArray(out.data(), static_cast<int>(out.size()))) return pv::fail("failed to encode record");
  return out;
}

}  // namespace

pv::Result<std::string> sessionRecordToJSON(pv::ByteView bytes) {
  RecordArena a;
  auto* rec = google::protobuf::Arena::CreateMessage<pb::RecordStructure>(&a.arena);
  if (!rec->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return pv::fail("invalid session record bytes");
  // Base64 grows the bytes by a third; the keys and punctuation come to about as much again.
  Out w(bytes.size() * 2 + 256);
  w.lit("{\"SessionState\":");
  if (rec->has_currentsession()) {
    writeState(w, rec->currentsession());
  } else {
    w.null();
  }
  w.lit(",\"PreviousStates\":[");
  for (int i = 0; i < rec->previoussessions_size(); i++) {
    if (i) w.lit(",");
    writeState(w, rec->previoussessions(i));
  }
  w.lit("]}");
  return w.take();
}

pv::Result<pv::Bytes> sessionRecordFromJSON(std::string_view text) {
  RecordArena a;
  auto* rec = google::protobuf::Arena::CreateMessage<pb::RecordStructure>(&a.arena);
  std::string b;
  auto st = readDocument(text, "session", [&](Reader& r) {
    const Path top{nullptr, "session"};
    std::string_view k;
    while (r.key(&k)) {
      if (k == "SessionState") {
        rec->clear_currentsession();
        Path sub{&top, "SessionState"};
        if (r.object(top, k)) readState(r, sub, rec->mutable_currentsession(), b);
      } else if (k == "PreviousStates") {
        rec->clear_previoussessions();
        if (!r.array(top, k)) continue;
        for (long i = 0;; i++) {
          Path el{&top, "PreviousStates", i};
          if (!r.nextObject(el)) break;
          readState(r, el, rec->add_previoussessions(), b);
        }
      } else {
        r.skip();
      }
    }
  });
  pv::wipe(b.data(), b.size());
  if (!st) return pv::fail(st.error());
  return encode(*rec);
}

pv::Result<std::string> senderKeyRecordToJSON(pv::ByteView bytes) {
  RecordArena a;
  auto* rec = google::protobuf::Arena::CreateMessage<pb::SenderKeyRecordStructure>(&a.arena);
  if (!rec->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return pv::fail("invalid sender key record bytes");
  }
  Out w(bytes.size() * 3 + 64);
  w.lit("{\"SenderKeyStates\":[");
  bool firstState = true;
  for (const auto& s : rec->senderkeystates()) {
    w.lit(firstState ? "{\"Keys\":[" : ",{\"Keys\":[");
    firstState = false;
    bool firstKey = true;
    for (const auto& k : s.sendermessagekeys()) {
      uint8_t derived[48];
      if (auto st = deriveSenderMessageKey(k.seed(), derived); !st) return pv::fail(st.error());
      w.lit(firstKey ? "{\"Iteration\":" : ",{\"Iteration\":").number(uint64_t{k.iteration()});
      firstKey = false;
      w.lit(",\"IV\":").base64(derived, 16);
      w.lit(",\"CipherKey\":").base64(derived + 16, 32);
      w.lit(",\"Seed\":").bytesOrNull(k.has_seed(), k.seed()).lit("}");
      pv::wipe(derived, sizeof derived);
    }
    w.lit("],\"KeyID\":").number(uint64_t{s.senderkeyid()});
    w.lit(",\"SenderChainKey\":{\"Iteration\":").number(uint64_t{s.senderchainkey().iteration()});
    w.lit(",\"ChainKey\":").bytesOrNull(s.senderchainkey().has_seed(), s.senderchainkey().seed()).lit("}");
    const auto& sk = s.sendersigningkey();
    w.lit(",\"SigningKeyPrivate\":").bytesOrNull(sk.has_private_() && !sk.private_().empty(), sk.private_());
    w.lit(",\"SigningKeyPublic\":").bytesOrNull(sk.has_public_(), sk.public_()).lit("}");
  }
  w.lit("]}");
  return w.take();
}

pv::Result<pv::Bytes> senderKeyRecordFromJSON(std::string_view text) {
  RecordArena a;
  auto* rec = google::protobuf::Arena::CreateMessage<pb::SenderKeyRecordStructure>(&a.arena);
  std::string b;
  auto st = readDocument(text, "sender key", [&](Reader& r) {
    const Path top{nullptr, "senderKey"};
    std::string_view k;
    while (r.key(&k)) {
      if (k == "SenderKeyStates") {
        rec->clear_senderkeystates();
        if (!r.array(top, k)) continue;
        for (long i = 0;; i++) {
          Path el{&top, "SenderKeyStates", i};
          if (!r.nextObject(el)) break;
          readSenderKeyState(r, el, rec->add_senderkeystates(), b);
        }
      } else {
        r.skip();
      }
    }
  });
  pv::wipe(b.data(), b.size());
  if (!st) return pv::fail(st.error());
  return encode(*rec);
}

}  // namespace tandri::store
