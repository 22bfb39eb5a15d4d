// The request body reader against a client whose bytes arrive a few at a time: every split of the
// chunk framing, the last chunk and the trailer section must give the whole body and leave the
// connection ready for the next request. (Beast asserts on one such split of the last chunk in
// builds with assertions, which the sanitizer presets are.)
#include "services/wa/fuzz/mem_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pv::wa {
namespace {

TEST(BodyReader, ChunkedBodiesArrivingInPiecesOfEverySizeAreReadWhole) {
  const std::string head = "POST /v1/ack HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string framing, body;
  } cases[] = {
      {"only the last chunk", "0\r\n\r\n", ""},
      {"only the last chunk, with a trailer", "0\r\nX-T: a\r\n\r\n", ""},
      {"the last chunk with an extension", "0;x=1\r\n\r\n", ""},
      {"one chunk", "3\r\nabc\r\n0\r\n\r\n", "abc"},
      {"two chunks and a trailer", "1\r\na\r\n2\r\nbc\r\n0\r\nX-T: a\r\n\r\n", "abc"},
  };
  const std::string next = "GET /v1/status HTTP/1.1\r\nHost: a\r\n\r\n";
  for (const auto& c : cases) {
    for (size_t piece = 1; piece <= 7; ++piece) {
      const std::string wire = head + c.framing + next;
      MemStream s(wire, piece);
      WireBuffer buf(MaxReadBuffer);
      WireParser p;
      ASSERT_FALSE(readHead(s, buf, p)) << c.name;
      BasicWireBody<MemStream> body(s, buf, p, false);
      auto got = body.read(1 << 20);
      ASSERT_TRUE(got) << c.name << ", pieces of " << piece << ": " << got.error().message();
      EXPECT_EQ(*got, c.body) << c.name << ", pieces of " << piece;
      EXPECT_TRUE(body.complete()) << c.name;
      WireParser second;
      ASSERT_FALSE(readHead(s, buf, second)) << c.name << ", pieces of " << piece;
      EXPECT_EQ(second.get().target(), "/v1/status") << c.name;
    }
  }
}

TEST(BodyReader, AChunkedBodyCutShortIsAnErrorAtEveryPoint) {
  const std::string head = "POST /v1/ack HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string framing = "3\r\nabc\r\n0\r\n\r\n";
  for (size_t cut = 0; cut < framing.size(); ++cut) {
    for (size_t piece : {size_t{1}, size_t{2}, size_t{64}}) {
      const std::string wire = head + framing.substr(0, cut);
      MemStream s(wire, piece);
      WireBuffer buf(MaxReadBuffer);
      WireParser p;
      ASSERT_FALSE(readHead(s, buf, p));
      BasicWireBody<MemStream> body(s, buf, p, false);
      EXPECT_FALSE(body.read(1 << 20)) << "cut at " << cut << ", pieces of " << piece;
      EXPECT_FALSE(body.complete());
    }
  }
}

}  // namespace
}  // namespace pv::wa
