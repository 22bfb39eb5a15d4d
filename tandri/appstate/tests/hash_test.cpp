// The lattice hash, the state update's previous-value rules, the key expansion and the four MAC
// layouts, against values computed here with OpenSSL directly.
#include "tandri/appstate/errors.hpp"
#include "tandri/appstate/hash.hpp"
#include "tandri/appstate/macs.hpp"
#include "tandri/appstate/tests/support.hpp"

#include <gtest/gtest.h>

namespace tandri::appstate {
namespace {

using namespace testsupport;

// Reads the 16-bit lane i, low byte first, so the bytes FF 00 at the start give 0x00FF for lane 0.
// There is no bounds check: i must stay below half the size of b.
uint16_t lane(pv::ByteView b, size_t i) { return static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)); }

TEST(LTHash, LanesAreLittleEndianSumsOfTheExpansionModulo65536) {
  pv::Bytes item = bytes("value mac one");
  pv::Bytes exp = hkdf(item, "WhatsApp Patch Integrity", 128);
  std::array<uint8_t, 128> base{};
  base[0] = 0xFF;  // lane 0 = 0x00FF, so an add carries into the high byte
  base[1] = 0xFF;  // lane 0 = 0xFFFF: any non-zero add wraps
  WAPatchIntegrity.SubtractThenAddInPlace(base, {}, {item});
  // The sum is computed as an int and the cast drops the carry: an expansion lane of 0x0001 gives
  // 0x10000, which becomes 0.
  EXPECT_EQ(lane(base, 0), static_cast<uint16_t>(0xFFFF + lane(exp, 0)));
  // These lanes started at zero, so they must hold the expansion itself. A carry leaking out of
  // lane 0 would show up here in lane 1.
  for (size_t i = 1; i < 64; ++i) EXPECT_EQ(lane(base, i), lane(exp, i)) << i;

  std::array<uint8_t, 128> zero{};
  WAPatchIntegrity.SubtractThenAddInPlace(zero, {item}, {});
  // Subtracting from zero wraps as well: an expansion lane of 1 leaves 0xFFFF.
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(lane(zero, i), static_cast<uint16_t>(0 - lane(exp, i))) << i;
}

TEST(LTHash, OrderDoesNotMatterAndSubtractingUndoesAdding) {
  pv::Bytes a = bytes("a"), b = bytes("b"), c = bytes("c");
  std::array<uint8_t, 128> start{};
  // A varied, non-zero start, so that undoing has to restore real content and not just zeros. The
  // cast wraps the byte: i = 37 gives 259, stored as 3.
  for (size_t i = 0; i < start.size(); ++i) start[i] = static_cast<uint8_t>(i * 7);

  auto h1 = start, h2 = start, h3 = start;
  WAPatchIntegrity.SubtractThenAddInPlace(h1, {}, {a, b, c});
  // The same three items as h1, in another order and split over two calls. The result may depend
  // on neither.
  WAPatchIntegrity.SubtractThenAddInPlace(h2, {}, {c, a});
  WAPatchIntegrity.SubtractThenAddInPlace(h2, {}, {b});
  EXPECT_EQ(h1, h2);

  // The items come off in a different order from the one they were added in.
  WAPatchIntegrity.SubtractThenAddInPlace(h1, {b, a, c}, {});
  EXPECT_EQ(h1, start);
  // One item in both lists cancels out within a single call.
  WAPatchIntegrity.SubtractThenAddInPlace(h3, {a}, {a});
  EXPECT_EQ(h3, start);
}

// Builds a mutation whose value blob ends in valueMAC, behind an 11-byte prefix standing for the
// ciphertext. The tests expect the code to take the last 32 bytes of the blob as the value MAC, so
// callers pass 32 bytes.
SyncdMutation mutation(SyncdMutation::SyncdOperation op, std::string_view index, std::string_view valueMAC) {
  SyncdMutation m;
  m.set_operation(op);
  m.mutable_record()->mutable_index()->set_blob(std::string(index));
  m.mutable_record()->mutable_value()->set_blob("ciphertext:" + std::string(valueMAC));
  return m;
}

