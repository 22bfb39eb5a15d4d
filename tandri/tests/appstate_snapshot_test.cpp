// A full sync whose snapshot lies on a media host: the loopback server answers the snapshot fetch
// with an ExternalBlobReference, the client downloads it through the media download (the media
// connection of the loopback server, the test media host), verifies and applies it, then the
// patch after it. The blob is sealed here as media with the app-state keys' info, by hand.
#include "tandri/client.hpp"

#include "tandri/appstate/tests/support.hpp"
#include "tandri/proto/runtime.hpp"
#include "tandri/store/sqlstore/container.hpp"
#include "tandri/store/sqlstore/upgrades/tests/temp_db.hpp"
#include "tandri/tests/recording_logger.hpp"
#include "testing/devices/linked_device.hpp"
#include "testing/fakeappstate/fake_appstate.hpp"
#include "testing/fakeappstate/other_device.hpp"
#include "testing/fakewa/fake_wa.hpp"
#include "testing/mediahost/media_host.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace tandri {
namespace {

using namespace std::chrono_literals;
using appstate::testsupport::hkdf;
using appstate::testsupport::hmac;

// Media encryption: keys = HKDF-SHA256(mediaKey, info, 112) -> IV 16, cipher key 32, MAC key 32;
// stored = AES-256-CBC(plain) || first 10 bytes of HMAC-SHA256(MAC key, IV || ciphertext).
pv::Bytes sealMedia(const pv::Bytes& plain, const pv::Bytes& mediaKey, std::string_view info) {
  const pv::Bytes k = hkdf(mediaKey, info, 112);
  pv::Bytes ct(plain.size() + 16);
  int n1 = 0, n2 = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, k.data() + 16, k.data());
  EVP_EncryptUpdate(c, ct.data(), &n1, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, ct.data() + n1, &n2);
  EVP_CIPHER_CTX_free(c);
  ct.resize(static_cast<size_t>(n1 + n2));
  const pv::Bytes mac = hmac(EVP_sha256(), pv::ByteView(k.data() + 48, 32),
                             appstate::testsupport::cat({pv::ByteView(k.data(), 16), ct}));
  ct.insert(ct.end(), mac.begin(), mac.begin() + 10);
  return ct;
}

std::string sha256(const pv::Bytes& b) {
  std::string out(32, '\0');
  SHA256(b.data(), b.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

TEST(AppStateSnapshot, AnExternalSnapshotIsDownloadedVerifiedAndApplied) {
  const Context bg = Context::background();
  auto ca = testing::TestCA::make("App State Media CA");
  ASSERT_TRUE(ca);
  auto host = testing::MediaHost::start(*ca);
  ASSERT_TRUE(host) << host.error().message();
  auto fw = testing::FakeWA::start({});
  ASSERT_TRUE(fw) << fw.error().message();
  auto server = std::move(*fw);
  auto conn = testing::serveMediaConn(*server);
  testing::updateMediaConn(conn, [&](auto& c) { c.hosts = {(*host)->hostname()}; });
  ChatEndpoint::useForTesting({server->url(), "https://web.whatsapp.com", server->rootPublicKey(),
                               HTTPClient{false, server->caPEM() + ca->caCertPEM}});
  testing::FakeAppState appState(*server);

  const pv::Bytes keyID = {0, 0, 0, 0, 0x4D};
  const pv::Bytes keyData = pv::toBytes("snapshot key");
  testing::OtherDevice other;
  other.addKey(keyID, keyData);
  const JID chat = ParseJID("5550070@s.whatsapp.net").value();
  const TimePoint now = Clock::real().now();
  auto snap = other.snapshot(appState, appstate::BuildArchive(chat, true, {}, std::nullopt, now), keyID);
  ASSERT_TRUE(snap) << snap.error().message();
  auto mute = appstate::BuildMuteAbs(chat, true, std::nullopt);
  mute.Type = WAPatchRegularLow;  // patch 2 of the same collection, after the snapshot
  ASSERT_TRUE(other.push(appState, mute, keyID));

  // The snapshot on the media host, named by its reference.
  const pv::Bytes plain = proto::encode(*snap).value();
  const pv::Bytes mediaKey(32, 0x42);
  const pv::Bytes stored = sealMedia(plain, mediaKey, "WhatsApp App State Keys");
  (*host)->put("/v/t62.1-24/app-state-snapshot", stored);
  WAWebProtobufsServerSync::ExternalBlobReference ref;
  ref.set_mediakey(std::string(pv::text(mediaKey)));
  ref.set_directpath("/v/t62.1-24/app-state-snapshot?ccb=9");
  ref.set_filesizebytes(plain.size());
  ref.set_filesha256(sha256(plain));
  ref.set_fileencsha256(sha256(stored));
  appState.setSnapshot("regular_low", proto::encode(ref).value(), 1);

  tandri::store::testing::TempDB db;
  auto container = store::Container::NewWithDB(db.db, "sqlite3", nullptr).value();
  ASSERT_TRUE(container->Upgrade(bg));
  auto device = container->NewDevice();
  testing::markLinked(*device, ParseJID("1234567890:5@s.whatsapp.net").value());
  ASSERT_TRUE(container->PutDevice(bg, *device));
  ASSERT_TRUE(device->AppStateKeys->PutAppStateSyncKey(bg, keyID, {keyData, {}, 1}));
  auto log = std::make_shared<testsupport::RecordingLogger>();
  ClientSettings s;
  s.requestTimeout = 5s;
  s.mediaRetryStep = 1ms;
  auto cli = Client::NewClient(device, log, s);
  ASSERT_TRUE(cli->Connect());
  ASSERT_TRUE(cli->WaitForConnection(10s));

  auto st = cli->FetchAppState(bg, WAPatchRegularLow, true, false);
  ASSERT_TRUE(st) << st.error().message() << "\n" << log->dump();
  EXPECT_EQ(device->AppState->GetAppStateVersion(bg, "regular_low")->version, 2u);
  const auto settings = device->ChatSettings->GetChatSettings(bg, chat).value();
  EXPECT_TRUE(settings.Archived);  // from the snapshot
  EXPECT_FALSE(settings.Pinned);
  EXPECT_EQ(settings.MutedUntil, store::MutedForever());  // from the patch after it
  size_t gets = 0;
  for (const auto& r : (*host)->requests()) gets += r.method == "GET";
  EXPECT_EQ(gets, 1u);

  // A snapshot whose bytes were changed on the host is refused and nothing is stored.
  (*host)->setTamper(true);
  auto bad = cli->FetchAppState(bg, WAPatchRegularLow, true, false);
  EXPECT_FALSE(bad);
  EXPECT_EQ(device->AppState->GetAppStateVersion(bg, "regular_low")->version, 0u);
  cli->Disconnect();
}

}  // namespace
}  // namespace tandri
