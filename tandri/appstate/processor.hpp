// The app-state processor: key cache, missing-key search, and the verifying decoder and the
// sealing encoder of patches and snapshots. Pure over bytes: the only state it reaches is the
// device store's app-state key and app-state interfaces; it does no network I/O.
//
// Decoding a PatchList against a HashState:
//   - a snapshot (when present) is hashed from zero previous values, its MAC checked, every record
//     decrypted and checked, and the result stored;
//   - each patch in turn: the hash is updated (previous value MACs from earlier mutations of the
//     same patch, else the store), the snapshot MAC checked (a mismatch is tolerated only for the
//     patch right after the current version, with a non-zero current hash or as version 1, and only
//     when the patch MAC is valid), the patch MAC checked, every mutation decrypted and checked,
//     then the new version, hash and value MACs stored (removals before insertions) before the next
//     patch is looked at.
//   A failure in patch k returns, together with the error, the mutations of every patch before k
//   and the state after patch k-1: those patches are already stored, so the caller must apply their
//   mutations, or they are lost (the next fetch starts after them). A caller that must not lose
//   them to a stop either gives `beforeStore`: it gets each patch's (and the snapshot's) decoded
//   mutations just before their version is stored, and its failure fails that patch there.
//
// Encoding a PatchInfo gives a SyncdPatch of SET mutations sealed for the collection's next
// version; nothing is stored until the collection is fetched back.
//
// Concurrency: one Processor serves every task; its key cache lock is held across the key store
// read. DecodePatches of one collection must not run twice at once (the client's sync lock).
#pragma once

#include "tandri/appstate/hash.hpp"
#include "tandri/appstate/macs.hpp"
#include "tandri/appstate/patch_info.hpp"

#include "tandri/binary/node.hpp"
#include "tandri/proto/waServerSync/WAWebProtobufsServerSync.pb.h"
#include "tandri/proto/waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"
#include "tandri/proto/waSyncAction/WAWebProtobufSyncAction.pb.h"
#include "tandri/store/stores.hpp"
#include "tandri/types/patch_name.hpp"
#include "tandri/util/clock.hpp"
#include "tandri/util/log.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tandri::store {
class Device;
}

namespace tandri::appstate {

using WAWebProtobufsServerSync::ExternalBlobReference;
using WAWebProtobufsServerSync::SyncdPatch;
using WAWebProtobufsServerSync::SyncdSnapshot;
using WAWebProtobufSyncAction::SyncActionValue;

// The five collections in the order a full fetch walks them.
extern const std::vector<WAPatchName> AllPatchNames;

struct PatchList {
  WAPatchName Name;
  bool HasMorePatches = false;
  std::vector<SyncdPatch> Patches;
  std::optional<SyncdSnapshot> Snapshot;
};

struct Mutation {
  pv::Bytes KeyID;
  SyncdMutation::SyncdOperation Operation = SyncdMutation::SET;
  std::optional<SyncActionValue> Action;
  int32_t Version = 0;
  std::vector<std::string> Index;
  pv::Bytes IndexMAC;
  pv::Bytes ValueMAC;
  uint64_t PatchVersion = 0;
};

// Fetches and decrypts an external blob (app-state media).
using DownloadExternalFunc = std::function<pv::Result<pv::Bytes>(const Context&, const ExternalBlobReference&)>;

// Parses an answer's "collection" element. A "name" that is missing or a "has_more_patches" that
// is no boolean fails the parse, like a patch that does not decode.
[[nodiscard]] pv::Result<PatchList> ParsePatchList(const Context& ctx, const Node& collection,
                                                   const DownloadExternalFunc& download);

// What DecodePatches gives: the decoded mutations in order, the state reached, and the error that
// stopped it (empty on success). See the file comment for what survives an error.
struct DecodeResult {
  std::vector<Mutation> Mutations;
  HashState State;
  pv::Error Error;
};

using BeforeStoreFunc = std::function<pv::Status(const Context&, std::span<const Mutation>)>;

class Processor {
 public:
  Processor(std::shared_ptr<store::AppStateSyncKeyStore> keys, std::shared_ptr<store::AppStateStore> state,
            LoggerPtr log, Clock& clock = Clock::real());

  [[nodiscard]] pv::Result<std::shared_ptr<const ExpandedAppStateKeys>> getAppStateKey(const Context& ctx,
                                                                                       pv::ByteView keyID);
  std::vector<pv::Bytes> GetMissingKeyIDs(const Context& ctx, const PatchList& list);

  DecodeResult DecodePatches(const Context& ctx, const PatchList& list, HashState initial, bool validateMACs,
                             const BeforeStoreFunc& beforeStore = {});

  // The phone's plain copy of a collection (recovery.cpp): every record's index MAC computed under
  // its key, then the stored collection replaced (version, the given hash, the record MACs). A
  // record whose key is missing, whose index does not parse or whose MAC is not 32 bytes, and a
  // copy whose value MACs do not sum to its hash (ErrMismatchingLTHash: records lost or added),
  // end the call before anything is written. The values themselves are plain and carry no MAC
  // that could be checked.
  // The copy is taken by value: its actions move into the mutations.
  [[nodiscard]] pv::Result<std::vector<Mutation>> ProcessRecovery(
      const Context& ctx, WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery recovery);

