#include "tandri/store/signal_record_json.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <charconv>
#include <cstring>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "tandri/store/json_pull.hpp"
#include "tandri/store/record_wire.hpp"

namespace tandri::store {
namespace {

// Both directions go through the wire form's field table (record_wire.hpp), never through
// protobuf message objects: their byte fields cost a heap block each.
using wire::Slot;
using wire::WireArena;
using wire::WireMsg;

constexpr uint8_t kDjbType = 5;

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
    // Two characters per 12 bits.
    static constexpr auto kPairs = [] {
      std::array<char, 2 * 4096> t{};
      for (int i = 0; i < 4096; i++) t[2 * i] = kAlphabet[i >> 6], t[2 * i + 1] = kAlphabet[i & 63];
      return t;
    }();
    size_t at = s_.size();
    s_.resize(at + (n + 2) / 3 * 4 + 2);
    char* o = s_.data() + at;
    *o++ = '"';
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
      uint32_t v = uint32_t(d[i]) << 16 | uint32_t(d[i + 1]) << 8 | d[i + 2];
      std::memcpy(o, &kPairs[2 * (v >> 12)], 2);
      std::memcpy(o + 2, &kPairs[2 * (v & 0xFFF)], 2);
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
  Out& bytesOrNull(const Slot* s) { return s ? base64(s->bytes()) : null(); }

  std::string take() { return std::move(s_); }