TEST(HashState, UpdateSubtractsPreviousValuesAndWarnsOnRemovingNothing) {
  // The case table holds views into these two strings, so they must outlive it.
  const std::string oldMAC(32, 'o'), newMAC(32, 'n');
  struct Case {
    const char* name;
    SyncdMutation::SyncdOperation op;
    bool hasPrevious;
    std::vector<pv::ByteView> subtract, add;
    size_t warnings;
  } cases[] = {
      {"set of a new index", SyncdMutation::SET, false, {}, {pv::view(newMAC)}, 0},
      {"set replacing a value", SyncdMutation::SET, true, {pv::view(oldMAC)}, {pv::view(newMAC)}, 0},
      {"remove of a value", SyncdMutation::REMOVE, true, {pv::view(oldMAC)}, {}, 0},
      {"remove of nothing", SyncdMutation::REMOVE, false, {}, {}, 1},
  };
  for (const auto& c : cases) {
    // The blob ends in newMAC for REMOVE too, yet those cases have an empty add list: a removal
    // must only take the old value out.
    MutationList list;
    *list.Add() = mutation(c.op, "\x01\xab", newMAC);
    HashState state;
    // Byte 5 is the high byte of lane 2, so the hash starts non-zero and the update has to build
    // on it.
    state.Hash[5] = 9;
    auto expected = state.Hash;
    // The expected hash comes from the same lattice code, so this test pins which MACs are added
    // and subtracted; the arithmetic is checked in the LTHash tests.
    WAPatchIntegrity.SubtractThenAddInPlace(expected, c.subtract, c.add);
    std::vector<pv::Error> warnings;
    // Stands in for the store lookup. An empty optional is a successful lookup that found nothing,
    // which is different from the error returned in the next test.
    auto prev = [&](pv::ByteView, size_t) -> pv::Result<std::optional<pv::Bytes>> {
      if (!c.hasPrevious) return std::nullopt;
      return bytes(oldMAC);
    };
    // Removing an index with no previous value still succeeds and is reported only through the
    // warnings.
    ASSERT_TRUE(state.updateHash(list, prev, warnings)) << c.name;
    EXPECT_EQ(state.Hash, expected) << c.name;
    ASSERT_EQ(warnings.size(), c.warnings) << c.name;
    if (c.warnings) {
      // The index bytes 01 AB appear in the message as upper-case hex.
      EXPECT_EQ(warnings[0].message(), "missing value MAC of previous SET operation for 01AB");
      EXPECT_TRUE(pv::is(warnings[0], ErrMissingPreviousSetValueOperation));
    }
  }
}

TEST(HashState, FailedLookupOrShortBlobLeavesTheHashUnchanged) {
  HashState state;
  state.Hash[0] = 1;
  const auto before = state.Hash;
  std::vector<pv::Error> warnings;

  MutationList good;
  *good.Add() = mutation(SyncdMutation::SET, "i", std::string(32, 'v'));
  auto failing = [](pv::ByteView, size_t) -> pv::Result<std::optional<pv::Bytes>> { return pv::fail("disk gone"); };
  // A lookup error stops the update and is passed on behind a prefix, unlike a lookup that finds
  // nothing.
  auto st = state.updateHash(good, failing, warnings);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to get value MAC of previous SET operation: disk gone");
  EXPECT_EQ(state.Hash, before);

  MutationList shortBlob;
  *shortBlob.Add() = mutation(SyncdMutation::SET, "i", std::string(32, 'v'));
  // One byte too short to hold a 32-byte value MAC. The lookup below succeeds, so the blob is the
  // only cause of failure.
  shortBlob.Mutable(0)->mutable_record()->mutable_value()->set_blob(std::string(31, 'x'));
  auto none = [](pv::ByteView, size_t) -> pv::Result<std::optional<pv::Bytes>> { return std::nullopt; };
  EXPECT_FALSE(state.updateHash(shortBlob, none, warnings));
  EXPECT_EQ(state.Hash, before);
}

TEST(AppStateKeys, ExpansionCutsOneHKDFOutputIntoFiveKeysInOrder) {
  pv::Bytes data = bytes("app state sync key data");
  // 160 bytes are five keys of 32 bytes.
  pv::Bytes all = hkdf(data, "WhatsApp Mutation Keys", 160);
  ExpandedAppStateKeys k = expandAppStateKeys(data);
  // The order of this array is the order of the cut: ValueMAC, at i = 2, must be bytes 64 to 95.
  const pv::SecureBytes* parts[] = {&k.Index, &k.ValueEncryption, &k.ValueMAC, &k.SnapshotMAC, &k.PatchMAC};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(pv::Bytes(parts[i]->view().begin(), parts[i]->view().end()),
              pv::Bytes(all.begin() + 32 * i, all.begin() + 32 * (i + 1)))
        << i;
  }
}

