// Encoding patches and decoding them back over an in-memory store: hashes, MACs, the tolerance
// rule, partial failure, key lookup, and the builders.
#include "tandri/appstate/errors.hpp"
#include "tandri/appstate/processor.hpp"
#include "tandri/appstate/tests/support.hpp"

#include "tandri/proto/runtime.hpp"
#include "tandri/util/cbcutil.hpp"

#include "common/format.hpp"

#include <gtest/gtest.h>

namespace tandri::appstate {
namespace {

using namespace testsupport;

// Runs patches and snapshots through EncodePatch and DecodePatches over one in-memory store and
// compares hashes, MACs, stored state and errors. The Codec fixture supplies the store, the log, a
// manual clock and helpers that encode, reseal and decode. Tests break a valid patch and then
// recompute the outer MACs, so that the inner check under test is the one that fails. Patches must
// be encoded on the state they are later decoded from, since the hash builds on it. This id holds
// a zero byte, so code that copies it must pass its length.
const pv::Bytes kKeyID = {0xAB, 0x00, 0x01, 0x02, 0x03, 0x04};

// The fixture seals and decodes everything as regular_low, because the collection name is an input
// of both the snapshot MAC and the patch MAC. A helper that used another name would make valid
// patches fail.
class Codec : public ::testing::Test {
 protected:
  // Called a second time by a test that empties the store, so it must do no more than put the key
  // back.
  void SetUp() override { stores->keys[kKeyID] = {bytes("sync key data"), {}, 1}; }

  // Encodes `info` on `state` and gives the patch as the server returns it: with its version.
  SyncdPatch encode(const HashState& state, PatchInfo info) {
    // EncodePatch writes timestamps into the description, which is why `info` is taken by value:
    // the caller's copy stays as it was.
    auto raw = proc.EncodePatch(ctx, kKeyID, state, info);
    EXPECT_TRUE(raw) << raw.error().message();
    auto patch = proto::decodeAs<SyncdPatch>(*raw);
    EXPECT_TRUE(patch);
    // The version must be the one after `state`, because the encoder sealed the MACs for it; any
    // other value breaks them.
    patch->mutable_version()->set_version(state.Version + 1);
    return *patch;
  }

  // Re-seals the patch MAC after a test changed the patch.
  void reseal(SyncdPatch& p) {
    // Must expand the same key data that SetUp stores. The patch MAC is computed from the patch as
    // it now stands, including its snapshot MAC and the value MAC at the end of each blob, so call
    // this after the last change.
    auto keys = expandAppStateKeys(bytes("sync key data"));
    p.set_patchmac(pv::text(*generatePatchMAC(p, "regular_low", keys.PatchMAC.view(), p.version().version())).data(),
                   32);
  }

  // Decodes with MAC validation on and without a snapshot. The start state comes from the caller
  // and not from the store, so a test can decode from an older state than the stored one.
  DecodeResult decode(std::vector<SyncdPatch> patches, HashState from) {
    PatchList list{WAPatchRegularLow, false, std::move(patches), std::nullopt};
    return proc.DecodePatches(ctx, list, from, true);
  }

  // Reads the version and hash back from the store, to compare what was written with what
  // DecodePatches returned.
  HashState stored(const std::string& name = "regular_low") {
    auto v = *stores->GetAppStateVersion(ctx, name);
    HashState s;
    s.Version = v.version;
    std::copy(v.hash.begin(), v.hash.end(), s.Hash.begin());
    return s;
  }

  Context ctx = Context::background();
  ManualClock clock;
  std::shared_ptr<MemoryStores> stores = std::make_shared<MemoryStores>();
  std::shared_ptr<Lines> log = std::make_shared<Lines>();
  // Members are initialised in the order they are declared, so the processor must stay below the
  // store, the log and the clock it takes. The same object serves as key store and as state store.
  Processor proc{stores, stores, log, clock};
  JID chat = NewJID("12345", "s.whatsapp.net");

