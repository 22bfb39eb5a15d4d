// The descriptor pool against the published shape of every schema file: files, packages, imports
// and the counts of records, enums and fields (nested ones included), plus the int32 enum-field
// convention that the whole runtime relies on.
#include "tandri/proto/enums.hpp"
#include "tandri/proto/schemas.hpp"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace {

namespace gp = google::protobuf;
using tandri::proto::schemaPool;

// Totals for one schema file. count() adds to them by reference, so each file has to start from a
// fresh, zeroed Counts or the numbers of two files would run together.
struct Counts {
  int records = 0, enums = 0, fields = 0;
};

// Adds the record itself, its own fields and its own enums, then descends into the nested records.
// A record with 3 fields and 1 enum that holds a nested record with 2 fields adds 2 records, 5
// fields and 1 enum. Protobuf represents a map field by a nested entry type, so a map would add
// one record and two fields beyond the map field itself.
void count(const gp::Descriptor* d, Counts& c) {
  c.records++;
  c.fields += d->field_count();
  c.enums += d->enum_type_count();
  for (int i = 0; i < d->nested_type_count(); ++i) count(d->nested_type(i), c);
}

// Enums declared at file level belong to no record, so count() can't reach them. They are set
// first, and the walk over the top-level records then adds the enums declared inside records.
Counts countFile(const gp::FileDescriptor* f) {
  Counts c;
  c.enums = f->enum_type_count();
  for (int i = 0; i < f->message_type_count(); ++i) count(f->message_type(i), c);
  return c;
}

// One expected row per schema file. The three numbers are totals over all nesting levels, as
// countFile() computes them, so a field added to a deeply nested record also changes its file's
// row.
struct FileShape {
  const char* name;
  const char* package;
  int records, enums, fields;
  // Direct imports only, in no particular order. The options file is left out because
  // schemaImports() drops it from the other side of the comparison.
  std::set<std::string> imports;
};

// The fifteen message, sync and identity schema files, as published with their counts.
const FileShape kPublished[] = {
    {"waCommon/WACommon.proto", "WACommon", 7, 4, 26, {}},
    {"waStatusAttributions/WAStatusAttributions.proto", "WAStatusAttributions", 8, 5, 27, {}},
    {"waMmsRetry/WAMmsRetry.proto", "WAMmsRetry", 2, 1, 5, {}},
    {"waAea/WAWebProtobufsAea.proto", "WAWebProtobufsAea", 1, 1, 1, {}},
    {"waAICommonDeprecated/WAAICommonDeprecated.proto", "WAAICommonDeprecated", 16, 6, 60, {}},
    {"waAICommon/WAWebProtobufsAICommon.proto", "WAWebProtobufsAICommon", 84, 34, 283, {"waCommon/WACommon.proto"}},
    {"waAdv/WAAdv.proto", "WAAdv", 5, 1, 20, {}},
    {"waCompanionReg/WACompanionReg.proto", "WACompanionReg", 10, 1, 52, {}},
    {"waServerSync/WAWebProtobufsServerSync.proto", "WAWebProtobufsServerSync", 14, 1, 38, {}},
    {"waE2E/WAWebProtobufsE2E.proto", "WAWebProtobufsE2E", 243, 88, 1374,
     {"waAICommon/WAWebProtobufsAICommon.proto", "waAICommonDeprecated/WAAICommonDeprecated.proto", "waAdv/WAAdv.proto",
      "waAea/WAWebProtobufsAea.proto", "waCompanionReg/WACompanionReg.proto", "waMmsRetry/WAMmsRetry.proto",
      "waCommon/WACommon.proto", "waServerSync/WAWebProtobufsServerSync.proto",
      "waStatusAttributions/WAStatusAttributions.proto"}},
    {"waVnameCert/WAWebProtobufsVnameCert.proto", "WAWebProtobufsVnameCert", 6, 5, 26, {}},
    {"waUserPassword/WAWebProtobufsUserPassword.proto", "WAWebProtobufsUserPassword", 3, 2, 8, {}},
    {"waChatLockSettings/WAWebProtobufsChatLockSettings.proto", "WAWebProtobufsChatLockSettings", 1, 0, 2,
     {"waUserPassword/WAWebProtobufsUserPassword.proto"}},
    {"waDeviceCapabilities/WAWebProtobufsDeviceCapabilities.proto", "WAWebProtobufsDeviceCapabilities", 13, 4, 34, {}},
    {"waSyncAction/WAWebProtobufSyncAction.proto", "WAWebProtobufSyncAction", 105, 30, 385,
     {"waChatLockSettings/WAWebProtobufsChatLockSettings.proto",
      "waDeviceCapabilities/WAWebProtobufsDeviceCapabilities.proto", "waCommon/WACommon.proto"}},
};

// Returns the names of the files that f itself imports, not those reached through them. A file
// that imports nothing but the options file yields an empty set, which is what {} in the table
// stands for.
std::set<std::string> schemaImports(const gp::FileDescriptor* f) {
  std::set<std::string> out;
  for (int i = 0; i < f->dependency_count(); ++i) {
    if (f->dependency(i)->name() != "options/Options.proto") out.insert(f->dependency(i)->name());
  }
  return out;
}

