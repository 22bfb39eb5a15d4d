/*
 * Checks the binary node format from both ends: marshal against exact bytes, unmarshal against
 * hand-written frames, broken input and its error texts, then both together on generated nodes.
 * marshal puts one byte in front of the encoded node, which unmarshal does not expect, so the
 * tests strip it first; unpack is what reads that byte and inflates the body where needed. The
 * later tests cover the memory that decoded attribute maps share, across moves, edits and threads.
 */
#include "tandri/binary/codec.hpp"

#include "common/encoding.hpp"
#include "tandri/binary/token/token.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <thread>

using namespace tandri;

namespace {

const std::string PN(DefaultUserServer);

// Drops the leading byte that marshal writes. A failed marshal is recorded as a test failure and
// gives empty bytes.
pv::Bytes encoded(const Node& n) {
  auto b = marshal(n);
  EXPECT_TRUE(b.has_value()) << b.error().message();
  return b ? pv::Bytes(b->begin() + 1, b->end()) : pv::Bytes{};
}

pv::Bytes cat(std::initializer_list<pv::Bytes> parts) {
  pv::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Node withContent(NodeContent c) { return Node{"x", std::nullopt, std::move(c)}; }

// The encoding of the content of a node tagged "x" with no attributes: f8 02, "x" as bytes, content.
pv::Bytes contentBytes(NodeContent c) {
  pv::Bytes all = encoded(withContent(std::move(c)));
  // Five bytes come before the content: f8 02 for a list of two, then fc 01 78 for "x".
  return pv::Bytes(all.begin() + 5, all.end());
}

}  // namespace

TEST(Marshal, ByteExactFixtures) {
  Node iq{"iq", AttrMap{{"type", "get"}}, {}};
  auto frame = marshal(iq).value();
  // 00 is the leading byte and f8 03 a list of three: the tag "iq" (19), the key "type" (04) and
  // the value "get" (29).
  EXPECT_EQ(frame, (pv::Bytes{0x00, 0xF8, 0x03, 0x19, 0x04, 0x29}));
  // Empty and none attribute values are neither counted nor written.
  Node withEmpty{"iq", AttrMap{{"type", "get"}, {"to", ""}, {"x", AttrValue{}}}, {}};
  EXPECT_EQ(marshal(withEmpty).value(), frame);
  // The tag "0" is an empty list whatever else the node holds.
  EXPECT_EQ(encoded(Node{"0", AttrMap{{"a", "b"}}, std::string("c")}), (pv::Bytes{0xF8, 0x00}));

  // ff marks packed digits and fb packed hex, two characters to a byte. The next byte counts the
  // packed bytes, with 0x80 added for an odd length, and f fills the last nibble. "1.2-3" has five
  // characters, so three bytes: 83, then 1b 2a 3f, with b for "." and a for "-". Booleans and
  // integers are written as their texts, so 7 is the token for "7" and -5 packs to a5.
  struct {
    NodeContent value;
    pv::Bytes want;
  } cases[] = {
      {std::string("123"), {0xFF, 0x82, 0x12, 0x3F}},
      {std::string("ABC"), {0xFB, 0x82, 0xAB, 0xCF}},
      {std::string("abc"), {0xFC, 0x03, 'a', 'b', 'c'}},
      {std::string(""), {0xFF, 0x00}},
      {std::string("1.2-3"), {0xFF, 0x83, 0x1B, 0x2A, 0x3F}},
      {std::string("1234"), {0xFF, 0x02, 0x12, 0x34}},
      {std::string("12"), {0xCF}},  // a token beats packing
      {false, {0xEC, 0x0F}},
      {true, {0x9B}},
      {int64_t{7}, {0xE3}},
      {uint64_t{123}, {0xFF, 0x82, 0x12, 0x3F}},
      {int64_t{-5}, {0xFF, 0x01, 0xA5}},
      {NewJID("123", PN), {0xFA, 0xFF, 0x82, 0x12, 0x3F, 0x03}},
      {JID{"123", 9, 5, 0, PN}, {0xF7, 0x00, 0x05, 0xFF, 0x82, 0x12, 0x3F}},
      {JID{"123", 0, 5, 0, "lid"}, {0xF7, 0x01, 0x05, 0xFF, 0x82, 0x12, 0x3F}},
      {JID{"123", 0, 0, 0, "hosted"}, {0xF7, 0x80, 0x00, 0xFF, 0x82, 0x12, 0x3F}},
      {JID{"123", 0, 2, 0, "hosted.lid"}, {0xF7, 0x81, 0x02, 0xFF, 0x82, 0x12, 0x3F}},
      {JID{"123", 0, 0x0102, 0, "msgr"}, {0xF6, 0xFF, 0x82, 0x12, 0x3F, 0x01, 0x02, 0xCC}},
      {JID{"123", 0, 3, 0x0405, "interop"},
       {0xF5, 0xFF, 0x82, 0x12, 0x3F, 0x00, 0x03, 0x04, 0x05, 0xFC, 0x07, 'i', 'n', 't', 'e', 'r', 'o', 'p'}},
      {NewJID("", "g.us"), {0xFA, 0x00, 0x1C}},
      {NewJID("123", "bot"), {0xFA, 0xFF, 0x82, 0x12, 0x3F, 0xFC, 0x03, 'b', 'o', 't'}},
  };
  // The address rows choose their form by server. f7 holds one byte for the server kind (00, 01,
  // 80, 81) and one for the third field; f6 and f5 give that field two bytes, so 0x0102 becomes 01
  // 02. fa has room for user and server alone, with 00 for an empty user. The 9 in the second
  // field is not written for the default user server.
  for (const auto& c : cases) EXPECT_EQ(contentBytes(c.value), c.want) << pv::hexEncode(c.want);

  // A 128-digit text is too long to pack.
  pv::Bytes digits = contentBytes(std::string(128, '1'));
  EXPECT_EQ((pv::Bytes{digits[0], digits[1]}), (pv::Bytes{0xFC, 128}));
  EXPECT_EQ(contentBytes(std::string(127, '1'))[0], 0xFF);
}

TEST(Marshal, LengthAndListHeaders) {
  struct {
    size_t n;
    pv::Bytes header;
  } blobs[] = {{255, {0xFC, 0xFF}}, {256, {0xFD, 0x00, 0x01, 0x00}}, {1048576, {0xFE, 0x00, 0x10, 0x00, 0x00}}};
  // 255 is the largest length that fits one byte; 256 moves to three bytes after fd, and 1048576,
  // which is 2^20, to four after fe.
  for (const auto& c : blobs) {
    pv::Bytes b = contentBytes(Blob(pv::Bytes(c.n, 0xAA)));
    EXPECT_EQ(pv::Bytes(b.begin(), b.begin() + static_cast<long>(c.header.size())), c.header);
    EXPECT_EQ(b.size(), c.header.size() + c.n);
  }
  pv::Bytes list = contentBytes(NodeList(256, Node{"iq", std::nullopt, {}}));
  EXPECT_EQ((pv::Bytes{list[0], list[1], list[2]}), (pv::Bytes{0xF9, 0x01, 0x00}));

  // 65536 is one more than a two-byte count can hold, so marshal has to refuse the list rather
  // than cut the count.
  auto tooMany = marshal(withContent(NodeList(65536, Node{"iq", std::nullopt, {}})));
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_TRUE(pv::is(tooMany.error(), ErrInvalidNode));
  // The form for this server gives the third field a single byte, and 300 does not fit.
  auto bigDevice = marshal(withContent(JID{"1", 0, 300, 0, PN}));
  ASSERT_FALSE(bigDevice.has_value());
  EXPECT_TRUE(pv::is(bigDevice.error(), ErrInvalidJIDType));
}

TEST(Unmarshal, NodeShapesAndAddressForms) {
  // Size 1: tag only; 2: tag and content; 3: one attribute; 4: attribute and content.
  auto n1 = unmarshal(pv::Bytes{0xF8, 0x01, 0x19}).value();
  EXPECT_EQ(n1, (Node{"iq", std::nullopt, {}}));
  auto n2 = unmarshal(pv::Bytes{0xF8, 0x02, 0x19, 0x9B}).value();
  // A token as content comes back as text, so a node marshalled with true is read as "true", not
  // as a bool.
  EXPECT_EQ(n2, (Node{"iq", std::nullopt, std::string("true")}));
  auto n3 = unmarshal(pv::Bytes{0xF8, 0x03, 0x19, 0x04, 0x29}).value();
  EXPECT_EQ(n3, (Node{"iq", AttrMap{{"type", "get"}}, {}}));
  auto n4 = unmarshal(pv::Bytes{0xF8, 0x04, 0x19, 0x04, 0x29, 0xFC, 0x02, 0x01, 0x02}).value();
  // Byte strings in content position stay a Blob, unlike those in attributes.
  EXPECT_EQ(std::get<Blob>(n4.Content).toBytes(), (pv::Bytes{1, 2}));
  // A repeated key keeps its last value.
  auto dup = unmarshal(pv::Bytes{0xF8, 0x05, 0x19, 0x04, 0x29, 0x04, 0x5A}).value();
  EXPECT_EQ(dup.Attrs, (AttrMap{{"type", "set"}}));

  // The byte after f7 has two uses: 80 names the server "hosted", while 02 lands in the second
  // field and leaves the default user server.
  struct {
    pv::Bytes content;
    JID want;
  } jids[] = {
      {{0xF7, 0x02, 0x00, 0xFF, 0x01, 0x12}, JID{"12", 2, 0, 0, PN}},
      {{0xF7, 0x80, 0x03, 0xFF, 0x01, 0x12}, JID{"12", 0, 3, 0, "hosted"}},
      {{0xFA, 0x00, 0x1C}, NewJID("", "g.us")},
      {{0xF5, 0xFF, 0x01, 0x12, 0x00, 0x03, 0x04, 0x05, 0xFC, 0x07, 'i', 'n', 't', 'e', 'r', 'o', 'p'}, JID{"12", 0, 3, 0x0405, "interop"}},
  };
  for (const auto& c : jids) {
    auto n = unmarshal(cat({{0xF8, 0x02, 0x19}, c.content})).value();
    EXPECT_EQ(std::get<JID>(n.Content), c.want);
  }
  // Nibble 15 inside a packed text is a NUL character; byte strings in text mode are texts.
  auto nul = unmarshal(pv::Bytes{0xF8, 0x03, 0x19, 0x04, 0xFF, 0x02, 0x1F, 0x23}).value();
  // The literal is split because "\023" would be one octal escape, and its length is given because
  // a plain const char* would end at the NUL.
  EXPECT_EQ(std::get<std::string>(*nul.Attrs->find("type")), std::string("1\0" "23", 4));
}

TEST(Unmarshal, ErrorsWithTheirTexts) {
  // Positions in the texts count the bytes consumed so far: in f8 01 f0 the bad tag is the third
  // byte, so position 3. An empty text or a null sentinel leaves that check out.
  struct {
    pv::Bytes in;
    std::string text;
    const pv::Error* sentinel;
  } cases[] = {
      {{}, "EOF", &ErrEOF},
      {{0x13}, "readListSize with unknown tag 19 at position 1", nullptr},
      {{0x00, 0x19}, "invalid node", &ErrInvalidNode},
      {{0xF8, 0x01, 0x00}, "invalid node", &ErrInvalidNode},
      {{0xF8, 0x01, 0xF0}, "invalid token with tag 240 at position 3", &ErrInvalidToken},
      {{0xF8, 0x03, 0x19, 0xFA, 0x00, 0x1C, 0x29}, "non-string key at position 6 (JID): g.us", &ErrNonStringKey},
      {{0xF8, 0x02, 0x19, 0xFA, 0xFF, 0x01, 0x12, 0x00}, "", &ErrInvalidJIDType},
      {{0xF8, 0x02, 0x19, 0xF6, 0xFF, 0x01, 0x12, 0x00, 0x01, 0x76},
       "invalid JID type: expected \"msgr\", got \"lid\"", &ErrInvalidJIDType},
      {{0xF8, 0x02, 0x19, 0xF7, 0x00, 0x01, 0xF8, 0x00}, "", &ErrInvalidJIDType},
      {{0xF8, 0x02, 0x19, 0xFF, 0x01, 0xC1}, "unpackNibble with value 12", nullptr},
      // The first bad nibble is named, also past the first byte and with more bad bytes after it.
      {{0xF8, 0x02, 0x19, 0xFF, 0x02, 0x12, 0x3D}, "unpackNibble with value 13", nullptr},
      {{0xF8, 0x02, 0x19, 0xFF, 0x03, 0x12, 0xE1, 0x3C}, "unpackNibble with value 14", nullptr},
      // An address element that is not a text fails at its tag byte, before it is read.
      {{0xF8, 0x02, 0x19, 0xFA, 0xFA, 0x00, 0x1C, 0x1C}, "invalid JID type: user of kind JID at position 5", &ErrInvalidJIDType},
      {{0xF8, 0x02, 0x19, 0xFA, 0xFF, 0x01, 0x12, 0xF8, 0x01, 0x1C},
       "invalid JID type: server of kind []Node at position 8", &ErrInvalidJIDType},
      {{0xF8, 0x02, 0x19, 0xF5, 0xFF, 0x01, 0x12, 0x00, 0x03, 0x04, 0x05, 0x00},
       "invalid JID type: server of kind <nil> at position 12", &ErrInvalidJIDType},
      {{0xF8, 0x02, 0x19, 0xFA, 0xF1}, "invalid token with tag 241 at position 5", &ErrInvalidToken},
      {{0xF8, 0x03, 0x19, 0x04, 0xF8, 0x01, 0x19}, "invalid node: attribute \"type\" of kind []Node at position 5", &ErrInvalidNode},
      {{0xF8, 0x02, 0x19, 0xFF, 0x80}, "packed text with an odd length and no bytes at position 5", nullptr},
      {{0xF8, 0x02, 0x19, 0xFC, 0x05, 0x01}, "EOF", &ErrEOF},
      {{0xF8, 0x02, 0x19, 0xFE, 0x7F, 0xFF, 0xFF, 0xFF}, "EOF", &ErrEOF},
      {{0xF8, 0x01, 0x19, 0x00}, "1 leftover bytes after decoding", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pv::hexEncode(c.in));
    auto r = unmarshal(c.in);
    ASSERT_FALSE(r.has_value());
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().message(), c.text);
    }
    if (c.sentinel) {
      EXPECT_TRUE(pv::is(r.error(), *c.sentinel));
    }
  }
  // The leftover-bytes error carries the node that was decoded.
  auto left = unmarshal(pv::Bytes{0xF8, 0x01, 0x19, 0x00});
  ASSERT_NE(pv::as<Node>(left.error()), nullptr);
  EXPECT_EQ(pv::as<Node>(left.error())->Tag, "iq");
}

