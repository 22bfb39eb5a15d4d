/*
 * Reads a stored session from JSON into wire messages, accepting only the exact layout its writer
 * produces. readWrittenSession walks the text once with a Written cursor, going through state into
 * the chains and pending exchanges, and fastBase64 decodes the keys into arena memory. The order
 * of the matching calls is the key order of the format, so a change in the writer needs the same
 * change here. A false result means only that the text did not match, and the record may already
 * be partly filled, so its content counts only after true.
 */
#include "tandri/store/record_json_fast.hpp"

#include <cstring>

namespace tandri::store {

// Returns the decoded length, or -1 for text that is not canonical base64; empty text gives 0. The
// output needs one byte more than the decoded length, and it may have been written to even when
// the result is -1.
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
      // Example "TWFu", with values 19, 22, 5 and 46: the rows give 0x4C, 0x6001, 0x400100 and
      // 0x2E0000. Their OR is 0x6E614D, which a little-endian store writes as 4D 61 6E.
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
  // The length is a multiple of 4 here, so a text that is not empty has at least four characters
  // and t[n - 2] exists. An = anywhere else is outside the alphabet and is caught by bit 24.
  size_t pads = n && t[n - 1] == '=' ? (t[n - 2] == '=' ? 2 : 1) : 0;
  const auto size = static_cast<long>(n / 4 * 3 - pads);
  const auto* in = reinterpret_cast<const uint8_t*>(t.data());
  const size_t full = pads ? n - 4 : n;
  uint32_t bad = 0;
  // Four bytes stored per quartet, the fourth overwritten by the next one (the room has one more).
  for (size_t i = 0; i < full; i += 4) {
    const uint32_t w = t0[in[i]] | t1[in[i + 1]] | t2[in[i + 2]] | t3[in[i + 3]];
    // Errors are only collected here and tested once after the loop, which keeps the loop free of
    // branches.
    bad |= w;
    std::memcpy(o, &w, 4);
    o += 3;
  }
  if (bad >> 24) return -1;
  if (pads) {
    const uint32_t w = t0[in[n - 4]] | t1[in[n - 3]] | (pads == 1 ? t2[in[n - 2]] : 0);
    // Outside the alphabet, or trailing bits that are not zero: not canonical.
    if (w >> 24 || (w >> (pads == 1 ? 16 : 8) & 0xFF)) return -1;
    // "TWE=" passes and gives 4D 61. "TWF=" would decode to the same two bytes but leaves 0x40 in
    // the third, so the check above refuses it.
    o[0] = static_cast<uint8_t>(w);
    if (pads == 1) o[1] = static_cast<uint8_t>(w >> 8);
  }
  return size;
}

}  // namespace tandri::store

namespace tandri::store {
namespace {

using wire::WireArena;
using wire::WireMsg;

constexpr uint8_t kDjbType = 5;

// A cursor over a text expected to be exactly what the writer gives: every step matches and
// moves on, or gives up with false.
class Written {
 public:
  Written(std::string_view t, WireArena& a) : p_(t.data()), end_(t.data() + t.size()), a_(a) {}

  WireArena& arena() { return a_; }
  bool done() const { return p_ == end_; }

  template <size_t N>
  bool lit(const char (&s)[N]) {
    // N counts the literal's terminating zero, hence N - 1. The cursor stays put on a mismatch,
    // which lets callers try one form and then another, such as null or an object.
    if (static_cast<size_t>(end_ - p_) < N - 1 || std::memcmp(p_, s, N - 1) != 0) return false;
    p_ += N - 1;
    return true;
  }
  bool null() { return lit("null"); }

