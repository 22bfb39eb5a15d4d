// See decoded_size.hpp.
#include "tandri/proto/decoded_size.hpp"

#include "tandri/proto/runtime.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace tandri::proto {

namespace {

namespace gp = google::protobuf;
using FD = gp::FieldDescriptor;

// What one heap allocation costs beyond its bytes (malloc's header and rounding).
constexpr uint64_t kAllocation = 16;
// A pointer slot of a repeated sub-record or string field.
constexpr uint64_t kSlot = sizeof(void*);

enum Wire : uint32_t { kVarint = 0, kFixed64 = 1, kLength = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// The width of one element of a repeated number field once decoded.
uint64_t scalarWidth(const FD& f) {
  switch (f.cpp_type()) {
    case FD::CPPTYPE_BOOL:
      return 1;
    case FD::CPPTYPE_INT32:
    case FD::CPPTYPE_UINT32:
    case FD::CPPTYPE_FLOAT:
    case FD::CPPTYPE_ENUM:
      return 4;
    default:
      return 8;
  }
}

// The wire type that a known field's value takes when not packed.
uint32_t wireOf(const FD& f) {
  switch (f.type()) {
    case FD::TYPE_DOUBLE:
    case FD::TYPE_FIXED64:
    case FD::TYPE_SFIXED64:
      return kFixed64;
    case FD::TYPE_FLOAT:
    case FD::TYPE_FIXED32:
    case FD::TYPE_SFIXED32:
      return kFixed32;
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES:
    case FD::TYPE_MESSAGE:
      return kLength;
    case FD::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

struct Frame {
  size_t end;                   // one past the sub-record's bytes (SIZE_MAX for a group)
  const gp::Descriptor* type;   // nullptr inside an unknown group
  uint32_t group;               // the group's field number, 0 for a length-delimited sub-record
};

class Walker {
 public:
  explicit Walker(pv::ByteView in) : in_(in) {}

  DecodedSize run(const gp::Descriptor& top) {
    frames_.push_back({in_.size(), &top, 0});
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.group == 0 && pos_ == f.end) {
        frames_.pop_back();
        continue;
      }
      if (pos_ >= in_.size() || !field(f)) break;
    }
    return size_;
  }

 private:
  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && pos_ < in_.size(); shift += 7) {
      const uint8_t b = in_[pos_++];
      v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }

  bool skip(uint64_t n, size_t end) {
    if (n > end - pos_) return false;
    pos_ += n;
    return true;
  }

  void charge(uint64_t bytes) {
    size_.bytes += bytes;
    ++size_.objects;
  }

  uint64_t objectSize(const gp::Descriptor& d) {
    auto [it, fresh] = objectSizes_.try_emplace(&d, 0);
    if (fresh) {
      const gp::Message* proto = gp::MessageFactory::generated_factory()->GetPrototype(&d);
      it->second = (proto ? proto->SpaceUsedLong() : 64) + kAllocation;
    }
    return it->second;
  }

  bool push(Frame f) {
    if (frames_.size() > static_cast<size_t>(kMaxDepth)) return false;
    frames_.push_back(f);
    return true;
  }

  // One field of the record on top; false at the end of what can be read.
  bool field(const Frame& top) {
    const size_t end = top.end == SIZE_MAX ? in_.size() : top.end;
    uint64_t tag = 0;
    if (!varint(tag) || pos_ > end) return false;
    const uint32_t wire = tag & 7;
    const uint64_t number = tag >> 3;
    if (number == 0) return false;
    if (wire == kEndGroup) {
      if (top.group == 0 || number != top.group) return false;
      frames_.pop_back();
      return true;
    }
    const FD* f = top.type && number <= INT32_MAX ? top.type->FindFieldByNumber(static_cast<int>(number)) : nullptr;
    const bool packed = f && f->is_repeated() && wire == kLength && wireOf(*f) != kLength && wireOf(*f) != kStartGroup;
    if (f && wire != wireOf(*f) && !packed) f = nullptr;  // decoded as an unknown field
    if (!f) return unknown(wire, number, end);
    uint64_t n = 0;
    switch (wire) {
      case kVarint:
        if (!varint(n) || pos_ > end) return false;
        if (f->is_repeated()) charge(scalarWidth(*f));
        return true;
      case kFixed64:
      case kFixed32:
        if (!skip(wire == kFixed64 ? 8 : 4, end)) return false;
        if (f->is_repeated()) charge(scalarWidth(*f));
        return true;
      case kStartGroup:
        charge(objectSize(*f->message_type()) + (f->is_repeated() ? kSlot : 0));
        return push({SIZE_MAX, f->message_type(), static_cast<uint32_t>(number)});
      default:
        break;
    }
    if (!varint(n) || n > end - pos_) return false;
    if (packed) {
      const uint64_t width = scalarWidth(*f);
      uint64_t count = 0;
      if (wireOf(*f) == kVarint) {
        for (size_t i = pos_; i < pos_ + n; ++i) count += (in_[i] & 0x80) == 0;
      } else {
        count = n / (wireOf(*f) == kFixed64 ? 8 : 4);
      }
      size_.bytes += count * width;
      size_.objects += count;
      pos_ += n;
      return true;
    }
    if (f->type() == FD::TYPE_MESSAGE) {
      charge(objectSize(*f->message_type()) + (f->is_repeated() ? kSlot : 0));
      return push({pos_ + n, f->message_type(), 0});
    }
    if (f->is_repeated()) charge(kSlot + sizeof(std::string) + kAllocation + n);
    pos_ += n;
    return true;
  }

  // A field the schema does not list (or lists with another wire type): an entry of the
  // unknown-field set, its bytes in a string of their own, a nested set for a group.
  bool unknown(uint32_t wire, uint64_t number, size_t end) {
    uint64_t n = 0;
    const uint64_t entry = sizeof(gp::UnknownField);
    switch (wire) {
      case kVarint:
        if (!varint(n) || pos_ > end) return false;
        charge(entry);
        return true;
      case kFixed64:
      case kFixed32:
        if (!skip(wire == kFixed64 ? 8 : 4, end)) return false;
        charge(entry);
        return true;
      case kLength:
        if (!varint(n) || !skip(n, end)) return false;
        charge(entry + sizeof(std::string) + kAllocation + n);
        return true;
      case kStartGroup:
        if (number > UINT32_MAX) return false;
        charge(entry + sizeof(gp::UnknownFieldSet) + kAllocation);
        return push({SIZE_MAX, nullptr, static_cast<uint32_t>(number)});
      default:
        return false;
    }
  }

  pv::ByteView in_;
  size_t pos_ = 0;
  std::vector<Frame> frames_;
  DecodedSize size_;
  std::unordered_map<const gp::Descriptor*, uint64_t> objectSizes_;
};

}  // namespace

DecodedSize decodedSize(pv::ByteView data, const gp::Descriptor& type) { return Walker(data).run(type); }

}  // namespace tandri::proto
