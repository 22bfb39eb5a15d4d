// Exit statuses of `Postvine Helper` and the value a failed argument parse returns.
//
// Every run ends with exactly one ExitCode. Callers rely on the numbers: move-in reads 0 as
// success and 3 from "keychain get" as "no such item"; everything else is a failure kind.
#pragma once

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

namespace deskaid {

namespace ExitCode {
inline constexpr int32_t ok = 0;
inline constexpr int32_t usage = 1;          // usage text, argument errors, empty secret on stdin
inline constexpr int32_t keychain = 2;       // "keychain-error op=..."
inline constexpr int32_t notFound = 3;       // "keychain get" found no item
inline constexpr int32_t notAuthorized = 4;  // "contacts-not-authorized status=..."
inline constexpr int32_t contactsError = 5;  // "contacts-error ..."
inline constexpr int32_t pdfError = 6;       // "pdf-error ..."
inline constexpr int32_t videoError = 7;     // "video-error ..."
inline constexpr int32_t notImplemented = 64;  // the reserved "uiauto" and "perms"
}  // namespace ExitCode

// A failed argument parse. Parsers return it and never print; the caller writes the message as
// an error line and exits with ExitCode::usage.
struct UsageError {
  std::string message;
  bool operator==(const UsageError&) const = default;
};

template <class T>
using Parsed = tl::expected<T, UsageError>;

inline tl::unexpected<UsageError> usageError(std::string message) {
  return tl::unexpected<UsageError>(UsageError{std::move(message)});
}

}  // namespace deskaid
