// How the frame socket dials: TLS trust and the headers of the WebSocket opening handshake.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tandri {

// Header name → values, sent in this order (names as given; repeated values become repeated
// header lines).
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// Transport settings of the dial. Certificates are always verified (chain and host name); the
// trust anchors are the system store plus any extra PEM certificates given here (a test CA, a
// corporate root). A TLS-terminating proxy is not supported.
struct HTTPClient {
  bool systemRoots = true;
  std::string extraRootsPEM;
};

}  // namespace tandri
