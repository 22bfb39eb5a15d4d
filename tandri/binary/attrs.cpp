/*
 * Reads attributes in layers: getJID and GetString look up the key and check the stored kind, the
 * number and boolean readers parse GetString's text, and the time readers convert GetInt64's
 * number. The layer that meets a problem records it and those above only pass ok=false on, so one
 * bad attribute adds one error.
 */
#include "tandri/binary/attrs.hpp"

#include "common/format.hpp"
#include "tandri/types/textparse.hpp"
#include "tandri/util/unix_time.hpp"

namespace tandri {

// An empty list would still give an error, with the text "[]", so AttrUtility::error() tests for
// emptiness first.
pv::Error ErrorList(const std::vector<pv::Error>& errors) {
  std::string text = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) text += ' ';
    text += errors[i].message();
  }
  text += ']';
  return pv::Error::wrap(std::move(text), errors);
}

std::pair<std::string, bool> AttrUtility::GetString(std::string_view key, bool require) {
  const AttrValue* v = lookup(key);
  if (!v) {
    if (require) errors_.push_back(pv::errorf("didn't find required attribute '%s'", key));
    return {{}, false};
  }
  // A found value holding std::monostate is not a missing one: it falls through to the kind error,
  // even for an optional read.
  if (const auto* s = std::get_if<std::string>(v)) return {*s, true};
  errors_.push_back(pv::errorf("expected attribute '%s' to be string, but was %s", key, kindName(*v)));
  return {{}, false};
}

std::pair<JID, bool> AttrUtility::getJID(std::string_view key, bool require) {
  const AttrValue* v = lookup(key);
  if (!v) {
    if (require) errors_.push_back(pv::errorf("didn't find required JID attribute '%s'", key));
    return {{}, false};
  }
  if (const auto* j = std::get_if<JID>(v)) return {*j, true};
  errors_.push_back(pv::errorf("expected attribute '%s' to be JID, but was %s", key, kindName(*v)));
  return {{}, false};
}

template <class T, class Parse>
std::pair<T, bool> AttrUtility::parsed(std::string_view key, bool require, std::string_view what, Parse parse) {
  auto [text, ok] = GetString(key, require);
  // GetString has already recorded any problem; adding another here would report it twice.
  if (!ok) return {T{}, false};
  auto v = parse(text);
  if (!v) {
    errors_.push_back(pv::errorf("failed to parse %s in attribute '%s': %w", what, key, v.error()));
    return {T{}, false};
  }
  return {*v, true};
}

std::pair<int64_t, bool> AttrUtility::GetInt64(std::string_view key, bool require) {
  return parsed<int64_t>(key, require, "int", parseInt64);
}

std::pair<uint64_t, bool> AttrUtility::GetUint64(std::string_view key, bool require) {
  return parsed<uint64_t>(key, require, "uint", parseUint64);
}

std::pair<bool, bool> AttrUtility::GetBool(std::string_view key, bool require) {
  return parsed<bool>(key, require, "bool", parseBool);
}

std::pair<TimePoint, bool> AttrUtility::GetUnixTime(std::string_view key, bool require) {
  auto [n, ok] = GetInt64(key, require);
  if (!ok) return {TimePoint{}, false};
  // The text "0" and a missing attribute both give TimePoint{}; only the flag, true for "0", tells
  // them apart.
  return {n == 0 ? TimePoint{} : unixTime(n, kSecond), true};
}

std::pair<TimePoint, bool> AttrUtility::GetUnixMilli(std::string_view key, bool require) {
  auto [n, ok] = GetInt64(key, require);
  if (!ok) return {TimePoint{}, false};
  return {n == 0 ? TimePoint{} : unixTime(n, kMillisecond), true};
}

// nullopt also covers a value of the wrong kind, which leaves an error behind; check ok() to tell
// it from a missing one.
std::optional<JID> AttrUtility::OptionalJID(std::string_view key) {
  auto [j, ok] = getJID(key, false);
  if (!ok) return std::nullopt;
  return j;
}

JID AttrUtility::OptionalJIDOrEmpty(std::string_view key) {
  auto [j, ok] = getJID(key, false);
  return ok ? j : EmptyJID;
}

}  // namespace tandri
