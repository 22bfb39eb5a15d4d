// The container: upgrade preconditions, loading and creating devices, storing and deleting their
// rows, and a deleted device's stores.
#include "tandri/store/sqlstore/container.hpp"

#include <gtest/gtest.h>

#include "tandri/store/noop_store.hpp"
#include "tandri/store/sqlstore/tests/store_fixture.hpp"

namespace tandri::store {
namespace {

using testing::jid;
using testing::pair;
using testing::StoreFixture;
using testing::TempDB;

// Exercises the container on a temporary database, partly through a bare TempDB and partly through
// the fixture. The usual path makes a device, gives it JIDs with pair, stores it with PutDevice or
// Save, and compares raw rows with what GetFirstDevice reads back. A first successful store also
// marks the device as initialized and binds its stores, so the tests look at the object in memory
// as well as at the tables. After a delete, session reads and saves must fail while the event
// buffer still answers.
TEST(ContainerUpgrade, RefusesADatabaseWithoutForeignKeys) {
  TempDB t(false);
  auto c = Container::NewWithDB(t.db, "sqlite3", nullptr);
  ASSERT_TRUE(c);
  auto st = (*c)->Upgrade(Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "foreign keys are not enabled");
  EXPECT_EQ(t.count("SELECT count(*) FROM sqlite_master"), 0) << "the schema is not touched";
  // An unknown dialect name is refused when the container is made, before there is anything to
  // upgrade.
  EXPECT_FALSE(Container::NewWithDB(t.db, "postgres-ish", nullptr));
}

TEST(ContainerUpgrade, AnEndedContextFails) {
  TempDB t;
  auto c = Container::NewWithDB(t.db, "sqlite3", nullptr).value();
  auto [ctx, cancel] = Context::background().withCancel();
  // Cancelling comes before Upgrade starts, so the call must fail without having created the
  // device table.
  cancel();
  EXPECT_FALSE(c->Upgrade(ctx));
  EXPECT_EQ(t.count("SELECT count(*) FROM sqlite_master WHERE name='tandri_device'"), 0);
}

using ContainerTest = StoreFixture;

TEST_F(ContainerTest, FirstDeviceOfAnEmptyStoreIsNewAndUnsaved) {
  auto a = container->GetFirstDevice(bg).value();
  // Nothing was saved by the first call, so the second makes another device with its own keys
  // instead of returning the same one.
  auto b = container->GetFirstDevice(bg).value();
  EXPECT_FALSE(a->ID);
  EXPECT_FALSE(a->Initialized);
  EXPECT_EQ(a->SignedPreKey.KeyID, 1u);
  ASSERT_TRUE(a->SignedPreKey.Signature);
  EXPECT_TRUE(verifySignature(a->IdentityKey.Pub, [&] {
    // The signed message is 33 bytes, the key type byte 5 followed by the 32-byte public key. The
    // braces make one element holding 5, not five elements.
    pv::Bytes m{5};
    m.insert(m.end(), a->SignedPreKey.Pub.begin(), a->SignedPreKey.Pub.end());
    return m;
  }(), pv::ByteView(*a->SignedPreKey.Signature)));
  EXPECT_EQ(a->AdvSecretKey.size(), 32u);
  EXPECT_NE(a->IdentityKey.Pub, b->IdentityKey.Pub);
  EXPECT_EQ(t.count("SELECT count(*) FROM tandri_device"), 0);
  EXPECT_EQ(a->GetJID(), JID{});
  // Without an ID the store is refused with an error, whereas GetJID above just gives an empty
  // JID.
  auto st = container->PutDevice(bg, *a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "device JID must be known before accessing database");
}

TEST_F(ContainerTest, StoredDeviceLoadsBackWithItsKeysAndIsBound) {
  auto d = container->NewDevice();
  pair(*d, "1234567890:5@s.whatsapp.net", "98765:5@lid");
  d->FacebookUUID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  d->LIDMigrationTimestamp = 1700000000;
  ASSERT_TRUE(container->PutDevice(bg, *d));
  EXPECT_TRUE(d->Initialized);
  // The 16 bytes are stored as lowercase hex text in groups of 4, 2, 2, 2 and 6 bytes, so 1 to 16
  // becomes 01020304-0506-0708-090a-0b0c0d0e0f10.
  EXPECT_EQ(t.count("SELECT count(*) FROM tandri_device WHERE facebook_uuid='01020304-0506-0708-090a-0b0c0d0e0f10'"), 1);

  auto loaded = container->GetFirstDevice(bg).value();
  EXPECT_EQ(loaded->GetJID(), d->GetJID());
  EXPECT_EQ(loaded->LID, d->LID);
  EXPECT_EQ(loaded->NoiseKey, d->NoiseKey);
  EXPECT_EQ(loaded->IdentityKey, d->IdentityKey);
  EXPECT_EQ(loaded->SignedPreKey.Pub, d->SignedPreKey.Pub);
  EXPECT_EQ(loaded->SignedPreKey.Signature, d->SignedPreKey.Signature);
  EXPECT_EQ(loaded->RegistrationID, d->RegistrationID);
  EXPECT_EQ(loaded->AdvSecretKey.view().size(), 32u);
  // This form of std::equal takes its length from the first range only, which is why the size is
  // checked separately above.
  EXPECT_TRUE(std::equal(loaded->AdvSecretKey.view().begin(), loaded->AdvSecretKey.view().end(), d->AdvSecretKey.view().begin()));
  EXPECT_EQ(loaded->Account->accountsignature(), std::string(64, 'a'));
  EXPECT_EQ(loaded->FacebookUUID, d->FacebookUUID);
  EXPECT_EQ(loaded->LIDMigrationTimestamp, 1700000000);
  EXPECT_TRUE(loaded->Initialized);
  EXPECT_TRUE(loaded->Sessions && loaded->LIDs && loaded->Container);
  // The LID map is the container's own, not one per device; its rows therefore outlive a deleted
  // device.
  EXPECT_EQ(loaded->LIDs, container->LIDMap());
}

TEST_F(ContainerTest, UpdateKeepsKeysAndChangesNames) {
  auto d = storedDevice();
  auto keys = d->IdentityKey;
  // Replaced only in memory: saving an already stored device must leave the identity key in its
  // row alone while the names change.
  d->IdentityKey = NewKeyPair();
  d->PushName = "Renamed";
  d->CompanionMetaNonce = "nonce";
  ASSERT_TRUE(d->Save(bg));
  auto loaded = container->GetFirstDevice(bg).value();
  EXPECT_EQ(loaded->IdentityKey, keys);
  EXPECT_EQ(loaded->PushName, "Renamed");
  EXPECT_EQ(loaded->CompanionMetaNonce, "nonce");
}

// ID, LID and account are cleared again when the first store fails, so no half-paired object
// remains. Storing it again needs a new pairing first, because PutDevice refuses a device without
// an ID.
TEST_F(ContainerTest, FailedFirstPutDeviceLeavesTheDeviceUnpairedAndUnbound) {
  auto d = container->NewDevice();
  pair(*d, "1234567890:5@s.whatsapp.net", "98765:5@lid");
  d->Account->set_accountsignature("short");  // refused by the table's length check
  ASSERT_FALSE(container->PutDevice(bg, *d));
  EXPECT_FALSE(d->Initialized);
  EXPECT_FALSE(d->Sessions);
  EXPECT_FALSE(d->LIDs);
  EXPECT_FALSE(d->ID);
  EXPECT_FALSE(d->Account);
  EXPECT_TRUE(d->LID.isEmpty());
  EXPECT_EQ(t.count("SELECT count(*) FROM tandri_device"), 0);
}

TEST_F(ContainerTest, CorruptKeyColumnFailsTheLoad) {
  storedDevice();
  // The CHECK would refuse this; a database written by other code may still hold it.
  t.exec("PRAGMA ignore_check_constraints=ON; UPDATE tandri_device SET noise_key=x'0102'; PRAGMA ignore_check_constraints=OFF");
  auto loaded = container->GetFirstDevice(bg);
  ASSERT_FALSE(loaded);
  // The column now holds two bytes, and the load must report the wrong length rather than return a
  // device with a short key.
  EXPECT_TRUE(pv::is(loaded.error(), ErrInvalidLength));
}

TEST_F(ContainerTest, DeleteRemovesPerDeviceRowsButNotSharedOnes) {
  auto d = storedDevice();
  auto other = storedDevice("555:1@s.whatsapp.net");
  auto& s = testing::StoreFixture::store(*d);
  ASSERT_TRUE(s.PutSession(bg, "1:0", pv::view("x")));
  ASSERT_TRUE(s.GetOrGenPreKeys(bg, 3));
  ASSERT_TRUE(s.PutContactName(bg, jid("1@s.whatsapp.net"), "A", "A B"));
  ASSERT_TRUE(s.PutPrivacyTokens(bg, {{jid("1@s.whatsapp.net"), pv::toBytes("t"), clock.now(), {}}}));
  ASSERT_TRUE(d->LIDs->PutLIDMapping(bg, jid("9@lid"), jid("1@s.whatsapp.net")));
  // Both devices use the same session address, so the count of 1 after the delete shows that rows
  // are removed by owner and not by address.
  ASSERT_TRUE(store(*other).PutSession(bg, "1:0", pv::view("y")));

  ASSERT_TRUE(d->Delete(bg));
  EXPECT_TRUE(d->Deleted);
  EXPECT_FALSE(d->ID);
  EXPECT_EQ(t.count("SELECT count(*) FROM tandri_sessions"), 1) << "the other device keeps its session";
  EXPECT_EQ(t.count("SELECT count(*) FROM tandri_pre_keys"), 0);
  EXPECT_EQ(t.count("SELECT count(*) FROM tandri_contacts"), 0);
  // The privacy token was written through the deleted device but stays, as does the LID mapping.
  EXPECT_EQ(t.count("SELECT count(*) FROM tandri_privacy_tokens"), 1);
  EXPECT_EQ(t.count("SELECT count(*) FROM tandri_lid_map"), 1);

  // The deleted device's stores fail, except the event buffer's.
  auto sess = d->Sessions->GetSession(bg, "1:0");
  ASSERT_FALSE(sess);
  EXPECT_TRUE(pv::is(sess.error(), ErrDeviceDeleted));
  EXPECT_EQ(sess.error().message(), "invalid use of deleted device");
  // A lookup finds nothing instead of failing, and DoDecryptionTxn below still runs its callback.
  EXPECT_TRUE(d->EventBuffer->GetBufferedEvent(bg, pv::view("h")).value() == std::nullopt);
  bool ran = false;
  EXPECT_TRUE(d->EventBuffer->DoDecryptionTxn(bg, [&](Ctx) -> pv::Status { ran = true; return {}; }));
  EXPECT_TRUE(ran);
  // The ID is already cleared, yet the error names the deletion and not a missing JID.
  EXPECT_TRUE(pv::is(d->Save(bg).error(), ErrDeviceDeleted));
  EXPECT_TRUE(d->Delete(bg)) << "deleting again does nothing";
}

// Unlike a second delete, which succeeds quietly, deleting a device that never had an ID is an
// error and must not mark it as deleted.
TEST_F(ContainerTest, DeleteOfAnUnpairedDeviceFailsAndChangesNothing) {
  auto d = container->NewDevice();
  auto st = d->Delete(bg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "device JID must be known before accessing database");
  EXPECT_FALSE(d->Deleted);
}

TEST_F(ContainerTest, AltJIDAndClientPayload) {
  auto d = storedDevice();
  ASSERT_TRUE(d->LIDs->PutLIDMapping(bg, jid("777@lid"), jid("1234567890@s.whatsapp.net")));
  // The mapping is between users only, and the device number is carried over: 1234567890:3 becomes
  // 777:3, and 777:2 becomes 1234567890:2.
  EXPECT_EQ(d->GetAltJID(bg, jid("1234567890:3@s.whatsapp.net")).value(), jid("777:3@lid"));
  EXPECT_EQ(d->GetAltJID(bg, jid("777:2@lid")).value(), jid("1234567890:2@s.whatsapp.net"));
  // A group JID has no counterpart, which gives an empty JID and no error.
  EXPECT_EQ(d->GetAltJID(bg, jid("123-456@g.us")).value(), JID{});

  auto login = d->GetClientPayload().value();
  EXPECT_EQ(login.username(), 1234567890u);
  EXPECT_EQ(login.device(), 5u);
  auto fresh = container->NewDevice();
  auto reg = fresh->GetClientPayload().value();
  EXPECT_EQ(reg.devicepairingdata().eident(), std::string(fresh->IdentityKey.Pub.begin(), fresh->IdentityKey.Pub.end()));
  // The ID decides the payload: a real one gives a login, none gives a registration with the
  // identity key, and one that is present but empty is an error.
  fresh->ID = JID{};
  auto bad = fresh->GetClientPayload();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "GetClientPayload called with empty JID");
}

}  // namespace
}  // namespace tandri::store