 private:
  std::string s_;
};

// A field of a message that may be absent (an absent message reads as an empty one).
const Slot* field(const WireMsg* m, int f) {
  return m ? m->get(f) : nullptr;
}
uint64_t numberOf(const Slot* s) {
  return s ? s->num : 0;
}
std::string_view bytesOf(const Slot* s) {
  return s ? s->bytes() : std::string_view();
}

// Pending key exchange keys are kept as 32 raw bytes; the library's public keys carry the type byte.
std::string_view rawKey(std::string_view k) {
  if (k.size() == 33 && static_cast<uint8_t>(k[0]) == kDjbType) k.remove_prefix(1);
  return k;
}
Out& rawKeyOrNull(Out& w, const Slot* s) {
  return s ? w.base64(rawKey(s->bytes())) : w.null();
}
// Private keys that the library leaves empty are written as absent.
Out& keyOrNull(Out& w, const Slot* s) {
  return w.bytesOrNull(s && s->num != 0, bytesOf(s));
}

void writeChain(Out& w, const WireMsg& c) {
  namespace f = wire::chain;
  w.lit("{\"SenderRatchetKeyPublic\":").bytesOrNull(c.get(f::RatchetKey));
  keyOrNull(w.lit(",\"SenderRatchetKeyPrivate\":"), c.get(f::RatchetKeyPrivate));
  const WireMsg* ck = c.sub(f::ChainKey);
  w.lit(",\"ChainKey\":{\"Key\":").bytesOrNull(field(ck, wire::chainkey::Key));
  w.lit(",\"Index\":").number(numberOf(field(ck, wire::chainkey::Index))).lit("},\"MessageKeys\":[");
  for (const WireMsg* k = c.sub(f::MessageKeys); k; k = k->next) {
    namespace m = wire::msgkey;
    w.lit(k == c.sub(f::MessageKeys) ? "{\"CipherKey\":" : ",{\"CipherKey\":").bytesOrNull(k->get(m::CipherKey));
    w.lit(",\"MacKey\":").bytesOrNull(k->get(m::MacKey));
    w.lit(",\"IV\":").bytesOrNull(k->get(m::IV));
    w.lit(",\"Index\":").number(numberOf(k->get(m::Index))).lit("}");
  }
  w.lit("]}");
}

void writeState(Out& w, const WireMsg& s) {
  namespace f = wire::ses;
  w.lit("{\"LocalIdentityPublic\":").bytesOrNull(s.get(f::LocalIdentity));
  w.lit(",\"LocalRegistrationID\":").number(numberOf(s.get(f::LocalRegistration)));
  w.lit(",\"NeedsRefresh\":").boolean(numberOf(s.get(f::NeedsRefresh)) != 0);
  w.lit(",\"PendingKeyExchange\":");
  if (const WireMsg* p = s.sub(f::PendingExchange)) {
    namespace x = wire::pkx;
    w.lit("{\"Sequence\":").number(numberOf(p->get(x::Sequence)));
    rawKeyOrNull(w.lit(",\"LocalBaseKeyPublic\":"), p->get(x::BaseKey));
    rawKeyOrNull(w.lit(",\"LocalBaseKeyPrivate\":"), p->get(x::BaseKeyPrivate));
    rawKeyOrNull(w.lit(",\"LocalRatchetKeyPublic\":"), p->get(x::RatchetKey));
    rawKeyOrNull(w.lit(",\"LocalRatchetKeyPrivate\":"), p->get(x::RatchetKeyPrivate));
    rawKeyOrNull(w.lit(",\"LocalIdentityKeyPublic\":"), p->get(x::IdentityKey));
    rawKeyOrNull(w.lit(",\"LocalIdentityKeyPrivate\":"), p->get(x::IdentityKeyPrivate));
    w.lit("}");
  } else {
    w.null();
  }
  w.lit(",\"PendingPreKey\":");
  if (const WireMsg* p = s.sub(f::PendingPreKey)) {
    namespace x = wire::ppk;
    w.lit("{\"PreKeyID\":");
    if (p->has(x::PreKeyID)) {
      w.lit("{\"Value\":").number(numberOf(p->get(x::PreKeyID))).lit(",\"IsEmpty\":false}");
    } else {
      w.null();
    }
    w.lit(",\"SignedPreKeyID\":").number(static_cast<int64_t>(numberOf(p->get(x::SignedPreKeyID))));
    w.lit(",\"BaseKey\":").bytesOrNull(p->get(x::BaseKey)).lit("}");
  } else {
    w.null();
  }
  w.lit(",\"PreviousCounter\":").number(numberOf(s.get(f::PreviousCounter)));
  w.lit(",\"ReceiverChains\":[");
  for (const WireMsg* c = s.sub(f::ReceiverChains); c; c = c->next) {
    if (c != s.sub(f::ReceiverChains)) w.lit(",");
    writeChain(w, *c);
  }
  w.lit("],\"RemoteIdentityPublic\":").bytesOrNull(s.get(f::RemoteIdentity));
  w.lit(",\"RemoteRegistrationID\":").number(numberOf(s.get(f::RemoteRegistration)));
  w.lit(",\"RootKey\":").bytesOrNull(s.get(f::RootKey));
  w.lit(",\"SenderBaseKey\":").bytesOrNull(s.get(f::AliceBaseKey));
  w.lit(",\"SenderChain\":");
  if (const WireMsg* c = s.sub(f::SenderChain)) {
    writeChain(w, *c);
  } else {
    w.null();
  }
  w.lit(",\"SessionVersion\":").number(numberOf(s.get(f::Version))).lit("}");
}

// IV (16) and cipher key (32) of a sender message key from its seed.
pv::Status deriveSenderMessageKey(std::string_view seed, uint8_t out[48]) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  static const char info[] = "WhisperGroup";
  static const uint8_t zeroSalt[32] = {};
  size_t n = 48;
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, zeroSalt, sizeof zeroSalt) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const uint8_t*>(seed.empty() ? "" : seed.data()),
                                       static_cast<int>(seed.size())) == 1 &&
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

