// AttrUtility: typed reading of a node's attributes that collects every problem instead of
// stopping at the first.
//
// Each reader gives the zero value and ok=false on a problem and appends one error; a missing
// attribute is a problem only for required reads, a present one of the wrong kind or with a bad
// value always is. After reading, check ok() or return error(), which bundles the list.
#pragma once

#include "common/error.hpp"
#include "tandri/binary/node.hpp"
#include "tandri/util/clock.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tandri {

// An error made of several: "[first second ...]", each cause reachable through pv::is.
pv::Error ErrorList(const std::vector<pv::Error>& errors);

class AttrUtility {
 public:
  // `attrs` may be null (a node without attributes); it must outlive this reader.
  explicit AttrUtility(const AttrMap* attrs) : attrs_(attrs) {}

  const AttrMap* Attrs() const { return attrs_; }
  const std::vector<pv::Error>& errors() const { return errors_; }

  std::pair<std::string, bool> GetString(std::string_view key, bool require);
  std::pair<JID, bool> getJID(std::string_view key, bool require);
  std::pair<int64_t, bool> GetInt64(std::string_view key, bool require);
  std::pair<uint64_t, bool> GetUint64(std::string_view key, bool require);
  std::pair<bool, bool> GetBool(std::string_view key, bool require);
  // 0 means no time: the zero TimePoint (TimePoint{}) with ok=true.
  std::pair<TimePoint, bool> GetUnixTime(std::string_view key, bool require);
  std::pair<TimePoint, bool> GetUnixMilli(std::string_view key, bool require);

  std::string string(std::string_view key) { return GetString(key, true).first; }
  std::string OptionalString(std::string_view key) { return GetString(key, false).first; }
  JID jid(std::string_view key) { return getJID(key, true).first; }
  std::optional<JID> OptionalJID(std::string_view key);
  JID OptionalJIDOrEmpty(std::string_view key);
  int64_t integer(std::string_view key) { return GetInt64(key, true).first; }
  int64_t OptionalInt(std::string_view key) { return GetInt64(key, false).first; }
  uint64_t uint64(std::string_view key) { return GetUint64(key, true).first; }
  bool boolean(std::string_view key) { return GetBool(key, true).first; }
  bool OptionalBool(std::string_view key) { return GetBool(key, false).first; }
  TimePoint UnixTime(std::string_view key) { return GetUnixTime(key, true).first; }
  TimePoint OptionalUnixTime(std::string_view key) { return GetUnixTime(key, false).first; }
  TimePoint UnixMilli(std::string_view key) { return GetUnixMilli(key, true).first; }

  bool ok() const { return errors_.empty(); }
  // No error for an empty list, else the list as one error.
  pv::Error error() const { return errors_.empty() ? pv::Error() : ErrorList(errors_); }

 private:
  const AttrValue* lookup(std::string_view key) const { return attrs_ ? attrs_->find(key) : nullptr; }
  template <class T, class Parse>
  std::pair<T, bool> parsed(std::string_view key, bool require, std::string_view what, Parse parse);

  const AttrMap* attrs_;
  std::vector<pv::Error> errors_;
};

}  // namespace tandri
