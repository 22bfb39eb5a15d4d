// What the client's fuzz targets share: a linked client whose stores all fail (NoopStore), that
// is not connected and acknowledges inline, so that one input is one run of the handlers; the
// frame decoding of an input; and the seed writer's file output.
#pragma once

#include "tandri/binary/codec.hpp"
#include "tandri/client.hpp"
#include "tandri/store/noop_store.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandri::fuzz {

inline std::shared_ptr<Client> makeClient(ClientSettings s = {}) {
  auto noop = std::make_shared<store::NoopStore>(pv::Error::make("fuzz store"));
  auto d = std::make_shared<store::Device>();
  d->ID = ParseJID("1234567890:5@s.whatsapp.net").value();
  d->LID = ParseJID("98765:5@lid").value();
  d->SetAllStores(noop);
  d->LIDs = noop;
  d->Container = noop;
  auto cli = Client::NewClient(d, nullptr, s);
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
inline int writeSeeds(int argc, char** argv, const std::vector<pv::Bytes>& seeds) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  for (size_t i = 0; i < seeds.size(); ++i) {
    std::string path = std::string(argv[1]) + "/seed-" + std::to_string(i);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(seeds[i].data(), 1, seeds[i].size(), f) != seeds[i].size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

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
