// A certificate authority made at test time (with the openssl command), and a server certificate
// it signs for 127.0.0.1, ::1 and localhost. Nothing is written outside a fresh temporary folder,
// which is removed when the value goes.
#pragma once

#include "common/error.hpp"

#include <string>
#include <vector>

namespace tandri::testing {

struct TestCA {
  std::string caCertPEM;
  std::string serverCertPEM;  // chain: server certificate
  std::string serverKeyPEM;

  // `commonName` names the CA, so that two CAs are told apart in errors.
  // `extraDNSNames` are certified besides 127.0.0.1, ::1 and localhost.
  static pv::Result<TestCA> make(const std::string& commonName = "Postvine Test CA",
                                 const std::vector<std::string>& extraDNSNames = {});
};

}  // namespace tandri::testing
