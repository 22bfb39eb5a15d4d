/*
 * Turns protobuf bytes into a tree of WireMsg nodes and such a tree back into bytes, both steered
 * by constant field tables. Parsing recurses once per nested message and fills slots indexed by
 * field number, with every node taken from the caller's arena. Writing takes two passes: the first
 * stores each message's size in the node, the second relies on those sizes for length prefixes and
 * for an output buffer it doesn't check. The tree therefore has to stay unchanged between the
 * passes, and must not outlive its arena or the bytes its slots point at.
 */
#include "tandri/store/record_wire.hpp"

#include <algorithm>
#include <bit>
#include <new>

namespace tandri::store::wire {

// ---- schema --------------------------------------------------------------------------------

namespace {
constexpr FieldType U32{Kind::U32}, I32{Kind::I32}, Bool{Kind::Bool}, Bytes{Kind::Bytes}, None{};
// Takes only the address of the type, so a table may point at a type defined further down, and the
// whole schema is constant data with no start-up order to respect.
constexpr FieldType msg(const MsgType& t) {
  return {Kind::Message, &t};
}
constexpr FieldType list(const MsgType& t) {
  return {Kind::Repeated, &t};
}

// Position is the field number. Entry 0 is None because protobuf has no field 0.
const FieldType chainKeyFields[] = {None, U32, Bytes};
const FieldType messageKeyFields[] = {None, U32, Bytes, Bytes, Bytes};
const FieldType chainFields[] = {None, Bytes, Bytes, msg(kChainKey), list(kMessageKey)};
// The None at position 6 is a gap in the numbering: a field 6 in the input is skipped as unknown,
// and the two entries after it stay at 7 and 8.
const FieldType pendingExchangeFields[] = {None, U32, Bytes, Bytes, Bytes, Bytes, None, Bytes, Bytes};
const FieldType pendingPreKeyFields[] = {None, U32, Bytes, I32};
const FieldType sessionFields[] = {
    None, U32, Bytes, Bytes, Bytes, U32, msg(kChain), list(kChain), msg(kPendingExchange), msg(kPendingPreKey),
    U32,  U32, Bool,  Bytes};
const FieldType recordFields[] = {None, msg(kSession), list(kSession)};
const FieldType senderChainKeyFields[] = {None, U32, Bytes};
const FieldType senderSigningFields[] = {None, Bytes, Bytes};
const FieldType senderKeyStateFields[] = {None, U32, msg(kSenderChainKey), msg(kSenderSigning), list(kSenderChainKey)};
const FieldType senderKeyRecordFields[] = {None, list(kSenderKeyState)};

template <size_t N>
constexpr MsgType type(const FieldType (&f)[N]) {
  // The bound also keeps each field number inside the 16 presence bits. The largest tag written is
  // 15 << 3 | 2 = 122, which fits one byte.
  static_assert(N <= 16, "tags of field numbers above 15 take two bytes");
  return {static_cast<uint8_t>(N), f};
}
}  // namespace

const MsgType kChainKey = type(chainKeyFields);
const MsgType kMessageKey = type(messageKeyFields);
const MsgType kChain = type(chainFields);
const MsgType kPendingExchange = type(pendingExchangeFields);
const MsgType kPendingPreKey = type(pendingPreKeyFields);
const MsgType kSession = type(sessionFields);
const MsgType kRecord = type(recordFields);
const MsgType kSenderChainKey = type(senderChainKeyFields);
const MsgType kSenderSigning = type(senderSigningFields);
const MsgType kSenderKeyState = type(senderKeyStateFields);
const MsgType kSenderKeyRecord = type(senderKeyRecordFields);

// ---- memory --------------------------------------------------------------------------------

WireArena::~WireArena() {
  // Once a further block exists, cur_ points into that block, so the inline one is wiped whole;
  // otherwise only its used part is.
  if (holdsBytes_) pv::wipe(first_, static_cast<size_t>((more_ ? first_ + sizeof first_ : cur_) - first_));
  for (Block* b = more_; b;) {
    Block* next = b->next;
    if (holdsBytes_) pv::wipe(b + 1, b->size);
    ::operator delete(b, std::align_val_t{16});
    b = next;
  }
}

// Rounding to 16 keeps each returned pointer 16-aligned, as both kinds of block start aligned: a
// request for 100 bytes takes 112. When the current block is too short, its tail is abandoned and
// a new block becomes current.
void* WireArena::allocate(size_t n) {
  n = (n + 15) & ~size_t{15};
  if (static_cast<size_t>(end_ - cur_) < n) {
    // Blocks at least as large as the inline one; a record rarely needs the first of them.
    const size_t size = std::max(n, sizeof first_);
    auto* b = static_cast<Block*>(::operator new (sizeof(Block) + size, std::align_val_t{16}));
    b->next = more_;
    b->size = size;
    more_ = b;
    cur_ = reinterpret_cast<char*>(b + 1);
    end_ = cur_ + size;
  }
  void* p = cur_;
  cur_ += n;
  return p;
}

// Returns the start of the prefix, which the caller still has to fill. An empty view may carry a
// null pointer, which memcpy must not be given.
uint8_t* WireArena::copy(std::string_view b, size_t prefix) {
  auto* p = allocateBytes(prefix + b.size());
  if (!b.empty()) std::memcpy(p + prefix, b.data(), b.size());
  return p;
}

WireMsg* WireArena::make(const MsgType& type) {
  // Message and slots share one allocation, with the head rounded up so that the slots start on a
  // 16-byte boundary.
  constexpr size_t head = (sizeof(WireMsg) + 15) & ~size_t{15};
  char* p = static_cast<char*>(allocate(head + type.slots * sizeof(Slot)));
  // Slots are left unset: a field's presence bit says when its slot holds a value.
  return new (p) WireMsg{&type, nullptr, 0, 0, reinterpret_cast<Slot*>(p + head)};
}

// Does not set the slot's last pointer, so a repeated field must be filled through add alone; add
// would otherwise follow an unset pointer.
WireMsg* WireMsg::fresh(WireArena& a, int field) {
  present |= uint16_t(1u << field);
  return slots[field].sub = a.make(*type->fields[field].sub);
}

WireMsg* WireMsg::add(WireArena& a, int field) {
  Slot& s = slots[field];
  WireMsg* m = a.make(*type->fields[field].sub);
  // The presence bit tells an existing list from a slot that was never written, whose pointers are
  // garbage.
  if (has(field)) {
    s.last->next = m;
  } else {
    present |= uint16_t(1u << field);
    s.sub = m;
  }
  s.last = m;
  return m;
}

// ---- reading -------------------------------------------------------------------------------

namespace {

// protobuf's default recursion limit: messages and groups below the top one.
constexpr int kMaxNesting = 100;

class WireReader {
 public:
  explicit WireReader(WireArena& a) : a_(a) {}

