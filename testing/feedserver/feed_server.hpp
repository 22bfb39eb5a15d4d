// Loopback HTTPS server (certificate from a TestCA) serving fixed bodies by path, one request per
// connection. A route can be held until the test releases it, stall (send its headers and part of
// the body, then go silent until the server stops), drip its body a few bytes at a time, or
// declare a Content-Length other than its body's. Unknown paths answer 404. A response whose
// body the client stopped reading (the connection closed before the last byte) is counted.
#pragma once

#include "common/error.hpp"
#include "testing/wsserver/test_ca.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace postvine::testing {

struct Route {
  int status = 200;
  std::string body;
  bool held = false;          // answer only after release()
  long stallAfter = -1;       // >= 0: send this many body bytes, then nothing more
  long long declaredLength = -1;  // >= 0: the Content-Length sent, whatever the body's size
  std::size_t dripBytes = 0;      // > 0: the body in pieces of this size, dripEveryMs apart
  int dripEveryMs = 0;
};

class FeedServer {
 public:
  static pv::Result<std::unique_ptr<FeedServer>> start(const tandri::testing::TestCA& ca);
  ~FeedServer();

  void set(const std::string& path, Route route);
  void release();  // lets held routes answer, now and from then on
  // "https://127.0.0.1:<port><path>".
  std::string url(const std::string& path) const;
  int requests(const std::string& path) const;
  int requests() const;
  // Blocks until at least `n` requests were read in all.
  void awaitRequests(int n) const;
  // Waits up to `limit` until at least `n` responses to `path` were cut short by the client.
  bool awaitCutShort(const std::string& path, int n, std::chrono::milliseconds limit) const;
  void stop();

  struct Impl;

 private:
  explicit FeedServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace postvine::testing