// Standard padded base64, canonical only, into `o` (room for t.size() / 4 * 3 bytes): the decoded
// size, or -1 for anything else (the caller then asks the general decoder, which either accepts
// it too or names the offending byte).
long fastBase64(std::string_view t, uint8_t* o) {
  // Per position in a quartet, each character's bits already where they land in the three output
  // bytes (as a little-endian word); a character outside the alphabet sets bit 24.
  struct Tables {
    uint32_t at[4][256];
  };
  static constexpr Tables tables = [] {
    Tables x{};
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (auto& row : x.at)
      for (auto& v : row) v = 1u << 24;
    for (uint32_t i = 0; i < 64; i++) {
      const auto c = static_cast<uint8_t>(a[i]);
      x.at[0][c] = i << 2;
      x.at[1][c] = i >> 4 | (i & 15) << 12;
      x.at[2][c] = (i >> 2) << 8 | (i & 3) << 22;
      x.at[3][c] = i << 16;
    }
    return x;
  }();
  const auto& [t0, t1, t2, t3] = tables.at;
  size_t n = t.size();
  if (n % 4 != 0) return -1;
  size_t pads = n && t[n - 1] == '=' ? (t[n - 2] == '=' ? 2 : 1) : 0;
  const auto size = static_cast<long>(n / 4 * 3 - pads);
  const auto* in = reinterpret_cast<const uint8_t*>(t.data());
  const size_t full = pads ? n - 4 : n;
  uint32_t bad = 0;
  // Four bytes stored per quartet, the fourth overwritten by the next one (the room has one more).
  for (size_t i = 0; i < full; i += 4) {
    const uint32_t w = t0[in[i]] | t1[in[i + 1]] | t2[in[i + 2]] | t3[in[i + 3]];
    bad |= w;
    std::memcpy(o, &w, 4);
    o += 3;
  }
  if (bad >> 24) return -1;
  if (pads) {
    const uint32_t w = t0[in[n - 4]] | t1[in[n - 3]] | (pads == 1 ? t2[in[n - 2]] : 0);
    // Outside the alphabet, or trailing bits that are not zero: not canonical.
    if (w >> 24 || (w >> (pads == 1 ? 16 : 8) & 0xFF)) return -1;
    o[0] = static_cast<uint8_t>(w);
    if (pads == 1) o[1] = static_cast<uint8_t>(w >> 8);
  }
  return size;
}

// Whether key `k` is `lit`; with the length known here the comparison is a few loads, not a call.
template <size_t N>
bool is(std::string_view k, const char (&lit)[N]) {
  return k.size() == N - 1 && std::memcmp(k.data(), lit, N - 1) == 0;
}

// The keys of one object in the order the writer gives them, and where the reader is in that order.
template <size_t N>
class KeyOrder {
 public:
  explicit KeyOrder(const std::string_view (&keys)[N]) : keys_(keys) {}
  std::string_view expected() const { return next_ < N ? keys_[next_] : std::string_view(); }
  void read(std::string_view k) {
    if (next_ < N && k.data() == keys_[next_].data()) {
      ++next_;
      return;
    }
    next_ = N;
    for (size_t i = 0; i < N; ++i)
      if (keys_[i] == k) next_ = i + 1;
  }

 private:
  const std::string_view (&keys_)[N];
  size_t next_ = 0;
};

class Reader {
 public:
  Reader(std::string_view text, WireArena& arena) : j_(text), arena_(arena) {}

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

  // Bytes into field `f` of `m`, decoded into the arena; null and "" clear the field. With
  // `typed`, a 32-byte key gains the library's type byte in front.
  void bytes(const Path& at, std::string_view key, WireMsg& m, int f, bool typed = false) {
    m.clear(f);
    auto k = j_.peek();
    if (k == JsonPull::Kind::Null) return void(j_.null());
    if (k != JsonPull::Kind::String) return void(fault(at, key, "expected a base64 string"));
    // Canonical base64 is a plain JSON string: it is decoded straight from the text, and only
    // anything else goes through the general string reader first.
    std::string_view t = j_.rest();
    const auto* q = static_cast<const char*>(std::memchr(t.data() + 1, '"', t.size() - 1));
    uint8_t* room = nullptr;
    long n = -1;
    if (q) {
      t = std::string_view(t.data() + 1, static_cast<size_t>(q - t.data() - 1));
      n = fastBase64(t, room = decodeRoom(t));
    }
    if (n >= 0) {
      j_.advance(t.size() + 2);
    } else {
      if (!j_.string(&t)) return;
      if (!t.empty() && (n = fastBase64(t, room = decodeRoom(t))) < 0) {
        auto d = pv::base64Decode(t);
        if (!d) return void(fault(at, key, d.error().message()));
        room = arena_.copy(pv::text(*d), 1) + 1;
        n = static_cast<long>(d->size());
        pv::wipe(*d);
      }
    }
    if (t.empty()) return;  // "" is absent
    if (typed && n == 32) {
      room[-1] = kDjbType;
      return m.setBytes(f, room - 1, 33);
    }
    m.setBytes(f, room, static_cast<size_t>(n));
  }
  WireArena& arena() { return arena_; }

