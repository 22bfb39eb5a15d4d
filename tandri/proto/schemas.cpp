/*
 * Holds the fixed list of schema files with the package expected of each, and compares it with
 * what the Protocol Buffers runtime has registered. checkSchemas() walks the list against the
 * runtime's pool; the text printer in runtime.cpp combines schemaFiles() and schemaPool() in the
 * same way to reach every message type. Look-ups need registration to have finished, so a program
 * that defers it has to wait for it first.
 */
#include "tandri/proto/schemas.hpp"

#include "common/format.hpp"

#include <google/protobuf/descriptor.h>

namespace tandri::proto {

namespace {

// Files in import order: each comes after every file it imports.
constexpr SchemaFile kFiles[] = {
    {"waCommon/WACommon.proto", "WACommon"},
    {"waStatusAttributions/WAStatusAttributions.proto", "WAStatusAttributions"},
    {"waMmsRetry/WAMmsRetry.proto", "WAMmsRetry"},
    {"waAea/WAWebProtobufsAea.proto", "WAWebProtobufsAea"},
    {"waAICommonDeprecated/WAAICommonDeprecated.proto", "WAAICommonDeprecated"},
    {"waAICommon/WAWebProtobufsAICommon.proto", "WAWebProtobufsAICommon"},
    {"waAdv/WAAdv.proto", "WAAdv"},
    {"waCompanionReg/WACompanionReg.proto", "WACompanionReg"},
    {"waServerSync/WAWebProtobufsServerSync.proto", "WAWebProtobufsServerSync"},
    {"waE2E/WAWebProtobufsE2E.proto", "WAWebProtobufsE2E"},
    {"waVnameCert/WAWebProtobufsVnameCert.proto", "WAWebProtobufsVnameCert"},
    {"waUserPassword/WAWebProtobufsUserPassword.proto", "WAWebProtobufsUserPassword"},
    {"waChatLockSettings/WAWebProtobufsChatLockSettings.proto", "WAWebProtobufsChatLockSettings"},
    {"waDeviceCapabilities/WAWebProtobufsDeviceCapabilities.proto", "WAWebProtobufsDeviceCapabilities"},
    {"waSyncAction/WAWebProtobufSyncAction.proto", "WAWebProtobufSyncAction"},
    {"waWa6/WAWebProtobufsWa6.proto", "WAWebProtobufsWa6"},
    {"waCert/WACert.proto", "WACert"},
    {"waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.proto", "WAWebProtobufsSyncdSnapshotRecovery"},
    {"waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.proto", "WAWebProtobufLidMigrationSyncPayload"},
    {"waWeb/WAWebProtobufsWeb.proto", "WAWebProtobufsWeb"},
    {"waHistorySync/WAWebProtobufsHistorySync.proto", "WAWebProtobufsHistorySync"},
    {"waMsgTransport/WAMsgTransport.proto", "WAMsgTransport"},
    {"waMsgApplication/WAMsgApplication.proto", "WAMsgApplication"},
    {"waConsumerApplication/WAConsumerApplication.proto", "WAConsumerApplication"},
    {"waArmadilloXMA/WAArmadilloXMA.proto", "WAArmadilloXMA"},
    {"waArmadilloApplication/WAArmadilloApplication.proto", "WAArmadilloApplication"},
    {"waMultiDevice/WAMultiDevice.proto", "WAMultiDevice"},
    {"waMediaTransport/WAMediaTransport.proto", "WAMediaTransport"},
    {"instamadilloCoreTypeMedia/InstamadilloCoreTypeMedia.proto", "InstamadilloCoreTypeMedia"},
    {"instamadilloCoreTypeText/InstamadilloCoreTypeText.proto", "InstamadilloCoreTypeText"},
    {"instamadilloCoreTypeLink/InstamadilloCoreTypeLink.proto", "InstamadilloCoreTypeLink"},
    {"instamadilloCoreTypeCollection/InstamadilloCoreTypeCollection.proto", "InstamadilloCoreTypeCollection"},
    {"instamadilloCoreTypeAdminMessage/InstamadilloCoreTypeAdminMessage.proto", "InstamadilloCoreTypeAdminMessage"},
    {"instamadilloCoreTypeActionLog/InstamadilloCoreTypeActionLog.proto", "InstamadilloCoreTypeActionLog"},
    {"instamadilloXmaContentRef/InstamadilloXmaContentRef.proto", "InstamadilloXmaContentRef"},
    {"instamadilloAddMessage/InstamadilloAddMessage.proto", "InstamadilloAddMessage"},
    {"instamadilloDeleteMessage/InstamadilloDeleteMessage.proto", "InstamadilloDeleteMessage"},
    {"instamadilloSupplementMessage/InstamadilloSupplementMessage.proto", "InstamadilloSupplementMessage"},
    {"instamadilloTransportPayload/InstamadilloTransportPayload.proto", "InstamadilloTransportPayload"},
};

}  // namespace

// The span refers to a constant array with static storage, so it stays valid for the whole run and
// keeps the import order.
std::span<const SchemaFile> schemaFiles() { return kFiles; }

// The runtime owns this pool, which describes the generated types linked into the program; callers
// borrow it and must not free it.
const google::protobuf::DescriptorPool& schemaPool() { return *google::protobuf::DescriptorPool::generated_pool(); }

// Stops at the first file that does not match, in list order, so one error can hide later ones.
// File names and packages are compared, not the messages or enums inside.
pv::Status checkSchemas() {
  for (const SchemaFile& f : kFiles) {
    const auto* file = schemaPool().FindFileByName(std::string(f.name));
    // Has to come before package() is read, since an unknown name gives null. The text printer
    // skips such a file without a word; here it is an error that names the file.
    if (file == nullptr) return pv::fail(pv::format("schema file %s is not registered", f.name));
    // The package starts the full name of every type in the file: WACommon.Command.CommandType can
    // be found only while waCommon/WACommon.proto declares WACommon.
    if (file->package() != f.package) {
      return pv::fail(pv::format("schema file %s has package %s, want %s", f.name, file->package(), f.package));
    }
  }
  return {};
}

}  // namespace tandri::proto
