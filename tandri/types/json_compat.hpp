// Internal: reading server JSON into records the lenient way the protocol's records expect:
// member names match regardless of letter case (an exact match wins), unknown members are
// ignored, and null or a missing member leaves a field at its zero value. Include only from .cpp
// files; nlohmann stays out of public headers.
#pragma once

#include "common/encoding.hpp"
#include "common/error.hpp"
#include "tandri/types/jid.hpp"
#include "tandri/util/clock.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tandri::jsoncompat {

using json = nlohmann::json;

// The member of `obj` named `name`; null when absent, when `obj` is not an object, or when the
// member's value is JSON null.
const json* member(const json& obj, std::string_view name);

[[nodiscard]] pv::Result<json> parse(std::string_view text);

pv::Error typeError(const json& v, std::string_view field);

[[nodiscard]] pv::Status readText(const json* v, std::string_view field, std::string& out);
[[nodiscard]] pv::Status readInt(const json* v, std::string_view field, int64_t& out);
[[nodiscard]] pv::Status readBool(const json* v, std::string_view field, bool& out);
// A decimal number written inside a JSON string.
[[nodiscard]] pv::Status readIntString(const json* v, std::string_view field, int64_t& out);
// A decimal count of `unitNanos` since the epoch inside a string; "" and "0" are the zero time;
// other non-numbers fail with "jsontime: %w".
[[nodiscard]] pv::Status readUnixString(const json* v, std::string_view field, int64_t unitNanos, TimePoint& out);
[[nodiscard]] pv::Status readBase64(const json* v, std::string_view field, pv::B64 kind, pv::Bytes& out);
// An address in its text form.
[[nodiscard]] pv::Status readJID(const json* v, std::string_view field, JID& out);

// The JSON text of `v`; invalid UTF-8 inside strings becomes U+FFFD instead of throwing.
std::string dumpText(const json& v);

// Text converted to lower case (ASCII letters).
std::string lower(std::string_view s);

}  // namespace tandri::jsoncompat
