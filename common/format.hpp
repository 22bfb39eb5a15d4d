// The percent-verb formatter used for the system's texts and error messages.
//
// Verbs: %s (text), %v (default form), %d (integer), %q (double-quoted, escaped like Go's
// strconv.Quote), %x %X (hex of integers, text and bytes), %t (bool), %f %g %e (floats), %w (an
// Error's text; errorf keeps every %w operand as a wrapped cause), %% (a percent sign). Flags
// "-", "+", " ", "0", "#", a width and a precision are honoured as in printf. A verb that does not
// fit its operand, or a missing operand, renders as "%!v(MISSING)"-style markers instead of failing.
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pv {

namespace fmtdetail {

struct Arg {
  enum Kind { kStr, kInt, kUint, kBool, kDouble, kError, kBytes, kNull } kind = kNull;
  std::string_view str;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  const Error* err = nullptr;
  std::span<const uint8_t> bytes;
  std::string owned;  // for types rendered through toString()
};

template <class T>
concept HasToString = requires(const T& t) {
  { t.toString() } -> std::convertible_to<std::string>;
};

template <class T>
Arg makeArg(const T& v) {
  Arg a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::kBool;
    a.u = v ? 1 : 0;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = Arg::kStr;
    a.owned = std::string(1, v);
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = Arg::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::kDouble;
    a.d = v;
  } else if constexpr (std::is_same_v<D, Error>) {
    a.kind = Arg::kError;
    a.err = &v;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = Arg::kStr;
    a.str = std::string_view(v);
  } else if constexpr (std::is_convertible_v<const D&, std::span<const uint8_t>>) {
    a.kind = Arg::kBytes;
    a.bytes = std::span<const uint8_t>(v);
  } else if constexpr (HasToString<D>) {
    a.kind = Arg::kStr;
    a.owned = v.toString();
  } else {
    static_assert(sizeof(D) == 0, "pv::format: unsupported operand type");
  }
  return a;
}

// Re-points owned texts after the move out of makeArg and returns the operands as a span.
inline std::span<Arg> bind(Arg* list, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!list[i].owned.empty()) list[i].str = list[i].owned;
  }
  return {list, n};
}

// Renders fmt; when `wrapped` is given, every Error operand of a %w verb is appended to it.
std::string render(std::string_view fmt, std::span<Arg> args, std::vector<Error>* wrapped);

}  // namespace fmtdetail

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  fmtdetail::Arg list[sizeof...(A) + 1] = {fmtdetail::makeArg(args)..., fmtdetail::Arg{}};
  return fmtdetail::render(fmt, fmtdetail::bind(list, sizeof...(A)), nullptr);
}

// An Error whose text is the formatted text and whose causes are the %w operands, in order.
template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
  fmtdetail::Arg list[sizeof...(A) + 1] = {fmtdetail::makeArg(args)..., fmtdetail::Arg{}};
  std::vector<Error> causes;
  std::string text = fmtdetail::render(fmt, fmtdetail::bind(list, sizeof...(A)), &causes);
  return Error::wrap(std::move(text), std::move(causes));
}

// Go's strconv.Quote: double quotes, \a \b \f \n \r \t \v \\ \", \xNN for invalid UTF-8 bytes and
// other control bytes, \u/\U for non-printable code points.
std::string quote(std::string_view s);

}  // namespace pv
