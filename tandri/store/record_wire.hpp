// The protobuf wire form of the stored Signal records (signal_storage.proto), read and written
// without message objects: the JSON converter walks a small field table instead.
//
// A record is held as a tree of `WireMsg`s, one slot per field number, each slot the field's last
// value (or, for a repeated message field, the list of its elements). Byte values are views: into
// the record bytes when read from the wire, into the `WireArena` when filled from JSON. Nothing
// allocates per field; the arena starts on the stack. Decoded byte values are keys: an arena that
// handed out byte room (allocateBytes, copy) wipes everything it handed out when it goes; one that
// held only messages over a record's own bytes (views and numbers) has nothing secret to wipe.
//
// Reading gives exactly what protobuf's own parser of the same schema keeps: the last value of a
// singular field wins, a singular message given twice is merged (as protobuf concatenation
// means), a known field with another wire type is an unknown field, unknown fields (groups
// included) are checked and skipped, and whatever protobuf refuses is refused (truncation, tag 0
// or an end-group outside its group, wire types 6 and 7, a varint of more than ten bytes, a
// length past the end, nesting beyond 100 levels). Writing gives the bytes protobuf serialises:
// present fields in field-number order, int32 sign-extended to ten bytes, message lengths first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/bytes.hpp"

namespace tandri::store::wire {

enum class Kind : uint8_t { None, U32, I32, Bool, Bytes, Message, Repeated };

struct MsgType;
struct FieldType {
  Kind kind = Kind::None;
  const MsgType* sub = nullptr;  // Message and Repeated
};
struct MsgType {
  uint8_t slots;            // highest field number + 1
  const FieldType* fields;  // indexed by field number
};

// The schema of signal_storage.proto.
extern const MsgType kRecord;           // RecordStructure
extern const MsgType kSession;          // SessionStructure
extern const MsgType kChain;            // SessionStructure.Chain
extern const MsgType kChainKey;         // SessionStructure.Chain.ChainKey
extern const MsgType kMessageKey;       // SessionStructure.Chain.MessageKey
extern const MsgType kPendingExchange;  // SessionStructure.PendingKeyExchange
extern const MsgType kPendingPreKey;    // SessionStructure.PendingPreKey
extern const MsgType kSenderKeyRecord;  // SenderKeyRecordStructure
extern const MsgType kSenderKeyState;   // SenderKeyStateStructure
extern const MsgType kSenderChainKey;   // .SenderChainKey and .SenderMessageKey (same fields)
extern const MsgType kSenderSigning;    // .SenderSigningKey

// Field numbers, by message.
namespace rec {
enum : int { Current = 1, Previous = 2 };
}
namespace ses {
enum : int {
  Version = 1,
  LocalIdentity,
  RemoteIdentity,
  RootKey,
  PreviousCounter,
  SenderChain,
  ReceiverChains,
  PendingExchange,
  PendingPreKey,
  RemoteRegistration,
  LocalRegistration,
  NeedsRefresh,
  AliceBaseKey
};
}
namespace chain {
enum : int { RatchetKey = 1, RatchetKeyPrivate, ChainKey, MessageKeys };
}
namespace chainkey {
enum : int { Index = 1, Key };
}
namespace msgkey {
enum : int { Index = 1, CipherKey, MacKey, IV };
}
namespace pkx {
enum : int {
  Sequence = 1,
  BaseKey,
  BaseKeyPrivate,
  RatchetKey,
  RatchetKeyPrivate,
  IdentityKey = 7,
  IdentityKeyPrivate
};
}
namespace ppk {
enum : int { PreKeyID = 1, BaseKey, SignedPreKeyID };
}
namespace skr {
enum : int { States = 1 };
}
namespace sks {
enum : int { KeyID = 1, ChainKey, SigningKey, MessageKeys };
}
namespace skey {
enum : int { Iteration = 1, Seed };
}
namespace sign {
enum : int { Public = 1, Private };
}

struct WireMsg;

// A field's value; meaningful only while its message marks the field present.
struct Slot {
  uint64_t num;  // U32, I32 (sign-extended), Bool; the byte count of Bytes
  union {
    const uint8_t* data;  // Bytes
    WireMsg* sub;         // Message; the first element of Repeated
  };
  WireMsg* last;  // the last element of Repeated

  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), static_cast<size_t>(num)}; }
};

// Bump memory for one conversion: messages and decoded byte values. The first block is inline
// (the caller keeps the arena on its stack); everything handed out is wiped on destruction.
class WireArena {
 public:
  WireArena() = default;
  WireArena(const WireArena&) = delete;
  WireArena& operator=(const WireArena&) = delete;
  ~WireArena();

  void* allocate(size_t n);
  // Room for `n` bytes of a decoded value: wiped with the arena.
  uint8_t* allocateBytes(size_t n) {
    holdsBytes_ = true;
    return static_cast<uint8_t*>(allocate(n));
  }
  // A copy of `b` in the arena, with `prefix` bytes (uninitialised) in front of it.
  uint8_t* copy(std::string_view b, size_t prefix = 0);
  WireMsg* make(const MsgType& type);

 private:
  struct Block {
    Block* next;
    size_t size;
  };
  alignas(16) char first_[12288];
  char* cur_ = first_;
  char* end_ = first_ + sizeof first_;
  Block* more_ = nullptr;
  bool holdsBytes_ = false;
};

struct WireMsg {
  const MsgType* type;
  WireMsg* next;         // the next element of a repeated field
  uint32_t encodedSize;  // set by serialize()
  uint16_t present;      // bit n: field n holds a value
  Slot* slots;           // indexed by field number

  bool has(int field) const { return present >> field & 1; }
  // The value of a field, or nullptr when it has none.
  const Slot* get(int field) const { return has(field) ? &slots[field] : nullptr; }
  // The message of a singular field (the first element of a repeated one), or nullptr.
  const WireMsg* sub(int field) const { return has(field) ? slots[field].sub : nullptr; }

  void setNumber(int field, uint64_t v) {
    present |= uint16_t(1u << field);
    slots[field].num = v;
  }
  void setBytes(int field, const uint8_t* d, size_t n) {
    present |= uint16_t(1u << field);
    slots[field].data = d;
    slots[field].num = n;
  }
  void clear(int field) { present &= uint16_t(~(1u << field)); }
  // A fresh, empty message in a singular field (replacing any earlier one).
  WireMsg* fresh(WireArena& a, int field);
  // A new last element of a repeated field.
  WireMsg* add(WireArena& a, int field);
};

// Reads `bytes` as a message of `top`'s type (fields merged into what `top` holds). False for
// anything protobuf's parser refuses.
[[nodiscard]] bool parse(WireArena& a, WireMsg& top, pv::ByteView bytes);

// The encoding of `m`.
[[nodiscard]] pv::Bytes serialize(WireMsg& m);

}  // namespace tandri::store::wire