  // Reads fields until p reaches end, so an empty range succeeds and leaves m as it was. On
  // failure m keeps whatever was read before the bad field.
  bool message(WireMsg& m, const uint8_t* p, const uint8_t* end, int depth) {
    const MsgType& t = *m.type;
    while (p < end) {
      uint64_t t64;
      if (!varint(p, end, 5, t64)) return false;
      const auto tag = static_cast<uint32_t>(t64);  // protobuf keeps the low 32 bits of a 5-byte tag
      const uint32_t wt = tag & 7, num = tag >> 3;
      // A 0 tag or an end-group ends a message early, which is an error everywhere but in a group.
      if (tag == 0 || wt == 4) return false;
      // Numbers beyond the table count as None, which sends them to skip along with gaps and field
      // 0.
      const Kind kind = num < t.slots ? t.fields[num].kind : Kind::None;
      if (wt == 0 && (kind == Kind::U32 || kind == Kind::I32 || kind == Kind::Bool)) {
        uint64_t v;
        if (!varint(p, end, 10, v)) return false;
        if (kind == Kind::U32) v = static_cast<uint32_t>(v);
        // Cut to 32 bits, then sign-extended: both FF FF FF FF 0F and the ten-byte form of -1 end
        // up as 64 one bits, which write puts out as ten bytes.
        if (kind == Kind::I32) v = static_cast<uint64_t>(int64_t{static_cast<int32_t>(v)});
        if (kind == Kind::Bool) v = v != 0;
        m.setNumber(static_cast<int>(num), v);
        continue;
      }
      if (wt == 2 && (kind == Kind::Bytes || kind == Kind::Message || kind == Kind::Repeated)) {
        size_t len;
        if (!length(p, end, len)) return false;
        const uint8_t* body = p;
        // The cursor moves past the body first, so p then serves as the end of the nested message,
        // which cannot read into its parent's later fields.
        p += len;
        if (kind == Kind::Bytes) {
          m.setBytes(static_cast<int>(num), body, len);
          continue;
        }
        if (depth + 1 > kMaxNesting) return false;
        const int f = static_cast<int>(num);
        // A singular message given again is merged into the one read before.
        WireMsg* sub = kind == Kind::Repeated ? m.add(a_, f) : (m.has(f) ? m.slots[f].sub : m.fresh(a_, f));
        if (!message(*sub, body, p, depth + 1)) return false;
        continue;
      }
      // Unknown, or a known number with another wire type: kept by protobuf as unknown, dropped here.
      if (!skip(p, end, tag, depth)) return false;
    }
    return true;
  }

