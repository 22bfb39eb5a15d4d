// Seed writer of the node-codec fuzz target: `binary_fuzz_seeds <dir>` writes one frame per file
// (flag byte, then the node bytes). Seeds cover what the mutator would take long to reach: real
// stanza shapes, a compressed frame, nesting right at the depth bound by every path that nests
// (content, key and tag lists), long texts and byte strings, and frames of about 50 KB that
// would recurse once per byte if an address element or a list were read where only a text may
// stand.
#include "tandri/binary/codec.hpp"

#include <zlib.h>

#include <cstdio>
#include <string>

using namespace tandri;

namespace {

pv::Bytes frame(const Node& n) { return marshal(n).value(); }

pv::Bytes raw(pv::Bytes body) {
  body.insert(body.begin(), 0x00);
  return body;
}

pv::Bytes repeated(pv::Bytes head, const pv::Bytes& link, size_t bytes, pv::Bytes tail = {}) {
  while (head.size() < bytes) head.insert(head.end(), link.begin(), link.end());
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

pv::Bytes compressed(const pv::Bytes& plainFrame) {
  uLongf len = compressBound(plainFrame.size() - 1);
  pv::Bytes z(len + 1);
  z[0] = 0x02;
  if (compress(z.data() + 1, &len, plainFrame.data() + 1, plainFrame.size() - 1) != Z_OK) std::abort();
  z.resize(len + 1);
  return z;
}

const std::string PN(DefaultUserServer);

Node message() {
  return Node{"message",
              AttrMap{{"from", NewJID("120363025246125888", GroupServer)},
                      {"participant", JID{"4915112345678", 0, 3, 0, PN}},
                      {"id", "3EB0C431D2A6F3B1E6A2"},
                      {"t", "1734567890"},
                      {"type", "text"},
                      {"notify", "Ada Lovelace"}},
              NodeList{Node{"enc", AttrMap{{"v", "2"}, {"type", "skmsg"}}, Blob(pv::Bytes(240, 0x5A))}}};
}

Node addresses() {
  NodeList kids;
  for (const JID& j : {JID{"1", 0, 5, 0, "lid"}, JID{"1", 0, 2, 0, "hosted.lid"}, JID{"1", 7, 1, 0, PN},
                       JID{"1", 0, 0x0102, 0, "msgr"}, JID{"1", 0, 3, 0x0405, "interop"}, NewJID("", "g.us")})
    kids.push_back(Node{"to", AttrMap{{"jid", j}}, j});
  return Node{"iq", AttrMap{{"type", "set"}, {"id", "A-1.2"}}, std::move(kids)};
}

Node iqWithChildren(int count) {
  NodeList users;
  for (int i = 0; i < count; ++i)
    users.push_back(Node{"user", AttrMap{{"jid", NewJID(std::to_string(4915112345000LL + i), PN)}, {"t", std::to_string(i)}},
                         NodeList{Node{"contact", AttrMap{{"type", "in"}}, Blob(pv::toBytes("+" + std::to_string(i)))}}});
  return Node{"iq", AttrMap{{"from", ServerJID}, {"type", "result"}}, NodeList{Node{"usync", std::nullopt, std::move(users)}}};
}

// `depth` levels of one-child content lists below the root.
Node nested(int depth) {
  Node n{"x", AttrMap{{"k", "v"}}, {}};
  for (int i = 0; i < depth; ++i) n = Node{"x", std::nullopt, NodeList{std::move(n)}};
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const pv::Bytes iq = frame(iqWithChildren(500));
  struct Seed {
    const char* name;
    pv::Bytes bytes;
  } seeds[] = {
      {"message", frame(message())},
      {"receipt", frame(Node{"receipt", AttrMap{{"from", JID{"4915112345678", 0, 2, 0, PN}}, {"id", "3EB0"}, {"type", "read"}}, {}})},
      {"addresses", frame(addresses())},
      {"iq-500", iq},
      {"iq-500-zlib", compressed(iq)},
      {"texts", frame(Node{"t", AttrMap{{"a", std::string(127, '7')}, {"b", std::string(127, 'E')}, {"c", std::string(300, 'q')}},
                           std::string(2000, 'z')})},
      {"blob-64k", frame(Node{"b", std::nullopt, Blob(pv::Bytes(65000, 0xA5))})},
      {"depth-bound", frame(nested(MaxDecodeDepth))},
      // Keys and tags that are lists nest as deep as content lists may.
      {"key-lists", raw(repeated({}, {0xF8, 0x03, 0x19, 0xF8, 0x01}, 5 * MaxDecodeDepth, {0xF8, 0x01, 0x19}))},
      {"tag-lists", raw(repeated({}, {0xF8, 0x01}, 2 * MaxDecodeDepth, {0x19}))},
      {"content-lists-50k", raw(repeated({}, {0xF8, 0x02, 0x19, 0xF8, 0x01}, 50000, {0xF8, 0x01, 0x19}))},
      {"pair-chain-50k", raw(repeated({0xF8, 0x01}, {0xFA}, 50002))},
      {"msgr-chain-50k", raw(repeated({0xF8, 0x01}, {0xF6}, 50002))},
      {"agent-chain-50k", raw(repeated({0xF8, 0x01}, {0xF7, 0x00, 0x00}, 50002))},
      {"attr-chain-50k", raw(repeated({0xF8, 0x03, 0x19, 0x04}, {0xFA}, 50002))},
      {"attr-lists-50k", raw(repeated({}, {0xF8, 0x03, 0x19, 0x04, 0xF8, 0x01}, 50000))},
  };
  for (const Seed& s : seeds) {
    const std::string path = dir + "/" + s.name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(s.bytes.data(), 1, s.bytes.size(), f) != s.bytes.size() || std::fclose(f) != 0) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