  // The next key of the open object (false at its end or on an error), trying the one that
  // follows the last key in `order` first.
  template <size_t N>
  bool key(std::string_view* k, KeyOrder<N>& order) {
    if (!ok()) return false;
    if (!j_.nextKey(k, order.expected())) return false;
    order.read(*k);
    return true;
  }

 private:
  // Room for the bytes of `t`, one byte in front of them for a type byte, and the one byte past
  // them that fastBase64 writes.
  uint8_t* decodeRoom(std::string_view t) {
    return static_cast<uint8_t*>(arena_.allocate(1 + t.size() / 4 * 3 + 1)) + 1;
  }

 public:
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
  bool object(const Path& at, std::string_view key) {
    return open(at, key, JsonPull::Kind::Object, "expected an object");
  }
  bool array(const Path& at, std::string_view key) { return open(at, key, JsonPull::Kind::Array, "expected an array"); }

  // Inside an array of objects: true with the next element opened as an object.
  bool nextObject(const Path& element) {
    if (!ok() || !j_.nextElement()) return false;
    if (j_.peek() != JsonPull::Kind::Object) return fault(element, "", "expected an object");
    return j_.beginObject();
  }

  void skip() { j_.skip(); }

 private:
  bool open(const Path& at, std::string_view key, JsonPull::Kind want, const char* what) {
    auto k = j_.peek();
    if (k == JsonPull::Kind::Null) return j_.null(), false;
    if (k != want) return fault(at, key, what);
    return want == JsonPull::Kind::Object ? j_.beginObject() : j_.beginArray();
  }

  JsonPull j_;
  WireArena& arena_;
  std::string err_;
};

// Each reader below is called with the object already opened and reads through its closing
// brace. Which fields a reader sets before the keys (numbers and flags as 0 or false) decides
// which the record holds: the stored bytes depend on it.

// Key orders of the writer, one per kind of object.
constexpr std::string_view kChainKeyKeys[] = {"Key", "Index"};
constexpr std::string_view kMessageKeyKeys[] = {"CipherKey", "MacKey", "IV", "Index"};
constexpr std::string_view kChainKeys[] = {"SenderRatchetKeyPublic", "SenderRatchetKeyPrivate", "ChainKey",
                                           "MessageKeys"};
constexpr std::string_view kExchangeKeys[] = {"Sequence",
                                              "LocalBaseKeyPublic",
                                              "LocalBaseKeyPrivate",
                                              "LocalRatchetKeyPublic",
                                              "LocalRatchetKeyPrivate",
                                              "LocalIdentityKeyPublic",
                                              "LocalIdentityKeyPrivate"};
constexpr std::string_view kPreKeyKeys[] = {"PreKeyID", "SignedPreKeyID", "BaseKey"};
constexpr std::string_view kPreKeyIDKeys[] = {"Value", "IsEmpty"};
constexpr std::string_view kStateKeys[] = {
    "LocalIdentityPublic", "LocalRegistrationID", "NeedsRefresh",         "PendingKeyExchange",   "PendingPreKey",
    "PreviousCounter",     "ReceiverChains",      "RemoteIdentityPublic", "RemoteRegistrationID", "RootKey",
    "SenderBaseKey",       "SenderChain",         "SessionVersion"};
constexpr std::string_view kSessionKeys[] = {"SessionState", "PreviousStates"};
constexpr std::string_view kSenderStateKeys[] = {"Keys", "KeyID", "SenderChainKey", "SigningKeyPrivate",
                                                 "SigningKeyPublic"};
constexpr std::string_view kSenderMessageKeyKeys[] = {"Iteration", "IV", "CipherKey", "Seed"};
constexpr std::string_view kSenderChainKeyKeys[] = {"Iteration", "ChainKey"};
constexpr std::string_view kSenderKeyKeys[] = {"SenderKeyStates"};

