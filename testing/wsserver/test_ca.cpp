/*
 * Builds a throwaway certificate authority and a server certificate by running openssl in a fresh
 * temporary folder. make writes an extension file, runs the commands in sequence and reads the
 * resulting PEM files into strings. The folder is deleted as make returns, on failure too, so the
 * caller holds only the in-memory text.
 */
#include "testing/wsserver/test_ca.hpp"

#include "common/format.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tandri::testing {

namespace {

namespace fs = std::filesystem;

// One word for the shell, whatever the text holds (a TMPDIR with a space or a quote).
std::string shellWord(const std::string& s) {
  // For example, a'b becomes 'a'\''b': the quoting closes, an escaped quote follows, and the
  // quoting resumes.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A file that cannot be opened reads as an empty string, which make turns into an error at its
// end.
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
    // The enclosing block closes this stream, so the contents are on disk before openssl reads
    // them.
    std::ofstream ext(dir / "san.ext");
    std::string names;
    for (const auto& n : extraDNSNames) names += ",DNS:" + n;
    ext << "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost" << names << "\n"
           "basicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n";
  }
  // Run inside the folder, so that its path stands once in each command, as one word.
  const std::string cmds[] = {
      pv::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj %s "
                 "-keyout ca.key -out ca.pem",
                 shellWord("/CN=" + commonName)),
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
      "-keyout server.key -out server.csr",
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile san.ext -out server.pem",
  };
  // Order matters: the signing command needs the CA pair from the first command and the request
  // from the second.
  for (const auto& c : cmds) {
    std::string quiet = "cd " + shellWord(dir.string()) + " && " + c + " >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) return pv::fail(pv::format("test CA: command failed: %s", c));
  }
  TestCA ca{readFile(dir / "ca.pem"), readFile(dir / "server.pem"), readFile(dir / "server.key")};
  if (ca.caCertPEM.empty() || ca.serverCertPEM.empty() || ca.serverKeyPEM.empty()) return pv::fail("test CA: empty output");
  return ca;
}

}  // namespace tandri::testing
