// A local https page origin for GUI tests: a test CA and a server certificate for "localhost"
// and 127.0.0.1, both generated at start, and a small HTTPS server on 127.0.0.1 that serves
//   GET  https://localhost:<port>/        the app page: posts actions, records replies and events
//   GET  https://127.0.0.1:<port>/frame   a cross-origin iframe that tries to post as well
//   GET  /redirect                        302 to https://127.0.0.1:<port>/away (another origin)
//   GET or POST /away                     a page of that other origin
//   POST /record                          stores the JSON body as one record
//   GET  /silent                          never answered
//   GET  /trickle                         a head and the start of a long body, then nothing more
// After its first actions the app page tries main-frame navigations that the app must refuse
// ("nav-start" records), posting "nav-<i>" after each, and ends with a "nav-done" record.
// Records are kept in arrival order; tests wait on them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace postvine::testing {

class PageOrigin {
 public:
  PageOrigin();
  ~PageOrigin();
  void start();
  int port() const;
  const std::string& serverCertificatePem() const;
  const std::string& caCertificatePem() const;
  std::vector<std::string> records() const;
  // Waits until `done(records)` holds; answers whether it did within `limit`.
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& done, std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace postvine::testing
