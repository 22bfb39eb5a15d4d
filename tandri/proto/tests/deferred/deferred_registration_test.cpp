// A program that defers the schema registration, as the service does: nothing is registered before
// main, and the background registration leaves every file known by name and usable.
#include "tandri/proto/enums.hpp"
#include "tandri/proto/schemas.hpp"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

extern "C" const bool tandriDeferSchemaRegistration = true;

namespace {

namespace gp = google::protobuf;

TEST(DeferredSchemas, NoneBeforeMainThenEveryFileAfterTheBackgroundRegistration) {
  const gp::DescriptorPool* generated = gp::DescriptorPool::generated_pool();
  for (const auto& sf : tandri::proto::schemaFiles()) {
    EXPECT_EQ(generated->FindFileByName(std::string(sf.name)), nullptr) << sf.name << " was registered before main";
  }
  auto registration = tandri::proto::SchemaRegistration::inBackground();
  registration.wait();
  ASSERT_TRUE(tandri::proto::checkSchemas());
  const auto* e = tandri::proto::findEnum("WAWebProtobufsWa6.ClientPayload.UserAgent.Platform");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->value_count(), 42);
  // A second registration (as in a program that registered before main) has nothing to do.
  tandri::proto::SchemaRegistration::inBackground().wait();
  EXPECT_TRUE(tandri::proto::checkSchemas());
}

}  // namespace
