// A test build of `Postvine WhatsApp` that talks to a chat server of the test's choosing:
//
//   postvine-wa-loopback --endpoint wss://127.0.0.1:PORT/ws/chat --ca CA.pem --root-key HEX
//                        [--media-retry-wait MS] [--connect-timeout MS] [--picture-hosts loopback]
//                        [--kill-at-write N] [version]
//
// The three options replace the chat endpoint, the TLS trust of its dial (only the given CA) and
// the certificate chain's root key; everything after them is exactly the product's start-up. The
// product itself has no way to change these: only this program, which never ships, calls
// ChatEndpoint::useForTesting. The CA file may hold several certificates (the chat server's and a
// media host's); --media-retry-wait shortens the media route's wait for the phone and
// --connect-timeout the bound of one dial of the chat endpoint;
// "--picture-hosts loopback" lets profile pictures come from https://127.0.0.1 (the loopback
// server's media host) too, trusting the CA file, where the product takes only the WhatsApp
// network's hosts. "--kill-at-write N" puts the fault layer (testing/faultvfs) under the
// database, in kill mode: once the program gets SIGUSR2 it writes "armed" on its standard output
// and dies with SIGKILL before the Nth file write after that, so a test can end it at every
// write of a road in turn.
#include "common/encoding.hpp"
#include "services/wa/run.hpp"
#include "services/wa/version.hpp"
#include "tandri/client_settings.hpp"
#include "testing/faultvfs/faultvfs.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

int usage(const char* why) {
  std::fprintf(
      stderr,
      "postvine-wa-loopback: %s\nusage: postvine-wa-loopback --endpoint URL --ca FILE --root-key HEX "
      "[--media-retry-wait MS] [--connect-timeout MS] [--picture-hosts loopback] [--kill-at-write N] [version]\n",
      why);
  return 64;
}

int64_t killAt = 0;

void armKill(int) {
  pv::faultvfs::killAtWrite(killAt);
  (void)!::write(1, "armed\n", 6);
}

}  // namespace

// The schema files register on a thread of their own during the start (see run()), not before main.
extern "C" const bool tandriDeferSchemaRegistration = true;

int main(int argc, char** argv) {
  std::string endpoint, caFile, rootHex;
  bool loopbackPictures = false;
  pv::wa::Settings settings;
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    std::string_view opt = argv[i];
    if (opt == "--endpoint") {
      endpoint = argv[i + 1];
    } else if (opt == "--ca") {
      caFile = argv[i + 1];
    } else if (opt == "--root-key") {
      rootHex = argv[i + 1];
    } else if (opt == "--media-retry-wait") {  // milliseconds: tests shrink the 90 s wait for the phone
      settings.mediaRetryWait = std::chrono::milliseconds(std::atoll(argv[i + 1]));
    } else if (opt == "--picture-hosts") {
      if (std::string_view(argv[i + 1]) != "loopback") return usage("--picture-hosts takes only \"loopback\"");
      loopbackPictures = true;
    } else if (opt == "--connect-timeout") {  // milliseconds: one dial of the chat endpoint
      settings.client.connectTimeout = std::chrono::milliseconds(std::atoll(argv[i + 1]));
    } else if (opt == "--kill-at-write") {
      killAt = std::atoll(argv[i + 1]);
      if (killAt <= 0) return usage("--kill-at-write takes a count above 0");
    } else {
      break;
    }
  }
  if (endpoint.empty() || caFile.empty() || rootHex.empty()) return usage("--endpoint, --ca and --root-key are required");
  std::ifstream ca(caFile);
  if (!ca) return usage("cannot read the CA file");
  std::stringstream pem;
  pem << ca.rdbuf();
  auto root = pv::hexDecode(rootHex);
  if (!root || root->size() != 32) return usage("the root key must be 64 hex digits");

  if (loopbackPictures) {
    settings.picture.testLoopbackHost = true;
    settings.picture.testExtraCAPEM = pem.str();
  }

  tandri::ChatEndpoint e = tandri::ChatEndpoint::current();
  e.URL = endpoint;
  std::copy(root->begin(), root->end(), e.RootKey.begin());
  e.HTTP = tandri::HTTPClient{false, pem.str()};
  tandri::ChatEndpoint::useForTesting(std::move(e));

  if (killAt > 0) {
    // Before the database opens: the encrypting layer then stacks on the default, this one.
    pv::faultvfs::install("pvwa-kill", true);
    struct sigaction sa {};
    sa.sa_handler = armKill;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, nullptr);
  }

  if (i < argc && std::string_view(argv[i]) == "version") {
    std::string line = std::string("postvine wa ") + pv::wa::Version + "\n";
    return ::write(1, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
  }
  int status = pv::wa::run(0, 1, 2, settings);
  std::_Exit(status);  // as the product: open streams still hold connection tasks
}