  // The tests decode every patch as one collection: a mute there too.
  PatchInfo mute(bool on) {
    // The builder picks the regular_high collection, so the type is replaced before encoding;
    // otherwise the MACs would be sealed under a name that decode does not use.
    PatchInfo info = BuildMuteAbs(chat, on, std::nullopt);
    info.Type = WAPatchRegularLow;
    return info;
  }
};

// Archives and then unarchives one chat, which covers a first insertion as well as the replacement
// of a stored value.
TEST_F(Codec, EncodedPatchesDecodeToTheSameHashMACsAndActions) {
  HashState state;
  SyncdPatch p1 = encode(state, BuildArchive(chat, true, clock.now(), std::nullopt, clock.now()));
  auto r1 = decode({p1}, state);
  ASSERT_FALSE(r1.Error) << r1.Error.message();
  // Archiving also unpins the chat, so one call gives two mutations.
  ASSERT_EQ(r1.Mutations.size(), 2u);
  EXPECT_EQ(r1.Mutations[0].Index, (std::vector<std::string>{"archive", "12345@s.whatsapp.net"}));
  EXPECT_TRUE(r1.Mutations[0].Action->archivechataction().archived());
  // The encoder stamps the values in milliseconds, and the comparison holds only while the manual
  // clock stands still.
  EXPECT_EQ(r1.Mutations[0].Action->timestamp(),
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count());
  EXPECT_EQ(r1.Mutations[1].Index, (std::vector<std::string>{"pin_v1", "12345@s.whatsapp.net"}));
  EXPECT_EQ(r1.Mutations[1].Version, 5);
  EXPECT_EQ(r1.Mutations[1].PatchVersion, 1u);
  EXPECT_EQ(r1.State.Version, 1u);
  // The encoder's snapshot MAC proves the hash that the decoder reached and stored.
  auto keys = expandAppStateKeys(bytes("sync key data"));
  EXPECT_EQ(generateSnapshotMAC(r1.State, "regular_low", keys.SnapshotMAC.view()), pv::toBytes(p1.snapshotmac()));
  EXPECT_EQ(stored().Hash, r1.State.Hash);
  EXPECT_EQ(stored().Version, 1u);
  EXPECT_EQ(stores->macs["regular_low"].size(), 2u);

  // Unarchiving replaces the stored value of the same index: the encoder takes the old value MAC
  // from the store, and the decoder (with the hash check strict) agrees.
  SyncdPatch p2 = encode(r1.State, BuildArchive(chat, false, clock.now(), std::nullopt, clock.now()));
  auto r2 = decode({p2}, r1.State);
  ASSERT_FALSE(r2.Error) << r2.Error.message();
  EXPECT_EQ(r2.State.Version, 2u);
  EXPECT_EQ(generateSnapshotMAC(r2.State, "regular_low", keys.SnapshotMAC.view()), pv::toBytes(p2.snapshotmac()));
  // Unarchiving yields the archive mutation alone. Its MAC replaces the stored one and the pin's
  // stays, so the count remains two; a third entry would mean that the index MAC had changed.
  EXPECT_EQ(stores->macs["regular_low"].size(), 2u);
  EXPECT_EQ(stores->macs["regular_low"][r2.Mutations[0].IndexMAC], r2.Mutations[0].ValueMAC);
  // Patch 2 directly follows a non-zero hash at version 1, so a wrong hash could have been
  // tolerated with a warning. No warning means that the hashes really agreed.
  EXPECT_EQ(log->count("Ignoring mismatching LTHash"), 0u);
}

TEST_F(Codec, EncodingTwiceGivesFreshIVsEqualIndexMACsAndWholeBlocks) {
  HashState state;
  PatchInfo info = BuildMarkChatAsRead(chat, true, clock.now(), std::nullopt, clock.now());
  auto rawA = proc.EncodePatch(ctx, kKeyID, state, info);
  auto rawB = proc.EncodePatch(ctx, kKeyID, state, info);
  ASSERT_TRUE(rawA && rawB);
  SyncdPatch a = *proto::decodeAs<SyncdPatch>(*rawA), b = *proto::decodeAs<SyncdPatch>(*rawB);
  ASSERT_EQ(a.mutations_size(), 1);
  // The index MAC is a plain HMAC of the index JSON, so it must repeat: it is how a later patch
  // finds the record it replaces.
  EXPECT_EQ(a.mutations(0).record().index().blob(), b.mutations(0).record().index().blob());
  // The same content gives another blob because each encoding draws its own IV.
  EXPECT_NE(a.mutations(0).record().value().blob(), b.mutations(0).record().value().blob());
  const size_t len = a.mutations(0).record().value().blob().size();
  // The blob is a 16-byte IV, the ciphertext and a 32-byte MAC. What is left after taking off 48
  // bytes must be whole 16-byte cipher blocks, at least one, so the shortest blob has 64 bytes.
  EXPECT_EQ((len - 16 - 32) % 16, 0u);
  EXPECT_GE(len, 16u + 16 + 32);
  EXPECT_FALSE(a.has_version());  // the query carries the version, the patch does not
}

// Walks the tolerance rule through its limits: the patch's version against the current one, a zero
// or non-zero current hash, and a valid or broken patch MAC.
TEST_F(Codec, LTHashMismatchIsToleratedOnlyForTheNextVersionWithAValidPatchMAC) {
  // A first patch gives a non-zero current hash at version 1.
  HashState zero;
  auto base = decode({encode(zero, mute(true))}, zero);
  ASSERT_FALSE(base.Error);

  // With `base` at version 1, a patch at version 2 is the next one and may pass, while version 3
  // is refused even with a valid patch MAC. From version 0 with a zero hash only version 1 may
  // pass.
  struct Case {
    const char* name;
    bool fromZero;      // current state: version 0, zero hash (else `base`)
    uint64_t version;   // the patch's version
    bool resealPatch;   // a valid patch MAC over the changed patch
    bool accepted;
    const pv::Error* cause;
  } cases[] = {
      {"next version", false, 2, true, true, nullptr},
      {"two ahead", false, 3, true, false, &ErrMismatchingLTHash},
      {"next version, bad patch MAC", false, 2, false, false, &ErrMismatchingPatchMAC},
      {"version 1 on a zero hash", true, 1, true, true, nullptr},
      {"version 1 two ahead of a zero hash", true, 2, true, false, &ErrMismatchingLTHash},
  };
  for (const auto& c : cases) {
    HashState from = c.fromZero ? zero : base.State;
    SyncdPatch p = encode(from, mute(false));
    p.mutable_version()->set_version(c.version);
    // The false snapshot MAC gives a mismatch in every case. It is also an input of the patch MAC,
    // so the patch MAC breaks too unless the patch is resealed; that is how the third case gets
    // its bad patch MAC.
    p.set_snapshotmac(std::string(32, 'x'));
    if (c.resealPatch) reseal(p);
    // The log is shared by all cases, so the warning is measured as a difference from the count
    // before the decode.
    size_t warned = log->count("Ignoring mismatching LTHash in regular_low v");
    auto r = decode({p}, from);
    EXPECT_EQ(!r.Error, c.accepted) << c.name << ": " << r.Error.message();
    if (c.accepted) {
      EXPECT_EQ(r.State.Version, c.version) << c.name;
      EXPECT_EQ(log->count("Ignoring mismatching LTHash in regular_low v"), warned + 1) << c.name;
    } else {
      EXPECT_TRUE(pv::is(r.Error, *c.cause)) << c.name << ": " << r.Error.message();
      // A refused patch must leave the returned state where decoding began.
      EXPECT_EQ(r.State.Version, from.Version) << c.name;
    }
  }
}

// Decodes three patches as one answer with the second one broken: the first must survive, and the
// third must not be reached.
TEST_F(Codec, AFailedPatchKeepsTheEarlierPatchesStoredAndReturned) {
  HashState zero;
  SyncdPatch p1 = encode(zero, mute(true));
  // Patch 2 must be encoded on the state after patch 1, so patch 1 is decoded once just to obtain
  // that state.
  auto after1 = decode({p1}, zero).State;
  *stores = MemoryStores{};  // start over: the list below is decoded as one answer
  // The store object was overwritten in place, so the processor still points at it; only its key
  // has to be put back.
  SetUp();
  SyncdPatch p2 = encode(after1, BuildMarkChatAsRead(chat, true, clock.now(), std::nullopt, clock.now()));
  // Copied before patch 2 is damaged, so patch 3 carries intact content and is held back only
  // because decoding stops at patch 2.
  SyncdPatch p3 = p2;
  p3.mutable_version()->set_version(3);
  // Patch 2's value MAC no longer matches its content, though its patch MAC is resealed.
  std::string* blob = p2.mutable_mutations(0)->mutable_record()->mutable_value()->mutable_blob();
  (*blob)[blob->size() - 1] ^= 1;
  // The patch MAC covers the value MACs, so without this the patch MAC check would fail and hide
  // the one meant here.
  reseal(p2);

  auto r = decode({p1, p2, p3}, zero);
  ASSERT_TRUE(r.Error);
  // The changed value MAC also shifts the hash. Version 2 directly follows version 1 with a
  // non-zero hash, so that mismatch may be tolerated and the content MAC check then stops the
  // patch; the test accepts either cause.
  EXPECT_TRUE(pv::is(r.Error, ErrMismatchingLTHash) || pv::is(r.Error, ErrMismatchingContentMAC)) << r.Error.message();
  ASSERT_EQ(r.Mutations.size(), 1u);
  EXPECT_EQ(r.Mutations[0].Index[0], "mute");
  EXPECT_TRUE(r.Mutations[0].Action->muteaction().muted());
  EXPECT_EQ(r.State.Version, 1u);
  // The hash must be that of patch 1 alone, with nothing of the failed patch mixed in.
  EXPECT_EQ(r.State.Hash, after1.Hash);
  EXPECT_EQ(stored().Version, 1u);
  EXPECT_EQ(stored().Hash, after1.Hash);
}

TEST_F(Codec, BadMutationsFailWithTheirNumberAndNamedCause) {
  HashState zero;
  SyncdPatch good = encode(zero, mute(true));
  // Changes the first record of a copy and reseals the patch MAC, so that a flipped byte gets as
  // far as the checks on the mutation itself.
  auto corrupt = [&](auto change) {
    SyncdPatch p = good;
    change(*p.mutable_mutations(0)->mutable_record());
    reseal(p);
    return p;
  };
  // Byte 20 of the value blob lies in the ciphertext, behind the 16-byte IV. The value MAC at the
  // end stays as it was, so the hash still agrees and only the content MAC can fail. The index MAC
  // is no input of the hash either, so a change to it also shows up only in its own check.
  struct Case {
    const char* name;
    SyncdPatch patch;
    std::string text;  // the error's text starts with it
  } cases[] = {
      {"content MAC", corrupt([](auto& r) { (*r.mutable_value()->mutable_blob())[20] ^= 1; }),
       "failed to verify mutation #1 with key AB0001020304: mismatching content MAC"},
      {"index MAC", corrupt([](auto& r) { (*r.mutable_index()->mutable_blob())[0] ^= 1; }),
       "failed to verify mutation #1 with key AB0001020304: mismatching index MAC"},
      {"value blob shorter than a MAC", corrupt([](auto& r) { r.mutable_value()->set_blob("short"); }),
       "failed to update state hash: value blob of mutation #1 is 5 bytes"},
  };
  for (const auto& c : cases) {
    auto r = decode({c.patch}, zero);
    ASSERT_TRUE(r.Error) << c.name;
    // Only the start of the text is compared, so the error may carry more behind it. Mutations are
    // counted from 1 and the key id is printed in upper-case hex.
    EXPECT_EQ(r.Error.message().substr(0, c.text.size()), c.text) << c.name << ": " << r.Error.message();
    EXPECT_TRUE(r.Mutations.empty()) << c.name;
  }

  // The index MAC check itself, with the hash not validated: without validation it passes.
  PatchList list{WAPatchRegularLow, false, {good}, std::nullopt};
  // The patch needs no resealing here, as the patch MAC does not cover index MACs.
  list.Patches[0].mutable_mutations(0)->mutable_record()->mutable_index()->set_blob(std::string(32, 'i'));
  EXPECT_FALSE(proc.DecodePatches(ctx, list, zero, false).Error);
}

// Follows a key through its states: absent, unreadable, and found and cached.
TEST_F(Codec, MissingKeysAreNamedNotCachedAndListedOnce) {
  HashState zero;
  SyncdPatch p = encode(zero, mute(true));
  stores->keys.clear();
  Processor fresh{stores, stores, log, clock};  // `proc` cached the key while encoding
  auto r = fresh.DecodePatches(ctx, PatchList{WAPatchRegularLow, false, {p}, std::nullopt}, zero, true);
  ASSERT_TRUE(r.Error);
  EXPECT_TRUE(pv::is(r.Error, ErrKeyNotFound)) << r.Error.message();
  // Taken after the failed decode. The next lookup must add exactly one read, which shows that the
  // miss was not remembered.
  const int reads = stores->keyReads;
  EXPECT_FALSE(fresh.getAppStateKey(ctx, kKeyID));
  EXPECT_EQ(stores->keyReads, reads + 1);

  // The list names the fixture's key three times, in two patches and the snapshot, and the other
  // key once in a record.
  PatchList list{WAPatchRegularLow, false, {p, p}, SyncdSnapshot{}};
  list.Snapshot->mutable_keyid()->set_id(pv::text(kKeyID).data(), kKeyID.size());
  list.Snapshot->add_records()->mutable_keyid()->set_id("other");
  // Each id is listed once, in the order snapshot, records, patches. `proc` still has the first
  // key in its cache, yet reports it, because the search asks the store.
  EXPECT_EQ(proc.GetMissingKeyIDs(ctx, list), (std::vector<pv::Bytes>{kKeyID, bytes("other")}));

  stores->failKeyRead = pv::Error::make("locked");
  EXPECT_TRUE(proc.GetMissingKeyIDs(ctx, list).empty());
  // One warning per distinct id, not one per mention: two for the four mentions.
  EXPECT_EQ(log->count("while checking if it's missing: locked"), 2u);

  // A key found once is expanded once: later lookups do not read the store.
  stores->failKeyRead = {};
  stores->keys[kKeyID] = {bytes("sync key data"), {}, 1};
  // `fresh` failed on this key before, and finds it now that the store has it.
  ASSERT_TRUE(fresh.getAppStateKey(ctx, kKeyID));
  const int cached = stores->keyReads;
  stores->failKeyRead = pv::Error::make("locked");
  // The store now fails on reads, so this can succeed only from the cache.
  EXPECT_TRUE(fresh.getAppStateKey(ctx, kKeyID));
  EXPECT_EQ(stores->keyReads, cached);
}

TEST_F(Codec, SnapshotRecordsDecodeAndSetTheVersion) {
  HashState zero;
  SyncdPatch p = encode(zero, BuildArchive(chat, true, clock.now(), std::nullopt, clock.now()));
  auto keys = expandAppStateKeys(bytes("sync key data"));
  SyncdSnapshot snap;
  snap.mutable_version()->set_version(7);
  // The records of a version 1 patch can serve in a version 7 snapshot because the content MAC
  // covers the operation, key id, IV and ciphertext, but no version.
  for (const auto& m : p.mutations()) *snap.add_records() = m.record();
  snap.mutable_keyid()->set_id(pv::text(kKeyID).data(), kKeyID.size());
  HashState expected;
  expected.Version = 7;
  // A snapshot is summed from a zero hash, so nothing is subtracted and the value MACs, the last
  // 32 bytes of each blob, are added.
  WAPatchIntegrity.SubtractThenAddInPlace(expected.Hash, {},
                                          {pv::view(p.mutations(0).record().value().blob()).last(32),
                                           pv::view(p.mutations(1).record().value().blob()).last(32)});
  // The version is part of the MAC input, so `expected` must hold 7 before this call.
  pv::Bytes mac = generateSnapshotMAC(expected, "regular_low", keys.SnapshotMAC.view());
  snap.set_mac(pv::text(mac).data(), mac.size());

  PatchList list{WAPatchRegularLow, false, {}, snap};
  auto r = proc.DecodePatches(ctx, list, zero, true);
  ASSERT_FALSE(r.Error) << r.Error.message();
  EXPECT_EQ(r.State.Version, 7u);
  EXPECT_EQ(r.State.Hash, expected.Hash);
  ASSERT_EQ(r.Mutations.size(), 2u);
  // A record has no version of its own, so its mutation gets the snapshot's.
  EXPECT_EQ(r.Mutations[1].PatchVersion, 7u);
  EXPECT_EQ(stored().Version, 7u);

  list.Snapshot->set_mac(std::string(32, 'x'));
  auto bad = proc.DecodePatches(ctx, list, zero, true);
  // For a snapshot a mismatch is always an error; the tolerance applies to patches alone.
  EXPECT_TRUE(pv::is(bad.Error, ErrMismatchingLTHash));
  EXPECT_EQ(bad.Error.message().rfind("failed to verify snapshot: ", 0), 0u) << bad.Error.message();
  EXPECT_TRUE(bad.Mutations.empty());
}

// A snapshot is checked before anything is spent on its records: a wrong MAC or a missing MAC key
// leaves no room reserved for decoded records (a million records would take gigabytes) and
// nothing stored.
TEST_F(Codec, ARefusedSnapshotTakesNoRoomForItsRecords) {
  SyncdPatch p = encode(HashState{}, BuildArchive(chat, true, clock.now(), std::nullopt, clock.now()));
  SyncdSnapshot snap;
  snap.mutable_version()->set_version(7);
  // Repeats the patch's two records in turn, 250 times each. Their content does not matter, since
  // the snapshot must be refused before they are decoded.
  for (int i = 0; i < 500; ++i) *snap.add_records() = p.mutations(i % 2).record();
  snap.mutable_keyid()->set_id(pv::text(kKeyID).data(), kKeyID.size());
  snap.set_mac(std::string(32, 'x'));
  auto other = snap;
  other.mutable_keyid()->set_id("absent");
  const struct {
    const char* name;
    SyncdSnapshot snapshot;
    const pv::Error& cause;
  } cases[] = {{"wrong MAC", snap, ErrMismatchingLTHash}, {"missing key", other, ErrKeyNotFound}};
  for (const auto& c : cases) {
    // The patch is valid as version 1 on a zero state. Had decoding gone on past the snapshot, the
    // stored version would be 1 and not 0.
    PatchList list{WAPatchRegularLow, false, {p}, c.snapshot};
    auto r = proc.DecodePatches(ctx, list, HashState{}, true);
    EXPECT_TRUE(pv::is(r.Error, c.cause)) << c.name << ": " << r.Error.message();
    // Checks the capacity because the size would be zero even after a large reserve.
    EXPECT_EQ(r.Mutations.capacity(), 0u) << c.name;
    EXPECT_EQ(stored().Version, 0u) << c.name;
    EXPECT_TRUE(stores->macs["regular_low"].empty()) << c.name;
  }
}

// A patch of one SET whose decrypted index is `index` as given, sealed with valid MACs on `from`.
SyncdPatch sealedIndex(std::string_view index, const HashState& from) {
  // Built by hand because EncodePatch makes its index from a list of texts and so cannot yield one
  // that is malformed.
  auto keys = expandAppStateKeys(bytes("sync key data"));
  WAWebProtobufSyncAction::SyncActionData data;
  data.set_index(std::string(index));
  auto sealed = cbcutil::encrypt(keys.ValueEncryption.view(), {}, *proto::encode(data));
  // `sealed` begins with the IV, so it is already in the form that the content MAC takes.
  pv::Bytes valueMAC = generateContentMAC(SyncdMutation::SET, *sealed, kKeyID, keys.ValueMAC.view());
  SyncdPatch p;
  p.mutable_version()->set_version(from.Version + 1);
  p.mutable_keyid()->set_id(pv::text(kKeyID).data(), kKeyID.size());
  auto* m = p.add_mutations();
  m->set_operation(SyncdMutation::SET);
  m->mutable_record()->mutable_keyid()->set_id(pv::text(kKeyID).data(), kKeyID.size());
  pv::Bytes indexMAC = generateIndexMAC(pv::view(index), keys.Index.view());
  m->mutable_record()->mutable_index()->set_blob(pv::text(indexMAC).data(), indexMAC.size());
  pv::Bytes blob = cat({*sealed, valueMAC});
  m->mutable_record()->mutable_value()->set_blob(pv::text(blob).data(), blob.size());
  HashState next = from;
  next.Version++;
  // Nothing is subtracted, so the hash is right only for an index that the store does not hold
  // yet.
  WAPatchIntegrity.SubtractThenAddInPlace(next.Hash, {}, {valueMAC});
  pv::Bytes snap = generateSnapshotMAC(next, "regular_low", keys.SnapshotMAC.view());
  p.set_snapshotmac(pv::text(snap).data(), snap.size());
  // Must come after the mutation and the snapshot MAC are set, as both are read from the patch.
  pv::Bytes mac = *generatePatchMAC(p, "regular_low", keys.PatchMAC.view(), next.Version);
  p.set_patchmac(pv::text(mac).data(), mac.size());
  return p;
}

TEST_F(Codec, IndexesThatAreNotFlatArraysOfTextsFailCleanly) {
  // Nested 200,000 levels deep, where a parser that recursed once per level could run out of
  // stack.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // A flat array of 100,001 texts must still pass: what is refused is nesting, not length.
  std::string wide = "[";
  for (int i = 0; i < 100000; ++i) wide += "\"x\",";
  wide += "\"end\"]";
  struct Case {
    const char* name;
    std::string index;
    bool ok;
  } cases[] = {
      {"flat texts", R"(["mute","1@s.whatsapp.net"])", true},
      {"wide", wide, true},
      {"nested deep", deep, false},
      {"nested once", R"(["a",["b"]])", false},
      {"number", R"(["a",1])", false},
      {"object", R"({"a":"b"})", false},
      {"not JSON", "[\"a\"", false},
  };
  for (const auto& c : cases) {
    auto r = decode({sealedIndex(c.index, HashState{})}, HashState{});
    EXPECT_EQ(!r.Error, c.ok) << c.name << ": " << r.Error.message();
    if (!c.ok) {
      // The text shows that the MAC checks had passed and that the index parser itself refused the
      // input.
      EXPECT_EQ(r.Error.message().rfind("failed to unmarshal index of mutation #1: ", 0), 0u) << r.Error.message();
    }
  }
}

// The index is MACed as JSON bytes: ours must be what other devices' standard encoder writes, or
// the same record gets a second index MAC (a second record instead of a replacement).
TEST_F(Codec, IndexJSONIsTheStandardEncodersBytes) {
  const struct {
    std::vector<std::string> index;
    std::string json;
  } cases[] = {
      {{"mute", "1@s.whatsapp.net"}, R"(["mute","1@s.whatsapp.net"])"},
      {{"a<b>&", "\""}, R"(["a\u003cb\u003e\u0026","\""])"},
      {{"line\u2028para\u2029end"}, R"(["line\u2028para\u2029end"])"},
      {{"tab\tnl\ncr\r\x01\\/"}, R"(["tab\tnl\ncr\r\u0001\\/"])"},
      {{"\u00e9\u20ac\U0001F600"}, "[\"\u00e9\u20ac\U0001F600\"]"},
      {{}, "[]"},
  };
  const auto keys = expandAppStateKeys(bytes("sync key data"));
  for (const auto& c : cases) {
    EXPECT_EQ(indexJSON(c.index), c.json);
    // A non-zero timestamp, so the encoder does not have to fill one in.
    PatchInfo info{TimePoint{} + std::chrono::seconds(1700000000), WAPatchRegularLow, {}};
    info.Mutations.push_back({c.index, 2, {}});
    SyncdPatch p = encode(HashState{}, info);
    // The expected MAC is computed straight from the literal JSON, so a mistake in indexJSON
    // cannot appear on both sides and cancel out.
    EXPECT_EQ(pv::toBytes(p.mutations(0).record().index().blob()), hmac(EVP_sha256(), keys.Index.view(), bytes(c.json)))
        << c.json;
  }
}

TEST(PatchBuilders, MuteArchiveAndReadShapes) {
  JID chat = NewJID("1", "s.whatsapp.net");
  // `auto` copies the action out of the temporary PatchInfo; a reference would dangle after this
  // line.
  auto forever = BuildMuteAbs(chat, true, std::nullopt).Mutations.at(0).Value.muteaction();
  // A mute without an end time is written as -1, while an unmute without one leaves the field
  // unset. An end time that is given is kept in both cases.
  EXPECT_EQ(forever.muteendtimestamp(), -1);
  EXPECT_FALSE(BuildMuteAbs(chat, false, std::nullopt).Mutations.at(0).Value.muteaction().has_muteendtimestamp());
  EXPECT_EQ(BuildMuteAbs(chat, false, 99).Mutations.at(0).Value.muteaction().muteendtimestamp(), 99);
  EXPECT_EQ(BuildMuteAbs(chat, true, 99).Type, WAPatchRegularHigh);

  TimePoint now = TimePoint{} + std::chrono::seconds(1700000000);
  EXPECT_EQ(BuildArchive(chat, false, {}, std::nullopt, now).Mutations.size(), 1u);
  auto archive = BuildArchive(chat, true, {}, std::nullopt, now);
  ASSERT_EQ(archive.Mutations.size(), 2u);
  EXPECT_EQ(archive.Mutations[1].Index, (std::vector<std::string>{"pin_v1", "1@s.whatsapp.net"}));
  EXPECT_EQ(archive.Mutations[1].Version, 5);
  EXPECT_FALSE(archive.Mutations[1].Value.pinaction().pinned());
  auto range = archive.Mutations[0].Value.archivechataction().messagerange();
  // The zero last-message time was replaced by `now`, and the range counts in seconds, unlike the
  // millisecond timestamp of the action value.
  EXPECT_EQ(range.lastmessagetimestamp(), 1700000000);
  EXPECT_EQ(range.messages_size(), 0);

  WACommon::MessageKey key;
  key.set_id("ABC");
  // Five seconds past `now`, so the 1700000005 below can only come from the given time and not
  // from the fallback.
  auto read = BuildMarkChatAsRead(chat, true, now + std::chrono::seconds(5), key, now);
  auto r = read.Mutations.at(0).Value.markchatasreadaction().messagerange();
  ASSERT_EQ(r.messages_size(), 1);
  EXPECT_EQ(r.messages(0).key().id(), "ABC");
  EXPECT_EQ(r.messages(0).timestamp(), 1700000005);
  EXPECT_EQ(indexJSON({"a<b>&", "\""}), "[\"a\\u003cb\\u003e\\u0026\",\"\\\"\"]");
}

}  // namespace
}  // namespace tandri::appstate
