// The receiving benchmarks' client: a linked device made in `db`'s store, answering at once with
// the decrypted-event buffer on and no keep-alive in the way, as the service runs it.
#pragma once

#include "tandri/client.hpp"
#include "tandri/store/sqlstore/container.hpp"
#include "testing/devices/linked_device.hpp"

#include <memory>

namespace pv::bench {

struct BenchClient {
  std::shared_ptr<tandri::store::Container> container;
  std::shared_ptr<tandri::store::Device> device;
  std::shared_ptr<tandri::Client> cli;
};

inline BenchClient makeBenchClient(const std::shared_ptr<tandri::sqldb::DB>& db, const tandri::JID& self) {
  BenchClient b;
  b.container = *tandri::store::Container::NewWithDB(db, "sqlite3", nullptr);
  (void)b.container->Upgrade(tandri::Context::background());
  b.device = b.container->NewDevice();
  tandri::testing::markLinked(*b.device, self);
  (void)b.container->PutDevice(tandri::Context::background(), *b.device);
  tandri::ClientSettings s;
  s.keepAliveIntervalMin = std::chrono::hours(1);
  s.keepAliveIntervalMax = std::chrono::hours(2);
  b.cli = tandri::Client::NewClient(b.device, nullptr, s);
  b.cli->SynchronousAck = true;
  b.cli->EnableDecryptedEventBuffer = true;
  return b;
}

}  // namespace pv::bench
