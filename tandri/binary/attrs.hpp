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
pv::Error errorList(const std::vector<pv::Error>& errors);

class AttrUtility {
 public:
  // `attrs` may be null (a node without attributes); it must outlive this reader.
  explicit AttrUtility(const AttrMap* attrs) : attrs_(attrs) {}

  const AttrMap* Attrs() const { return attrs_; }
  const std::vector<pv::Error>& errors() const { return errors_; }

  std::pair<std::string, bool> getString(std::string_view key, bool require);
  std::pair<JID, bool> getJID(std::string_view key, bool require);
  std::pair<int64_t, bool> getInt64(std::string_view key, bool require);
  std::pair<uint64_t, bool> getUint64(std::string_view key, bool require);
  std::pair<bool, bool> getBool(std::string_view key, bool require);
  // 0 means no time: the zero TimePoint (TimePoint{}) with ok=true.
  std::pair<TimePoint, bool> getUnixTime(std::string_view key, bool require);
  std::pair<TimePoint, bool> getUnixMilli(std::string_view key, bool require);

  std::string string(std::string_view key) { return getString(key, true).first; }
  std::string optionalString(std::string_view key) { return getString(key, false).first; }
  JID jid(std::string_view key) { return getJID(key, true).first; }
  std::optional<JID> optionalJID(std::string_view key);
  JID optionalJIDOrEmpty(std::string_view key);
  int64_t integer(std::string_view key) { return getInt64(key, true).first; }
  int64_t optionalInt(std::string_view key) { return getInt64(key, false).first; }
  uint64_t uint64(std::string_view key) { return getUint64(key, true).first; }
  bool boolean(std::string_view key) { return getBool(key, true).first; }
  bool optionalBool(std::string_view key) { return getBool(key, false).first; }
  TimePoint unixTime(std::string_view key) { return getUnixTime(key, true).first; }
  TimePoint optionalUnixTime(std::string_view key) { return getUnixTime(key, false).first; }
  TimePoint unixMilli(std::string_view key) { return getUnixMilli(key, true).first; }

  bool ok() const { return errors_.empty(); }
  // No error for an empty list, else the list as one error.
  pv::Error error() const { return errors_.empty() ? pv::Error() : errorList(errors_); }

 private:
  const AttrValue* lookup(std::string_view key) const { return attrs_ ? attrs_->find(key) : nullptr; }
  template <class T, class Parse>
  std::pair<T, bool> parsed(std::string_view key, bool require, std::string_view what, Parse parse);

  const AttrMap* attrs_;
  std::vector<pv::Error> errors_;
};

}  // namespace tandri
