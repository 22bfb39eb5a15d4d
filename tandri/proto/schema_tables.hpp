// The build's schema files as the runtime's descriptor tables (generated into the build tree as
// schema_tables.cpp). Internal to the schema library: callers use schemas.hpp.
#pragma once

#include <span>

namespace google::protobuf::internal {
struct DescriptorTable;
}

namespace tandri::proto::detail {

std::span<const ::google::protobuf::internal::DescriptorTable* const> schemaTables();

}  // namespace tandri::proto::detail
