// fakewa: serves the loopback chat server until SIGINT or SIGTERM. Test-only, never installed.
// A SIGINT that was ignored when it started (a shell's background job) stays ignored, so that a
// Ctrl-C at the terminal leaves it serving until whoever started it has stopped its clients.
//
//   fakewa [--port N] [--host 127.0.0.1|::1] [--phone]
//
// Once it listens it prints exactly three lines on standard output, then nothing more:
//   url wss://127.0.0.1:<port>/ws/chat
//   ca <path of a PEM file with the test CAs of the chat server and of its media host>
//   root-key <64 lower-case hex digits: the root public key of the certificate chain>
// Every connection runs the default script: the handshake with a good chain, "success", and the
// built-in answers. Exit status 0 after a signal, 2 for a bad command line, 1 when it cannot
// start.
//
// Two contacts live on the server (testing/fakewa/world.hpp): 15550001234@s.whatsapp.net (LID
// 15550001234000@lid) and 15550005678@s.whatsapp.net (LID 15550005678000@lid), one device each,
// fake peers with published bundles, both members of the group 120363000000000001@g.us; the
// directory finds them (device lists, "POST /v1/check"), the first has a profile picture. Messages
// sent to them, directly or to the group, are acknowledged and decrypted, and each text is printed
// on standard error: "peer 15550001234: got \"...\"" (" in 120363000000000001@g.us" for the
// group), as is each other kind a user sends: "got an edit of <id>: \"...\"", "got a reaction
// <emoji> to <id>", "got a revoke of <id>", "got a contact \"<name>\"", "got a location
// <lat>,<lng> \"<name>\"". A read receipt, to a contact or to the peer below, is printed as
// "peer <user>: read <id>…". Their keys are new with every run; a message a contact cannot decrypt (from a session of
// an earlier run) is answered with retry receipts, from the second on with its keys. A media host
// (testing/mediahost) is named in the media-connection answer; media sent to the contact is
// downloaded from it and checked: "peer 15550001234: got image image/jpeg, N bytes, downloaded
// and checked".
//
// Commands on standard input, one a line (the outcome of each goes to standard error; end of
// input just ends the commands):
//   text <words…>    the fake peer 5550100:1@s.whatsapp.net (LID 5550100000@lid) sends the words
//                    as a text message to the device of the newest logged-in connection
//                    ("fakewa: ...")
//   image [<file>]   the same peer sends a JPEG (the file's bytes, or made-up JPEG bytes) as an
//                    image message, sealed and stored on the media host first
//                    ("fakewa: sent FAKEWA<n> (image/jpeg, N bytes)")
// The server keeps the account's app-state collections (testing/fakeappstate): patches a device
// sends are stored and served to the account's other devices.
// With --phone the server also has a fake phone (testing/fakephone): an unpaired device gets
// pairing codes; a device of the account gets the account's app-state key at its first login
// (and a device linked here the initial history, inline); the phone answers the device's history
// requests ("POST /v1/history") with made-up older messages of the chat, on the media host unless
// told otherwise. It reports as "phone: ...":
//   scan <QR text>                                  scan a code the service showed
//   fault none|wrong-hmac|bad-signature|refuse     the fault of the following scans
//   history inline|hosted                           how the following history answers travel
//   appstate                                        the phone reads the collections' new patches
//                                                   with the account's key, each checked (MACs,
//                                                   LTHash), and prints their mutations
#include "common/encoding.hpp"
#include "testing/fakeappstate/other_device.hpp"
#include "testing/fakepeer/fake_peer.hpp"
#include "testing/fakepeer/stanzas.hpp"
#include "testing/fakephone/fake_phone.hpp"
#include "testing/fakewa/fake_wa.hpp"
#include "testing/fakewa/world.hpp"
#include "testing/mediahost/media_host.hpp"
#include "testing/peermedia/peer_media.hpp"
#include "tandri/proto/runtime.hpp"
#include "waE2E/WAWebProtobufsE2E.pb.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

