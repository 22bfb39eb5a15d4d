// A certificate authority made at test time (with the openssl command), and a server certificate
// it signs for 127.0.0.1, ::1 and localhost. Nothing is written outside a fresh temporary folder,
// which is removed when the value goes.
#pragma once

#include "common/error.hpp"

#include <string>

namespace tandri::testing {

struct TestCA {
  std::string caCertPEM;
  std::string serverCertPEM;  // chain: server certificate
  std::string serverKeyPEM;

  // `commonName` names the CA, so that two CAs are told apart in errors.
  static pv::Result<TestCA> make(const std::string& commonName = "Postvine Test CA");
};

}  // namespace tandri::testing
