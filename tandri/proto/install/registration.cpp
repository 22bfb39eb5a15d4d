// Registration of every schema file with the runtime's generated pool, in place of the static
// initialiser that protoc writes into each file (taken out by drop_protoc_registration.cmake).
//
// Registering a file indexes its serialised descriptor in the pool's database. The runtime does
// that without a lock of its own shared with look-ups, so it has to be finished before a second
// thread can use a record: protoc's form ran it before main. This file does the same by default;
// a program that defines
//     extern "C" const bool tandriDeferSchemaRegistration = true;
// gets none before main and instead starts SchemaRegistration::inBackground() first thing in its
// start, and waits for it before anything could use a record (see schemas.hpp).
#include "tandri/proto/schema_tables.hpp"
#include "tandri/proto/schemas.hpp"

#include <google/protobuf/generated_message_reflection.h>

extern "C" __attribute__((weak)) const bool tandriDeferSchemaRegistration;

namespace tandri::proto {

namespace {

namespace pbi = google::protobuf::internal;

// Idempotent: a registered file is skipped (the runtime's own flag, only read once it is set).
void registerEverySchema() {
  for (const pbi::DescriptorTable* t : detail::schemaTables()) pbi::AddDescriptorsRunner{t};
}

// protoc's registration ran at this priority, before the initialisers of ordinary code.
struct BeforeMain {
  BeforeMain() {
    if (&tandriDeferSchemaRegistration == nullptr || !tandriDeferSchemaRegistration) registerEverySchema();
  }
};
__attribute__((init_priority(102))) const BeforeMain beforeMain;

}  // namespace

SchemaRegistration SchemaRegistration::inBackground() {
  SchemaRegistration r;
  r.thread_ = std::thread(registerEverySchema);
  return r;
}

void SchemaRegistration::wait() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace tandri::proto