uint32_t u32(Reader& r, const Path& at, std::string_view k) {
  return static_cast<uint32_t>(r.number(at, k, 0, kU32));
}

void readChainKey(Reader& r, const Path& at, WireMsg& out) {
  namespace f = wire::chainkey;
  out.setNumber(f::Index, 0);
  std::string_view k;
  KeyOrder order(kChainKeyKeys);
  while (r.key(&k, order)) {
    if (is(k, "Key")) {
      r.bytes(at, k, out, f::Key);
    } else if (is(k, "Index")) {
      out.setNumber(f::Index, u32(r, at, k));
    } else {
      r.skip();
    }
  }
}

void readMessageKey(Reader& r, const Path& at, WireMsg& out) {
  namespace f = wire::msgkey;
  out.setNumber(f::Index, 0);
  std::string_view k;
  KeyOrder order(kMessageKeyKeys);
  while (r.key(&k, order)) {
    if (is(k, "CipherKey")) {
      r.bytes(at, k, out, f::CipherKey);
    } else if (is(k, "MacKey")) {
      r.bytes(at, k, out, f::MacKey);
    } else if (is(k, "IV")) {
      r.bytes(at, k, out, f::IV);
    } else if (is(k, "Index")) {
      out.setNumber(f::Index, u32(r, at, k));
    } else {
      r.skip();
    }
  }
}

void readChain(Reader& r, const Path& at, WireMsg& c) {
  namespace f = wire::chain;
  std::string_view k;
  KeyOrder order(kChainKeys);
  while (r.key(&k, order)) {
    if (is(k, "SenderRatchetKeyPublic")) {
      r.bytes(at, k, c, f::RatchetKey);
    } else if (is(k, "SenderRatchetKeyPrivate")) {
      r.bytes(at, k, c, f::RatchetKeyPrivate);
    } else if (is(k, "ChainKey")) {
      c.clear(f::ChainKey);
      Path sub{&at, "ChainKey"};
      if (r.object(at, k)) readChainKey(r, sub, *c.fresh(r.arena(), f::ChainKey));
    } else if (is(k, "MessageKeys")) {
      c.clear(f::MessageKeys);
      if (!r.array(at, k)) continue;
      for (long i = 0;; i++) {
        Path el{&at, "MessageKeys", i};
        if (!r.nextObject(el)) break;
        readMessageKey(r, el, *c.add(r.arena(), f::MessageKeys));
      }
    } else {
      r.skip();
    }
  }
}

void readPendingKeyExchange(Reader& r, const Path& at, WireMsg& out) {
  namespace f = wire::pkx;
  out.setNumber(f::Sequence, 0);
  std::string_view k;
  KeyOrder order(kExchangeKeys);
  while (r.key(&k, order)) {
    if (is(k, "Sequence")) {
      out.setNumber(f::Sequence, u32(r, at, k));
    } else if (is(k, "LocalBaseKeyPublic")) {
      r.bytes(at, k, out, f::BaseKey, true);
    } else if (is(k, "LocalBaseKeyPrivate")) {
      r.bytes(at, k, out, f::BaseKeyPrivate);
    } else if (is(k, "LocalRatchetKeyPublic")) {
      r.bytes(at, k, out, f::RatchetKey, true);
    } else if (is(k, "LocalRatchetKeyPrivate")) {
      r.bytes(at, k, out, f::RatchetKeyPrivate);
    } else if (is(k, "LocalIdentityKeyPublic")) {
      r.bytes(at, k, out, f::IdentityKey, true);
    } else if (is(k, "LocalIdentityKeyPrivate")) {
      r.bytes(at, k, out, f::IdentityKeyPrivate);
    } else {
      r.skip();
    }
  }
}