  // Base64 or null into field `f` ("" is absent, as the general reader has it); with `typed`, a
  // 32-byte key gains the library's type byte in front.
  bool bytes(WireMsg& m, int f, bool typed = false) {
    if (null()) return true;
    if (p_ == end_ || *p_ != '"') return false;
    const auto* q = static_cast<const char*>(std::memchr(p_ + 1, '"', static_cast<size_t>(end_ - p_ - 1)));
    if (!q) return false;
    const std::string_view t(p_ + 1, static_cast<size_t>(q - p_ - 1));
    if (!t.empty()) {
      // One spare byte in front for the type byte and one behind for the decoder's four-byte
      // store. A 32-byte key has 44 characters and gets 33 + 2 = 35 bytes.
      uint8_t* room = a_.allocateBytes(t.size() / 4 * 3 + 2) + 1;
      const long n = fastBase64(t, room);
      if (n < 0) return false;
      // Only a length of exactly 32 gets the type byte; any other length is stored as decoded.
      if (typed && n == 32) {
        room[-1] = kDjbType;
        m.setBytes(f, room - 1, 33);
      } else {
        m.setBytes(f, room, static_cast<size_t>(n));
      }
    }
    p_ = q + 1;
    return true;
  }

  // A JSON integer in [0, max] (a leading zero ends the number, and what follows it then fails
  // to match).
  bool number(uint64_t max, uint64_t* v) {
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    uint64_t x = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      for (int digits = 0; p_ < end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
        // Ten digits are enough for the 32-bit limits the callers pass, and they keep x far from
        // overflowing 64 bits before it is compared with max.
        if (++digits > 10) return false;
        x = x * 10 + static_cast<uint64_t>(*p_ - '0');
      }
    }
    if (x > max) return false;
    *v = x;
    return true;
  }
  bool u32(WireMsg& m, int f) {
    uint64_t v;
    if (!number(0xFFFFFFFFu, &v)) return false;
    m.setNumber(f, v);
    return true;
  }
  // int32, kept sign-extended as protobuf encodes it.
  bool i32(WireMsg& m, int f) {
    const bool negative = lit("-");
    uint64_t v;
    // The negative limit is one larger, as in int32, and "-0" is refused. For -1, ~v + 1 gives
    // 0xFFFFFFFFFFFFFFFF, the 64-bit sign-extended form.
    if (!number(negative ? 0x80000000u : 0x7FFFFFFFu, &v) || (negative && v == 0)) return false;
    m.setNumber(f, negative ? ~v + 1 : v);
    return true;
  }
  bool boolean(bool* b) {
    *b = lit("true");
    return *b || lit("false");
  }

