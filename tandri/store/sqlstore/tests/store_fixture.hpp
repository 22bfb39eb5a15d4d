// A container over a fresh temporary database with one paired, stored device.
#pragma once

#include <gtest/gtest.h>

#include "tandri/store/sqlstore/container.hpp"
#include "tandri/store/sqlstore/upgrades/tests/temp_db.hpp"
#include "tandri/util/clock.hpp"

namespace tandri::store::testing {

inline JID jid(std::string_view text) { return ParseJID(text).value(); }

// Fills what pairing gives a device.
inline void pair(Device& d, std::string_view id, std::string_view lid = "") {
  d.ID = jid(id);
  if (!lid.empty()) d.LID = jid(lid);
  WAAdv::ADVSignedDeviceIdentity a;
  a.set_details("details");
  a.set_accountsignature(std::string(64, 'a'));
  a.set_accountsignaturekey(std::string(32, 'k'));
  a.set_devicesignature(std::string(64, 'd'));
  d.Account = a;
  d.Platform = "android";
}

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  void open() {
    auto c = Container::NewWithDB(t.db, "sqlite3", nullptr, clock);
    ASSERT_TRUE(c) << c.error().message();
    container = *c;
    auto st = container->Upgrade(bg);
    ASSERT_TRUE(st) << st.error().message();
  }

  // A new paired device, stored.
  std::shared_ptr<Device> storedDevice(std::string_view id = "1234567890:5@s.whatsapp.net") {
    auto d = container->NewDevice();
    pair(*d, id);
    auto st = container->PutDevice(bg, *d);
    EXPECT_TRUE(st) << st.error().message();
    return d;
  }

  SQLStore& store(Device& d) { return *std::dynamic_pointer_cast<SQLStore>(d.Sessions); }

  const Context bg = Context::background();
  ManualClock clock;
  TempDB t;
  std::shared_ptr<Container> container;
};

// The same with one device stored, for tests that reach its store and the container's LID map
// from free functions (hence public).
class DeviceStoreFixture : public StoreFixture {
 public:
  using StoreFixture::bg;
  using StoreFixture::t;
  void SetUp() override {
    StoreFixture::SetUp();
    device = storedDevice();
  }
  SQLStore& s() { return store(*device); }
  CachedLIDMap& lids() { return *container->LIDMap(); }

  std::shared_ptr<Device> device;
};

}  // namespace tandri::store::testing
