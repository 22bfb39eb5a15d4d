// The schema files of the WhatsApp protocol and their registration.
//
// Every schema file is compiled into the program (the schema library is linked whole, so no file is
// dropped by the linker) and registers its descriptors with the runtime's generated pool before
// main, unless the program defers that (SchemaRegistration below). `schemaFiles` lists the files in an order in which each comes after the files it imports;
// `checkSchemas` confirms at start-up that every one of them is known by name, so a build that lost
// a file fails loudly instead of failing a look-up by full name later.
#pragma once

#include "common/error.hpp"

#include <span>
#include <thread>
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

// Registering the schema files parses 250 KB of descriptors, a quarter of the service's start when
// done before main. A program that defines
//     extern "C" const bool tandriDeferSchemaRegistration = true;
// skips it there and runs it beside its own start: it calls inBackground() before it starts any
// thread, and wait() before its first use of a record and before any other thread starts. Until
// wait() returns, nothing may use a record (the runtime's registration has no lock shared with
// look-ups). In a program that registered before main, the thread finds nothing to do.
class SchemaRegistration {
 public:
  [[nodiscard]] static SchemaRegistration inBackground();
  void wait();
  ~SchemaRegistration() { wait(); }
  SchemaRegistration(SchemaRegistration&&) = default;
  SchemaRegistration& operator=(SchemaRegistration&&) = delete;

 private:
  SchemaRegistration() = default;
  std::thread thread_;
};

}  // namespace tandri::proto
