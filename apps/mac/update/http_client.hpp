// The self-update's HTTPS transport on libcurl: a GET into memory (never from a cache), a download
// to a file, and a HEAD probe. Certificates and host names are always verified; the only knob is an
// extra CA for tests, which replaces the system store rather than disabling checks. Redirects are
// followed to https addresses only. Thread-safe: every call uses its own handle. `cancel` ends
// every request in flight at once (it wakes the transfer's wait) and fails every later one.
#pragma once

#include "apps/mac/update/update_settings.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace postvine::update {

// Attached to errors of a completed exchange whose status was not 200.
struct HttpStatus {
  long code;
};

class HttpClient {
 public:
  // `testCAPEM`: certificates (PEM) trusted instead of the system store; empty in the product.
  explicit HttpClient(UpdateSettings settings = {}, std::string testCAPEM = {});

  // Body of a 200 response, at most maxFeedBytes; anything else fails.
  pv::Result<pv::Bytes> get(const std::string& url) const;
  // Writes the body of a 200 response to `file` (created or truncated), at most maxArchiveBytes
  // (a larger Content-Length is refused before the body). Ends on the idle, low-speed and
  // overall limits of the settings.
  pv::Status download(const std::string& url, const std::filesystem::path& file) const;
  // A HEAD request answered with any status counts as online.
  pv::Status probe(const std::string& url) const;
  // From any thread; for good: requests in flight fail with `cancelledError` and their files are
  // left to the caller, later requests fail with it before they connect.
  void cancel() const;
  static const pv::Error& cancelledError();

  struct Transfers;

 private:
  UpdateSettings settings_;
  std::string testCA_;
  std::shared_ptr<Transfers> transfers_;  // the requests in flight, so that cancel can wake them
};

}  // namespace postvine::update
