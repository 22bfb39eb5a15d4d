/*
 * Parses JSON text and reads single members into typed fields. A decoder looks a value up with
 * member and hands the pointer straight to a read function. A null pointer, meaning a missing or
 * null member, counts as success and leaves the output as it was, so outputs should start at their
 * zero value. The read functions also leave the output untouched when they fail.
 */
#include "tandri/types/json_compat.hpp"

#include "common/format.hpp"
#include "tandri/types/textparse.hpp"
#include "tandri/util/unix_time.hpp"

namespace tandri::jsoncompat {

// Plain range checks keep the result independent of the locale and pass the bytes of multi-byte
// UTF-8 characters through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const json* member(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const json* found = nullptr;
  if (auto it = obj.find(name); it != obj.end()) {
    found = &*it;
  } else {
    // When several spellings match, the last in the object's order wins.
    const std::string want = lower(name);
    for (auto it2 = obj.begin(); it2 != obj.end(); ++it2)
      if (lower(it2.key()) == want) found = &it2.value();
  }
  // An exact match that is null gives null here; other spellings are not tried.
  return found && !found->is_null() ? found : nullptr;
}

std::string dumpText(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

pv::Result<json> parse(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {  // syntax errors and numbers out of range
    return pv::fail(pv::format("json: %s", e.what()));
  }
}

pv::Error typeError(const json& v, std::string_view field) {
  return pv::errorf("json: cannot read %s into field %q", v.type_name(), field);
}

pv::Status readText(const json* v, std::string_view field, std::string& out) {
  if (!v) return {};
  if (!v->is_string()) return pv::fail(typeError(*v, field));
  out = v->get<std::string>();
  return {};
}

pv::Status readInt(const json* v, std::string_view field, int64_t& out) {
  if (!v) return {};
  // An unsigned value above INT64_MAX, such as 9223372036854775808, is refused because the
  // conversion below would turn it negative. A number written as 1.0 is a float and is refused
  // too.
  if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)))
    return pv::fail(typeError(*v, field));
  out = v->get<int64_t>();
  return {};
}

pv::Status readBool(const json* v, std::string_view field, bool& out) {
  if (!v) return {};
  if (!v->is_boolean()) return pv::fail(typeError(*v, field));
  out = v->get<bool>();
  return {};
}

pv::Status readIntString(const json* v, std::string_view field, int64_t& out) {
  if (!v) return {};
  // Only the quoted form is read: "42" is accepted, a bare 42 is a type error.
  if (!v->is_string()) return pv::fail(typeError(*v, field));
  auto n = parseInt64(v->get_ref<const std::string&>());
  if (!n) return pv::fail(pv::errorf("json: invalid number in string field %q: %w", field, n.error()));
  out = *n;
  return {};
}

pv::Status readUnixString(const json* v, std::string_view field, int64_t unitNanos, TimePoint& out) {
  if (!v) return {};
  if (!v->is_string()) return pv::fail(typeError(*v, field));
  const auto& s = v->get_ref<const std::string&>();
  // Unlike a null member, these two overwrite an earlier time.
  if (s.empty() || s == "0") {
    out = TimePoint{};
    return {};
  }
  auto n = parseInt64(s);
  if (!n) return pv::fail(pv::errorf("jsontime: %w", n.error()));
  // With a unit of 1000 nanoseconds, "5000000" is five seconds after the epoch.
  out = unixTime(*n, Duration(unitNanos));
  return {};
}

pv::Status readBase64(const json* v, std::string_view field, pv::B64 kind, pv::Bytes& out) {
  if (!v) return {};
  if (!v->is_string()) return pv::fail(typeError(*v, field));
  auto b = pv::base64Decode(v->get_ref<const std::string&>(), kind);
  if (!b) return pv::fail(pv::errorf("json: field %q: %w", field, b.error()));
  out = std::move(*b);
  return {};
}

pv::Status readJID(const json* v, std::string_view field, JID& out) {
  if (!v) return {};
  if (!v->is_string()) return pv::fail(typeError(*v, field));
  // The address error is passed on without the field name. Text with no "@" is accepted as a bare
  // server, and "" clears the address.
  return out.UnmarshalText(v->get_ref<const std::string&>());
}

}  // namespace tandri::jsoncompat