TEST(AppStateMACs, LayoutsMatchHandConcatenatedHMACs) {
  const pv::Bytes key = bytes("0123456789abcdef0123456789abcdef");
  const pv::Bytes keyID = {0, 1, 2, 3, 4, 5};
  const pv::Bytes data = bytes("IV..............ciphertext");

  // Content MAC: the 6-byte key id ends the input with the length 7 as eight big-endian bytes.
  const pv::Bytes len7 = {0, 0, 0, 0, 0, 0, 0, 7};
  for (auto [op, opByte] : {std::pair{SyncdMutation::SET, uint8_t{1}}, std::pair{SyncdMutation::REMOVE, uint8_t{2}}}) {
    // The input is the operation byte, key ID, data and length. That length is 7 because it counts
    // the operation byte and the six key ID bytes, not the data. Only the first 32 of the 64
    // SHA-512 bytes are kept.
    pv::Bytes full = hmac(EVP_sha512(), key, cat({pv::ByteView(&opByte, 1), keyID, data, len7}));
    EXPECT_EQ(generateContentMAC(op, data, keyID, key), pv::Bytes(full.begin(), full.begin() + 32)) << op;
  }

  HashState state;
  // Every byte differs, so a wrong byte order cannot pass: big-endian gives 1 to 8, as listed in
  // version below.
  state.Version = 0x0102030405060708;
  for (size_t i = 0; i < 128; ++i) state.Hash[i] = static_cast<uint8_t>(i);
  const pv::Bytes version = {1, 2, 3, 4, 5, 6, 7, 8};
  // Hash, version and collection name follow each other without separators, and the SHA-256 result
  // is kept whole.
  EXPECT_EQ(generateSnapshotMAC(state, "regular_low", key),
            hmac(EVP_sha256(), key, cat({state.Hash, version, bytes("regular_low")})));

  WAWebProtobufsServerSync::SyncdPatch patch;
  patch.set_snapshotmac("S");
  *patch.add_mutations() = mutation(SyncdMutation::SET, "i1", std::string(32, 'a'));
  *patch.add_mutations() = mutation(SyncdMutation::REMOVE, "i2", std::string(32, 'b'));
  // The patch contributes its snapshot MAC and then the last 32 bytes of each value blob, in patch
  // order, without the prefix. The version is the argument, as the patch itself has none set.
  auto patchMAC = generatePatchMAC(patch, "regular", key, 0x0102030405060708);
  ASSERT_TRUE(patchMAC);
  EXPECT_EQ(*patchMAC, hmac(EVP_sha256(), key, cat({bytes("S"), bytes(std::string(32, 'a')),
                                                    bytes(std::string(32, 'b')), version, bytes("regular")})));

  EXPECT_EQ(generateIndexMAC(bytes("[\"mute\",\"1@s.whatsapp.net\"]"), key),
            hmac(EVP_sha256(), key, bytes("[\"mute\",\"1@s.whatsapp.net\"]")));
}

// RFC 4231 test case 2 and RFC 5869 test case 3 pin the primitives under the layouts.
TEST(AppStateMACs, PrimitivesMatchPublishedVectors) {
  // The decode result is dereferenced unchecked, so pass only valid hex.
  auto hex = [](std::string_view h) { return *pv::hexDecode(h); };
  // The message is given in two parts here and in one below; the split must not change the MAC,
  // since the parts are simply joined.
  EXPECT_EQ(concatAndHMAC(MACHash::SHA256, bytes("Jefe"), {bytes("what do ya want "), bytes("for nothing?")}),
            hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  EXPECT_EQ(pv::hexEncode(concatAndHMAC(MACHash::SHA512, bytes("Jefe"), {bytes("what do ya want for nothing?")})),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdca"
            "eab1a34d4a6b4b636e070a38bce737");
  // RFC 5869 case 3 (no salt, no info): adding an item to a zero base leaves its expansion.
  std::array<uint8_t, 42> base{};
  // 42 bytes make 21 lanes. As lanes are little-endian, adding to zero reproduces the expansion
  // byte for byte.
  LTHash{"", 42}.SubtractThenAddInPlace(base, {}, {pv::Bytes(22, 0x0b)});
  EXPECT_EQ(pv::Bytes(base.begin(), base.end()),
            hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
}

}  // namespace
}  // namespace tandri::appstate
