// Turning a vCard property's raw value into text: quoted-printable, the CHARSET parameter, the
// backslash escapes and component splitting, and phone numbers given as "tel:" URIs.
//
// Order matters: quoted-printable gives bytes in the value's charset, which become UTF-8 before
// the escapes are resolved (a multi-byte charset may hold a backslash byte inside a character).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace deskaid::vcard {

// "=XX" sequences become bytes; a "=" not followed by two hex digits stays as it is.
std::string decodeQuotedPrintable(std::string_view v);

// `bytes` in `charset` (any name iconv knows, case-insensitive) as UTF-8; a byte that is not a
// character of the charset becomes U+FFFD. UTF-8, an empty name and a charset unknown here leave
// the bytes as they are.
std::string toUtf8(std::string_view bytes, std::string_view charset);

// The value with \n \N \, \; \\ (and any other backslash pair: the second character) resolved,
// split at the unescaped `sep` (';' for N and ORG, ',' for NICKNAME, '\0' for "do not split").
std::vector<std::string> components(std::string_view v, char sep);

// A phone number from a "tel:" URI ("tel:+1-555-0100;ext=12" -> "+1-555-0100;ext=12"): the scheme
// removed and %XX decoded. Any other value is returned unchanged.
std::string telNumber(std::string_view v);

}  // namespace deskaid::vcard
