// Outgoing message layout and reassembly of the incoming byte stream.
#include "tandri/socket/errors.hpp"
#include "tandri/socket/frame_codec.hpp"

#include <gtest/gtest.h>

using namespace tandri;

TEST(FrameCodec, MessageLayout) {
  const pv::Bytes header(WAConnHeader.begin(), WAConnHeader.end());
  auto first = encodeFrame(header, pv::Bytes{1, 2, 3, 4, 5});
  ASSERT_TRUE(first);
  // The 4 header bytes go before the 3-byte big-endian length and are not counted in it: 4 + 3 + 5
  // = 12 bytes, with a length of 5.
  EXPECT_EQ(*first, (pv::Bytes{0x57, 0x41, 0x06, 0x03, 0, 0, 5, 1, 2, 3, 4, 5}));
  EXPECT_EQ(*encodeFrame({}, pv::Bytes{1, 2, 3, 4, 5}), (pv::Bytes{0, 0, 5, 1, 2, 3, 4, 5}));
  EXPECT_EQ(*encodeFrame({}, {}), (pv::Bytes{0, 0, 0}));

  // Three length bytes reach at most 2^24 - 1, one less than FrameMaxSize, so this is the largest
  // payload that fits. With its prefix it makes 3 + 2^24 - 1 = FrameMaxSize + 2 bytes.
  pv::Bytes largest(FrameMaxSize - 1, 0x11);
  auto big = encodeFrame({}, largest);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), FrameMaxSize + 2);
  EXPECT_EQ((pv::Bytes{(*big)[0], (*big)[1], (*big)[2]}), (pv::Bytes{0xFF, 0xFF, 0xFF}));

  // The limit is exclusive: a payload of exactly FrameMaxSize is refused, which is why the message
  // shows the same number twice. It counts the payload alone, without the 4 header bytes.
  auto tooBig = encodeFrame(header, pv::Bytes(FrameMaxSize));
  ASSERT_FALSE(tooBig);
  EXPECT_TRUE(pv::is(tooBig.error(), ErrFrameTooLarge));
  EXPECT_EQ(tooBig.error().message(), "frame too large (got 16777216 bytes, max 16777216 bytes)");
}

namespace {

// Dereferences each result unchecked, so every payload must be shorter than FrameMaxSize.
pv::Bytes framed(std::initializer_list<pv::Bytes> payloads) {
  pv::Bytes out;
  for (const auto& p : payloads) {
    auto m = *encodeFrame({}, p);
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

}  // namespace

TEST(FrameReassembler, SplitsAndJoins) {
  const pv::Bytes a = {0xA1, 0xA2, 0xA3, 0xA4}, b = {0xB1}, empty = {};
  const pv::Bytes stream = framed({a, b, empty, a});  // 7 + 4 + 3 + 7 = 21 bytes
  struct Case {
    const char* name;
    // Ascending offsets; the loop adds the end of the stream itself. Frames start at 0, 7, 11 and
    // 14.
    std::vector<size_t> cuts;  // message boundaries within `stream`
    // One note is due for each message that ends 1 or 2 bytes into a prefix: cuts 12 and 13 both
    // fall in the prefix starting at 11, giving 2.
    int partialHeaderNotes;  // -1: not counted
  };
  const Case cases[] = {
      {"all in one message", {}, 0},
      {"one message per frame", {7, 11, 14}, 0},
      {"frame across three messages", {4, 6, 7}, 0},
      {"prefix split 1+2", {1}, 1},
      {"prefix split 2+1", {2}, 1},
      {"one byte after a one-byte remainder", {1, 2}, 2},
      {"prefix of an empty frame split", {12, 13}, 2},
      {"every byte its own message", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReassembler r;
    std::vector<pv::Bytes> got;
    int notes = 0;
    size_t from = 0;
    std::vector<size_t> cuts = c.cuts;
    cuts.push_back(stream.size());
    for (size_t to : cuts) {
      auto msg = std::make_shared<pv::Bytes>(stream.begin() + from, stream.begin() + to);
      r.processData(msg, [&](Frame f) { got.push_back(f.copy()); }, [&](auto) { ++notes; });
      from = to;
    }
    EXPECT_EQ(got, (std::vector<pv::Bytes>{a, b, empty, a}));
    // The stream ends on a frame boundary, so no partial frame may be left over.
    EXPECT_FALSE(r.midFrame());
    if (c.partialHeaderNotes >= 0) {
      EXPECT_EQ(notes, c.partialHeaderNotes);
    }
  }
}

TEST(FrameReassembler, FrameInsideOneMessageIsAViewOnIt) {
  auto msg = std::make_shared<pv::Bytes>(framed({{1, 2, 3}, {4, 5}}));
  FrameReassembler r;
  std::vector<Frame> got;
  r.processData(msg, [&](Frame f) { got.push_back(std::move(f)); });
  ASSERT_EQ(got.size(), 2u);
  // The first payload follows its own prefix; the second starts after 3 + 3 bytes of frame one and
  // 3 more of prefix, at 9. Equal addresses prove that nothing was copied.
  EXPECT_EQ(got[0].data(), msg->data() + 3);
  EXPECT_EQ(got[1].data(), msg->data() + 9);
  // In-place work on one frame leaves its neighbour alone.
  got[0].span()[0] = 0xEE;
  EXPECT_EQ(got[1].copy(), (pv::Bytes{4, 5}));
}
