// Seed writer of the URL target: `url_fuzz_seeds <dir>` writes one input per file: the scheme
// URLs, navigation URLs and download names of the launch and web-policy tests.
#include "common/fuzz_seeds.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string> seeds = {
      "postvine://open?path=/settings",
      "postvine://open?x=1&path=%2Ft%2Fa%3Fb%3D1&path=/second",
      "postvine://open?path=//evil.test/",
      "postvine://open?path=/a%5Cb",
      "postvine://open?path=https://evil.test/",
      "postvine://open",
      "postvine:open?path=/t/abc?x=1#y",
      "postvine://open?path=%2",
      "Postvine://open?path=/settings",
      "https://app.test/?path=/settings",
      "https://app.test:443/x",
      "https://app.test:8443/x",
      "http://app.test/x",
      "https://APP.test:443/b?x#y",
      "http://app.test:80/",
      "https://other.test/",
      "about:blank",
      "mailto:ann@a.example",
      "javascript:alert(1)",
      "../../x.zip",
      ".profile",
      "Report.pdf",
      "a/b/",
  };
  return pv::fuzz::writeSeeds(argc, argv, seeds);
}
