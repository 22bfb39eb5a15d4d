// What the client's fuzz targets share (and the unit tests that feed a client stanzas without a
// server): a linked client whose stores all fail (NoopStore; its LID store knows no pairs), that
// is not connected and acknowledges inline, so that one input is one run of the handlers; the frame decoding of an
// input; and the seed writer's file output.
#pragma once

#include "common/fuzz_seeds.hpp"
#include "tandri/binary/codec.hpp"
#include "tandri/client.hpp"
#include "tandri/store/noop_store.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandri {

// The fuzz targets' way to the client's handlers that no public call reaches without a server.
struct ClientFuzzAccess {
  // A decrypted message of `info` as the receiving road hands it on (its events dispatched inline).
  static bool handleDecrypted(Client& c, const Context& ctx, const MessageInfo& info, std::shared_ptr<WAWebProtobufsE2E::Message> m) {
    return c.handleDecryptedMessage(ctx, info, std::move(m), 0);
  }
};

}  // namespace tandri

namespace tandri::fuzz {

// A LID store that knows no pairs and stores none: lookups answer "no other address", so that the
// handlers go past them (a failing lookup ends most of them early); writes fail.
class NoLIDPairs final : public store::LIDStore {
 public:
  explicit NoLIDPairs(pv::Error e) : error_(std::move(e)) {}
  pv::Result<JID> GetLIDForPN(store::Ctx, const JID&) override { return JID{}; }
  store::LIDsForPNs GetManyLIDsForPNs(store::Ctx, const std::vector<JID>&) override { return {}; }
  pv::Result<JID> GetPNForLID(store::Ctx, const JID&) override { return JID{}; }
  pv::Status PutLIDMapping(store::Ctx, const JID&, const JID&) override { return pv::fail(error_); }
  pv::Status PutManyLIDMappings(store::Ctx, const std::vector<store::LIDMapping>&) override { return pv::fail(error_); }

 private:
  pv::Error error_;
};

inline std::shared_ptr<Client> makeClient(ClientSettings s = {}, LoggerPtr log = nullptr) {
  auto noop = std::make_shared<store::NoopStore>(pv::Error::make("fuzz store"));
  auto d = std::make_shared<store::Device>();
  d->ID = ParseJID("1234567890:5@s.whatsapp.net").value();
  d->LID = ParseJID("98765:5@lid").value();
  d->SetAllStores(noop);
  d->LIDs = std::make_shared<NoLIDPairs>(noop->Error);
  d->Container = noop;
  auto cli = Client::NewClient(d, std::move(log), s);
  cli->SynchronousAck = true;  // acknowledgements inline (they fail: not connected)
  cli->AddEventHandler([](const events::EventPtr&) {});
  return cli;
}

// The node of a received frame (flag byte, node data), or none when it does not decode.
inline std::optional<NodeRef> frameNode(const uint8_t* data, size_t size) {
  pv::Bytes storage;
  auto body = unpack(pv::ByteView(data, size), storage);
  if (!body) return std::nullopt;
  auto decoded = unmarshal(*body);
  if (!decoded) return std::nullopt;
  return std::make_shared<const Node>(std::move(*decoded));
}

// Seed writers: `<program> <dir>` writes one input per file.
inline int writeSeeds(int argc, char** argv, const std::vector<pv::Bytes>& seeds) { return pv::fuzz::writeSeeds(argc, argv, seeds); }

// A node with text attributes; values that read as addresses ("…@…", the bare server) become
// addresses.
inline Node node(std::string tag, std::vector<std::pair<std::string, std::string>> attrs = {}, NodeContent content = {}) {
  AttrMap m;
  for (auto& [k, val] : attrs) {
    if (val.find('@') != std::string::npos || val == "s.whatsapp.net") {
      if (auto j = ParseJID(val)) {
        m.set(k, *j);
        continue;
      }
    }
    m.set(k, val);
  }
  return Node{std::move(tag), std::move(m), std::move(content)};
}
inline Blob blob(const std::string& s) { return Blob(pv::Bytes(s.begin(), s.end())); }
inline pv::Bytes frame(const Node& n) { return marshal(n).value(); }

}  // namespace tandri::fuzz
