// The service program (its loopback build) with a linked device on the loopback chat server, for
// tests of the sending routes end to end: the server knows other users (FakeDirectory: device
// lists, LIDs, message acks) and answers lookups (LookupsServer: group metadata, privacy); every
// device of those users is a fake peer (testing/fakepeer) with a published bundle, which decrypts
// what the service sends to it with the bare Signal library.
//
// The own account is 4915100000001 / 123456789@lid; this device is 123456789:7@lid, the phone
// 123456789:0@lid (a peer like the others). The database is seeded before the service starts.
#pragma once

#include "common/encoding.hpp"
#include "services/wa/db.hpp"
#include "services/wa/tests/client.hpp"
#include "services/wa/tests/fixture.hpp"
#include "services/wa/tests/loopback.hpp"
#include "services/wa/tests/proc.hpp"
#include "testing/fakepeer/fake_peer.hpp"
#include "testing/fakewa/directory.hpp"
#include "testing/fakewa/lookups.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pv::wa::test {

// Whether the service on `port` says it is connected now.
inline bool statusConnected(int port) {
  RawClient c(port);
  c.send(RawClient::request("GET", "/v1/status", "127.0.0.1:" + std::to_string(port), "Bearer " + kToken));
  auto h = c.head();
  if (!h || h->status != 200) return false;
  return c.body(*h).value_or("").find("\"state\":\"connected\"") != std::string::npos;
}

// Reads the event stream of the service on `port` until a "connected" state record of this run:
// the login has stored the own LID by then, so sends may go out. A stream kept from an earlier
// run of the service on the same data starts with that run's records, so each "connected" record
// is checked against the status. False when the stream ends or stays silent for 10 s first.
inline bool awaitConnected(int port) {
  RawClient c(port);
  c.send(RawClient::request("GET", "/v1/events?after=0", "127.0.0.1:" + std::to_string(port), "Bearer " + kToken));
  auto h = c.head();
  if (!h || h->status != 200) return false;
  std::string pending;
  while (auto chunk = c.chunk()) {
    if (chunk->empty()) return false;
    pending += *chunk;
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      std::string_view line(pending.data(), nl);
      if (line.starts_with("data: ") && line.find("\"type\":\"state\"") != line.npos &&
          line.find("\"state\":\"connected\"") != line.npos && statusConnected(port))
        return true;
    }
  }
  return false;
}

// A node attribute as text (addresses in their text form); "<none>" when absent.
inline std::string attrText(const tandri::Node& n, std::string_view key) {
  const tandri::AttrValue* v = n.Attrs ? n.Attrs->find(key) : nullptr;
  if (!v) return "<none>";
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* j = std::get_if<tandri::JID>(v)) return j->toString();
  return "<other>";
}
inline std::vector<std::string> childTags(const tandri::Node& n) {
  std::vector<std::string> out;
  for (const tandri::Node& c : n.GetChildren()) out.push_back(c.Tag);
  return out;
}
inline pv::Bytes content(const tandri::Node& n) {
  const auto* b = std::get_if<tandri::Blob>(&n.Content);
  return b ? b->toBytes() : pv::Bytes();
}

struct SpawnedSender {
  static inline const tandri::JID ownDevice = tandri::ParseJID("123456789:7@lid").value();
  static inline const tandri::JID ownLIDUser = tandri::ParseJID("123456789@lid").value();
  static inline const std::string dbKey = std::string(64, 'd');

  TempDir dir;
  std::unique_ptr<tandri::testing::FakeWA> server;
  std::unique_ptr<tandri::testing::FakeDirectory> directory;
  std::optional<tandri::testing::LookupsServer> lookups;
  std::map<std::string, std::unique_ptr<tandri::testing::FakePeer>> peers;  // by device text
  std::unique_ptr<Proc> proc;
  int port = 0;

  // `seed` writes to the device store before the service opens the database.
  explicit SpawnedSender(const std::function<void(tandri::store::Device&)>& seed = {}) {
    tandri::testing::FakeWAOptions opts;
    opts.defaultScript.login = tandri::testing::Login::success(ownDevice.toString());
    auto s = tandri::testing::FakeWA::start(std::move(opts));
    EXPECT_TRUE(s) << s.error().message();
    server = std::move(*s);
    // The directory first: it answers every usync, the user-info query included.
    directory = std::make_unique<tandri::testing::FakeDirectory>(*server);
    lookups.emplace(*server);
    addUser(ownLIDUser, {0, 7});
    {
      auto db = openDB(dir.path() + "/wa.db", dbKey);
      EXPECT_TRUE(db) << db.error().message();
      storeLinkedDevice(*db);
      if (seed) {
        auto c = tandri::store::Container::NewWithDB(*db, "sqlite3", nullptr).value();
        auto dev = c->GetFirstDevice(tandri::Context::background()).value();
        seed(*dev);
      }
      (*db)->close();
    }
    proc = std::make_unique<Proc>(loopbackArgs(*server),
                                  PV_WA_LOOPBACK_BINARY);
    port = proc->start(serviceConfig(dbKey, dir.path()));
    EXPECT_GT(port, 0);
  }
  ~SpawnedSender() {
    proc->signal(SIGTERM);
    EXPECT_EQ(proc->wait(5s), 0);
  }

  // A user (without device) with these devices, each a peer with a published bundle (this
  // device excepted); `hosted` devices are listed as hosted and have no peer.
  void addUser(const tandri::JID& user, const std::vector<uint16_t>& devices,
               const std::vector<uint16_t>& hosted = {}) {
    std::vector<tandri::testing::DirectoryDevice> list;
    for (uint16_t d : devices) {
      list.push_back({d, false});
      tandri::JID dev = user;
      dev.Device = d;
      if (dev == ownDevice) continue;
      auto p = std::make_unique<tandri::testing::FakePeer>(dev);
      p->publishBundle(*server);
      peers[dev.toString()] = std::move(p);
    }
    for (uint16_t d : hosted) list.push_back({d, true});
    directory->setDevices(user, list);
  }
  tandri::testing::FakePeer& peer(const std::string& device) { return *peers.at(device); }

  // Every part of `stanza` for `device`, decrypted by its peer (padding checked and removed).
  std::vector<tandri::testing::DecryptedPart> open(const tandri::Node& stanza, const std::string& device) {
    auto parts = peer(device).decryptStanza(stanza, ownDevice);
    EXPECT_TRUE(parts) << device << ": " << parts.error().message();
    return parts ? *parts : std::vector<tandri::testing::DecryptedPart>{};
  }

  std::pair<int, std::string> post(const std::string& path, const std::string& body) {
    RawClient c(port);
    c.send(RawClient::request("POST", path, "127.0.0.1:" + std::to_string(port), "Bearer " + kToken, body,
                              "Content-Type: application/json\r\n"));
    auto h = c.head(15s);
    if (!h) return {0, ""};
    return {h->status, c.body(*h).value_or("")};
  }

  bool connected() { return awaitConnected(port); }

  // The first `n` stanzas with this tag the server received (fewer after 10 s).
  std::vector<tandri::Node> stanzas(const std::string& tag, size_t n) {
    std::vector<tandri::Node> found;
    server->waitUntil([&] {
      found.clear();
      for (auto& r : server->received())
        if (r.node.Tag == tag) found.push_back(r.node);
      return found.size() >= n;
    });
    if (found.size() > n) found.resize(n);
    return found;
  }
};

}  // namespace pv::wa::test