 private:
  static bool varint(const uint8_t*& p, const uint8_t* end, int maxBytes, uint64_t& v) {
    if (p < end && *p < 0x80) [[likely]] {  // tags, lengths and most numbers of a record
      v = *p++;
      return true;
    }
    v = 0;
    // Running out of input or of maxBytes while the continuation bit is still set is a failure.
    // For example, AC 02 gives 0x2C | 2 << 7 = 300.
    for (int i = 0; i < maxBytes && p < end; ++i) {
      const uint8_t b = *p++;
      v |= uint64_t{b & 0x7Fu} << (7 * i);  // bits past the 64th are dropped, as protobuf does
      if (!(b & 0x80)) return true;
    }
    return false;
  }

  static bool length(const uint8_t*& p, const uint8_t* end, size_t& len) {
    uint64_t v;
    // Compared with the bytes left rather than added to p, so a huge length cannot overflow the
    // pointer.
    if (!varint(p, end, 5, v) || v > static_cast<uint64_t>(end - p)) return false;
    len = static_cast<size_t>(v);
    return true;
  }

  // Past one unknown field whose tag was read. Groups nest; each level counts to the bound.
  static bool skip(const uint8_t*& p, const uint8_t* end, uint32_t tag, int depth) {
    if ((tag >> 3) == 0) return false;
    switch (tag & 7) {
      case 0: {
        uint64_t v;
        return varint(p, end, 10, v);
      }
      case 1:
        return fixed(p, end, 8);
      case 2: {
        size_t len;
        if (!length(p, end, len)) return false;
        p += len;
        return true;
      }
      case 3: {
        if (depth + 1 > kMaxNesting) return false;
        for (;;) {
          uint64_t t64;
          if (!varint(p, end, 5, t64)) return false;
          const auto inner = static_cast<uint32_t>(t64);
          // An end-group tag is its start tag plus one: field 20 opens with 163 and closes with
          // 164. A 0 tag never matches, so it fails here as well.
          if (inner == 0 || (inner & 7) == 4) return inner == tag + 1;  // its own end-group only
          if (!skip(p, end, inner, depth + 1)) return false;
        }
      }
      case 5:
        return fixed(p, end, 4);
      default:
        return false;
    }
  }