void readPendingPreKey(Reader& r, const Path& at, WireMsg& out) {
  namespace f = wire::ppk;
  out.setNumber(f::SignedPreKeyID, 0);
  std::string_view k;
  KeyOrder order(kPreKeyKeys);
  while (r.key(&k, order)) {
    if (is(k, "PreKeyID")) {
      out.clear(f::PreKeyID);
      if (!r.object(at, k)) continue;
      // {"Value":n,"IsEmpty":b}: the id is present unless IsEmpty is true.
      Path sub{&at, "PreKeyID"};
      uint32_t value = 0;
      bool empty = false;
      std::string_view ik;
      KeyOrder idOrder(kPreKeyIDKeys);
      while (r.key(&ik, idOrder)) {
        if (is(ik, "Value")) {
          value = u32(r, sub, ik);
        } else if (is(ik, "IsEmpty")) {
          empty = r.boolean(sub, ik);
        } else {
          r.skip();
        }
      }
      if (!empty) out.setNumber(f::PreKeyID, value);
    } else if (is(k, "SignedPreKeyID")) {
      // int32, kept sign-extended as protobuf encodes it.
      const auto v = static_cast<int32_t>(r.number(at, k, INT32_MIN, INT32_MAX));
      out.setNumber(f::SignedPreKeyID, static_cast<uint64_t>(int64_t{v}));
    } else if (is(k, "BaseKey")) {
      r.bytes(at, k, out, f::BaseKey);
    } else {
      r.skip();
    }
  }
}

void readState(Reader& r, const Path& at, WireMsg& s) {
  namespace f = wire::ses;
  // Numbers and flags are always present in the record, 0 or false when the text leaves them out.
  for (int n : {f::LocalRegistration, f::NeedsRefresh, f::PreviousCounter, f::RemoteRegistration, f::Version})
    s.setNumber(n, 0);
  std::string_view k;
  KeyOrder order(kStateKeys);
  while (r.key(&k, order)) {
    if (is(k, "LocalIdentityPublic")) {
      r.bytes(at, k, s, f::LocalIdentity);
    } else if (is(k, "LocalRegistrationID")) {
      s.setNumber(f::LocalRegistration, u32(r, at, k));
    } else if (is(k, "NeedsRefresh")) {
      s.setNumber(f::NeedsRefresh, r.boolean(at, k));
    } else if (is(k, "PendingKeyExchange")) {
      s.clear(f::PendingExchange);
      Path sub{&at, "PendingKeyExchange"};
      if (r.object(at, k)) readPendingKeyExchange(r, sub, *s.fresh(r.arena(), f::PendingExchange));
    } else if (is(k, "PendingPreKey")) {
      s.clear(f::PendingPreKey);
      Path sub{&at, "PendingPreKey"};
      if (r.object(at, k)) readPendingPreKey(r, sub, *s.fresh(r.arena(), f::PendingPreKey));
    } else if (is(k, "PreviousCounter")) {
      s.setNumber(f::PreviousCounter, u32(r, at, k));
    } else if (is(k, "ReceiverChains")) {
      s.clear(f::ReceiverChains);
      if (!r.array(at, k)) continue;
      for (long i = 0;; i++) {
        Path el{&at, "ReceiverChains", i};
        if (!r.nextObject(el)) break;
        readChain(r, el, *s.add(r.arena(), f::ReceiverChains));
      }
    } else if (is(k, "RemoteIdentityPublic")) {
      r.bytes(at, k, s, f::RemoteIdentity);
    } else if (is(k, "RemoteRegistrationID")) {
      s.setNumber(f::RemoteRegistration, u32(r, at, k));
    } else if (is(k, "RootKey")) {
      r.bytes(at, k, s, f::RootKey);
    } else if (is(k, "SenderBaseKey")) {
      r.bytes(at, k, s, f::AliceBaseKey);
    } else if (is(k, "SenderChain")) {
      s.clear(f::SenderChain);
      Path sub{&at, "SenderChain"};
      if (r.object(at, k)) readChain(r, sub, *s.fresh(r.arena(), f::SenderChain));
    } else if (is(k, "SessionVersion")) {
      s.setNumber(f::Version, u32(r, at, k));
    } else {
      r.skip();
    }
  }
}

