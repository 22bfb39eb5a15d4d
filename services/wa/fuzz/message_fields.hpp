// A protobuf record written as a list of its fields, for fuzz inputs that must stay a valid
// record under mutation: any byte string builds some record, so a mutation changes a field
// instead of breaking the encoding. The record's own encoding is the wire's; this form is only
// the fuzz targets' way of choosing one.
//
// Form, for one record (a nested record the same, ended by 0xFF or the end of the input):
//   <field byte> <value> ...        field byte: the field at that index of the record's
//                                   descriptor, modulo its field count; 0xFF ends the record
//   value of a nested record        its fields, then 0xFF
//   value of a string or bytes      a length (LEB128, cut at what is left), then the bytes
//   value of any other scalar       8 bytes little-endian (fewer at the end: zeros follow); an
//                                   enum takes the number when it names a value, else the
//                                   value at the number's index modulo the value count
// A repeated field gets one more element per occurrence. Records nest at most kMaxDepth deep;
// deeper field bytes end the record there.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pv::wa::fuzz {

inline constexpr int kMaxDepth = 16;
inline constexpr uint8_t kEnd = 0xFF;

namespace detail {

using google::protobuf::FieldDescriptor;

// The same bits read as another type of their size.
template <class To, class From>
To bitsAs(From x) {
  static_assert(sizeof(To) == sizeof(From));
  To out;
  std::memcpy(&out, &x, sizeof out);
  return out;
}

struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  bool done() const { return p == end; }
  uint8_t byte() { return done() ? kEnd : *p++; }
  uint64_t fixed() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(done() ? 0 : *p++) << (8 * i);
    return v;
  }
  std::string bytes() {
    uint64_t len = 0;
    for (int shift = 0; shift < 64 && !done(); shift += 7) {
      uint8_t b = *p++;
      len |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    const size_t n = len < size_t(end - p) ? size_t(len) : size_t(end - p);
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    return s;
  }
};

inline void setScalar(google::protobuf::Message& m, const FieldDescriptor* f, Reader& in) {
  const auto* r = m.GetReflection();
  const bool rep = f->is_repeated();
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
    std::string s = in.bytes();
    rep ? r->AddString(&m, f, std::move(s)) : r->SetString(&m, f, std::move(s));
    return;
  }
  const uint64_t v = in.fixed();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      rep ? r->AddInt32(&m, f, int32_t(v)) : r->SetInt32(&m, f, int32_t(v));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      rep ? r->AddInt64(&m, f, int64_t(v)) : r->SetInt64(&m, f, int64_t(v));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      rep ? r->AddUInt32(&m, f, uint32_t(v)) : r->SetUInt32(&m, f, uint32_t(v));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      rep ? r->AddUInt64(&m, f, v) : r->SetUInt64(&m, f, v);
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      const double d = bitsAs<double>(v);
      rep ? r->AddDouble(&m, f, d) : r->SetDouble(&m, f, d);
      break;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      const float x = bitsAs<float>(uint32_t(v));
      rep ? r->AddFloat(&m, f, x) : r->SetFloat(&m, f, x);
      break;
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      rep ? r->AddBool(&m, f, v & 1) : r->SetBool(&m, f, v & 1);
      break;
    case FieldDescriptor::CPPTYPE_ENUM: {
      const auto* e = f->enum_type();
      const auto* val = e->FindValueByNumber(int32_t(v));
      if (!val) val = e->value(int(v % uint64_t(e->value_count())));
      rep ? r->AddEnum(&m, f, val) : r->SetEnum(&m, f, val);
      break;
    }
    default:
      break;
  }
}

inline void read(google::protobuf::Message& m, Reader& in, int depth) {
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  while (!in.done()) {
    const uint8_t op = in.byte();
    if (op == kEnd || d->field_count() == 0) return;
    const FieldDescriptor* f = d->field(op % d->field_count());
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
      setScalar(m, f, in);
    } else if (depth + 1 >= kMaxDepth) {
      return;
    } else {
      read(f->is_repeated() ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), in, depth + 1);
    }
  }
}

inline void put(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(char(v >> (8 * i)));
}

inline void putBytes(std::string& out, const std::string& s) {
  uint64_t n = s.size();
  do {
    out.push_back(char((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
    n >>= 7;
  } while (n);
  out += s;
}

inline void writeValue(std::string& out, const google::protobuf::Message& m, const FieldDescriptor* f, int i);

inline void write(std::string& out, const google::protobuf::Message& m) {
  const auto* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    const int n = f->is_repeated() ? r->FieldSize(m, f) : 1;
    for (int i = 0; i < n; ++i) {
      out.push_back(char(f->index()));
      writeValue(out, m, f, f->is_repeated() ? i : -1);
    }
  }
  out.push_back(char(kEnd));
}

inline void writeValue(std::string& out, const google::protobuf::Message& m, const FieldDescriptor* f, int i) {
  const auto* r = m.GetReflection();
  const bool rep = i >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE:
      write(out, rep ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f));
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      putBytes(out, rep ? r->GetRepeatedString(m, f, i) : r->GetString(m, f));
      break;
    case FieldDescriptor::CPPTYPE_INT32:
      put(out, uint64_t(int64_t(rep ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f))));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      put(out, uint64_t(rep ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f)));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      put(out, rep ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      put(out, rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      put(out, bitsAs<uint64_t>(rep ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f)));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      put(out, bitsAs<uint32_t>(rep ? r->GetRepeatedFloat(m, f, i) : r->GetFloat(m, f)));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      put(out, (rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f)) ? 1 : 0);
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      put(out, uint64_t(int64_t(rep ? r->GetRepeatedEnumValue(m, f, i) : r->GetEnumValue(m, f))));
      break;
  }
}

}  // namespace detail

// Fills `m` (cleared first) from the field list of `size` bytes.
inline void readFields(google::protobuf::Message& m, const uint8_t* data, size_t size) {
  m.Clear();
  detail::Reader in{data, data + size};
  detail::read(m, in, 0);
}

// The field list of `m` (what readFields turns back into `m`).
inline std::string writeFields(const google::protobuf::Message& m) {
  std::string out;
  detail::write(out, m);
  return out;
}

}  // namespace pv::wa::fuzz
