// The fuzz targets that need a connection: a client of a linked device (1234567890:5) on an
// in-memory store, logged in to a loopback chat server that the target started (and set its
// handlers on) first. Chat and media transfers trust the server's CA and `extraRootsPEM`.
// Keep-alives are off and a query waits at most `s.requestTimeout`; the client does not
// reconnect, so a connection lost to an input shows as !IsConnected(). Any failure to get there
// ends the program (a fuzz target without its connection would fuzz nothing).
#pragma once

#include "tandri/client.hpp"
#include "tandri/store/sqldb/sqldb.hpp"
#include "tandri/store/sqlstore/container.hpp"
#include "testing/devices/linked_device.hpp"
#include "testing/fakewa/fake_wa.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace tandri::fuzz {

inline std::shared_ptr<Client> connectLinked(testing::FakeWA& server, ClientSettings s,
                                             const std::string& extraRootsPEM = "") {
  ChatEndpoint::useForTesting({server.url(), "https://web.whatsapp.com", server.rootPublicKey(),
                               HTTPClient{false, server.caPEM() + extraRootsPEM}});
  auto db = sqldb::DB::open("file:linked-fuzz?mode=memory&cache=shared", [](sqldb::Conn& c) -> pv::Status {
    if (auto r = c.exec("PRAGMA foreign_keys=ON;"); !r) return pv::fail(r.error());
    return {};
  });
  if (!db) __builtin_trap();
  auto container = store::Container::NewWithDB(*db, "sqlite3", nullptr);
  if (!container || !(*container)->Upgrade(Context::background())) __builtin_trap();
  auto device = (*container)->NewDevice();
  testing::markLinked(*device, ParseJID("1234567890:5@s.whatsapp.net").value());
  if (!(*container)->PutDevice(Context::background(), *device)) __builtin_trap();
  s.keepAliveIntervalMin = std::chrono::hours(1);
  s.keepAliveIntervalMax = std::chrono::hours(2);
  auto cli = Client::NewClient(device, nullptr, s);
  cli->EnableAutoReconnect = false;
  if (!cli->Connect() || !cli->WaitForConnection(std::chrono::seconds(10))) __builtin_trap();
  return cli;
}

}  // namespace tandri::fuzz