TEST(Unmarshal, HostileSizesAndDepthAreBounded) {
  // A list header promising 65,535 children followed by nothing fails with EOF (and reserves
  // nothing the input cannot fill).
  auto huge = unmarshal(pv::Bytes{0xF8, 0x02, 0x19, 0xF9, 0xFF, 0xFF});
  EXPECT_TRUE(pv::is(huge.error(), ErrEOF));

  // Each round opens a node "iq" whose content is a list of one (f8 02 19 f8 01), and the final f8
  // 01 19 is a bare node that ends the chain.
  auto nested = [](int depth) {
    pv::Bytes b;
    for (int i = 0; i < depth; ++i) b.insert(b.end(), {0xF8, 0x02, 0x19, 0xF8, 0x01});
    b.insert(b.end(), {0xF8, 0x01, 0x19});
    return b;
  };
  EXPECT_TRUE(unmarshal(nested(MaxDecodeDepth)).has_value());
  auto deep = unmarshal(nested(MaxDecodeDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(pv::is(deep.error(), ErrInvalidNode));
  // About 500 KB of nesting: the depth has to be checked on the way down, as a check afterwards
  // would come too late for the stack.
  EXPECT_TRUE(pv::is(unmarshal(nested(100000)).error(), ErrInvalidNode));
}

TEST(Unmarshal, ChainsThatWouldRecursePerByteFailAtOnce) {
  // Frames of about 50 KB whose every few bytes would open one more level: addresses as the
  // elements of addresses (in a tag, a key, an attribute value, a content) and lists as tags,
  // keys and attribute values. Each fails where the second level starts, or at the depth bound.
  auto chain = [](pv::Bytes head, pv::Bytes link) {
    // Repeats whole links, so the last one is complete: a link of three bytes is added 16666
    // times.
    for (int i = 0; i < 50000 / static_cast<int>(link.size()); ++i) head.insert(head.end(), link.begin(), link.end());
    return head;
  };
  struct {
    pv::Bytes in;
    const pv::Error* sentinel;
    std::string text;  // empty: only the sentinel is checked
  } cases[] = {
      {chain({0xF8, 0x01}, {0xFA}), &ErrInvalidJIDType, "invalid JID type: user of kind JID at position 4"},
      {chain({0xF8, 0x01}, {0xF6}), &ErrInvalidJIDType, "invalid JID type: user of kind JID at position 4"},
      {chain({0xF8, 0x01}, {0xF5}), &ErrInvalidJIDType, "invalid JID type: user of kind JID at position 4"},
      {chain({0xF8, 0x01}, {0xF7, 0x00, 0x00}), &ErrInvalidJIDType, "invalid JID type: user of kind JID at position 6"},
      {chain({0xF8, 0x03, 0x19}, {0xFA}), &ErrInvalidJIDType, "invalid JID type: user of kind JID at position 5"},
      {chain({0xF8, 0x03, 0x19, 0x04}, {0xFA}), &ErrInvalidJIDType, "invalid JID type: user of kind JID at position 6"},
      {chain({0xF8, 0x02, 0x19}, {0xF7, 0x00, 0x00}), &ErrInvalidJIDType, "invalid JID type: user of kind JID at position 7"},
      {chain({}, {0xF8, 0x01}), &ErrInvalidNode, ""},
      {chain({}, {0xF8, 0x03, 0x19, 0xF8, 0x01}), &ErrInvalidNode, ""},
      {chain({}, {0xF8, 0x03, 0x19, 0x04, 0xF8, 0x01}), &ErrInvalidNode,
       "invalid node: attribute \"type\" of kind []Node at position 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pv::hexEncode(pv::ByteView(c.in).first(8)));
    auto r = unmarshal(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(pv::is(r.error(), *c.sentinel)) << r.error().message();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().message(), c.text);
    }
  }
}

namespace {

// The branches aim at different encodings: tokens of one and two bytes, digit texts that pack, and
// letters whose length of 0 to 299 crosses the 255 limit of a one-byte length. The result may be
// empty, so callers that cannot take that replace it or draw again.
std::string randomText(std::mt19937& rng) {
  switch (rng() % 5) {
    case 0: return std::string(token::SingleByteTokens[1 + rng() % 235]);
    case 1: return std::string(token::DoubleByteTokens[rng() % 4][rng() % 256]);
    case 2: return std::to_string(rng());
    case 3: return pv::hexEncode(std::to_string(rng()), true);
    default: {
      std::string s(rng() % 300, 'x');
      for (char& c : s) c = static_cast<char>('a' + rng() % 26);
      return s;
    }
  }
}

// Builds addresses that survive a round trip: the third field stays within 255 where the form has
// one byte for it and uses 16 bits for "msgr" and "interop", and the second field stays 0.
JID randomJID(std::mt19937& rng) {
  const std::string user = std::to_string(rng());
  switch (rng() % 6) {
    case 0: return NewJID(user, DefaultUserServer);
    case 1: return JID{user, 0, static_cast<uint16_t>(1 + rng() % 255), 0, "lid"};
    case 2: return JID{user, 0, static_cast<uint16_t>(rng() % 256), 0, "hosted"};
    case 3: return JID{user, 0, static_cast<uint16_t>(rng()), 0, "msgr"};
    case 4: return JID{user, 0, static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng()), "interop"};
    default: return NewJID(rng() % 2 ? user : "", "g.us");
  }
}

Node randomNode(std::mt19937& rng, int depth) {
  Node n;
  do n.Tag = randomText(rng);
  while (n.Tag.empty() || n.Tag == "0");  // "0" encodes as an empty list by design
  // A count of 0 leaves Attrs unset, as the decoder does for a node without attributes.
  if (int count = static_cast<int>(rng() % 4)) {
    n.Attrs.emplace();
    for (int i = 0; i < count; ++i) {
      std::string v = randomText(rng);
      // marshal skips attributes with empty values, so one would be missing after the round trip.
      if (v.empty()) v = "v";
      if (rng() % 3 == 0) n.Attrs->set(randomText(rng), randomJID(rng));
      else n.Attrs->set(randomText(rng), v);
    }
  }
  switch (rng() % 5) {
    case 0: break;
    case 1: {
      NodeList kids;
      // Bounds the recursion: nodes down to depth 3 may have up to three children, those at depth
      // 4 none.
      if (depth < 4)
        for (int i = static_cast<int>(rng() % 4); i > 0; --i) kids.push_back(randomNode(rng, depth + 1));
      if (!kids.empty()) n.Content = std::move(kids);
      break;
    }
    case 2: {
      pv::Bytes b(rng() % 2000);
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      n.Content = Blob(std::move(b));
      break;
    }
    case 3: n.Content = randomJID(rng); break;
    // Wrapped as a Blob because content sent as raw bytes is read back as one; a std::string such
    // as "abc" would return as another type.
    default: n.Content = Blob(pv::toBytes(randomText(rng)));
  }
  return n;
}

}  // namespace

TEST(Codec, RandomNodesRoundTrip) {
  // std::mt19937 is fully specified, so the fixed seed gives the same numbers in each run and a
  // failure can be repeated.
  std::mt19937 rng(20261219);
  for (int i = 0; i < 300; ++i) {
    Node n = randomNode(rng, 0);
    auto frame = marshal(n).value();
    auto back = unmarshal(pv::ByteView(frame).subspan(1));
    ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << n.toString();
    ASSERT_EQ(*back, n) << n.toString();
    EXPECT_EQ(marshal(*back).value(), frame);  // byte-exact: attribute order is fixed
  }
}

TEST(Unpack, FramesPlainCompressedAndBroken) {
  pv::Bytes storage;
  pv::Bytes plain{0x00, 0xF8, 0x01, 0x19};
  auto v = unpack(plain, storage).value();
  EXPECT_EQ(v.data(), plain.data() + 1);  // not copied
  // A lone leading byte is a valid frame with an empty body; a frame without even that byte is an
  // error.
  EXPECT_TRUE(unpack(pv::Bytes{0x00}, storage).value().empty());
  EXPECT_FALSE(unpack(pv::Bytes{}, storage).has_value());

  pv::Bytes body = marshal(Node{"iq", AttrMap{{"type", "result"}}, Blob(pv::Bytes(5000, 7))}).value();
  body.erase(body.begin());
  // compress needs room for the worst case and then sets zlen to the real size, which the resize
  // below relies on. Byte 0 is kept for the 02 that marks a compressed frame.
  uLongf zlen = compressBound(body.size());
  pv::Bytes z(zlen + 1);
  z[0] = 0x02;
  ASSERT_EQ(compress(z.data() + 1, &zlen, body.data(), body.size()), Z_OK);
  z.resize(zlen + 1);
  auto inflated = unpack(z, storage).value();
  EXPECT_EQ(pv::Bytes(inflated.begin(), inflated.end()), body);
  EXPECT_EQ(unmarshal(inflated).value().Tag, "iq");

  // The bytes after 02 do not form a zlib header, so the failure comes at the start and has its
  // own prefix and one cause.
  auto garbage = unpack(pv::Bytes{0x02, 'n', 'o', 'p', 'e'}, storage);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().message().starts_with("failed to create zlib reader: ")) << garbage.error().message();
  EXPECT_EQ(garbage.error().causes().size(), 1u);

  // Removes the four checksum bytes and two more before them. The header is intact, so the error
  // must not be the one for a bad start.
  pv::Bytes truncated(z.begin(), z.end() - 6);
  auto cut = unpack(truncated, storage);
  ASSERT_FALSE(cut.has_value());
  EXPECT_FALSE(cut.error().message().starts_with("failed to create zlib reader"));
  pv::Bytes corrupt = z;
  // The data itself still inflates and the mismatch shows at the very end, so complete output
  // alone must not count as success.
  corrupt[corrupt.size() - 1] ^= 0xFF;  // checksum
  EXPECT_FALSE(unpack(corrupt, storage).has_value());
}

