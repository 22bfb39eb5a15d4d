// "POST /v1/media" through the service program (its loopback build) against the loopback chat
// server and media host: media it does not hold, media that downloads (bytes, type and length),
// expired media without askPhone, and a phone that stays silent past the shortened wait. The
// stored file is sealed here with OpenSSL alone, as a sender would.
#include "common/encoding.hpp"
#include "services/wa/db.hpp"
#include "services/wa/media_store.hpp"
#include "services/wa/tests/client.hpp"
#include "services/wa/tests/fixture.hpp"
#include "services/wa/tests/loopback.hpp"
#include "services/wa/tests/proc.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "testing/mediahost/media_host.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include <fstream>

namespace pv::wa {
namespace {

using namespace std::chrono_literals;
using test::kToken;
using test::Proc;
using test::RawClient;
namespace fake = tandri::testing;

// The fixture seeds the database with this key and passes the same one in the service
// configuration, because both must open the same file.
const std::string kKey(64, 'e');

// The stored form of `plain` under `mediaKey` (image keys): CBC ciphertext ‖ 10-byte MAC.
pv::Bytes seal(const std::string& plain, const pv::Bytes& mediaKey) {
  // The HKDF output is cut by offset: bytes 0-15 are the IV, 16-47 the AES-256 key and 48-79 the
  // HMAC key. The last 32 bytes are not needed for sealing.
  pv::Bytes k(112);
  EVP_PKEY_CTX* h = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(h);
  EVP_PKEY_CTX_set_hkdf_md(h, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_key(h, mediaKey.data(), static_cast<int>(mediaKey.size()));
  // The info string ties the derived keys to the media kind, so it has to match the image message
  // stored in SetUp. With another string the service would derive different keys and reject the
  // file.
  std::string info = "WhatsApp Image Keys";
  EVP_PKEY_CTX_add1_hkdf_info(h, reinterpret_cast<const uint8_t*>(info.data()), static_cast<int>(info.size()));
  size_t len = k.size();
  EVP_PKEY_derive(h, k.data(), &len);
  EVP_PKEY_CTX_free(h);
  // CBC padding adds 1 to 16 bytes. The 30000-byte body is exactly 1875 blocks, so a whole padding
  // block follows: 30016 bytes of ciphertext, 30026 with the shortened MAC.
  pv::Bytes out(plain.size() + 16);
  int n1 = 0, n2 = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, k.data() + 16, k.data());
  EVP_EncryptUpdate(c, out.data(), &n1, reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n1 + n2));
  // The MAC covers the IV followed by the ciphertext, although the IV itself is not stored: the
  // reader derives it again from the media key.
  pv::Bytes macIn(k.begin(), k.begin() + 16);
  macIn.insert(macIn.end(), out.begin(), out.end());
  uint8_t mac[32];
  unsigned ml = 0;
  HMAC(EVP_sha256(), k.data() + 48, 32, macIn.data(), macIn.size(), mac, &ml);
  out.insert(out.end(), mac, mac + 10);
  return out;
}

pv::Bytes sha(pv::ByteView b) {
  pv::Bytes d(32);
  SHA256(b.data(), b.size(), d.data());
  return d;
}

// Members are destroyed in reverse order, so the service's process handle goes before the two
// servers it talks to, and the temporary directory goes last.
struct MediaService : ::testing::Test {
  test::TempDir dir;
  std::optional<fake::TestCA> ca;
  std::unique_ptr<fake::MediaHost> host;
  std::unique_ptr<fake::FakeWA> server;
  std::unique_ptr<Proc> proc;
  int port = 0;
  std::string plain = std::string(30000, 'q');

