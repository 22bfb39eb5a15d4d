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
//
// Commands on standard input, one a line, to drive the receiving road by hand (the outcome of
// each goes to standard error; end of input just ends the commands):
//   text <words…>   the fake peer 5550100:1@s.whatsapp.net sends the words as a text message to
//                   the device of the newest logged-in connection
#include "common/encoding.hpp"
#include "testing/fakepeer/fake_peer.hpp"
#include "testing/fakepeer/stanzas.hpp"
#include "testing/fakewa/fake_wa.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

namespace {

// The device of the newest connection whose handshake logged a device in.
std::optional<tandri::JID> newestDevice(const tandri::testing::FakeWA& server) {
  auto conns = server.connections();
  for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
    if (it->handshake && !it->handshake->registration) {
      return tandri::NewADJID(std::to_string(it->handshake->username), 0, static_cast<uint8_t>(it->handshake->device));
    }
  }
  return std::nullopt;
}

void readCommands(tandri::testing::FakeWA* server) {
  tandri::testing::FakePeer peer(tandri::ParseJID("5550100:1@s.whatsapp.net").value());
  std::optional<tandri::testing::PeerLink> link;
  int n = 0;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind("text ", 0) != 0) {
      std::fprintf(stderr, "fakewa: unknown command (try: text <words>)\n");
      continue;
    }
    auto device = newestDevice(*server);
    if (!device) {
      std::fprintf(stderr, "fakewa: no device is logged in\n");
      continue;
    }
    if (!link || link->client() != *device) link.emplace(*server, peer, *device);
    std::string id = "FAKEWA" + std::to_string(++n);
    auto sent = link->sendText(id, line.substr(5));
    std::fprintf(stderr, sent ? "fakewa: sent %s\n" : "fakewa: %s\n", sent ? id.c_str() : sent.error().message().c_str());
  }
}

}  // namespace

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
  // Blocked in its read at exit; the process ends it.
  std::thread(readCommands, server->get()).detach();
  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*server)->stop();
  return 0;
}
