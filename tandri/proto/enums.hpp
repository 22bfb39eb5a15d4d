// Enums of the schema records.
//
// Enum-typed fields are open: they keep any 32-bit number, also one that their enum does not
// declare, read it back and write it again. The runtime's proto2 enums are closed (an undeclared
// number would move to the unknown fields), so every enum-typed field is declared as int32 with the
// same wire number, a default equal to the enum's first declared value, and the option
// (TandriProto.enum_type) naming its enum. The enum declarations stay, for their names and numbers:
// generated code offers `WACommon::Command_CommandType_Name(v)` and the constants; the functions
// here work from descriptors and full names for any enum of the schemas.
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace google::protobuf {
class EnumDescriptor;
class FieldDescriptor;
}  // namespace google::protobuf

namespace tandri::proto {

using EnumDescriptor = google::protobuf::EnumDescriptor;

// The enum of an int32 field that carries one, or nullptr.
const EnumDescriptor* enumOf(const google::protobuf::FieldDescriptor* field);
// An enum of the schemas by full name ("WACommon.Command.CommandType"), or nullptr.
const EnumDescriptor* findEnum(std::string_view fullName);

// Name of a number; nullopt when the enum does not declare it.
std::optional<std::string_view> enumName(const EnumDescriptor* e, int32_t number);
// Number of a name (exact, case-sensitive); nullopt when no value has that name.
std::optional<int32_t> enumNumber(const EnumDescriptor* e, std::string_view name);
// The text form of a value: its name, or its decimal digits when the enum does not declare it.
std::string enumText(const EnumDescriptor* e, int32_t number);

// Reads a value from JSON text: a string holding a value's name gives that value; a number that
// fits in 32 bits gives that number, declared or not; null gives 0. Anything else fails, naming
// the enum's full name and the offending name or input.
pv::Result<int32_t> enumFromJSON(const EnumDescriptor* e, std::string_view json);

}  // namespace tandri::proto
