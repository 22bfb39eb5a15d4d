// Writing the stored JSON form of Signal records (see signal_record_json.hpp) from the library's
// bytes, read as their wire form (record_wire.hpp): no protobuf message objects, no JSON tree.
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "tandri/store/record_wire.hpp"
#include "tandri/store/signal_record_json.hpp"

namespace tandri::store {
namespace {

using wire::Slot;
using wire::WireArena;
using wire::WireMsg;

constexpr uint8_t kDjbType = 5;

// Compact JSON appended straight into one string. The keys are fixed ASCII and base64 needs no
// escaping, so nothing is escaped; the output is byte for byte what a general JSON writer gives.
//
// The text is written through a cursor into a buffer sized up front (grown when a guess falls
// short), and cut to its length at the end.
class Out {
 public:
  explicit Out(size_t expect) : s_(expect, '\0'), o_(s_.data()) {}

  // `text` is literal JSON: punctuation and quoted keys, e.g. ",\"RootKey\":".
  Out& lit(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    o_ += text.size();
    return *this;
  }
  Out& null() { return lit("null"); }
  Out& boolean(bool b) { return lit(b ? "true" : "false"); }
  template <class Int>
  Out& number(Int v) {
    char* o = room(24);
    o_ = std::to_chars(o, o + 24, v).ptr;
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
    char* o = room((n + 2) / 3 * 4 + 2);
    *o++ = '"';
    size_t i = 0;
    // Six bytes (four pairs of characters, one store) at a time while eight can be loaded.
    for (; i + 8 <= n; i += 6) {
      uint64_t w;
      std::memcpy(&w, d + i, 8);
      const uint64_t v = __builtin_bswap64(w) >> 16;
      uint16_t q[4];
      std::memcpy(&q[0], &kPairs[2 * (v >> 36)], 2);
      std::memcpy(&q[1], &kPairs[2 * (v >> 24 & 0xFFF)], 2);
      std::memcpy(&q[2], &kPairs[2 * (v >> 12 & 0xFFF)], 2);
      std::memcpy(&q[3], &kPairs[2 * (v & 0xFFF)], 2);
      std::memcpy(o, q, 8);
      o += 8;
    }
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
    *o++ = '"';
    o_ = o;
    return *this;
  }
  Out& base64(std::string_view b) { return base64(reinterpret_cast<const uint8_t*>(b.data()), b.size()); }
  Out& bytesOrNull(bool has, std::string_view b) { return has ? base64(b) : null(); }
  Out& bytesOrNull(const Slot* s) { return s ? base64(s->bytes()) : null(); }

  std::string take() {
    s_.resize(static_cast<size_t>(o_ - s_.data()));
    return std::move(s_);
  }

 private:
  // The cursor, with at least `n` bytes of room after it.
  char* room(size_t n) {
    const auto at = static_cast<size_t>(o_ - s_.data());
    if (s_.size() - at < n) {
      s_.resize(std::max(2 * s_.size(), at + n));
      o_ = s_.data() + at;
    }
    return o_;
  }

  std::string s_;
  char* o_;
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

}  // namespace

pv::Result<std::string> sessionRecordToJSON(pv::ByteView bytes) {
  WireArena a;
  WireMsg& rec = *a.make(wire::kRecord);
  if (!wire::parse(a, rec, bytes)) return pv::fail("invalid session record bytes");
  // Base64 grows the bytes by a third, and the keys and punctuation of a state come to more than
  // its bytes: room for a usual record at once (a record of many tiny parts grows the buffer).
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

}  // namespace tandri::store
