// Reading of the service's JSON input (the configuration line, request bodies), with the rules
// that every reader of the service follows: only the first JSON value of the text is read (what
// follows it is ignored), keys match fields without regard to ASCII case (an exact match wins),
// unknown keys are ignored, and null or a missing key leaves the field as it was. A value of the
// wrong type is an error: each getter returns false and the caller answers "bad request".
// Nesting deeper than 1000 levels makes the text unreadable; callers bound its size.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pv::wa {

class JsonObject {
 public:
  // The first JSON value of `text` as an object (null reads as an empty object); nothing when the
  // text is empty, is not JSON or its first value is not an object, and then `why` (when given)
  // says which, without quoting the text: "invalid UTF-8 in a string near byte 7", "a lone
  // surrogate escape in a string near byte 9", "not a JSON object", ...
  static std::optional<JsonObject> parseFirst(std::string_view text, std::string* why = nullptr);

  bool GetString(std::string_view key, std::string& out) const;
  bool getInt(std::string_view key, int64_t& out) const;
  bool getUint32(std::string_view key, uint32_t& out) const;
  bool getDouble(std::string_view key, double& out) const;
  bool GetBool(std::string_view key, bool& out) const;
  bool GetBool(std::string_view key, std::optional<bool>& out) const;
  bool getStrings(std::string_view key, std::vector<std::string>& out) const;
  // A nested object; `out` stays empty when the key is missing or null.
  bool getObject(std::string_view key, std::optional<JsonObject>& out) const;
  // Standard base64 with padding, as byte values are written.
  bool getBytes(std::string_view key, std::string& out) const;

 private:
  JsonObject(std::shared_ptr<const void> root, const void* node) : root_(std::move(root)), node_(node) {}
  const void* find(std::string_view key) const;
  std::shared_ptr<const void> root_;
  const void* node_;
};

}  // namespace pv::wa
