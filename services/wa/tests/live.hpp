// The API served over a real loopback socket in-process, with the fake WA and a captured log.
#pragma once

#include "services/wa/httpserver.hpp"
#include "services/wa/server.hpp"
#include "services/wa/tests/client.hpp"
#include "services/wa/tests/fixture.hpp"

namespace pv::wa::test {

class Live {
 public:
  Live(const test::TempDir& dir, Settings s) : db(test::openTestDB(dir)), q(*db) {
    auto l = HttpServer::listen(0, s);
    if (!l) throw std::runtime_error(l.error().message());
    http = std::move(*l);
    api = std::make_unique<Server>(pv::view(kToken), http->port(), wa, q, *cap.log, s);
    http->serve([this](const Request& r, ResponseWriter& w) { api->handle(r, w); });
  }
  ~Live() { http->close(); }
  int port() const { return http->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string get(const std::string& target) const { return RawClient::request("GET", target, host(), "Bearer " + kToken); }
  std::string post(const std::string& target, const std::string& body) const {
    return RawClient::request("POST", target, host(), "Bearer " + kToken, body);
  }

  std::shared_ptr<tandri::sqldb::DB> db;
  Queue q;
  test::FakeWA wa;
  test::CapturedLog cap;
  std::unique_ptr<HttpServer> http;
  std::unique_ptr<Server> api;
};

// Short header time-out and shutdown grace; the ping only when a test asks for it.
inline Settings fast(tandri::Duration ping = std::chrono::seconds(60)) {
  using namespace std::chrono_literals;
  Settings s;
  s.ping = ping;
  s.headerTimeout = 300ms;
  s.shutdownGrace = 300ms;
  return s;
}

}  // namespace pv::wa::test
