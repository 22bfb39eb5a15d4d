// libFuzzer target: the route bodies of the service's API and its configuration line. The first
// input byte chooses a POST route of the route table (or, past the last one, the configuration
// line); the rest up to the first line feed is the request's query, the rest after it the body.
// The request passes the guard (host and token are right) and goes through Server::handle as the
// HTTP server hands it on: the body reader with its 1 MiB limit, the JSON reader, the route's own
// decoding and checks, and the WA call (a fake that answers every call). The configuration line
// goes through parseConfig as the service's start reads it.
// Oracles: every answer is a status of the API with a body; nothing throws.
#include "services/wa/config.hpp"
#include "services/wa/server.hpp"
#include "services/wa/tests/fixture.hpp"

#include <fcntl.h>

#include <string_view>

using namespace pv::wa;

namespace {

constexpr const char* kRoutes[] = {
    "/v1/ack",           "/v1/send",  "/v1/send-media", "/v1/send-share", "/v1/edit",    "/v1/revoke",
    "/v1/delete-for-me", "/v1/react", "/v1/read",       "/v1/chatstate",  "/v1/history", "/v1/media",
    "/v1/check",         "/v1/chat",  "/v1/resolve",    "/v1/picture",    "/v1/pair",    "/v1/logout"};
constexpr size_t kRouteCount = sizeof kRoutes / sizeof kRoutes[0];

struct Rig {
  test::TempDir dir;
  std::shared_ptr<tandri::sqldb::DB> db = test::openTestDB(dir);
  Queue q{*db};
  test::FakeWA wa;
  Logger log{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  Server server{pv::view(test::kToken), 8123, wa, q, log, Settings{}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t route = data[0] % (kRouteCount + 1);
  if (route == kRouteCount) {
    (void)parseConfig(rest);
    return 0;
  }
  const size_t nl = rest.find('\n');
  Request r;
  r.method = "POST";
  r.path = kRoutes[route];
  if (nl != std::string_view::npos) {
    r.query = std::string(rest.substr(0, nl));
    r.body = std::string(rest.substr(nl + 1));
  } else {
    r.body = std::string(rest);
  }
  r.headers = {{"Host", "127.0.0.1:8123"}, {"Authorization", "Bearer " + test::kToken}};
  BufferedResponse w;
  rig.server.handle(r, w);
  if (w.status < 200 || w.status > 599) __builtin_trap();
  rig.wa.calls.clear();
  return 0;
}