TEST(Schemas, PublishedFilesHaveTheirPackagesImportsAndCounts) {
  for (const FileShape& want : kPublished) {
    SCOPED_TRACE(want.name);
    // The lookup gives null for a name the pool doesn't know. The assertion below it then ends the
    // whole test, so the remaining rows go unchecked until that file is found.
    const gp::FileDescriptor* f = schemaPool().FindFileByName(want.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), want.package);
    // Required fields and explicit default values, which other tests here check, exist in proto2
    // but not in proto3.
    EXPECT_EQ(f->syntax(), gp::FileDescriptor::SYNTAX_PROTO2);
    Counts c = countFile(f);
    EXPECT_EQ(c.records, want.records);
    EXPECT_EQ(c.enums, want.enums);
    EXPECT_EQ(c.fields, want.fields);
    EXPECT_EQ(schemaImports(f), want.imports);
  }
}

TEST(Schemas, EveryListedFileIsRegisteredAfterItsImports) {
  ASSERT_TRUE(tandri::proto::checkSchemas());
  // The options file is seeded as already seen because it is not among the listed schemas. Without
  // the seed, every schema that imports it would fail the order check.
  std::set<std::string> seen{"options/Options.proto"};
  for (const auto& sf : tandri::proto::schemaFiles()) {
    const gp::FileDescriptor* f = schemaPool().FindFileByName(std::string(sf.name));
    ASSERT_NE(f, nullptr) << sf.name;
    for (int i = 0; i < f->dependency_count(); ++i) {
      // A file passes only if its imports were inserted by earlier rounds. For example,
      // waUserPassword has to be listed before waChatLockSettings, which imports it. The
      // expectation doesn't stop the loop, so one run reports every misplaced import.
      EXPECT_TRUE(seen.count(f->dependency(i)->name())) << sf.name << " listed before " << f->dependency(i)->name();
    }
    seen.insert(f->name());
  }
  // Every schema file of the source tree is listed (the options file is not a schema).
  std::set<std::string> onDisk;
  // Looks exactly one directory below tandri/proto. A .proto file placed directly there, or nested
  // deeper, would not enter onDisk.
  for (const auto& dir : std::filesystem::directory_iterator(std::string(PV_SOURCE_DIR) + "/tandri/proto")) {
    if (!dir.is_directory() || dir.path().filename() == "options") continue;
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
      // Joined as directory/file to match the form of the registered names, such as
      // waCommon/WACommon.proto.
      if (f.path().extension() == ".proto") onDisk.insert(dir.path().filename().string() + "/" + f.path().filename().string());
    }
  }
  std::set<std::string> listed;
  for (const auto& sf : tandri::proto::schemaFiles()) listed.insert(std::string(sf.name));
  EXPECT_EQ(listed, onDisk);
}

// Sizes that the handshake, history and envelope descriptions state for single records and enums.
TEST(Schemas, StatedRecordShapes) {
  // These counts cover a record's own fields only, unlike the totals per file, which include
  // nested records. A count of 0 still requires that the record exists.
  struct Case {
    const char* record;
    int fields;
  } cases[] = {
      {"WAWebProtobufsWa6.ClientPayload", 38},
      {"WAWebProtobufsWeb.WebMessageInfo", 74},
      {"WAWebProtobufsWeb.WebFeatures", 45},
      {"WAWebProtobufsHistorySync.Conversation", 69},
      {"WAWebProtobufsWeb.Citation", 4},
      {"WAMsgApplication.MessageApplication.Content", 0},
      {"InstamadilloAddMessage.Like", 0},
  };
  for (const Case& c : cases) {
    const gp::Descriptor* d = schemaPool().FindMessageTypeByName(c.record);
    ASSERT_NE(d, nullptr) << c.record;
    EXPECT_EQ(d->field_count(), c.fields) << c.record;
  }
  // value_count() is the number of declared values, not the highest number among them, so gaps in
  // the numbering don't matter.
  EXPECT_EQ(tandri::proto::findEnum("WAWebProtobufsWeb.WebMessageInfo.StubType")->value_count(), 268);
  EXPECT_EQ(tandri::proto::findEnum("WAArmadilloXMA.ExtendedContentMessage.ExtendedContentType")->value_count(), 91);
  EXPECT_EQ(tandri::proto::findEnum("WAWebProtobufsWa6.ClientPayload.UserAgent.Platform")->value_count(), 42);
}

// Adds to out without clearing it, so one set can gather the required fields of many files. Full
// names keep fields with the same short name apart, such as the two called country.
void collectRequired(const gp::Descriptor* d, std::set<std::string>& out) {
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->is_required()) out.insert(d->field(i)->full_name());
  }
  for (int i = 0; i < d->nested_type_count(); ++i) collectRequired(d->nested_type(i), out);
}