  // The order matters: the media host needs the CA, the chat server must know the host's name
  // before it is asked for it, and the database is filled and closed before the service opens it.
  void SetUp() override {
    auto c = fake::TestCA::make("Media Service CA");
    ASSERT_TRUE(c);
    ca = *c;
    auto h = fake::MediaHost::start(*ca);
    ASSERT_TRUE(h);
    host = std::move(*h);
    auto s = fake::FakeWA::start();
    ASSERT_TRUE(s);
    server = std::move(*s);
    auto conn = fake::serveMediaConn(*server);
    // The stored messages carry only a path, so the host name to download from has to come from
    // this list.
    fake::updateMediaConn(conn, [&](auto& m) { m.hosts = {host->hostname()}; });

    pv::Bytes key(32, 7);
    // The values run from 0 to 250, so the body holds zero bytes and bytes above 127 and shows up
    // any text handling on the way. A period of 251 also never lines up with the 16-byte cipher
    // blocks.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i % 251);
    pv::Bytes file = seal(plain, key);
    // Only this path is filled. Nothing is put under "/m/expired", which is what makes the second
    // record's media expired.
    host->put("/m/live", file);
    {
      auto db = openDB(dir.path() + "/wa.db", kKey);
      ASSERT_TRUE(db) << db.error().message();
      test::storeLinkedDevice(*db);
      // Both records share key, hashes and sender and differ only in id and path, so a different
      // answer can come only from what the host still holds.
      for (auto [id, path] : {std::pair{"LIVE", "/m/live?ccb=1"}, {"OLD", "/m/expired?ccb=1"}}) {
        WAWebProtobufsE2E::Message m;
        auto* img = m.mutable_imagemessage();
        img->set_mimetype("image/png");
        img->set_directpath(path);
        img->set_mediakey(std::string(key.begin(), key.end()));
        // This hash is over the stored form, MAC included, while the other one below is over the
        // plain bytes.
        auto enc = sha(file);
        img->set_fileencsha256(std::string(enc.begin(), enc.end()));
        auto p = sha(pv::view(plain));
        img->set_filesha256(std::string(p.begin(), p.end()));
        ASSERT_TRUE(saveMedia(**db, id, mediaInfo{"4917001@s.whatsapp.net", "4917001@s.whatsapp.net", false, false, 1}, m));
      }
      (*db)->close();
    }
    std::string caFile = dir.path() + "/ca.pem";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the service reads it. It holds two CAs, one for the chat server and one for the media host.
    std::ofstream(caFile) << server->caPEM() << ca->caCertPEM;
    proc = std::make_unique<Proc>(test::loopbackArgs(*server, caFile, {"--media-retry-wait", "300"}),
                                  PV_WA_LOOPBACK_BINARY);
    port = proc->start(test::serviceConfig(kKey, dir.path()));
    ASSERT_GT(port, 0);
    // Waiting for the first connection's handshake keeps the tests from sending requests before
    // the service has reached the chat server.
    ASSERT_TRUE(server->waitForHandshake(0));
  }

  struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
  };
  // Each call uses a new connection. A missing response head yields status 0, which no expectation
  // here accepts.
  Answer media(const std::string& json) {
    RawClient c(port);
    c.send(RawClient::request("POST", "/v1/media", "127.0.0.1:" + std::to_string(port), "Bearer " + kToken, json,
                              "Content-Type: application/json\r\n"));
    auto h = c.head();
    if (!h) return {};
    return {h->status, h->headers, c.body(*h).value_or("")};
  }
};

TEST_F(MediaService, AnswersOfTheMediaRoute) {
  // An unknown id is answered at once even with askPhone set, since without a stored record there
  // is nothing to ask the phone for.
  auto a = media(R"({"chat":"","id":"NOPE","askPhone":true})");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "{\"error\":\"not_found\"}\n");

  a = media(R"({"chat":"4917001@s.whatsapp.net","id":"LIVE","askPhone":false})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers["content-type"], "image/png");
  // The length is that of the decrypted body, 30000, not the 30026 bytes the host serves.
  EXPECT_EQ(a.headers["content-length"], std::to_string(plain.size()));
  EXPECT_EQ(a.body, plain);

  a = media(R"({"chat":"4917001@s.whatsapp.net","id":"OLD","askPhone":false})");
  EXPECT_EQ(a.status, 410);
  EXPECT_EQ(a.body, "{\"error\":\"media_expired\"}\n");

  // The client must be logged in to ask the phone; then the shortened wait runs out.
  ASSERT_TRUE(server->waitForPreKeyUploads(1));
  // The clock starts before the request, so the measured time includes the whole wait. Only a
  // lower bound is checked, which a slow machine cannot break.
  auto begun = std::chrono::steady_clock::now();
  a = media(R"({"chat":"4917001@s.whatsapp.net","id":"OLD","askPhone":true})");
  EXPECT_EQ(a.status, 504) << a.body;
  EXPECT_EQ(a.body, "{\"error\":\"phone_unreachable\"}\n");
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms);
  EXPECT_TRUE(server->waitForTag("receipt")) << "the receipt went to the phone, which stays silent";
}

}  // namespace
}  // namespace pv::wa