using tandri::testing::FakePhone;
using tandri::testing::FakeWA;

// The device of the newest connection whose handshake logged a device in.
std::optional<tandri::JID> newestDevice(const FakeWA& server) {
  auto conns = server.connections();
  for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
    if (it->handshake && !it->handshake->registration) {
      return tandri::NewADJID(std::to_string(it->handshake->username), 0, static_cast<uint8_t>(it->handshake->device));
    }
  }
  return std::nullopt;
}

void phoneScan(FakePhone& phone, const std::string& code, size_t& scans) {
  if (auto st = phone.scan(code); !st) {
    std::fprintf(stderr, "phone: scan refused: %s\n", st.error().message().c_str());
    return;
  }
  auto answer = phone.waitAnswer(scans++, std::chrono::seconds(30));
  if (!answer) {
    std::fprintf(stderr, "phone: no answer from the companion\n");
  } else if (answer->confirmed) {
    std::fprintf(stderr, "phone: linked %s (LID %s)\n", answer->device.toString().c_str(), answer->lid.toString().c_str());
  } else if (answer->errorCode) {
    std::fprintf(stderr, "phone: companion refused: %lld %s\n", static_cast<long long>(answer->errorCode),
                 answer->errorText.c_str());
  } else {
    std::fprintf(stderr, "phone: unsound confirmation: %s\n", answer->problem.c_str());
  }
}

// The media side: the host, and the CA file that trusts it and the chat server.
struct Media {
  std::unique_ptr<tandri::testing::MediaHost> host;
  std::string caPEM, caFile;
  int stored = 0;
};

// What the contact does with a media message: download, check, report.
void receiveMedia(Media& media, const std::string& user, const WAWebProtobufsE2E::Message& m) {
  auto ref = tandri::testing::mediaRefOf(m);
  if (!ref) return;
  auto got = tandri::testing::fetchMedia(media.host->hostname(), media.caPEM, *ref);
  if (!got) {
    std::fprintf(stderr, "peer %s: got %s %s, cannot download: %s\n", user.c_str(), ref->record.c_str(),
                 ref->mimetype.c_str(), got.error().message().c_str());
    return;
  }
  std::fprintf(stderr, "peer %s: got %s %s, %zu bytes, downloaded and checked\n", user.c_str(), ref->record.c_str(),
               ref->mimetype.c_str(), got->size());
}

// The image message of `plain`, sealed and stored on the media host.
pv::Result<std::string> imageMessage(Media& media, const std::string& plain) {
  auto sealed = tandri::testing::sealMedia(pv::view(plain), "WhatsApp Image Keys");
  std::string path = "/m/fakewa-" + std::to_string(++media.stored);
  media.host->put(path, sealed.file);
  WAWebProtobufsE2E::Message m;
  auto* img = m.mutable_imagemessage();
  img->set_url("https://" + media.host->hostname() + path + "?ccb=1");
  img->set_directpath(path + "?ccb=1");
  img->set_mimetype("image/jpeg");
  img->set_mediakey(std::string(pv::text(sealed.mediaKey)));
  img->set_fileencsha256(std::string(pv::text(sealed.fileEncSHA256)));
  img->set_filesha256(std::string(pv::text(sealed.fileSHA256)));
  img->set_filelength(plain.size());
  auto encoded = tandri::proto::encode(m);
  if (!encoded) return pv::fail(encoded.error());
  return std::string(pv::text(*encoded));
}

// The fake peer's LID: the server names it ("sender_lid") on every message of the peer, as it
// does for a sender addressed by phone number whose LID it knows.
const std::map<std::string, std::string> kPeerLID{{"sender_lid", "5550100000@lid"}};