 private:
  const char* p_;
  const char* end_;
  WireArena& a_;
};

// The elements of an array whose '[' was matched, through its ']'.
template <class Element>
bool elements(Written& w, Element element) {
  // The empty array is handled first because the loop demands an element after the bracket and
  // after each comma. That also refuses a trailing comma.
  if (w.lit("]")) return true;
  do {
    if (!element()) return false;
  } while (w.lit(","));
  return w.lit("]");
}

// Serves both the receiver chains and the sender chain. The tests short-circuit from left to
// right, so each value is read only after the key before it has matched.
bool chain(Written& w, WireMsg& c) {
  namespace f = wire::chain;
  if (!w.lit("{\"SenderRatchetKeyPublic\":") || !w.bytes(c, f::RatchetKey) || !w.lit(",\"SenderRatchetKeyPrivate\":") ||
      !w.bytes(c, f::RatchetKeyPrivate) || !w.lit(",\"ChainKey\":{\"Key\":"))
    return false;
  WireMsg& ck = *c.fresh(w.arena(), f::ChainKey);
  if (!w.bytes(ck, wire::chainkey::Key) || !w.lit(",\"Index\":") || !w.u32(ck, wire::chainkey::Index) ||
      !w.lit("},\"MessageKeys\":["))
    return false;
  return elements(w,
                  [&] {
                    namespace m = wire::msgkey;
                    // The entry is added before its text is matched, so a mismatch leaves a partly
                    // filled one behind in the record.
                    WireMsg& k = *c.add(w.arena(), f::MessageKeys);
                    return w.lit("{\"CipherKey\":") && w.bytes(k, m::CipherKey) && w.lit(",\"MacKey\":") &&
                           w.bytes(k, m::MacKey) && w.lit(",\"IV\":") && w.bytes(k, m::IV) && w.lit(",\"Index\":") &&
                           w.u32(k, m::Index) && w.lit("}");
                  }) &&
         w.lit("}");
}

// The three public keys are read as typed and gain the type byte when they are 32 bytes long. The
// private keys are stored as decoded.
bool pendingExchange(Written& w, WireMsg& p) {
  namespace f = wire::pkx;
  return w.lit("{\"Sequence\":") && w.u32(p, f::Sequence) && w.lit(",\"LocalBaseKeyPublic\":") &&
         w.bytes(p, f::BaseKey, true) && w.lit(",\"LocalBaseKeyPrivate\":") && w.bytes(p, f::BaseKeyPrivate) &&
         w.lit(",\"LocalRatchetKeyPublic\":") && w.bytes(p, f::RatchetKey, true) &&
         w.lit(",\"LocalRatchetKeyPrivate\":") && w.bytes(p, f::RatchetKeyPrivate) &&
         w.lit(",\"LocalIdentityKeyPublic\":") && w.bytes(p, f::IdentityKey, true) &&
         w.lit(",\"LocalIdentityKeyPrivate\":") && w.bytes(p, f::IdentityKeyPrivate) && w.lit("}");
}

bool pendingPreKey(Written& w, WireMsg& p) {
  namespace f = wire::ppk;
  if (!w.lit("{\"PreKeyID\":")) return false;
  if (!w.null()) {
    uint64_t value;
    bool empty;
    if (!w.lit("{\"Value\":") || !w.number(0xFFFFFFFFu, &value) || !w.lit(",\"IsEmpty\":") || !w.boolean(&empty) ||
        !w.lit("}"))
      return false;
    // With IsEmpty true the value is still parsed, to move past it, but the field stays unset,
    // just as for a null PreKeyID.
    if (!empty) p.setNumber(f::PreKeyID, value);
  }
  return w.lit(",\"SignedPreKeyID\":") && w.i32(p, f::SignedPreKeyID) && w.lit(",\"BaseKey\":") &&
         w.bytes(p, f::BaseKey) && w.lit("}");
}

bool state(Written& w, WireMsg& s) {
  namespace f = wire::ses;
  bool refresh;
  if (!w.lit("{\"LocalIdentityPublic\":") || !w.bytes(s, f::LocalIdentity) || !w.lit(",\"LocalRegistrationID\":") ||
      !w.u32(s, f::LocalRegistration) || !w.lit(",\"NeedsRefresh\":") || !w.boolean(&refresh))
    return false;
  s.setNumber(f::NeedsRefresh, refresh);
  // null() is tried first, so the nested message is created only when the text has an object
  // there; a null leaves the field absent. PendingPreKey and SenderChain work the same way.
  if (!w.lit(",\"PendingKeyExchange\":") || !(w.null() || pendingExchange(w, *s.fresh(w.arena(), f::PendingExchange))))
    return false;
  if (!w.lit(",\"PendingPreKey\":") || !(w.null() || pendingPreKey(w, *s.fresh(w.arena(), f::PendingPreKey))))
    return false;
  if (!w.lit(",\"PreviousCounter\":") || !w.u32(s, f::PreviousCounter) || !w.lit(",\"ReceiverChains\":[") ||
      !elements(w, [&] { return chain(w, *s.add(w.arena(), f::ReceiverChains)); }))
    return false;
  return w.lit(",\"RemoteIdentityPublic\":") && w.bytes(s, f::RemoteIdentity) && w.lit(",\"RemoteRegistrationID\":") &&
         w.u32(s, f::RemoteRegistration) && w.lit(",\"RootKey\":") && w.bytes(s, f::RootKey) &&
         w.lit(",\"SenderBaseKey\":") && w.bytes(s, f::AliceBaseKey) && w.lit(",\"SenderChain\":") &&
         (w.null() || chain(w, *s.fresh(w.arena(), f::SenderChain))) && w.lit(",\"SessionVersion\":") &&
         w.u32(s, f::Version) && w.lit("}");
}

}  // namespace

bool readWrittenSession(std::string_view text, WireArena& a, WireMsg& rec) {
  Written w(text, a);
  if (!w.lit("{\"SessionState\":") || !(w.null() || state(w, *rec.fresh(a, wire::rec::Current)))) return false;
  // done() requires the closing brace to be the last character, so even a trailing newline makes
  // the result false.
  return w.lit(",\"PreviousStates\":[") && elements(w, [&] { return state(w, *rec.add(a, wire::rec::Previous)); }) &&
         w.lit("}") && w.done();
}

}  // namespace tandri::store
