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
// One contact lives on the server: 15550001234@s.whatsapp.net (LID 15550001234000@lid, one
// device), a fake peer with a published bundle. Messages sent to it are acknowledged and
// decrypted, and each text is printed on standard error: "peer 15550001234: got \"...\"".
#include "common/encoding.hpp"
#include "testing/fakepeer/fake_peer.hpp"
#include "testing/fakewa/directory.hpp"
#include "testing/fakewa/fake_wa.hpp"

#include "waE2E/WAWebProtobufsE2E.pb.h"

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
  // The contact: usync knows it, the bundle fetch serves its keys, messages to it are read.
  using tandri::ParseJID;
  const tandri::JID pn = ParseJID("15550001234@s.whatsapp.net").value();
  const tandri::JID lid = ParseJID("15550001234000@lid").value();
  tandri::testing::FakePeer peer(lid);
  peer.publishBundle(**server);
  tandri::testing::FakeWA* srv = server->get();
  (*server)->addStanzaHandler([&peer, lid, srv](int conn, const tandri::Node& n) {
    if (n.Tag != "message") return tandri::testing::IqReply::builtin();
    const tandri::AttrValue* to = n.Attrs ? n.Attrs->find("to") : nullptr;
    const auto* toJID = to ? std::get_if<tandri::JID>(to) : nullptr;
    if (!toJID || toJID->ToNonAD() != lid) return tandri::testing::IqReply::builtin();
    tandri::JID from;
    for (const auto& c : srv->connections())
      if (c.index == conn && c.handshake)
        from = tandri::JID{std::to_string(c.handshake->username), 0, static_cast<uint16_t>(c.handshake->device), 0, "s.whatsapp.net"};
    auto parts = peer.decryptStanza(n, from);
    if (!parts) {
      std::fprintf(stderr, "peer 15550001234: cannot decrypt: %s\n", parts.error().message().c_str());
    } else {
      for (const auto& p : *parts) {
        WAWebProtobufsE2E::Message m;
        if (!m.ParseFromArray(p.plaintext.data(), static_cast<int>(p.plaintext.size()))) continue;
        std::string text = m.has_extendedtextmessage() ? m.extendedtextmessage().text() : m.conversation();
        std::fprintf(stderr, "peer 15550001234: got \"%s\"\n", text.c_str());
      }
    }
    return tandri::testing::IqReply::builtin();
  });
  tandri::testing::FakeDirectory directory(**server);
  directory.setLID(pn, lid);
  directory.setDevices(lid, {{0, false}});

  std::printf("url %s\nca %s\nroot-key %s\n", (*server)->url().c_str(), (*server)->caFile().c_str(),
              pv::hexEncode((*server)->rootPublicKey()).c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*server)->stop();
  return 0;
}
