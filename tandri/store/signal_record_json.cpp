// Reading the stored JSON form of Signal records (see signal_record_json.hpp) into their wire
// form. Texts in the writer's own form take the fast reader of record_json_fast.hpp; anything
// else, and anything that reader does not take, goes through the general reader here.
#include "tandri/store/signal_record_json.hpp"

#include <cstring>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "tandri/store/json_pull.hpp"
#include "tandri/store/record_json_fast.hpp"
#include "tandri/store/record_wire.hpp"

namespace tandri::store {
namespace {

using wire::WireArena;
using wire::WireMsg;

constexpr uint8_t kDjbType = 5;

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
    return arena_.allocateBytes(1 + t.size() / 4 * 3 + 1) + 1;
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

pv::Result<pv::Bytes> sessionRecordFromJSON(std::string_view text) {
  WireArena a;
  if (text.size() <= kMaxText) {
    WireMsg& written = *a.make(wire::kRecord);
    if (readWrittenSession(text, a, written)) return wire::serialize(written);
  }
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