  // `info`'s values get their timestamps set (and a zero Timestamp becomes now), as a caller may see.
  [[nodiscard]] pv::Result<pv::Bytes> EncodePatch(const Context& ctx, pv::ByteView keyID, const HashState& state,
                                                  PatchInfo& info);

 private:
  struct PatchOutput;
  [[nodiscard]] pv::Status decodeMutations(const Context& ctx, const MutationList& mutations, PatchOutput& out,
                                           bool validate, uint64_t patchVersion);
  [[nodiscard]] pv::Result<Mutation> decodeMutation(const Context& ctx, const WAWebProtobufsServerSync::SyncdRecord& record,
                                                    SyncdMutation::SyncdOperation op, size_t i, bool validate);
  // decodeMutation, then the MAC bookkeeping and the mutation appended to `out`.
  [[nodiscard]] pv::Status decodeInto(const Context& ctx, const WAWebProtobufsServerSync::SyncdRecord& record,
                                      SyncdMutation::SyncdOperation op, size_t i, PatchOutput& out, bool validate,
                                      uint64_t patchVersion);
  [[nodiscard]] pv::Status storeMACs(const Context& ctx, const std::string& name, const HashState& state,
                                     const PatchOutput& out);
  using KeysPtr = std::shared_ptr<const ExpandedAppStateKeys>;
  // The keys that verify the MACs of version state.Version, or the error that names the key.
  [[nodiscard]] pv::Result<KeysPtr> macKeys(const Context& ctx, const HashState& state, pv::ByteView keyID);
  // `keys` is set whenever the key was found, a mismatch included.
  [[nodiscard]] pv::Status validateSnapshotMAC(const Context& ctx, const std::string& name, const HashState& state,
                                               pv::ByteView keyID, pv::ByteView expected, KeysPtr& keys);
  [[nodiscard]] pv::Status decodeSnapshot(const Context& ctx, const std::string& name, const SyncdSnapshot& snapshot,
                                          HashState& state, bool validate, std::vector<Mutation>& out,
                                          const BeforeStoreFunc& beforeStore);
  [[nodiscard]] pv::Result<HashState> validatePatch(const Context& ctx, const std::string& name,
                                                    const SyncdPatch& patch, const HashState& current, bool validate,
                                                    std::vector<pv::Error>& warnings);

  // The newest value MAC the store holds for the index, or nullopt.
  [[nodiscard]] pv::Result<std::optional<pv::Bytes>> storedValueMAC(const Context& ctx, const std::string& name,
                                                                    pv::ByteView indexMAC);

  std::shared_ptr<store::AppStateSyncKeyStore> keys_;
  std::shared_ptr<store::AppStateStore> state_;
  LoggerPtr log_;
  Clock& clock_;
  std::mutex keyCacheLock_;
  std::map<std::string, std::shared_ptr<const ExpandedAppStateKeys>> keyCache_;
};

// A processor on the device's app-state stores, logging to `log`.
std::unique_ptr<Processor> NewProcessor(const store::Device& device, LoggerPtr log);

// The collection copy of a recovery answer, gunzipped first when it says it is compressed: every
// gzip member in turn, nothing but another member after one, at most kMaxRecoveryBytes inflated.
// Decoding takes more memory than bytes: an empty record or sub-record costs two bytes of input
// and a whole object decoded (a SyncActionValue some hundreds of bytes). So before decoding, the
// top-level records are counted (kMaxRecoveryRecords) and the memory of the decoded tree is
// estimated from the wire format (proto::decodedSize): sub-records at every depth, repeated
// elements and unknown fields; a copy past kMaxRecoveryDecodedBytes is refused.
inline constexpr size_t kMaxRecoveryBytes = size_t(32) << 20;
// More records than this are refused before decoding (a real record takes some 36 bytes at least,
// so a full-size copy holds fewer).
inline constexpr size_t kMaxRecoveryRecords = 1000000;
// A real record (some 110 bytes: a key id, a MAC, an index and one action) decodes to about
// 1 KB, most of it the SyncActionValue, so this admits some 130,000 of them, more than a
// collection holds; a copy of empty sub-records at the byte cap (16 million) would take 1 GiB.
inline constexpr size_t kMaxRecoveryDecodedBytes = size_t(128) << 20;
[[nodiscard]] pv::Result<WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery> ParseRecovery(
    std::string_view collectionSnapshot, bool isCompressed);

// A decrypted index: a JSON array of texts, nothing nested.
[[nodiscard]] pv::Result<std::vector<std::string>> parseIndex(std::string_view json);

// "[text text ...]": how warning lists are logged.
std::string warningList(const std::vector<pv::Error>& warnings);

}  // namespace tandri::appstate
