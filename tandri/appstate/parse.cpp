// Reading an answer's "collection" element into a PatchList; see processor.hpp.
#include "tandri/appstate/processor.hpp"

#include "tandri/binary/attrs.hpp"
#include "tandri/proto/runtime.hpp"

#include "common/format.hpp"

namespace tandri::appstate {

namespace {

// Turns one collection element into a PatchList: the snapshot is read first, then the patches,
// then the name and the has_more_patches flag. The snapshot child holds only a reference, so its
// content comes through the download callback, while a patch is decoded in place and may also
// refer to an external mutation list. A child that is absent or carries no bytes counts as no
// data, but bytes that do not decode or a download that fails end the whole parse. bytesOf returns
// a pointer into the node, so the node must outlive it.
const Blob* bytesOf(const Node& n) { return std::get_if<Blob>(&n.Content); }

pv::Status parseSnapshotInternal(const Context& ctx, const Node& collection, const DownloadExternalFunc& download,
                                 std::optional<SyncdSnapshot>& out) {
  auto [node, found] = collection.GetOptionalChildByTag({"snapshot"});
  const Blob* raw = found ? bytesOf(*node) : nullptr;
  if (!raw) return {};
  ExternalBlobReference ref;
  if (auto st = proto::decode(raw->view(), ref); !st) {
    return pv::fail(pv::errorf("failed to unmarshal snapshot: %w", st.error()));
  }
  // A snapshot has nothing inline to fall back on, so a missing callback is an error here; a patch
  // without one is kept as it came.
  if (!download) return pv::fail("failed to download external mutations: no download function");
  auto blob = download(ctx, ref);
  if (!blob) return pv::fail(pv::errorf("failed to download external mutations: %w", blob.error()));
  SyncdSnapshot snapshot;
  if (auto st = proto::decode(*blob, snapshot); !st) {
    return pv::fail(pv::errorf("failed to unmarshal mutation list: %w", st.error()));
  }
  out = std::move(snapshot);
  return {};
}

pv::Status parsePatchListInternal(const Context& ctx, const Node& collection, const DownloadExternalFunc& download,
                                  std::vector<SyncdPatch>& out) {
  auto [patches, found] = collection.GetOptionalChildByTag({"patches"});
  if (!found) return {};
  const NodeList& children = patches->GetChildren();
  for (size_t i = 0; i < children.size(); ++i) {
    const Blob* raw = children[i].Tag == "patch" ? bytesOf(children[i]) : nullptr;
    if (!raw) continue;
    SyncdPatch patch;
    if (auto st = proto::decode(raw->view(), patch); !st) {
      // The number is the child's position from 1, skipped children included: a bad patch behind
      // one foreign child is reported as #2.
      return pv::fail(pv::errorf("failed to unmarshal patch #%d: %w", i + 1, st.error()));
    }
    if (patch.has_externalmutations() && download) {
      auto blob = download(ctx, patch.externalmutations());
      if (!blob) return pv::fail(pv::errorf("failed to download external mutations: %w", blob.error()));
      WAWebProtobufsServerSync::SyncdMutations list;
      if (auto st = proto::decode(*blob, list); !st) {
        return pv::fail(pv::errorf("failed to unmarshal mutation list: %w", st.error()));
      }
      if (list.mutations_size() == 0) return pv::fail("didn't get any mutations from download");
      // The downloaded list takes the place of the inline mutations, which are dropped with
      // `list`.
      patch.mutable_mutations()->Swap(list.mutable_mutations());
    }
    out.push_back(std::move(patch));
  }
  return {};
}

}  // namespace

pv::Result<PatchList> ParsePatchList(const Context& ctx, const Node& collection, const DownloadExternalFunc& download) {
  PatchList list;
  if (auto st = parseSnapshotInternal(ctx, collection, download, list.Snapshot); !st) return pv::fail(st.error());
  if (auto st = parsePatchListInternal(ctx, collection, download, list.Patches); !st) return pv::fail(st.error());
  AttrUtility ag = collection.AttrGetter();
  list.Name = WAPatchName{ag.string("name")};
  list.HasMorePatches = ag.OptionalBool("has_more_patches");
  // A list without its name would be stored under "", and a flag that does not read would end
  // the fetch early: attributes that do not read fail the answer.
  if (!ag.ok()) return pv::fail(pv::errorf("failed to read collection attributes: %w", ag.error()));
  return list;
}

}  // namespace tandri::appstate