TEST(Unpack, InflateIsCapped) {
  // A small frame that would inflate past the cap is refused rather than inflated.
  pv::Bytes zeros(MaxUnpackedSize + 1024, 0);
  uLongf zlen = compressBound(zeros.size());
  pv::Bytes z(zlen + 1);
  z[0] = 0x02;
  ASSERT_EQ(compress2(z.data() + 1, &zlen, zeros.data(), zeros.size(), 9), Z_OK);
  z.resize(zlen + 1);
  ASSERT_LT(z.size(), 1u << 20);
  pv::Bytes storage;
  auto r = unpack(z, storage);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "inflated frame exceeds 67108864 bytes");
  // Shows that the refusal came while inflating: storage has hardly grown past the cap.
  EXPECT_LE(storage.capacity(), MaxUnpackedSize + 4096);
}

TEST(Unmarshal, DecodedAttributesOutliveTheirStanzaAndStayEditable) {
  // Decoded attribute maps share their stanza's memory; a child moved out keeps it alive, and
  // copies and edits behave as on a map built by hand (ASan checks the lifetimes).
  NodeList kids;
  for (int i = 0; i < 300; ++i)
    kids.push_back(Node{"user", AttrMap{{"jid", NewJID(std::to_string(1000 + i), PN)}, {"t", std::to_string(i)}, {"type", "in"}}, {}});
  const Node built{"iq", AttrMap{{"id", "1"}, {"type", "result"}}, std::move(kids)};
  auto frame = marshal(built).value();

  // Declared outside the block so that both outlive root, whose own reference ends at the closing
  // brace.
  Node child;
  AttrMap copy;
  {
    Node root = unmarshal(pv::ByteView(frame).subspan(1)).value();
    ASSERT_EQ(root, built);
    child = std::move(std::get<NodeList>(root.Content)[299]);
    copy = *std::get<NodeList>(root.Content)[7].Attrs;
  }
  EXPECT_EQ(child, built.GetChildren()[299]);
  EXPECT_EQ(copy, *built.GetChildren()[7].Attrs);

  AttrMap& attrs = *child.Attrs;
  attrs.set("a", "first");      // grows past its decoded room
  attrs.set("type", "out");     // replaces in place
  EXPECT_TRUE(attrs.erase("t"));
  EXPECT_FALSE(attrs.erase("t"));
  EXPECT_EQ(attrs, (AttrMap{{"a", "first"}, {"jid", NewJID("1299", PN)}, {"type", "out"}}));
  AttrMap moved = std::move(attrs);
  EXPECT_TRUE(attrs.empty());
  EXPECT_EQ(moved.size(), 3u);
}