void readSenderKeyState(Reader& r, const Path& at, WireMsg& out) {
  namespace f = wire::sks;
  namespace key = wire::skey;
  out.setNumber(f::KeyID, 0);
  out.fresh(r.arena(), f::ChainKey);
  WireMsg& signing = *out.fresh(r.arena(), f::SigningKey);
  std::string_view k;
  KeyOrder order(kSenderStateKeys);
  while (r.key(&k, order)) {
    if (is(k, "Keys")) {
      out.clear(f::MessageKeys);
      if (!r.array(at, k)) continue;
      for (long i = 0;; i++) {
        Path el{&at, "Keys", i};
        if (!r.nextObject(el)) break;
        WireMsg& mk = *out.add(r.arena(), f::MessageKeys);
        mk.setNumber(key::Iteration, 0);
        std::string_view mkKey;
        KeyOrder keyOrder(kSenderMessageKeyKeys);
        while (r.key(&mkKey, keyOrder)) {
          if (is(mkKey, "Iteration")) {
            mk.setNumber(key::Iteration, u32(r, el, mkKey));
          } else if (is(mkKey, "Seed")) {
            r.bytes(el, mkKey, mk, key::Seed);
          } else {
            r.skip();  // the IV and cipher key are derived from the seed again
          }
        }
      }
    } else if (is(k, "KeyID")) {
      out.setNumber(f::KeyID, u32(r, at, k));
    } else if (is(k, "SenderChainKey")) {
      // Present even when null: the library always has a chain key.
      WireMsg& ck = *out.fresh(r.arena(), f::ChainKey);
      if (!r.object(at, k)) continue;
      Path sub{&at, "SenderChainKey"};
      ck.setNumber(key::Iteration, 0);
      std::string_view ckKey;
      KeyOrder chainKeyOrder(kSenderChainKeyKeys);
      while (r.key(&ckKey, chainKeyOrder)) {
        if (is(ckKey, "Iteration")) {
          ck.setNumber(key::Iteration, u32(r, sub, ckKey));
        } else if (is(ckKey, "ChainKey")) {
          r.bytes(sub, ckKey, ck, key::Seed);
        } else {
          r.skip();
        }
      }
    } else if (is(k, "SigningKeyPrivate")) {
      r.bytes(at, k, signing, wire::sign::Private);
    } else if (is(k, "SigningKeyPublic")) {
      r.bytes(at, k, signing, wire::sign::Public);
    } else {
      r.skip();
    }
  }
}

// Reads one record document with `body` (called with the top object open), then settles which
// error to report.
template <class Body>
pv::Status readDocument(std::string_view text, WireArena& arena, const char* what, Body body) {
  if (text.size() > kMaxText) return pv::fail(pv::format("%s JSON is too large", what));
  Reader r(text, arena);
  bool isObject = r.json().peek() == JsonPull::Kind::Object;
  if (isObject && r.json().beginObject()) body(r);
  if (isObject && r.ok() && r.json().atEnd()) return {};
  JsonPull check(text);
  if (!check.skip() || !check.atEnd()) return pv::fail(pv::format("invalid %s JSON", what));
  if (!isObject) return pv::fail(pv::format("%s JSON is not an object", what));
  return pv::fail(r.error());
}

}  // namespace

pv::Result<std::string> sessionRecordToJSON(pv::ByteView bytes) {
  WireArena a;
  WireMsg& rec = *a.make(wire::kRecord);
  if (!wire::parse(a, rec, bytes)) return pv::fail("invalid session record bytes");
  // Base64 grows the bytes by a third, and the keys and punctuation of a state come to more than
  // its bytes: reserved once, so that the text is never moved while it is written.
  Out w(bytes.size() * 3 + 256);
  w.lit("{\"SessionState\":");
  if (const WireMsg* s = rec.sub(wire::rec::Current)) {
    writeState(w, *s);
  } else {
    w.null();
  }
  w.lit(",\"PreviousStates\":[");
  for (const WireMsg* s = rec.sub(wire::rec::Previous); s; s = s->next) {
    if (s != rec.sub(wire::rec::Previous)) w.lit(",");
    writeState(w, *s);
  }
  w.lit("]}");
  return w.take();
}

