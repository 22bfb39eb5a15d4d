/*
 * Links int32 fields to the enums they stand for and converts between numbers, names and JSON. The
 * link is a field option holding the enum's full name, resolved through a descriptor pool. The
 * lookups return null when nothing is found, and the conversions dereference their descriptor, so
 * callers must check it first.
 */
#include "tandri/proto/enums.hpp"

#include "common/format.hpp"
#include "tandri/proto/options/Options.pb.h"
#include "tandri/proto/schemas.hpp"

#include <google/protobuf/descriptor.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace tandri::proto {

namespace gp = google::protobuf;

const EnumDescriptor* enumOf(const gp::FieldDescriptor* field) {
  if (field == nullptr || field->cpp_type() != gp::FieldDescriptor::CPPTYPE_INT32) return nullptr;
  const gp::FieldOptions& opts = field->options();
  if (!opts.HasExtension(TandriProto::enum_type)) return nullptr;
  // Searches the pool that the field itself came from, whereas findEnum searches the schema pool.
  return field->file()->pool()->FindEnumTypeByName(opts.GetExtension(TandriProto::enum_type));
}

const EnumDescriptor* findEnum(std::string_view fullName) {
  return schemaPool().FindEnumTypeByName(std::string(fullName));
}

// The view points into the descriptor's own storage and is valid as long as its pool.
std::optional<std::string_view> enumName(const EnumDescriptor* e, int32_t number) {
  const gp::EnumValueDescriptor* v = e->FindValueByNumber(number);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v->name());
}

std::optional<int32_t> enumNumber(const EnumDescriptor* e, std::string_view name) {
  const gp::EnumValueDescriptor* v = e->FindValueByName(std::string(name));
  if (v == nullptr) return std::nullopt;
  return v->number();
}

// An undeclared number is not lost: 99 without a name becomes "99".
std::string enumText(const EnumDescriptor* e, int32_t number) {
  if (auto name = enumName(e, number)) return std::string(*name);
  return std::to_string(number);
}

// Null gives 0, a string must be a declared name, and an integer is accepted if it fits int32,
// even when the enum does not declare it.
pv::Result<int32_t> enumFromJSON(const EnumDescriptor* e, std::string_view json) {
  // With exceptions off, malformed text gives a discarded value that matches no branch and reaches
  // the final error.
  nlohmann::json value = nlohmann::json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_null() && !value.is_discarded()) return 0;
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (auto n = enumNumber(e, name)) return *n;
    return pv::fail(pv::format("invalid value for enum %s: %q", e->full_name(), name));
  }
  if (value.is_number_integer()) {
    // The parser stores non-negative integers as unsigned, so each sign has its own range check
    // before narrowing: 2147483648 is refused, not wrapped to a negative number.
    if (value.is_number_unsigned()) {
      auto u = value.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return static_cast<int32_t>(u);
    } else {
      auto s = value.get<int64_t>();
      if (s >= std::numeric_limits<int32_t>::min() && s <= std::numeric_limits<int32_t>::max()) {
        return static_cast<int32_t>(s);
      }
    }
  }
  return pv::fail(pv::format("invalid input for enum %s: %s", e->full_name(), json));
}

}  // namespace tandri::proto