// The "image" command: `file`'s bytes (made-up JPEG bytes when empty) from the peer to the device
// of the newest logged-in connection.
void sendImage(FakeWA& server, Media& media, tandri::testing::FakePeer& peer,
               std::optional<tandri::testing::PeerLink>& link, const std::string& file, const std::string& id) {
  auto device = newestDevice(server);
  if (!device) {
    std::fprintf(stderr, "fakewa: no device is logged in\n");
    return;
  }
  if (!link || link->client() != *device) link.emplace(server, peer, *device);
  std::string plain = tandri::testing::jpegLike(40000);
  if (!file.empty()) {
    std::ifstream f(file, std::ios::binary);
    std::stringstream bytes;
    bytes << f.rdbuf();
    if (!f || bytes.str().empty()) {
      std::fprintf(stderr, "fakewa: cannot read %s\n", file.c_str());
      return;
    }
    plain = bytes.str();
  }
  auto msg = imageMessage(media, plain);
  auto sent = msg ? link->sendPlaintext(id, pv::toBytes(*msg), kPeerLID) : pv::Result<tandri::Node>(pv::fail(msg.error()));
  if (!sent) {
    std::fprintf(stderr, "fakewa: %s\n", sent.error().message().c_str());
    return;
  }
  std::fprintf(stderr, "fakewa: sent %s (image/jpeg, %zu bytes)\n", id.c_str(), plain.size());
}

// The "appstate" command: the phone, as another own device with the account's key, reads what
// the collections hold that it has not read yet.
void readAppState(tandri::testing::FakeAppState& appState, tandri::testing::OtherDevice& reader) {
  for (const auto& name : tandri::appstate::AllPatchNames) {
    auto got = reader.read(appState, name);
    if (!got) {
      std::fprintf(stderr, "phone: %s: %s\n", std::string(name.str()).c_str(), got.error().message().c_str());
      continue;
    }
    for (const auto& m : *got) {
      std::string index = tandri::testing::indexText(m);
      std::fprintf(stderr, "phone: %s v%llu %s %s\n", std::string(name.str()).c_str(), static_cast<unsigned long long>(m.PatchVersion),
                   m.Operation == tandri::appstate::SyncdMutation::SET ? "set" : "remove", index.c_str());
    }
  }
}

