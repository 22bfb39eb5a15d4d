// The values that cross the page bridge and the control socket: a small dynamic type standing for
// "any value" of the action arguments, results and event data.
//
// `Any` holds none (no value), JSON null, a boolean, an integer, a double, a text, a date, a list, a
// dictionary from text to any value, or an opaque native value that is only known by its textual
// description (raw bytes, sets, records). Numbers and booleans read from JSON keep their JSON kind.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace postvine {

class Any;
using Dict = std::map<std::string, Any>;
using List = std::vector<Any>;

struct Null {
  bool operator==(const Null&) const = default;
};
// A point in time as seconds since 1970-01-01 00:00 UTC, fraction kept.
struct Date {
  double secondsSince1970 = 0;
  bool operator==(const Date&) const = default;
};
// A native value JSON has no form for; `description` is what the page receives.
struct Opaque {
  std::string description;
  bool operator==(const Opaque&) const = default;
};

class Any {
 public:
  using Storage = std::variant<std::monostate, Null, bool, int64_t, double, std::string, Date, List, Dict, Opaque>;

  Any() = default;  // none
  Any(Null n) : v_(n) {}
  Any(bool b) : v_(b) {}
  Any(int v) : v_(static_cast<int64_t>(v)) {}
  Any(int64_t v) : v_(v) {}
  Any(double v) : v_(v) {}
  Any(const char* s) : v_(std::string(s)) {}
  Any(std::string s) : v_(std::move(s)) {}
  Any(std::string_view s) : v_(std::string(s)) {}
  Any(Date d) : v_(d) {}
  Any(List l) : v_(std::move(l)) {}
  Any(Dict d) : v_(std::move(d)) {}
  Any(Opaque o) : v_(std::move(o)) {}
  template <class T>
  Any(const std::optional<T>& o) {
    if (o) *this = Any(*o);
  }

  bool isNone() const { return v_.index() == 0; }
  template <class T>
  const T* get() const { return std::get_if<T>(&v_); }
  const Storage& storage() const { return v_; }
  bool operator==(const Any&) const = default;

 private:
  Storage v_;
};

// JSON text → Any (objects become Dict, numbers that are integral and fit stay int64_t). Text
// from outside (the page, the bridge agent, stored defaults) may nest arrays and objects at most
// kMaxJsonDepth deep; deeper text is refused like malformed text.
inline constexpr size_t kMaxJsonDepth = 256;
pv::Result<Any> parseJson(std::string_view text);

// The JSON-safe form written out: none → null, non-finite numbers → null, dates → milliseconds
// since 1970 as a double, lists and dictionaries converted element by element, opaque values →
// their description. The result is compact JSON.
std::string jsonSafeText(const Any& v);
// The same conversion kept as a value (what `emit` computes on the caller's thread).
Any jsonSafe(const Any& v);
// Compact JSON of a value that is already JSON-safe (none is written as null).
std::string toJson(const Any& v);

// Argument readers of the action handlers.
// `string`: the value when it is a text. `integer`: a JSON number (fraction cut toward zero; past
// the 64-bit range, the nearest end of it) or a boolean (true is 1). `boolean`: a number (zero is
// false) or a boolean. Texts never convert.
std::optional<std::string> argString(const Dict& args, std::string_view key);
std::optional<int64_t> argInt(const Dict& args, std::string_view key);
std::optional<bool> argBool(const Dict& args, std::string_view key);

}  // namespace postvine
