// The misses that the LID map and the contact cache remember are bounded in number and bytes:
// looking up thousands of distinct unknown users leaves the caches no larger than their limits,
// the latest misses are still answered from memory and the oldest are read from the table again.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "tandri/store/sqlstore/lid_map.hpp"
#include "tandri/store/sqlstore/tests/recording_logger.hpp"
#include "tandri/store/sqlstore/tests/store_fixture.hpp"

namespace tandri::store {
namespace {

using testing::jid;

class MissBoundTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    device = storedDevice();
  }
  std::shared_ptr<Device> device;
  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
};

struct Size {
  size_t entries, listed, bytes;
};

// One cache under test: `known(i)` looks the i-th unknown user up and says whether it was found;
// `storeBehind(i)` gives that user a row without the cache seeing it.
struct CacheUnderTest {
  std::function<bool(size_t i)> known;
  std::function<void(size_t i)> storeBehind;
  std::function<Size()> size;
};

TEST_F(MissBoundTest, RememberedMissesStayWithinTheirLimits) {
  struct Case {
    const char* name;
    MissLimits limits;
  } cases[] = {
      {"bound by entries", {100, 1u << 20}},
      {"bound by bytes", {1000000, 16u << 10}},
  };
  constexpr size_t kLookups = 5000;
  size_t base = 0;  // users of earlier cases have rows now
  for (const auto& c : cases) {
    const std::string owner = device->ID->toString();
    auto user = [&](size_t i) { return std::to_string(100000000 + base + i); };
    // Each a fresh cache over the same table.
    const std::pair<const char*, std::function<CacheUnderTest()>> caches[] = {
        {"LID map, phone number to LID",
         [&] {
           auto m = std::make_shared<CachedLIDMap>(t.db, log, c.limits);
           return CacheUnderTest{
               [=, this](size_t i) { return !m->GetLIDForPN(bg, jid(user(i) + "@s.whatsapp.net")).value().isEmpty(); },
               [=, this](size_t i) {
                 t.exec("INSERT INTO tandri_lid_map VALUES ('L" + user(i) + "', '" + user(i) + "')");
               },
               [=] {
                 auto s = m->cacheSizeForTesting();
                 return Size{s.entries, s.missesListed, s.missBytes};
               }};
         }},
        {"LID map, LID to phone number",
         [&] {
           auto m = std::make_shared<CachedLIDMap>(t.db, log, c.limits);
           return CacheUnderTest{
               [=, this](size_t i) { return !m->GetPNForLID(bg, jid("M" + user(i) + "@lid")).value().isEmpty(); },
               [=, this](size_t i) {
                 t.exec("INSERT INTO tandri_lid_map VALUES ('M" + user(i) + "', '9" + user(i) + "')");
               },
               [=] {
                 auto s = m->cacheSizeForTesting();
                 return Size{s.entries, s.missesListed, s.missBytes};
               }};
         }},
        {"contacts",
         [&] {
           SQLStoreEnv env{t.db, log, &clock};
           env.contactMisses = c.limits;
           auto st = std::make_shared<SQLStore>(env, *device->ID);
           return CacheUnderTest{
               [=, this](size_t i) { return st->GetContact(bg, jid(user(i) + "@s.whatsapp.net")).value().Found; },
               [=, this](size_t i) {
                 t.exec("INSERT INTO tandri_contacts (our_jid, their_jid, push_name) VALUES ('" + owner + "', '" +
                        user(i) + "@s.whatsapp.net', 'X')");
               },
               [=] {
                 auto s = st->contactCacheSizeForTesting();
                 return Size{s.entries, s.missesListed, s.missBytes};
               }};
         }},
    };
    for (const auto& [name, make] : caches) {
      SCOPED_TRACE(std::string(c.name) + ", " + name);
      const CacheUnderTest cache = make();
      for (size_t i = 0; i < kLookups; ++i) ASSERT_FALSE(cache.known(i));
      const Size grown = cache.size();
      EXPECT_LE(grown.listed, c.limits.entries);
      EXPECT_LE(grown.bytes, c.limits.bytes);
      EXPECT_LE(grown.entries, grown.listed) << "the cache holds no miss that is not listed";
      EXPECT_GT(grown.listed, 0u);
      EXPECT_LT(grown.listed, kLookups);

      cache.storeBehind(0);
      cache.storeBehind(kLookups - 1);
      EXPECT_TRUE(cache.known(0)) << "the oldest miss was forgotten: the table is read again";
      EXPECT_FALSE(cache.known(kLookups - 1)) << "the latest miss is answered from memory";
    }
    base += kLookups;
  }
}

}  // namespace
}  // namespace tandri::store
