#include "testing/wsserver/test_ca.hpp"

#include "common/format.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tandri::testing {

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

pv::Result<TestCA> TestCA::make(const std::string& commonName, const std::vector<std::string>& extraDNSNames) {
  std::string tmpl = (fs::temp_directory_path() / "pv-testca-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return pv::fail("mkdtemp failed");
  fs::path dir = tmpl;
  struct Cleanup {
    fs::path d;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  } cleanup{dir};
  {
    std::ofstream ext(dir / "san.ext");
    std::string names;
    for (const auto& n : extraDNSNames) names += ",DNS:" + n;
    ext << "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost" << names << "\n"
           "basicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n";
  }
  const std::string d = dir.string();
  const std::string cmds[] = {
      pv::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj %q "
                 "-keyout %s/ca.key -out %s/ca.pem",
                 "/CN=" + commonName, d, d),
      pv::format("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
                 "-keyout %s/server.key -out %s/server.csr",
                 d, d),
      pv::format("openssl x509 -req -in %s/server.csr -CA %s/ca.pem -CAkey %s/ca.key -CAcreateserial -days 2 "
                 "-extfile %s/san.ext -out %s/server.pem",
                 d, d, d, d, d),
  };
  for (const auto& c : cmds) {
    std::string quiet = c + " >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) return pv::fail(pv::format("test CA: command failed: %s", c));
  }
  TestCA ca{readFile(dir / "ca.pem"), readFile(dir / "server.pem"), readFile(dir / "server.key")};
  if (ca.caCertPEM.empty() || ca.serverCertPEM.empty() || ca.serverKeyPEM.empty()) return pv::fail("test CA: empty output");
  return ca;
}

}  // namespace tandri::testing
