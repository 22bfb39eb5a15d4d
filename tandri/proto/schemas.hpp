// The schema files of the WhatsApp protocol and their registration.
//
// Every schema file is compiled into the program and registers its descriptors with the runtime's
// generated pool before main runs (the schema library is linked whole, so no file is dropped by the
// linker). `schemaFiles` lists the files in an order in which each comes after the files it imports;
// `checkSchemas` confirms at start-up that every one of them is known by name, so a build that lost
// a file fails loudly instead of failing a look-up by full name later.
#pragma once

#include "common/error.hpp"

#include <span>
#include <string_view>

namespace google::protobuf {
class DescriptorPool;
}

namespace tandri::proto {

struct SchemaFile {
  std::string_view name;     // "waE2E/WAWebProtobufsE2E.proto", the name the records are registered under
  std::string_view package;  // "WAWebProtobufsE2E"
};

std::span<const SchemaFile> schemaFiles();

// The pool that holds every record and enum of the schemas by full name.
const google::protobuf::DescriptorPool& schemaPool();

// Fails naming the first schema file that is not registered (or registered under another package).
pv::Status checkSchemas();

}  // namespace tandri::proto
