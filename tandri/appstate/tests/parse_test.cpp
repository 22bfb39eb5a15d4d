// Reading the answer's "collection" element: children skipped and numbered, external mutation
// lists and snapshots fetched through the callback.
#include "tandri/appstate/processor.hpp"

#include "tandri/proto/runtime.hpp"

#include <gtest/gtest.h>

namespace tandri::appstate {
namespace {

// Wraps the encoded message as a node's binary content. The encode result is dereferenced
// unchecked, so m must be encodable.
Node blobNode(std::string tag, const google::protobuf::Message& m) {
  return Node{std::move(tag), std::nullopt, Blob(*proto::encode(m))};
}

// The flag travels as the text "true" or "false", which the parser has to turn into a boolean.
Node collection(NodeList children, bool hasMore) {
  return Node{"collection", AttrMap{{"name", std::string("regular")}, {"has_more_patches", hasMore ? "true" : "false"}},
              std::move(children)};
}

SyncdPatch patchWithVersion(uint64_t v) {
  SyncdPatch p;
  p.mutable_version()->set_version(v);
  return p;
}

TEST(ParsePatchList, ReadsNameFlagPatchesAndSnapshotInOrder) {
  Context ctx = Context::background();
  SyncdSnapshot snap;
  snap.mutable_version()->set_version(9);
  WAWebProtobufsServerSync::SyncdMutations external;
  external.add_mutations()->set_operation(SyncdMutation::REMOVE);
  // This patch carries no mutations of its own, only a reference to a list that must be
  // downloaded.
  SyncdPatch withExternal = patchWithVersion(11);
  withExternal.mutable_externalmutations()->set_directpath("/mutations");
  ExternalBlobReference snapRef;
  snapRef.set_directpath("/snapshot");

  std::vector<std::string> fetched;
  // Chooses the answer by direct path and records each request, so the order of downloads can be
  // checked afterwards.
  DownloadExternalFunc download = [&](const Context&, const ExternalBlobReference& ref) -> pv::Result<pv::Bytes> {
    fetched.push_back(ref.directpath());
    return ref.directpath() == "/snapshot" ? proto::encode(snap) : proto::encode(external);
  };
  // The middle "patch" child holds text instead of bytes. It must be skipped without an error, so
  // three children give two patches.
  Node c = collection({blobNode("snapshot", snapRef),
                       Node{"patches", std::nullopt,
                            NodeList{blobNode("patch", patchWithVersion(10)), Node{"patch", std::nullopt, std::string("text")},
                                     blobNode("patch", withExternal)}}},
                      true);
  auto list = ParsePatchList(ctx, c, download);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->Name, WAPatchRegular);
  EXPECT_TRUE(list->HasMorePatches);
  ASSERT_TRUE(list->Snapshot);
  EXPECT_EQ(list->Snapshot->version().version(), 9u);
  ASSERT_EQ(list->Patches.size(), 2u);
  EXPECT_EQ(list->Patches[0].version().version(), 10u);
  // The patch was sent without mutations, so this one can only have come from the download.
  ASSERT_EQ(list->Patches[1].mutations_size(), 1);
  EXPECT_EQ(list->Patches[1].mutations(0).operation(), SyncdMutation::REMOVE);
  // The snapshot is fetched before the external mutations of the patches.
  EXPECT_EQ(fetched, (std::vector<std::string>{"/snapshot", "/mutations"}));

  // With no children there is nothing to download, so a null callback is enough.
  auto empty = ParsePatchList(ctx, collection({}, false), nullptr);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Snapshot);
  EXPECT_TRUE(empty->Patches.empty());
  EXPECT_FALSE(empty->HasMorePatches);
}

TEST(ParsePatchList, FailuresNameTheChildAndTheEmptyDownload) {
  Context ctx = Context::background();
  // The broken patch is the second "patch" but the third child, and the error must say #3:
  // numbering counts the children that are skipped. The bytes FF FF are an unfinished varint, so
  // they cannot decode.
  Node bad = collection({Node{"patches", std::nullopt,
                              NodeList{blobNode("patch", patchWithVersion(1)), Node{"other", std::nullopt, {}},
                                       Node{"patch", std::nullopt, Blob(pv::Bytes{0xFF, 0xFF})}}}},
                        false);
  auto r = ParsePatchList(ctx, bad, nullptr);
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix, which leaves the decoder's own wording open.
  EXPECT_EQ(r.error().message().rfind("failed to unmarshal patch #3: ", 0), 0u) << r.error().message();

  SyncdPatch withExternal;
  withExternal.mutable_externalmutations()->set_directpath("/m");
  Node ext = collection({Node{"patches", std::nullopt, NodeList{blobNode("patch", withExternal)}}}, false);
  // The download succeeds but returns no bytes. The parser has to report that as an error, or the
  // patch would pass as one without mutations.
  auto nothing = [](const Context&, const ExternalBlobReference&) -> pv::Result<pv::Bytes> { return pv::Bytes{}; };
  auto e = ParsePatchList(ctx, ext, nothing);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "didn't get any mutations from download");
}

TEST(ParsePatchList, AttributesThatDoNotReadFailTheAnswer) {
  Context ctx = Context::background();
  // The first message is given in full; the second stops before the detail, as the check below
  // compares prefixes only.
  const struct {
    const char* name;
    AttrMap attrs;
    const char* message;
  } cases[] = {
      {"no name", AttrMap{{"has_more_patches", std::string("true")}},
       "failed to read collection attributes: [didn't find required attribute 'name']"},
      {"a flag that is no boolean", AttrMap{{"name", std::string("regular")}, {"has_more_patches", std::string("yes")}},
       "failed to read collection attributes: "},
  };
  for (const auto& c : cases) {
    // The node holds a valid patch in both cases, so the attributes alone must cause the failure.
    Node node{"collection", c.attrs, NodeList{Node{"patches", std::nullopt, NodeList{blobNode("patch", patchWithVersion(1))}}}};
    auto r = ParsePatchList(ctx, node, nullptr);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << c.name << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace tandri::appstate
