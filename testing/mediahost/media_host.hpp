// MediaHost: a loopback HTTPS media host for the client's media tests (certificate from a TestCA,
// one request per connection, one thread per connection).
//
//   POST /mms/<type>/<token>?auth=A&token=T   stores the body when A is the host's credential and T
//                                            (and the path's token) is the URL-safe base64 of the
//                                            body's SHA-256; answers {"url","direct_path","handle",
//                                            "object_id"} with direct_path "/m/<n>?ccb=1"; 401 or 400
//                                            otherwise
//   GET <path>?…                             the bytes stored (or put) under <path>; 404 when none
//   DELETE /mms/<type>/<token>?…             200, recorded
//
// Faults, taken before the routes: the next `times` requests answer `status` (with "Retry-After"
// when given); tamper flips one byte of every download; stall sends the headers and half the body,
// then nothing until stop(); oversend follows every download's stored bytes with more, either
// declared in its Content-Length or sent without a length up to the close.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "testing/wsserver/test_ca.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tandri::testing {

class FakeWA;

struct MediaRequestRecord {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  size_t bodySize = 0;
};

class MediaHost {
 public:
  static pv::Result<std::unique_ptr<MediaHost>> start(const TestCA& ca, std::string auth = "media-auth");
  ~MediaHost();

  // "127.0.0.1:<port>", as the media connection names it.
  std::string hostname() const;
  const std::string& auth() const;
  void put(const std::string& path, pv::Bytes body);
  std::optional<pv::Bytes> stored(const std::string& path) const;
  void failNext(int status, int times, std::string retryAfter = "");
  void setTamper(bool on);
  void setStall(bool on);
  // `extra` bytes (zeros) after each download's stored file; 0 ends it.
  void setOversend(size_t extra, bool declared);
  // How many body bytes of the last oversent download the host could write before the client
  // stopped reading (counted in 64 KiB pieces; sockets buffer a few MiB beyond what was read).
  size_t lastOversentBody() const;
  // Drops stored bodies as they are uploaded (the body is still hashed and checked).
  void setDiscardUploads(bool on);
  std::vector<MediaRequestRecord> requests() const;
  void stop();

  struct Impl;

 private:
  explicit MediaHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What the loopback chat server answers to the "w:m" media_conn query; change it at any time.
struct MediaConnConfig {
  std::vector<std::string> hosts;
  std::string auth = "media-auth";
  int64_t ttl = 300;
  bool omitMaxBuckets = false;
  int queries = 0;  // how many were answered
  std::mutex m;     // the handler reads the fields under it
};
// Installs the answer on `server` (an extension handler that lives as long as the server).
std::shared_ptr<MediaConnConfig> serveMediaConn(FakeWA& server);
// Changes and reads from the test go through these (under the config's lock).
void updateMediaConn(const std::shared_ptr<MediaConnConfig>& cfg, const std::function<void(MediaConnConfig&)>& fn);
int mediaConnQueries(const std::shared_ptr<MediaConnConfig>& cfg);

// A media host on a test CA of its own, named in `server`'s media-connection answer.
struct ServedMediaHost {
  TestCA ca;
  std::unique_ptr<MediaHost> host;
  std::shared_ptr<MediaConnConfig> conn;
  std::string caPEM;  // trusts the chat server and the media host: what a client is given
};
pv::Result<ServedMediaHost> serveMediaHost(FakeWA& server, const std::string& caName = "Media Host CA");

}  // namespace tandri::testing