pv::Result<pv::Bytes> sessionRecordFromJSON(std::string_view text) {
  WireArena a;
  WireMsg& rec = *a.make(wire::kRecord);
  auto st = readDocument(text, a, "session", [&](Reader& r) {
    const Path top{nullptr, "session"};
    std::string_view k;
    KeyOrder order(kSessionKeys);
    while (r.key(&k, order)) {
      if (is(k, "SessionState")) {
        rec.clear(wire::rec::Current);
        Path sub{&top, "SessionState"};
        if (r.object(top, k)) readState(r, sub, *rec.fresh(a, wire::rec::Current));
      } else if (is(k, "PreviousStates")) {
        rec.clear(wire::rec::Previous);
        if (!r.array(top, k)) continue;
        for (long i = 0;; i++) {
          Path el{&top, "PreviousStates", i};
          if (!r.nextObject(el)) break;
          readState(r, el, *rec.add(a, wire::rec::Previous));
        }
      } else {
        r.skip();
      }
    }
  });
  if (!st) return pv::fail(st.error());
  return wire::serialize(rec);
}

pv::Result<std::string> senderKeyRecordToJSON(pv::ByteView bytes) {
  WireArena a;
  WireMsg& rec = *a.make(wire::kSenderKeyRecord);
  if (!wire::parse(a, rec, bytes)) return pv::fail("invalid sender key record bytes");
  Out w(bytes.size() * 3 + 64);
  w.lit("{\"SenderKeyStates\":[");
  for (const WireMsg* s = rec.sub(wire::skr::States); s; s = s->next) {
    namespace f = wire::sks;
    namespace key = wire::skey;
    w.lit(s == rec.sub(wire::skr::States) ? "{\"Keys\":[" : ",{\"Keys\":[");
    for (const WireMsg* k = s->sub(f::MessageKeys); k; k = k->next) {
      uint8_t derived[48];
      if (auto st = deriveSenderMessageKey(bytesOf(k->get(key::Seed)), derived); !st) return pv::fail(st.error());
      w.lit(k == s->sub(f::MessageKeys) ? "{\"Iteration\":" : ",{\"Iteration\":")
          .number(numberOf(k->get(key::Iteration)));
      w.lit(",\"IV\":").base64(derived, 16);
      w.lit(",\"CipherKey\":").base64(derived + 16, 32);
      w.lit(",\"Seed\":").bytesOrNull(k->get(key::Seed)).lit("}");
      pv::wipe(derived, sizeof derived);
    }
    const WireMsg* ck = s->sub(f::ChainKey);
    w.lit("],\"KeyID\":").number(numberOf(s->get(f::KeyID)));
    w.lit(",\"SenderChainKey\":{\"Iteration\":").number(numberOf(field(ck, key::Iteration)));
    w.lit(",\"ChainKey\":").bytesOrNull(field(ck, key::Seed)).lit("}");
    const WireMsg* sk = s->sub(f::SigningKey);
    keyOrNull(w.lit(",\"SigningKeyPrivate\":"), field(sk, wire::sign::Private));
    w.lit(",\"SigningKeyPublic\":").bytesOrNull(field(sk, wire::sign::Public)).lit("}");
  }
  w.lit("]}");
  return w.take();
}

pv::Result<pv::Bytes> senderKeyRecordFromJSON(std::string_view text) {
  WireArena a;
  WireMsg& rec = *a.make(wire::kSenderKeyRecord);
  auto st = readDocument(text, a, "sender key", [&](Reader& r) {
    const Path top{nullptr, "senderKey"};
    std::string_view k;
    KeyOrder order(kSenderKeyKeys);
    while (r.key(&k, order)) {
      if (is(k, "SenderKeyStates")) {
        rec.clear(wire::skr::States);
        if (!r.array(top, k)) continue;
        for (long i = 0;; i++) {
          Path el{&top, "SenderKeyStates", i};
          if (!r.nextObject(el)) break;
          readSenderKeyState(r, el, *rec.add(a, wire::skr::States));
        }
      } else {
        r.skip();
      }
    }
  });
  if (!st) return pv::fail(st.error());
  return wire::serialize(rec);
}

}  // namespace tandri::store
