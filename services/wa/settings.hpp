// Every duration of the service in one record, and the clock they are measured on, so tests can
// shrink seconds to milliseconds.
#pragma once

#include "tandri/client_settings.hpp"
#include "tandri/util/clock.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace pv::wa {

// Profile picture downloads (the rules are in lookups.hpp).
struct PictureHTTP {
  tandri::Duration timeout = std::chrono::seconds(30);
  // Test builds only: an extra trusted CA (PEM) and curl "host:port:address" overrides, so a
  // loopback server can stand in for a picture host, and the loopback host 127.0.0.1 allowed as
  // a picture host (the loopback chat server's media host). The product leaves all three unset.
  std::string testExtraCAPEM;
  std::vector<std::string> testResolve;
  bool testLoopbackHost = false;
};

struct Settings {
  // Comment line ": ping" on an event stream that had nothing to send for this long.
  tandri::Duration ping = std::chrono::seconds(15);
  // Time allowed for reading one request's headers; no other time-out is set.
  tandri::Duration headerTimeout = std::chrono::seconds(10);
  // How long a connection closed with unread input goes on discarding what the client sends, so
  // that the client reads its answer before the close.
  tandri::Duration closeLinger = std::chrono::seconds(2);
  // How long a graceful shutdown waits for requests in progress.
  tandri::Duration shutdownGrace = std::chrono::seconds(5);
  // The longest wait of "POST /v1/media" for the phone's answer to a media retry.
  tandri::Duration mediaRetryWait = std::chrono::seconds(90);
  PictureHTTP picture;
  // The protocol client's durations (the chat connection's dial and handshake bounds among them).
  tandri::ClientSettings client;
  tandri::Clock* clock = &tandri::Clock::real();
};

}  // namespace pv::wa
