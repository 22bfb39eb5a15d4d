// Byte-exact JSON output. Compact (no spaces); object keys in the order given, or sorted bytewise
// on request; strings escaped as the caller's WriteOptions say; invalid UTF-8 becomes U+FFFD;
// numbers: integers exactly, doubles in the shortest form that reads back to the same value, with
// an exponent only below 1e-6 or from 1e21 on ("1e-7", "1e+21"), -0 as "-0"; NaN and infinities,
// which JSON cannot carry, as null.
//
// Two ways in: the streaming `Writer` (append tokens; the caller keeps the structure right), and
// `Value`, a small ordered tree for records that are built first and written once (needed when
// keys must be sorted).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pv::json {

struct WriteOptions {
  bool escapeHtml = false;           // "<", ">", "&" as \u003c \u003e \u0026
  bool escapeLineSeparators = false;  // U+2028 and U+2029 as \u2028 \u2029
  bool escapeSlash = false;          // "/" as "\/"
  bool sortKeys = false;             // Value only: object keys sorted bytewise
};

void appendString(std::string& out, std::string_view s, const WriteOptions& o);
void appendDouble(std::string& out, double d);

class Writer {
 public:
  explicit Writer(WriteOptions o = {}) : opt_(o) {}
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& number(int64_t v);
  Writer& number(uint64_t v);
  Writer& number(int v) { return number(static_cast<int64_t>(v)); }
  Writer& number(double v);
  Writer& boolean(bool b);
  Writer& null();
  // Inserts already-encoded JSON as one value.
  Writer& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void sep();
  WriteOptions opt_;
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool afterKey_ = false;
};

class Value {
 public:
  using Object = std::vector<std::pair<std::string, Value>>;
  using Array = std::vector<Value>;
  struct Raw { std::string json; };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int v) : v_(static_cast<int64_t>(v)) {}
  Value(int64_t v) : v_(v) {}
  Value(uint64_t v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(Raw r) : v_(std::move(r)) {}

  static Value object() { return Value(Object{}); }
  static Value array() { return Value(Array{}); }
  static Value raw(std::string json) { return Value(Raw{std::move(json)}); }

  // Appends a member (objects) or an element (arrays); returns *this for chaining.
  Value& set(std::string key, Value v);
  Value& push(Value v);

  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  void write(Writer& w, const WriteOptions& o) const;

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Array, Object, Raw> v_;
};

std::string write(const Value& v, const WriteOptions& o = {});

}  // namespace pv::json