// Reads the commands until standard input ends; `phone` may be null (no --phone).
void readCommands(FakeWA* server, FakePhone* phone, Media* media, tandri::testing::FakeAppState* appState) {
  using tandri::testing::PhoneFault;
  const std::map<std::string, PhoneFault> faults = {{"none", PhoneFault::None},
                                                    {"wrong-hmac", PhoneFault::WrongHMAC},
                                                    {"bad-signature", PhoneFault::BadAccountSignature},
                                                    {"refuse", PhoneFault::RefuseConfirmation}};
  tandri::testing::FakePeer peer(tandri::ParseJID("5550100:1@s.whatsapp.net").value());
  std::optional<tandri::testing::PeerLink> link;
  int texts = 0;
  size_t scans = 0;
  tandri::testing::OtherDevice reader;
  const auto key = tandri::testing::loopbackAppStateKey();
  reader.addKey(key.keyID, key.keyData);
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    if (phone && line.rfind("scan ", 0) == 0) {
      phoneScan(*phone, line.substr(5), scans);
    } else if (phone && line.rfind("fault ", 0) == 0 && faults.count(line.substr(6))) {
      phone->setFault(faults.at(line.substr(6)));
      std::fprintf(stderr, "phone: fault %s\n", line.substr(6).c_str());
    } else if (phone && (line == "history inline" || line == "history hosted")) {
      phone->messages()->setOnDemand(line == "history inline" ? tandri::testing::HistoryDelivery::Inline
                                                              : tandri::testing::HistoryDelivery::Hosted);
      std::fprintf(stderr, "phone: history answers %s\n", line.c_str() + 8);
    } else if (phone && line == "appstate") {
      readAppState(*appState, reader);
    } else if (line.rfind("text ", 0) == 0) {
      auto device = newestDevice(*server);
      if (!device) {
        std::fprintf(stderr, "fakewa: no device is logged in\n");
        continue;
      }
      if (!link || link->client() != *device) link.emplace(*server, peer, *device);
      std::string id = "FAKEWA" + std::to_string(++texts);
      auto sent = link->sendText(id, line.substr(5), kPeerLID);
      std::fprintf(stderr, sent ? "fakewa: sent %s\n" : "fakewa: %s\n", sent ? id.c_str() : sent.error().message().c_str());
    } else if (line == "image" || line.rfind("image ", 0) == 0) {
      sendImage(*server, *media, peer, link, line.size() > 6 ? line.substr(6) : "", "FAKEWA" + std::to_string(++texts));
    } else {
      std::fprintf(stderr, "fakewa: unknown command %s\n", line.c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  tandri::testing::FakeWAOptions opts;
  bool withPhone = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--phone") {
      withPhone = true;
    } else if ((a == "--port" || a == "--host") && i + 1 < argc) {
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
      std::fprintf(stderr, "usage: fakewa [--port N] [--host 127.0.0.1|::1] [--phone]\n");
      return 2;
    }
  }
  // Block the signals before any thread starts, so that only sigwait below receives them (a
  // blocked signal is queued even when ignored: an ignored SIGINT must stay out of the set).
  struct sigaction inherited {};
  sigaction(SIGINT, nullptr, &inherited);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  if (inherited.sa_handler != SIG_IGN) sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto server = FakeWA::start(opts);
  if (!server) {
    std::fprintf(stderr, "fakewa: %s\n", server.error().message().c_str());
    return 1;
  }
  // The media host, named in the media-connection answer, on a CA of its own.
  Media media;
  {
    auto served = tandri::testing::serveMediaHost(**server, "fakewa media host");
    if (!served) {
      std::fprintf(stderr, "fakewa: media host: %s\n", served.error().message().c_str());
      return 1;
    }
    media.host = std::move(served->host);
    media.caPEM = served->caPEM;
    media.caFile = (std::filesystem::path((*server)->caFile()).parent_path() / "ca-with-media.pem").string();
    std::ofstream(media.caFile) << media.caPEM;
  }
  tandri::testing::FakeAppState appState(**server);
  // The phone before the world, whose directory acknowledges (and so ends the asking for) every
  // message: the phone reads the device's history requests.
  std::unique_ptr<FakePhone> phone;
  if (withPhone) {
    tandri::testing::FakePhoneOptions opts;
    // One account across runs, as a phone keeps its account while the server restarts: a device
    // linked in an earlier run trusts the phone's identity in this one.
    tandri::Key32 accountPriv{};
    std::copy_n("loopback account key, every run!", 32, accountPriv.begin());
    accountPriv[0] &= 248;  // clamped, as the keys the Signal library signs with are
    accountPriv[31] = (accountPriv[31] & 127) | 64;
    opts.accountKey = tandri::NewKeyPairFromPrivateKey(accountPriv);
    tandri::testing::PhonePeerOptions peer;
    peer.media = media.host.get();
    peer.onDemand = tandri::testing::HistoryDelivery::Hosted;
    peer.report = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    opts.messages = std::move(peer);
    phone = std::make_unique<FakePhone>(**server, std::move(opts));
  }
  // The contacts, their group, pictures and directory.
  tandri::testing::LoopbackWorld world(**server, *media.host, [&media](const std::string& user, pv::ByteView plain) {
    WAWebProtobufsE2E::Message m;
    if (!tandri::proto::decode(plain, m) || !tandri::testing::mediaRefOf(m)) return false;
    receiveMedia(media, user, m);
    return true;
  });
  std::printf("url %s\nca %s\nroot-key %s\n", (*server)->url().c_str(), media.caFile.c_str(),
              pv::hexEncode((*server)->rootPublicKey()).c_str());
  std::fflush(stdout);
  std::thread(readCommands, server->get(), phone.get(), &media, &appState).detach();
  int sig = 0;
  sigwait(&stopSignals, &sig);
  media.host->stop();
  (*server)->stop();
  // The command reader may still be blocked on standard input: leave without destroying the
  // phone and the peer under it.
  std::fflush(stderr);
  std::_Exit(0);
}
