// libFuzzer target: the service's HTTP request reader as a connection task runs it, on an
// in-memory stream. Input: one byte that sets how many bytes each read returns (so that every
// split of the header section and of chunk framing is reached), then the bytes a client sends:
// requests one after another on a keep-alive connection. Each request goes through readHead, the
// framing check, requestOf, the header and query lookups of the guard and the routes, and the
// body reader with a route's limit.
// Oracles: nothing throws out of the reader; a refused header section maps to 400 or 431, a
// refused framing to 400 or 501 (and ends the connection); a body that reaches the reader has no
// Transfer-Encoding or is chunked; a body never delivers more than its limit nor a piece over
// 64 KiB; a body read whole has exactly its declared length.
#include "services/wa/fuzz/mem_stream.hpp"
#include "services/wa/httpconn.hpp"
#include "services/wa/server.hpp"

#include <cstdlib>
#include <string_view>

using namespace pv::wa;

namespace {

constexpr const char* kQueryNames[] = {"chat", "id", "kind", "mime", "name", "caption", "width", "after", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + static_cast<size_t>(data[0]) * 64;
  // JSON routes read at most 1 MiB; a small limit reaches the refusal past it.
  const size_t limit = data[0] & 1 ? MaxJSONBody : 100;
  MemStream s(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), piece);
  WireBuffer buf(MaxReadBuffer);
  for (;;) {
    WireParser p;
    p.header_limit(MaxHeaderBytes);
    p.body_limit(boost::none);
    beast::error_code ec = readHead(s, buf, p);
    if (ec) {
      auto refusal = refusalOf(ec);
      if (refusal && refusal->status != 400 && refusal->status != 431) std::abort();
      return 0;
    }
    if (auto refusal = framingRefusal(p)) {
      if (refusal->status != 400 && refusal->status != 501) std::abort();
      return 0;
    }
    if (p.get().count(http::field::transfer_encoding) != 0 && !p.chunked()) std::abort();
    Request req = requestOf(p.get());
    (void)req.header("Host");
    (void)req.header("Authorization");
    bool expectContinue = p.get().version() >= 11 && equalFold(req.header("Expect"), "100-continue");
    for (const char* name : kQueryNames) (void)req.queryParam(name);

    BasicWireBody<MemStream> body(s, buf, p, expectContinue);
    std::optional<uint64_t> declared = body.declaredLength();
    uint64_t got = 0;
    auto st = body.readTo(limit, [&](std::string_view part) -> pv::Status {
      if (part.size() > (64u << 10)) std::abort();
      got += part.size();
      return {};
    });
    if (got > limit) std::abort();
    if (st && declared && *declared != got) std::abort();
    if (!st || !body.complete() || !p.get().keep_alive()) return 0;
  }
}