  static bool fixed(const uint8_t*& p, const uint8_t* end, size_t n) {
    if (static_cast<size_t>(end - p) < n) return false;
    p += n;
    return true;
  }

  WireArena& a_;
};

// ---- writing -------------------------------------------------------------------------------

size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

uint8_t* putVarint(uint8_t* o, uint64_t v) {
  while (v >= 0x80) {
    *o++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *o++ = static_cast<uint8_t>(v);
  return o;
}

// Sizes of `m` and of every message below it, kept in encodedSize for the writing pass.
size_t measure(WireMsg& m) {
  size_t n = 0;
  // Clearing the lowest set bit each round visits the present fields in ascending number, the
  // order write uses too.
  for (unsigned bits = m.present; bits; bits &= bits - 1) {
    const int f = std::countr_zero(bits);
    const Slot& s = m.slots[f];
    switch (m.type->fields[f].kind) {
      case Kind::U32:
      case Kind::I32:
        n += 1 + varintSize(s.num);
        break;
      case Kind::Bool:
        // One tag byte and one value byte, which holds because the reader stores a bool as 0 or 1;
        // a value of 128 or more would be written longer than measured.
        n += 2;
        break;
      case Kind::Bytes:
        // A 32-byte value takes 1 + 1 + 32 = 34 bytes, a 300-byte one 1 + 2 + 300 = 303.
        n += 1 + varintSize(s.num) + s.num;
        break;
      case Kind::Message:
      case Kind::Repeated:
        for (WireMsg* e = s.sub; e; e = e->next) {
          const size_t k = measure(*e);
          n += 1 + varintSize(k) + k;
          if (m.type->fields[f].kind == Kind::Message) break;
        }
        break;
      case Kind::None:
        break;
    }
  }
  m.encodedSize = static_cast<uint32_t>(n);
  return n;
}

// Needs encodedSize from measure in every message below m, and room at o for the measured size.
// Returns the position after the last byte written.
uint8_t* write(const WireMsg& m, uint8_t* o) {
  for (unsigned bits = m.present; bits; bits &= bits - 1) {
    const int f = std::countr_zero(bits);
    const Slot& s = m.slots[f];
    const Kind kind = m.type->fields[f].kind;
    const auto tag = [&](uint8_t wt) { return static_cast<uint8_t>(f << 3 | wt); };
    switch (kind) {
      case Kind::U32:
      case Kind::I32:
      case Kind::Bool:
        *o++ = tag(0);
        o = putVarint(o, s.num);
        break;
      case Kind::Bytes:
        *o++ = tag(2);
        o = putVarint(o, s.num);
        if (s.num == 32) {
          std::memcpy(o, s.data, 32);  // a key: a copy of known size is two moves, not a call
        } else if (s.num) {
          std::memcpy(o, s.data, s.num);
        }
        o += s.num;
        break;
      case Kind::Message:
      case Kind::Repeated:
        for (const WireMsg* e = s.sub; e; e = e->next) {
          *o++ = tag(2);
          o = putVarint(o, e->encodedSize);
          o = write(*e, o);
          if (kind == Kind::Message) break;
        }
        break;
      case Kind::None:
        break;
    }
  }
  return o;
}

}  // namespace

// The top message is depth 0. Byte fields keep pointing into bytes, so that memory has to outlive
// any use of top.
bool parse(WireArena& a, WireMsg& top, pv::ByteView bytes) {
  WireReader r(a);
  return r.message(top, bytes.data(), bytes.data() + bytes.size(), 0);
}

pv::Bytes serialize(WireMsg& m) {
  // Measuring comes first because it both sizes the buffer and fills in the lengths that write
  // emits.
  pv::Bytes out(measure(m));
  write(m, out.data());
  return out;
}

}  // namespace tandri::store::wire
