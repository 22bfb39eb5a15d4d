// TextKind: a distinct text type for protocol values that travel as attribute or JSON text
// (receipt types, addressing modes, privacy values, ...). Values the code does not know pass
// through unchanged; distinct kinds do not mix by accident.
#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace tandri {

template <class Tag>
struct TextKind {
  std::string value;

  TextKind() = default;
  TextKind(std::string v) : value(std::move(v)) {}  // NOLINT: kinds are built from attribute texts
  TextKind(std::string_view v) : value(v) {}        // NOLINT
  TextKind(const char* v) : value(v) {}             // NOLINT

  bool empty() const { return value.empty(); }
  const std::string& str() const { return value; }
  std::string toString() const { return value; }
  bool operator==(const TextKind&) const = default;
  auto operator<=>(const TextKind&) const = default;
  bool operator==(std::string_view s) const { return value == s; }
  bool operator==(const char* s) const { return value == s; }
};

}  // namespace tandri
