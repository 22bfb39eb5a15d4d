// fakewa: serves the loopback chat server until SIGINT or SIGTERM. Test-only, never installed.
//
//   fakewa [--port N] [--host 127.0.0.1|::1]
//
// Once it listens it prints exactly three lines on standard output, then nothing more:
//   url wss://127.0.0.1:<port>/ws/chat
//   ca <path of the test CA's PEM file>
//   root-key <64 lower-case hex digits: the root public key of the certificate chain>
// Every connection runs the default script: the handshake with a good chain, "success", and the
// built-in answers. Exit status 0 after a signal, 2 for a bad command line, 1 when it cannot
// start.
#include "common/encoding.hpp"
#include "testing/fakewa/fake_wa.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  tandri::testing::FakeWAOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "--port" || a == "--host") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--host") {
        opts.host = v;
        continue;
      }
      char* end = nullptr;
      long port = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "fakewa: bad port %s\n", v.c_str());
        return 2;
      }
      opts.port = static_cast<uint16_t>(port);
    } else {
      std::fprintf(stderr, "usage: fakewa [--port N] [--host 127.0.0.1|::1]\n");
      return 2;
    }
  }
  // Block the signals before any thread starts, so that only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto server = tandri::testing::FakeWA::start(opts);
  if (!server) {
    std::fprintf(stderr, "fakewa: %s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("url %s\nca %s\nroot-key %s\n", (*server)->url().c_str(), (*server)->caFile().c_str(),
              pv::hexEncode((*server)->rootPublicKey()).c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*server)->stop();
  return 0;
}
