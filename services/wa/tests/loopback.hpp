// The service's tests against the loopback chat server: the endpoint switch of test builds and a
// stored, linked device.
#pragma once

#include "common/encoding.hpp"
#include "tandri/client_settings.hpp"
#include "tandri/store/sqlstore/container.hpp"
#include "testing/devices/linked_device.hpp"
#include "testing/fakewa/fake_wa.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pv::wa::test {

// The arguments of the service's loopback build for `server`, trusting `caFile` (by default the
// server's own CA), followed by `extra`.
inline std::vector<std::string> loopbackArgs(const tandri::testing::FakeWA& server, std::string caFile = {},
                                             std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--endpoint", server.url(), "--ca", caFile.empty() ? server.caFile() : caFile,
                                "--root-key", pv::hexEncode(server.rootPublicKey())};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

inline void useLoopbackEndpoint(const tandri::testing::FakeWA& server) {
  tandri::ChatEndpoint::useForTesting({server.url(), "https://web.whatsapp.com", server.rootPublicKey(),
                                       tandri::HTTPClient{false, server.caPEM()}});
}

// The device of a linked account: 4915100000001:7, LID 123456789:7@lid.
inline void storeLinkedDevice(const std::shared_ptr<tandri::sqldb::DB>& db) {
  auto container = tandri::store::Container::NewWithDB(db, "sqlite3", nullptr);
  ASSERT_TRUE(container);
  ASSERT_TRUE((*container)->Upgrade(tandri::Context::background()));
  auto dev = (*container)->NewDevice();
  tandri::testing::markLinked(*dev, tandri::NewADJID("4915100000001", 0, 7));
  dev->LID = tandri::NewADJID("123456789", 0, 7);
  dev->LID.Server = "lid";
  auto put = (*container)->PutDevice(tandri::Context::background(), *dev);
  ASSERT_TRUE(put) << put.error().message();
}

}  // namespace pv::wa::test
