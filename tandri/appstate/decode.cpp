// Verifying and decrypting patches and snapshots, and storing each as it passes; see processor.hpp.
#include "tandri/appstate/errors.hpp"
#include "tandri/appstate/processor.hpp"

#include "tandri/proto/runtime.hpp"
#include "tandri/util/cbcutil.hpp"

#include "common/format.hpp"

#include <nlohmann/json.hpp>

namespace tandri::appstate {

namespace {

constexpr size_t kIVSize = 16;

}  // namespace

using WAWebProtobufsServerSync::SyncdRecord;

// Accepts a flat JSON array of strings and nothing else. An empty array passes and gives an empty
// vector; malformed JSON becomes an ordinary failure instead of an exception.
pv::Result<std::vector<std::string>> parseIndex(std::string_view json) {
  bool nested = false;
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(json, [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      // The outer array is at depth 0 and its elements are at depth 1, so in ["a",["b"]] the "b"
      // arrives at depth 2 and sets the flag.
      if (depth > 1) nested = true;
      return depth <= 1;  // drop what is nested, so input depth never builds deep trees
    });
  } catch (const nlohmann::json::exception& e) {
    return pv::fail(e.what());
  }
  if (nested || !parsed.is_array()) return pv::fail("index is not an array of strings");
  std::vector<std::string> out;
  out.reserve(parsed.size());
  for (const auto& v : parsed) {
    // This also catches an empty nested array: in ["a",[]] nothing reaches depth 2, so `nested`
    // stays false.
    if (!v.is_string()) return pv::fail("index is not an array of strings");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Gathers what one patch or snapshot changes, for storeMACs to write at the end. `Mutations`
// refers to the caller's vector, so decoded entries land directly in the result, even when a later
// record fails.
struct Processor::PatchOutput {
  std::vector<pv::Bytes> RemovedMACs;
  std::vector<store::AppStateMutationMAC> AddedMACs;
  std::vector<Mutation>& Mutations;

  void AddMAC(pv::Bytes indexMAC, pv::Bytes valueMAC) { AddedMACs.push_back({std::move(indexMAC), std::move(valueMAC)}); }
  void RemoveMAC(const pv::Bytes& indexMAC) {
    RemovedMACs.push_back(indexMAC);
    // storeMACs deletes first and inserts afterwards. Without this erase, a SET followed by a
    // REMOVE of the same index in one patch would be inserted again after its deletion. The
    // reverse order, REMOVE then SET, needs no such care.
    std::erase_if(AddedMACs, [&](const store::AppStateMutationMAC& m) { return macEqual(m.IndexMAC, indexMAC); });
  }
};

// Turns one encrypted record into a Mutation. With `validate` the value MAC is checked before
// decryption and the index MAC after it, because the index is part of the encrypted data. Error
// texts count mutations from 1, while `i` starts at 0.
pv::Result<Mutation> Processor::decodeMutation(const Context& ctx, const SyncdRecord& record,
                                               SyncdMutation::SyncdOperation op, size_t i, bool validate) {
  pv::ByteView keyID = pv::view(record.keyid().id());
  auto keys = getAppStateKey(ctx, keyID);
  if (!keys) return pv::fail(pv::errorf("failed to get key %X to decode mutation: %w", keyID, keys.error()));
  const std::string& blob = record.value().blob();
  // The blob is laid out as IV, ciphertext, value MAC. The length check must precede the slicing
  // below, whose iterator and size arithmetic would otherwise leave the buffer.
  if (blob.size() < kValueMACSize + kIVSize) {
    return pv::fail(pv::format("value blob of mutation #%d is %d bytes, shorter than an IV and a MAC", i + 1,
                               blob.size()));
  }
  pv::Bytes content(blob.begin(), blob.end() - kValueMACSize);
  pv::Bytes valueMAC(blob.end() - kValueMACSize, blob.end());
  if (validate) {
    // The MAC input takes in the operation and the key id besides the IV and ciphertext, so a
    // record presented under another operation fails here as well.
    auto expected = generateContentMAC(op, content, keyID, (*keys)->ValueMAC.view());
    if (!macEqual(expected, valueMAC)) {
      return pv::fail(pv::errorf("failed to verify mutation #%d with key %X: %w", i + 1, keyID, ErrMismatchingContentMAC));
    }
  }
  pv::ByteView iv(content.data(), kIVSize);
  auto plain = cbcutil::decrypt((*keys)->ValueEncryption.view(), iv,
                                std::span<uint8_t>(content.data() + kIVSize, content.size() - kIVSize));
  if (!plain) return pv::fail(pv::errorf("failed to decrypt mutation #%d: %w", i + 1, plain.error()));
  WAWebProtobufSyncAction::SyncActionData data;
  auto decoded = proto::decode(pv::ByteView(plain->data(), plain->size()), data);
  // Done before the decode result is looked at, so that a record that doesn't parse has its buffer
  // wiped too. It can't move above the decode, since `plain` may still refer to this buffer.
  pv::wipe(content);
  if (!decoded) return pv::fail(pv::errorf("failed to unmarshal mutation #%d: %w", i + 1, decoded.error()));
  const std::string& indexMAC = record.index().blob();
  if (validate && !macEqual(generateIndexMAC(pv::view(data.index()), (*keys)->Index.view()), pv::view(indexMAC))) {
    return pv::fail(pv::errorf("failed to verify mutation #%d with key %X: %w", i + 1, keyID, ErrMismatchingIndexMAC));
  }
  auto index = parseIndex(data.index());
  if (!index) return pv::fail(pv::errorf("failed to unmarshal index of mutation #%d: %w", i + 1, index.error()));
  Mutation out;
  out.KeyID = pv::toBytes(record.keyid().id());
  out.Operation = op;
  // When the decrypted data has no value, `Action` keeps its default.
  if (data.has_value()) out.Action = std::move(*data.mutable_value());
  out.Version = data.version();
  out.Index = std::move(*index);
  out.IndexMAC = pv::toBytes(indexMAC);
  out.ValueMAC = std::move(valueMAC);
  return out;
}

// Nothing is added to `out` until the record has decoded. Any operation other than REMOVE is
// booked as an added MAC. The MACs are copied out before the mutation is moved into the list.
pv::Status Processor::decodeInto(const Context& ctx, const SyncdRecord& record, SyncdMutation::SyncdOperation op,
                                 size_t i, PatchOutput& out, bool validate, uint64_t patchVersion) {
  auto m = decodeMutation(ctx, record, op, i, validate);
  if (!m) return pv::fail(m.error());
  if (m->Operation == SyncdMutation::REMOVE) {
    out.RemoveMAC(m->IndexMAC);
  } else {
    out.AddMAC(m->IndexMAC, m->ValueMAC);
  }
  m->PatchVersion = patchVersion;
  out.Mutations.push_back(std::move(*m));
  return {};
}

// Stops at the first failure and leaves the mutations decoded so far in `out`; DecodePatches cuts
// them off again.
pv::Status Processor::decodeMutations(const Context& ctx, const MutationList& mutations, PatchOutput& out,
                                      bool validate, uint64_t patchVersion) {
  for (int i = 0; i < mutations.size(); ++i) {
    const auto op = static_cast<SyncdMutation::SyncdOperation>(mutations[i].operation());
    if (auto st = decodeInto(ctx, mutations[i].record(), op, static_cast<size_t>(i), out, validate, patchVersion); !st) {
      return st;
    }
  }
  return {};
}

// Writes the new version and hash, then the MAC changes. Deletion must come before insertion: an
// index that a patch removes and then sets again is in both lists, and its new MAC has to survive.
pv::Status Processor::storeMACs(const Context& ctx, const std::string& name, const HashState& state,
                                const PatchOutput& out) {
  if (auto st = state_->PutAppStateVersion(ctx, name, state.Version, state.Hash); !st) {
    return pv::fail(pv::errorf("failed to update app state version in the database: %w", st.error()));
  }
  if (auto st = state_->DeleteAppStateMutationMACs(ctx, name, out.RemovedMACs); !st) {
    return pv::fail(pv::errorf("failed to remove deleted mutation MACs from the database: %w", st.error()));
  }
  if (auto st = state_->PutAppStateMutationMACs(ctx, name, state.Version, out.AddedMACs); !st) {
    return pv::fail(pv::errorf("failed to insert added mutation MACs to the database: %w", st.error()));
  }
  return {};
}

pv::Result<Processor::KeysPtr> Processor::macKeys(const Context& ctx, const HashState& state, pv::ByteView keyID) {
  auto found = getAppStateKey(ctx, keyID);
  if (!found) {
    return pv::fail(pv::errorf("failed to get key %X to verify patch v%d MACs: %w", keyID, state.Version, found.error()));
  }
  return *found;
}

// `keys` is filled before the comparison, so it is usable even when the MAC doesn't match.
// validatePatch relies on that to go on to the patch MAC after a tolerated mismatch.
pv::Status Processor::validateSnapshotMAC(const Context& ctx, const std::string& name, const HashState& state,
                                          pv::ByteView keyID, pv::ByteView expected, KeysPtr& keys) {
  auto found = macKeys(ctx, state, keyID);
  if (!found) return pv::fail(found.error());
  keys = *found;
  if (!macEqual(generateSnapshotMAC(state, name, keys->SnapshotMAC.view()), expected)) {
    return pv::fail(pv::errorf("failed to verify patch v%d with key %X: %w", state.Version, keyID, ErrMismatchingLTHash));
  }
  return {};
}

// The records are read where they lie: a snapshot can hold millions, so none is copied into a
// mutation list, and the result's room is reserved only once the snapshot MAC holds. Every record
// is a SET with no previous value, so the hash is the plain sum of the value MACs. A missing MAC
// key fails before the hashing, which costs one expansion per record.
pv::Status Processor::decodeSnapshot(const Context& ctx, const std::string& name, const SyncdSnapshot& snapshot,
                                     HashState& state, bool validate, std::vector<Mutation>& out,
                                     const BeforeStoreFunc& beforeStore) {
  // Set first because the error texts, the MAC check, the mutations' `PatchVersion` and the stored
  // rows all take the version from `state`.
  state.Version = snapshot.version().version();
  const pv::ByteView keyID = pv::view(snapshot.keyid().id());
  if (validate) {
    if (auto keys = macKeys(ctx, state, keyID); !keys) {
      return pv::fail(pv::errorf("failed to verify snapshot: %w", keys.error()));
    }
  }
  const auto& records = snapshot.records();
  // Views into the snapshot's own records, which must stay unchanged until the hash has been
  // computed.
  std::vector<pv::ByteView> added;
  added.reserve(static_cast<size_t>(records.size()));
  for (int i = 0; i < records.size(); ++i) {
    auto mac = valueMACOf(records[i], static_cast<size_t>(i));
    if (!mac) return pv::fail(pv::errorf("failed to update state hash: %w", mac.error()));
    added.push_back(*mac);
  }
  // The sum goes on top of the hash the caller passed in, so a snapshot needs a starting state
  // whose hash is zero.
  WAPatchIntegrity.SubtractThenAddInPlace(state.Hash, {}, added);
  added = {};
  if (validate) {
    KeysPtr keys;
    auto st = validateSnapshotMAC(ctx, name, state, keyID, pv::view(snapshot.mac()), keys);
    if (!st) return pv::fail(pv::errorf("failed to verify snapshot: %w", st.error()));
    out.reserve(out.size() + static_cast<size_t>(records.size()));
  }
  PatchOutput output{{}, {}, out};
  // A second pass over the records, so that with `validate` nothing is decrypted before the MAC
  // over the whole snapshot has held.
  for (int i = 0; i < records.size(); ++i) {
    auto st = decodeInto(ctx, records[i], SyncdMutation::SET, static_cast<size_t>(i), output, validate, state.Version);
    if (!st) return pv::fail(pv::errorf("failed to decode snapshot of v%d: %w", state.Version, st.error()));
  }
  // The callback runs before anything of this snapshot is stored; if it fails, the stored version
  // stays as it was.
  if (beforeStore) {
    if (auto st = beforeStore(ctx, std::span<const Mutation>(out)); !st) return st;
  }
  return storeMACs(ctx, name, state, output);
}

// Translates the store's empty answer into nullopt, which tells the hash update that there is no
// previous value to subtract.
pv::Result<std::optional<pv::Bytes>> Processor::storedValueMAC(const Context& ctx, const std::string& name,
                                                               pv::ByteView indexMAC) {
  auto stored = state_->GetAppStateMutationMAC(ctx, name, indexMAC);
  if (!stored) return pv::fail(stored.error());
  if (stored->empty()) return std::nullopt;
  return std::move(*stored);
}

// Works out the state after `patch` on a copy, so a refused patch leaves `current` as it was.
// Nothing is stored here: the caller decodes and stores the patch before it takes the returned
// state over.
pv::Result<HashState> Processor::validatePatch(const Context& ctx, const std::string& name, const SyncdPatch& patch,
                                               const HashState& current, bool validate,
                                               std::vector<pv::Error>& warnings) {
  HashState next = current;
  next.Version = patch.version().version();
  const auto& mutations = patch.mutations();
  // Finds the value MAC that mutation `i` replaces. Earlier mutations of this patch aren't in the
  // store yet, so they are searched first, newest first. With SET m1, SET m2 and REMOVE on one
  // index, the REMOVE finds m2, the second SET finds m1, and the first SET asks the store.
  auto prev = [&](pv::ByteView indexMAC, size_t i) -> pv::Result<std::optional<pv::Bytes>> {
    for (size_t j = i; j-- > 0;) {
      const SyncdMutation& earlier = mutations[static_cast<int>(j)];
      if (!macEqual(pv::view(earlier.record().index().blob()), indexMAC)) continue;
      // The store may still hold the MAC from before this patch, so the search has to end here
      // rather than fall through to it.
      if (earlier.operation() == SyncdMutation::REMOVE) return std::nullopt;
      auto mac = valueMACOf(earlier, j);
      if (!mac) return pv::fail(mac.error());
      return pv::Bytes(mac->begin(), mac->end());
    }
    return storedValueMAC(ctx, name, indexMAC);
  };
  if (auto st = next.updateHash(mutations, prev, warnings); !st) {
    return pv::fail(pv::errorf("failed to update state hash: %w", st.error()));
  }
  // Without validation the hash is still brought forward, and the caller stores it like a verified
  // one.
  if (!validate) return next;

  pv::ByteView keyID = pv::view(patch.keyid().id());
  KeysPtr keys;
  bool toleratedLTHash = false;
  if (auto snap = validateSnapshotMAC(ctx, name, next, keyID, pv::view(patch.snapshotmac()), keys); !snap) {
    // Only the patch right after ours may disagree on the hash, and only if its patch MAC holds.
    bool tolerable = pv::is(snap.error(), ErrMismatchingLTHash) && next.Version == current.Version + 1 &&
                     (!current.hashIsZero() || next.Version == 1);
    // From v7 with a non-zero hash, a mismatch at v8 may pass but one at v9 may not. From a zero
    // hash, a mismatch may pass at v1 alone, coming from v0. A missing key is not a hash mismatch
    // and fails here.
    if (!tolerable) return pv::fail(snap.error());
    toleratedLTHash = true;
  }
  auto patchMAC = generatePatchMAC(patch, name, keys->PatchMAC.view(), next.Version);
  if (!patchMAC) return pv::fail(patchMAC.error());
  if (!macEqual(*patchMAC, pv::view(patch.patchmac()))) {
    return pv::fail(pv::errorf("failed to verify patch v%d with key %X: %w", next.Version, keyID, ErrMismatchingPatchMAC));
  }
  if (toleratedLTHash) {
    log_->Warnf("Ignoring mismatching LTHash in %s v%d as patch MAC is valid (warnings: %+v)", name, next.Version,
                warningList(warnings));
  }
  return next;
}

// Applies the snapshot, if there is one, and then the patches in list order, each on the state its
// predecessor left. A failing patch ends the run, but the result keeps the state and mutations of
// what was stored before it, next to the error.
DecodeResult Processor::DecodePatches(const Context& ctx, const PatchList& list, HashState initial, bool validateMACs,
                                      const BeforeStoreFunc& beforeStore) {
  DecodeResult result;
  result.State = initial;
  const std::string& name = list.Name.str();
  // No room is reserved for what has not been verified yet (decodeSnapshot reserves its own).

  if (list.Snapshot) {
    if (auto st = decodeSnapshot(ctx, name, *list.Snapshot, result.State, validateMACs, result.Mutations, beforeStore);
        !st) {
      result.Mutations.clear();
      result.Error = st.error();
      return result;
    }
  }
  for (const auto& patch : list.Patches) {
    std::vector<pv::Error> warnings;
    auto next = validatePatch(ctx, name, patch, result.State, validateMACs, warnings);
    if (!next) {
      if (!warnings.empty()) log_->Warnf("Warnings while updating hash for %s: %+v", name, warningList(warnings));
      result.Error = next.error();
      return result;
    }
    // Marks where this patch's mutations begin. If 10 are present and the patch fails after adding
    // 3, the resize below goes back to 10.
    size_t before = result.Mutations.size();
    PatchOutput output{{}, {}, result.Mutations};
    auto st = decodeMutations(ctx, patch.mutations(), output, validateMACs, next->Version);
    // The callback sees this patch's mutations alone, and its failure skips the storing. The span
    // is good for the duration of the call, since later patches may make the vector reallocate.
    if (st && beforeStore) st = beforeStore(ctx, std::span<const Mutation>(result.Mutations).subspan(before));
    if (st) st = storeMACs(ctx, name, *next, output);
    if (!st) {
      result.Mutations.resize(before);
      result.Error = st.error();
      return result;
    }
    // Moved forward only after storing succeeded, so the returned state doesn't run ahead of the
    // database.
    result.State = *next;
  }
  return result;
}

}  // namespace tandri::appstate