TEST(Unmarshal, ChildrenOfOneStanzaMayDieOnManyThreads) {
  // The attribute maps of a stanza share one arena; its last reference may drop on any thread.
  NodeList kids;
  for (int i = 0; i < 8; ++i) kids.push_back(Node{"user", AttrMap{{"jid", NewJID(std::to_string(i), PN)}, {"type", "in"}}, {}});
  auto frame = marshal(Node{"iq", AttrMap{{"type", "result"}}, std::move(kids)}).value();
  for (int round = 0; round < 200; ++round) {
    Node root = unmarshal(pv::ByteView(frame).subspan(1)).value();
    std::vector<std::thread> threads;
    // The move into the lambda hands the map over without copying it, so the child still refers to
    // the shared arena when its thread destroys it.
    for (Node& child : std::get<NodeList>(root.Content))
      threads.emplace_back([c = std::move(child)]() mutable { Node gone = std::move(c); });
    // Drops this thread's share while the others may still be running, so the last release can
    // fall to any of them.
    root = Node{};
    for (auto& t : threads) t.join();
  }
}

TEST(Unmarshal, TextsOfEveryShortLengthComeBackExactly) {
  // Digits pack as nibbles, upper-case hex as hex, anything else travels as bytes; each of them is
  // copied into its string by length class, and the lengths around the inline limit matter most.
  for (size_t len = 1; len <= 40; ++len) {
    std::string digits, hex, plain;
    // The steps 7, 5 and 3 share no factor with 10, 16 and 26, so the characters vary along the
    // text. For len 3 they give "307", "38D" and "dgj".
    for (size_t i = 0; i < len; ++i) {
      digits += static_cast<char>('0' + (i * 7 + len) % 10);
      hex += "0123456789ABCDEF"[(i * 5 + len) % 16];
      plain += static_cast<char>('a' + (i * 3 + len) % 26);
    }
    // The braces evaluate left to right, so digits is copied into the map before it is moved into
    // the content. Digits suit the content because packed texts and tokens are read back as
    // strings.
    Node n{"t", AttrMap{{"d", digits}, {"h", hex}, {"p", plain}}, std::move(digits)};
    auto frame = marshal(n).value();
    auto back = unmarshal(pv::ByteView(frame).subspan(1));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, n) << len;
  }
}
