// Device-list notifications against the user-devices cache, the device-list hash, and identity
// changes against the stored identities and sessions.
#include "tandri/tests/notif_fixture.hpp"
#include "tandri/usync.hpp"

#include "common/encoding.hpp"

#include <openssl/sha.h>

namespace tandri::notiftest {
namespace {

using DeviceNotifications = NotifClient;

// The hash written out by hand from its definition, with OpenSSL's SHA-256.
std::string expectedHash(std::vector<std::string> adTexts) {
  // Sorted as text, not by device number. The parameter is a copy, so the caller's order stays as
  // it was.
  std::sort(adTexts.begin(), adTexts.end());
  std::string joined;
  for (auto& t : adTexts) joined += t;
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(joined.data()), joined.size(), d);
  // Six of the 32 digest bytes are kept. They fill exactly eight base64 characters with nothing
  // left to pad, so a hash is "2:" and eight characters, the shape that the wrong hash
  // "2:AAAAAAAA" in the table below imitates.
  return "2:" + pv::base64Encode(pv::ByteView(d, 6), pv::B64::StdRaw);
}

TEST(DeviceListHash, MatchesItsDefinition) {
  std::vector<JID> devs{jid("111@s.whatsapp.net"), jid("111:7@s.whatsapp.net"), jid("111:2@s.whatsapp.net")};
  EXPECT_EQ(participantListHashV2(devs),
            expectedHash({"111.0:0@s.whatsapp.net", "111.0:7@s.whatsapp.net", "111.0:2@s.whatsapp.net"}));
  std::vector<JID> reordered{devs[2], devs[0], devs[1]};
  EXPECT_EQ(participantListHashV2(reordered), participantListHashV2(devs)) << "order does not matter";
  // The raw agent byte is written: 0 for a LID address, whose agent its server implies.
  EXPECT_EQ(participantListHashV2({jid("555:3@lid")}), expectedHash({"555.0:3@lid"}));
}

// Builds one "add" or "remove" child. The hash describes the list as it should be after the
// change, and the LID attributes are set only when given, so a caller that leaves them out gets a
// change for the phone-number list alone.
Node change(const char* tag, const std::string& hash, const char* device, const char* devLID = nullptr,
            const std::string& lidHash = "") {
  Node dev = node("device", {{"jid", device}});
  // Goes through attrValue so that the address is stored as a JID, as node() would store it. The
  // attribute map exists already, because node() makes one whenever it gets at least one
  // attribute.
  if (devLID) dev.Attrs->set("lid", attrValue(devLID));
  Node c = node(tag, {{"device_hash", hash}}, NodeList{dev});
  if (!lidHash.empty()) c.Attrs->set("device_lid_hash", lidHash);
  return c;
}

// Each row applies its changes to the same two-device entry. What decides between keeping and
// dropping the entry is whether the list that results has the announced hash.
TEST_F(DeviceNotifications, DeviceListChangesTable) {
  const JID user = jid("111@s.whatsapp.net");
  const std::vector<JID> start{jid("111@s.whatsapp.net"), jid("111:2@s.whatsapp.net")};
  auto hashOf = [](std::vector<JID> l) { return participantListHashV2(l); };
  // Hashes of the lists after a change: withThree covers devices 0, 2 and 3, withoutTwo covers
  // device 0 alone.
  const std::string withThree = hashOf({start[0], start[1], jid("111:3@s.whatsapp.net")});
  const std::string withoutTwo = hashOf({start[0]});
  struct Case {
    const char* name;
    NodeList changes;
    std::optional<std::vector<JID>> want;  // nullopt: the entry is gone
  };
  // Removing device 9, which is not in the list, leaves devices 0 and 2. The announced hash is
  // then compared with that unchanged list, so hashOf(start) keeps the entry and withoutTwo drops
  // it. In the row with two changes the update removes the entry from the cache, yet the add still
  // works on the list as it was before and stores devices 0, 2 and 3.
  const Case cases[] = {
      {"add with a matching hash", {change("add", withThree, "111:3@s.whatsapp.net")},
       std::vector<JID>{start[0], start[1], jid("111:3@s.whatsapp.net")}},
      {"add with a wrong hash drops the entry", {change("add", "2:AAAAAAAA", "111:3@s.whatsapp.net")}, std::nullopt},
      {"remove with a matching hash", {change("remove", withoutTwo, "111:2@s.whatsapp.net")}, std::vector<JID>{start[0]}},
      {"remove of an unknown device, hash of the unchanged list", {change("remove", hashOf(start), "111:9@s.whatsapp.net")},
       start},
      {"remove of an unknown device, other hash", {change("remove", withoutTwo, "111:9@s.whatsapp.net")}, std::nullopt},
      {"update drops the entry", {node("update", {{"device_hash", "x"}})}, std::nullopt},
      {"update then a matching add stores the copy again",
       {node("update", {{"device_hash", "x"}}), change("add", withThree, "111:3@s.whatsapp.net")},
       std::vector<JID>{start[0], start[1], jid("111:3@s.whatsapp.net")}},
      {"unknown tag changes nothing", {node("shuffle", {{"device_hash", "x"}})}, start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled anew for each row, since the rows change or drop the entry. "2:kept" is not the real
    // hash of the list, so a handler that wrote a computed or announced hash over it would be
    // noticed below.
    cli->putCachedUserDevices(user, {start, "2:kept"});
    cli->handleDeviceNotification(bg, node("notification", {{"from", "111@s.whatsapp.net"}, {"type", "devices"}}, c.changes));
    auto got = cli->cachedUserDevices(user);
    // Has to be an ASSERT: past this point an entry that was found also means that c.want holds a
    // list, which is dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->devices, *c.want);
    EXPECT_EQ(got->dhash, "2:kept") << "a matching change keeps the recorded hash";
  }
}

TEST_F(DeviceNotifications, LIDListFollowsAndPairIsStored) {
  const JID pn = jid("111@s.whatsapp.net"), lid = jid("555@lid");
  // Both lists are cached beforehand because a change is applied only to an entry that exists, as
  // the uncached user at the end shows.
  cli->putCachedUserDevices(pn, {{jid("111@s.whatsapp.net")}, ""});
  cli->putCachedUserDevices(lid, {{jid("555@lid")}, ""});
  // The two lists need a hash each. User and server are part of the hashed text, so the same
  // devices 0 and 4 hash differently under the phone number and under the LID.
  const std::string pnHash = participantListHashV2({jid("111@s.whatsapp.net"), jid("111:4@s.whatsapp.net")});
  const std::string lidHash = participantListHashV2({jid("555@lid"), jid("555:4@lid")});
  cli->handleDeviceNotification(
      bg, node("notification", {{"from", "111@s.whatsapp.net"}, {"lid", "555@lid"}},
               NodeList{change("add", pnHash, "111:4@s.whatsapp.net", "555:4@lid", lidHash)}));
  ASSERT_TRUE(cli->cachedUserDevices(lid));
  EXPECT_EQ(cli->cachedUserDevices(lid)->devices, (std::vector<JID>{jid("555@lid"), jid("555:4@lid")}));
  EXPECT_EQ(cli->cachedUserDevices(pn)->devices.size(), 2u);
  EXPECT_EQ(device->LIDs->GetLIDForPN(bg, pn).value(), lid);

  // Not cached: only the pair is recorded.
  const JID other = jid("222@s.whatsapp.net");
  // The hash "x" matches no list, and the pair must be stored all the same: recording it depends
  // neither on a cached entry nor on the hash.
  cli->handleDeviceNotification(bg, node("notification", {{"from", "222@s.whatsapp.net"}, {"lid", "666@lid"}},
                                         NodeList{change("add", "x", "222:1@s.whatsapp.net")}));
  EXPECT_FALSE(cli->cachedUserDevices(other));
  EXPECT_EQ(device->LIDs->GetLIDForPN(bg, other).value(), jid("666@lid"));
}

TEST_F(DeviceNotifications, OwnAndMessengerDeviceLists) {
  // The fixture's own addresses without their device 5, since the cache is keyed by user.
  const JID ownPN = jid("1234567890@s.whatsapp.net"), ownLID = jid("98765@lid");
  // The third child has no usable address. The hash called good covers only the first two devices,
  // so it can match only if the third is left out.
  auto own = [](const std::string& dhash) {
    return node("devices", {{"dhash", dhash}},
                NodeList{node("device", {{"jid", "98765@lid"}}), node("device", {{"jid", "98765:5@lid"}}),
                         node("device", {{"jid", ""}})});
  };
  const std::string good = participantListHashV2({jid("98765@lid"), jid("98765:5@lid")});
  cli->handleOwnDevicesNotification(bg, own(good), jid("98765:5@lid"));
  ASSERT_TRUE(cli->cachedUserDevices(ownLID));
  EXPECT_EQ(cli->cachedUserDevices(ownLID)->dhash, good);
  // The notification lists LID addresses only. The phone-number entry is derived from it by
  // carrying the device numbers over, 98765:5 becoming 1234567890:5, and needs a hash of its own
  // because the addresses differ.
  auto pnEntry = cli->cachedUserDevices(ownPN);
  ASSERT_TRUE(pnEntry);
  EXPECT_EQ(pnEntry->devices, (std::vector<JID>{jid("1234567890@s.whatsapp.net"), jid("1234567890:5@s.whatsapp.net")}));
  EXPECT_EQ(pnEntry->dhash, participantListHashV2(pnEntry->devices));

  cli->handleOwnDevicesNotification(bg, own(good), jid("42@s.whatsapp.net"));
  EXPECT_EQ(log->count("Unexpected own device notification sender 42@s.whatsapp.net"), 1u);
  EXPECT_TRUE(cli->cachedUserDevices(ownLID)) << "a stranger's list changes nothing";

  // A hash that does not fit the devices drops both own entries, even though a valid list had
  // filled them. The sender is accepted here without a device number as it was above with one.
  cli->handleOwnDevicesNotification(bg, own("2:wrong"), ownLID);
  EXPECT_FALSE(cli->cachedUserDevices(ownLID));
  EXPECT_FALSE(cli->cachedUserDevices(ownPN));

  cli->putCachedUserDevices(jid("100000@msgr"), {{jid("100000:9@msgr")}, "old"});
  // The messenger list replaces the cached one instead of being merged into it, so device 9 is
  // gone. The id "x" is not a number and is skipped. "new" is stored as it came, although it is no
  // hash of these devices.
  cli->handleFBDeviceNotification(
      bg, node("notification", {{"from", "100000@msgr"}},
               NodeList{node("devices", {{"dhash", "new"}},
                             NodeList{node("device", {{"id", "1"}}), node("device", {{"id", "x"}}), node("device", {{"id", "3"}})})}));
  auto fb = cli->cachedUserDevices(jid("100000@msgr"));
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->dhash, "new");
  EXPECT_EQ(fb->devices, (std::vector<JID>{jid("100000:1@msgr"), jid("100000:3@msgr")}));
}

TEST_F(DeviceNotifications, IdentityChangeDeletesUnderTheSignalAddress) {
  Key32 k{};
  k.fill(7);
  // A LID contact (stored as "555_1:n"), a phone-number contact that migrated to its LID (its
  // sessions live under "777_1:n"), and a bystander whose keys must stay.
  ASSERT_TRUE(device->LIDs->PutLIDMapping(bg, jid("777@lid"), jid("333@s.whatsapp.net")));
  // Each address gets both an identity and a session, because the change has to clear both stores.
  // The user part 5550 begins with 555, so matching on a bare prefix would delete the bystander
  // too.
  for (const char* addr : {"555_1:0", "555_1:3", "777_1:0", "333:0", "5550:0"}) {
    ASSERT_TRUE(device->Identities->PutIdentity(bg, addr, k));
    ASSERT_TRUE(device->Sessions->PutSession(bg, addr, pv::view(std::string_view("s"))));
  }
  struct Case {
    const char* from;
    std::vector<const char*> gone;
  };
  // The senders carry no device number, so each device of the user is affected: 555 loses devices
  // 0 and 3. The phone-number contact loses what is stored under its number and, through the
  // mapping to 777, under its LID.
  const Case cases[] = {{"555@lid", {"555_1:0", "555_1:3"}}, {"333@s.whatsapp.net", {"333:0", "777_1:0"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    events.clear();
    cli->handleEncryptNotification(
        bg, ref(node("notification", {{"from", c.from}, {"type", "encrypt"}, {"t", "1700000001"}}, NodeList{node("identity")})));
    for (const char* addr : c.gone) {
      EXPECT_FALSE(device->Sessions->HasSession(bg, addr).value()) << addr;
      // The key offered here differs from the stored one, so a key still in the store would make
      // the answer false.
      EXPECT_TRUE(device->Identities->IsTrustedIdentity(bg, addr, Key32{}).value()) << addr << ": no key left";
    }
    auto ev = events.wait<events::IdentityChange>(1, 0ms);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->JID, jid(c.from));
    EXPECT_EQ(ev->Timestamp, TimePoint{} + 1700000001s);
    EXPECT_FALSE(ev->Implicit);
  }
  EXPECT_TRUE(device->Sessions->HasSession(bg, "5550:0").value()) << "a longer user part is another user";

  // Without "identity" nothing is deleted and nothing dispatched; the server's count without a
  // value only warns.
  events.clear();
  // Comes from the user whose keys are still stored, so a handler that deleted without looking for
  // the "identity" child would be caught by the session check below.
  cli->handleEncryptNotification(bg, ref(node("notification", {{"from", "5550@s.whatsapp.net"}})));
  cli->handleEncryptNotification(bg, ref(node("notification", {{"from", "s.whatsapp.net"}}, NodeList{node("count")})));
  EXPECT_TRUE(device->Sessions->HasSession(bg, "5550:0").value());
  EXPECT_TRUE(events.snapshot().empty());
  EXPECT_EQ(log->count("Didn't get number of OTKs left"), 1u);
}

}  // namespace
}  // namespace tandri::notiftest