TEST(Schemas, RequiredFieldsAreExactlyThePublishedOnes) {
  std::set<std::string> got;
  // Goes through all listed schemas, not just kPublished, which is why history and web records
  // appear in the expected set.
  for (const auto& sf : tandri::proto::schemaFiles()) {
    const gp::FileDescriptor* f = schemaPool().FindFileByName(std::string(sf.name));
    for (int i = 0; i < f->message_type_count(); ++i) collectRequired(f->message_type(i), got);
  }
  // Leaving any of these unset makes encoding and decoding fail with ErrRequiredNotSet, so a
  // change to this set changes which records are accepted.
  const std::set<std::string> want = {
      "WAWebProtobufsE2E.VideoEndCard.username",
      "WAWebProtobufsE2E.VideoEndCard.caption",
      "WAWebProtobufsE2E.VideoEndCard.thumbnailImageURL",
      "WAWebProtobufsE2E.VideoEndCard.profilePictureURL",
      "WAWebProtobufSyncAction.BroadcastListParticipant.lidJID",
      "WAWebProtobufSyncAction.InteractiveMessageAction.type",
      "WAWebProtobufSyncAction.CustomPaymentMethod.credentialID",
      "WAWebProtobufSyncAction.CustomPaymentMethod.country",
      "WAWebProtobufSyncAction.CustomPaymentMethod.type",
      "WAWebProtobufSyncAction.CustomPaymentMethodMetadata.key",
      "WAWebProtobufSyncAction.CustomPaymentMethodMetadata.value",
      "WAWebProtobufSyncAction.MerchantPaymentPartnerAction.status",
      "WAWebProtobufSyncAction.MerchantPaymentPartnerAction.country",
      "WAWebProtobufSyncAction.PaymentTosAction.paymentNotice",
      "WAWebProtobufSyncAction.PaymentTosAction.accepted",
      "WAWebProtobufLidMigrationSyncPayload.LIDMigrationMapping.pn",
      "WAWebProtobufLidMigrationSyncPayload.LIDMigrationMapping.assignedLid",
      "WAWebProtobufsWeb.WebMessageInfo.key",
      "WAWebProtobufsWeb.UserReceipt.userJID",
      "WAWebProtobufsWeb.StatusPSA.campaignID",
      "WAWebProtobufsWeb.Citation.title",
      "WAWebProtobufsWeb.Citation.subtitle",
      "WAWebProtobufsWeb.Citation.cmsID",
      "WAWebProtobufsWeb.Citation.imageURL",
      "WAWebProtobufsHistorySync.HistorySync.syncType",
      "WAWebProtobufsHistorySync.Conversation.ID",
      "WAWebProtobufsHistorySync.GroupParticipant.userJID",
  };
  EXPECT_EQ(got, want);
}

// Every enum-typed field is an int32 whose option names an enum of the schemas, and whose default
// is that enum's first declared value; no field is of a (closed) enum type.
void checkEnumFields(const gp::Descriptor* d, int& enumFields) {
  for (int i = 0; i < d->field_count(); ++i) {
    const gp::FieldDescriptor* f = d->field(i);
    // A proto2 enum field moves an undeclared number to the unknown fields when parsing. An int32
    // keeps it in the field itself, so it can be read, printed and written again.
    EXPECT_NE(f->type(), gp::FieldDescriptor::TYPE_ENUM) << f->full_name();
    const auto* e = tandri::proto::enumOf(f);
    // Fields that name no enum are skipped and not counted.
    if (e == nullptr) continue;
    enumFields++;
    EXPECT_EQ(f->type(), gp::FieldDescriptor::TYPE_INT32) << f->full_name();
    // A repeated field has no default to compare; unset, it is simply empty.
    if (!f->is_repeated()) {
      // value(0) is the first value in declaration order, which need not be the lowest or zero. An
      // int32 without an explicit default would read as 0 when unset.
      EXPECT_EQ(f->default_value_int32(), e->value(0)->number()) << f->full_name();
    }
  }
  for (int i = 0; i < d->nested_type_count(); ++i) checkEnumFields(d->nested_type(i), enumFields);
}

TEST(Schemas, EnumFieldsAreOpenInt32WithTheirEnumNamed) {
  int enumFields = 0;
  for (const auto& sf : tandri::proto::schemaFiles()) {
    const gp::FileDescriptor* f = schemaPool().FindFileByName(std::string(sf.name));
    for (int i = 0; i < f->message_type_count(); ++i) checkEnumFields(f->message_type(i), enumFields);
  }
  // If enumOf() found no enum for any field, the checks after its null test would never run and
  // the loop would pass; this makes that case fail.
  EXPECT_GT(enumFields, 0);
  const gp::FieldDescriptor* commandType = schemaPool().FindFieldByName("WACommon.Command.commandType");
  ASSERT_NE(commandType, nullptr);
  EXPECT_EQ(tandri::proto::enumOf(commandType)->full_name(), "WACommon.Command.CommandType");
  // The first declared command type has the number 1, so this also shows a default that differs
  // from the int32 default of 0.
  EXPECT_EQ(commandType->default_value_int32(), 1);
  // trigger of ACP2Setting uses the enum declared inside LimitSharing.
  EXPECT_EQ(tandri::proto::enumOf(schemaPool().FindFieldByName("WACommon.ACP2Setting.trigger"))->full_name(),
            "WACommon.LimitSharing.Trigger");
}

}  // namespace
