// Media against the loopback chat server (media connection) and two loopback media hosts:
// upload and download round trips checked against an independent decryption, the retry schedule
// on a manual clock, host fallback and the errors that stop it, the guards on paths, hosts and
// error texts, the media-retry exchange, and the deletion of handled history blobs.
#include "tandri/client.hpp"
#include "tandri/media_passes.hpp"

#include "common/encoding.hpp"
#include "tandri/binary/attrs.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "tandri/proto/waMmsRetry/WAMmsRetry.pb.h"
#include "tandri/store/sqlstore/container.hpp"
#include "tandri/store/sqlstore/upgrades/tests/temp_db.hpp"
#include "tandri/tests/recording_logger.hpp"
#include "tandri/tests/stored_media.hpp"
#include "tandri/util/gcmutil.hpp"
#include "testing/devices/linked_device.hpp"
#include "testing/fakewa/fake_wa.hpp"
#include "testing/mediahost/media_host.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <filesystem>
#include <future>
#include <thread>

namespace tandri {
namespace {

using namespace std::chrono_literals;
using testing::FakeWA;
using testing::MediaHost;
using testsupport::RecordingLogger;
using testsupport::hkdf;
using testsupport::openStored;
using testsupport::pattern;
using testsupport::sha;

// Fixture that joins a client to a loopback chat server and two media hosts. Everything is built
// in SetUp, so a derived fixture has to change `settings` and `clock` before it calls
// Media::SetUp; later changes come after the client has been built.
class Media : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testing::TestCA::make("Media Test CA");
    ASSERT_TRUE(ca);
    // Both hosts start from the one CA made above, so adding that CA's certificate to the client's
    // trust roots below covers either of them.
    for (auto* h : {&host1, &host2}) {
      auto m = MediaHost::start(*ca);
      ASSERT_TRUE(m) << m.error().message();
      *h = std::move(*m);
    }
    testing::FakeWAOptions opts;
    opts.clock = clock;  // the certificate chain's times follow the client's clock
    auto fw = FakeWA::start(opts);
    ASSERT_TRUE(fw) << fw.error().message();
    server = std::move(*fw);
    conn = testing::serveMediaConn(*server);
    // The order matters to the tests: host1 is listed first and is the one asked first, host2 is
    // the fallback.
    testing::updateMediaConn(conn, [&](auto& c) { c.hosts = {host1->hostname(), host2->hostname()}; });
    // This has to be in place before the client connects. The root PEM joins two authorities,
    // since the chat server and the media hosts have certificates from different ones.
    ChatEndpoint::useForTesting({server->url(), "https://web.whatsapp.com", server->rootPublicKey(),
                                 HTTPClient{false, server->caPEM() + ca->caCertPEM}});
    auto c = store::Container::NewWithDB(db.db, "sqlite3", nullptr);
    ASSERT_TRUE(c);
    container = *c;
    ASSERT_TRUE(container->Upgrade(bg));
    device = container->NewDevice();
    // The linked JID carries device 5. The retry receipt test relies on it: the receipt must be
    // addressed to the same user without the device part.
    testing::markLinked(*device, ParseJID("1234567890:5@s.whatsapp.net").value());
    ASSERT_TRUE(container->PutDevice(bg, *device));
    settings.requestTimeout = 5s;
    settings.mediaSpoolDir = std::filesystem::temp_directory_path().string();
    // A null `clock` means real time. The fake server got the same pointer above, so both sides
    // run on one clock.
    cli = Client::NewClient(device, log, settings, clock ? *clock : Clock::real());
    ASSERT_TRUE(cli->Connect());
    ASSERT_TRUE(cli->WaitForConnection(10s)) << log->dump();
  }
  // gtest runs TearDown even when an ASSERT in SetUp failed, so `cli` may still be null here. The
  // client disconnects before its server goes away.
  void TearDown() override {
    if (cli) cli->Disconnect();
    server.reset();
  }

  // A stored file at /m/x with its record, as a sender's message would carry it.
  WAWebProtobufsE2E::DocumentMessage storeDocument(const pv::Bytes& plain, bool onBoth = true) {
    // The upload goes through the client, so the stored bytes are real ciphertext with a matching
    // key and hashes. EXPECT is used because a function that returns a value cannot hold a fatal
    // ASSERT.
    auto up = cli->Upload(bg, plain, MediaDocument);
    EXPECT_TRUE(up) << up.error().message();
    auto stored = host1->stored(up->DirectPath).value();
    host1->put("/m/x", stored);
    // With `onBoth` false only host1 has the file at this path, so a fallback to host2 could not
    // deliver it.
    if (onBoth) host2->put("/m/x", stored);
    WAWebProtobufsE2E::DocumentMessage doc;
    // The record's path has a query while the file is stored under the bare path, so the downloads
    // also cover a direct path that already contains a "?".
    doc.set_directpath("/m/x?ccb=1");
    doc.set_mediakey(std::string(pv::text(up->MediaKey)));
    doc.set_fileencsha256(std::string(pv::text(up->FileEncSHA256)));
    doc.set_filesha256(std::string(pv::text(up->FileSHA256)));
    return doc;
  }
  // Counts the GETs since the host started, not since the last call; tests take a value before the
  // step and compare the difference.
  size_t gets(const MediaHost& h) {
    size_t n = 0;
    for (const auto& r : h.requests()) n += r.method == "GET";
    return n;
  }

  const Context bg = Context::background();
  // Null selects the real clock. A fixture that sets it must do so before Media::SetUp, where both
  // the server and the client take it.
  ManualClock* clock = nullptr;
  ClientSettings settings;
  // Members are destroyed in reverse order, so the database declared here outlives the container,
  // the device and the client that are declared after it.
  store::testing::TempDB db;
  std::unique_ptr<MediaHost> host1, host2;
  std::unique_ptr<FakeWA> server;
  std::shared_ptr<testing::MediaConnConfig> conn;
  std::shared_ptr<store::Container> container;
  std::shared_ptr<store::Device> device;
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<Client> cli;
};

TEST_F(Media, UploadThenDownloadRoundTrips) {
  struct Case {
    const char* name;
    MediaType type;
    size_t size;
    // Number of 10-byte MACs expected in the streaming sidecar; 0 means the sidecar must be empty.
    size_t sidecarMacs;
  };
  const Case cases[] = {
      {"image", MediaImage, 5000, 0},
      {"video: chunks of 65536 and 34490 bytes", MediaVideo, 100000, 2},
      {"empty document: one padding block and the MAC", MediaDocument, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pv::Bytes plain = pattern(c.size, static_cast<uint8_t>(c.size));
    auto up = cli->Upload(bg, plain, c.type);
    ASSERT_TRUE(up) << up.error().message();
    auto stored = host1->stored(up->DirectPath);
    ASSERT_TRUE(stored);
    // The padding always adds 1 to 16 bytes, then comes a 10-byte MAC. For 5000 bytes: 312 + 1 =
    // 313 blocks, 5008 bytes, 5018 with the MAC. For 0 bytes: one block, 26 in all.
    EXPECT_EQ(stored->size(), (c.size / 16 + 1) * 16 + 10);
    EXPECT_EQ(up->FileLength, c.size);
    EXPECT_EQ(up->FileSHA256, sha(plain));
    EXPECT_EQ(up->FileEncSHA256, sha(*stored));
    // Opening the stored bytes with the test's own decryption keeps this check independent of the
    // client's download code, which could share a mistake with its upload code.
    EXPECT_EQ(openStored(*stored, up->MediaKey, c.type), plain);
    // The sidecar covers the stored form, not the plaintext: 100000 bytes become 100016 with
    // padding and 100026 with the MAC, which is 65536 + 34490, so two MACs and 20 bytes.
    ASSERT_EQ(up->StreamingSidecar.size(), c.sidecarMacs * 10);
    if (c.sidecarMacs) {
      EXPECT_EQ(up->StreamingSidecar, testsupport::sidecarOf(*stored, up->MediaKey, c.type));
    }
    auto reqs = host1->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().headers["origin"], "https://web.whatsapp.com");
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // target is not compared.
    EXPECT_EQ(reqs.back().target.rfind("/mms/" + mediaTypeToMMSType(c.type) + "/", 0), 0u) << reqs.back().target;

    WAWebProtobufsE2E::VideoMessage rec;  // same four fields for every kind; the type comes from the record
    WAWebProtobufsE2E::ImageMessage img;
    WAWebProtobufsE2E::DocumentMessage doc;
    // The casts give the branches of the conditional one common type. All three messages exist in
    // every round, but only the one that fits the case is filled and downloaded.
    google::protobuf::Message* m = c.type == MediaVideo ? static_cast<google::protobuf::Message*>(&rec)
                                   : c.type == MediaImage ? static_cast<google::protobuf::Message*>(&img)
                                                          : &doc;
    // Reflection lets one piece of code fill any of the three messages. The fields are found by
    // their names in the .proto file; FindFieldByName returns null for an unknown name, so a
    // renamed field would break this at run time, not at compile time.
    const auto* d = m->GetDescriptor();
    const auto* r = m->GetReflection();
    r->SetString(m, d->FindFieldByName("directPath"), up->DirectPath);
    r->SetString(m, d->FindFieldByName("mediaKey"), std::string(pv::text(up->MediaKey)));
    r->SetString(m, d->FindFieldByName("fileEncSHA256"), std::string(pv::text(up->FileEncSHA256)));
    r->SetString(m, d->FindFieldByName("fileSHA256"), std::string(pv::text(up->FileSHA256)));
    auto got = cli->Download(bg, *downloadableRecord(*m));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, plain);
    // The newest request on host1 is the download just made, because host1 is asked first and
    // answered it.
    auto last = host1->requests().back();
    EXPECT_NE(last.target.find("&hash=" + pv::base64Encode(up->FileEncSHA256, pv::B64::Url) + "&mms-type=" +
                               mediaTypeToMMSType(c.type) + "&__wa-mms="),
              std::string::npos)
        << last.target;
  }
  // Three uploads and three downloads ran in the loop above, and together they may cost one query.
  EXPECT_EQ(testing::mediaConnQueries(conn), 1);  // one connection for all transfers within its TTL
}

// A plaintext pushed in uneven pieces (a request body) is stored exactly as a one-piece upload
// lays it out; an encryptor that was not finished is not uploaded, and a closed one takes nothing.
TEST_F(Media, PiecewiseUploadMatchesTheStoredForm) {
  pv::Bytes plain = pattern(200001, 3);
  auto enc = cli->StartUpload(MediaVideo);
  ASSERT_TRUE(enc) << enc.error().message();
  // Nothing has been written or finished yet, so this must be refused. The same encryptor is used
  // further down, so the refusal must not spoil it.
  auto refused = cli->FinishUpload(bg, **enc);
  ASSERT_FALSE(refused);
  // Sizes one below, at and one above the 16-byte cipher block and the 65536-byte sidecar chunk,
  // so that pieces end on either side of both boundaries.
  size_t sizes[] = {1, 15, 16, 17, 65535, 65536, 65537};
  size_t off = 0;
  for (size_t i = 0; off < plain.size(); ++i) {
    // The seven sizes add up to 196657 bytes. The second round writes 1, 15, 16 and 17 more, and
    // the last piece is cut from 65535 to the 3295 bytes that are left.
    size_t n = std::min(sizes[i % std::size(sizes)], plain.size() - off);
    ASSERT_TRUE((*enc)->write(pv::ByteView(plain).subspan(off, n)));
    off += n;
  }
  ASSERT_TRUE((*enc)->finish());
  // Both calls after finish must fail without changing the result: the length and hashes checked
  // below are still those of the plaintext written once.
  EXPECT_FALSE((*enc)->write(plain)) << "no write after finish";
  EXPECT_FALSE((*enc)->finish());
  auto up = cli->FinishUpload(bg, **enc);
  ASSERT_TRUE(up) << up.error().message();
  auto stored = host1->stored(up->DirectPath);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), (plain.size() / 16 + 1) * 16 + 10);
  EXPECT_EQ(up->FileLength, plain.size());
  EXPECT_EQ(up->FileSHA256, sha(plain));
  EXPECT_EQ(up->FileEncSHA256, sha(*stored));
  EXPECT_EQ(openStored(*stored, up->MediaKey, MediaVideo), plain);
  // 200001 bytes are padded to 200016 and reach 200026 with the MAC; three full chunks take 196608
  // of them and leave 3418 for the fourth.
  EXPECT_EQ(up->StreamingSidecar.size(), 4u * 10) << "chunks of 65536, 65536, 65536 and 3418 bytes";
}

TEST_F(Media, HostFallbackAndTheErrorsThatStopIt) {
  auto doc = storeDocument(pattern(3000, 7));
  auto item = downloadableRecord(doc);

  // 500 on the first host: the second is asked, without a retry on the first.
  host1->failNext(500, 1);
  // Counts are taken after storeDocument and compared as differences, so what was requested before
  // does not matter.
  size_t g1 = gets(*host1), g2 = gets(*host2);
  auto got = cli->Download(bg, *item);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(gets(*host1) - g1, 1u);
  EXPECT_EQ(gets(*host2) - g2, 1u);
  EXPECT_EQ(log->count("Failed to download media: download failed with status code 500, trying with next host..."), 1u);

  struct Case {
    const char* name;
    // Puts host1 into the state of the case. It runs inside the loop, directly before the
    // download, so one case's failure cannot be used up by another.
    std::function<void()> arrange;
    pv::Error want;
  };
  const Case cases[] = {
      {"404", [&] { host1->failNext(404, 1); }, ErrMediaDownloadFailedWith404},
      {"410", [&] { host1->failNext(410, 1); }, ErrMediaDownloadFailedWith410},
      {"403", [&] { host1->failNext(403, 1); }, ErrMediaDownloadFailedWith403},
      {"tampered bytes in transit", [&] { host1->setTamper(true); }, ErrInvalidMediaEncSHA256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // host2 holds a good copy of the file all along, so a client that wrongly moved on would
    // succeed and be caught by both checks below.
    g2 = gets(*host2);
    auto r = cli->Download(bg, *item);
    ASSERT_FALSE(r);
    EXPECT_TRUE(matches(r.error(), c.want)) << r.error().message();
    EXPECT_EQ(gets(*host2), g2) << "no other host is asked";
    // Needed because tampering stays on until it is switched off, whereas an arranged status is
    // used up by the one request it was set for.
    host1->setTamper(false);
  }
  // A MAC that differs in its tenth byte, with the hash matching what is served.
  auto bytes = host1->stored("/m/x").value();
  // The last stored byte is the last byte of the MAC; the ciphertext stays intact.
  bytes.back() ^= 1;
  host1->put("/m/x", bytes);
  host2->put("/m/x", bytes);
  // Without a new hash the download would already stop at the encrypted-hash check, and the MAC
  // check would not be reached.
  doc.set_fileencsha256(std::string(pv::text(sha(bytes))));
  g2 = gets(*host2);
  auto r = cli->Download(bg, *downloadableRecord(doc));
  ASSERT_FALSE(r);
  EXPECT_TRUE(pv::is(r.error(), ErrInvalidMediaHMAC)) << r.error().message();
  EXPECT_EQ(gets(*host2), g2);

  // 10 bytes: too short, which moves on; on the last host it is wrapped.
  pv::Bytes ten(10, 1);
  host1->put("/m/x", ten);
  host2->put("/m/x", ten);
  // The hash again matches what is served, so the length is the only thing wrong with the file.
  doc.set_fileencsha256(std::string(pv::text(sha(ten))));
  r = cli->Download(bg, *downloadableRecord(doc));
  ASSERT_FALSE(r);
  EXPECT_TRUE(pv::is(r.error(), ErrTooShortFile));
  // The "last host" prefix shows that host2 was asked too, unlike in the cases above, where the
  // first host's answer was final.
  EXPECT_EQ(r.error().message(), "failed to download media from last host: file too short");
}

TEST_F(Media, PathsHostsAndErrorTextsAreGuarded) {
  auto doc = storeDocument(pattern(100, 3));
  // Taken after storeDocument, whose upload has already made requests of its own.
  size_t before = host1->requests().size() + host2->requests().size();
  // A space in the query, a fragment, a line break that would start another header line, and the
  // control byte 0x7f.
  for (const char* path : {"/m/x?a=1 b", "/m/x#frag", "/m/x\r\nHost: evil", "/m/\x7f"}) {
    doc.set_directpath(path);
    auto r = cli->Download(bg, *downloadableRecord(doc));
    ASSERT_FALSE(r);
    EXPECT_TRUE(pv::is(r.error(), ErrInvalidMediaPath)) << path;
  }
  // A missing slash is a different refusal: its message quotes the path. It is also covered by the
  // request count below.
  doc.set_directpath("m/x");
  auto r = cli->Download(bg, *downloadableRecord(doc));
  EXPECT_EQ(r.error().message(), "media download path does not start with slash: m/x");
  EXPECT_EQ(host1->requests().size() + host2->requests().size(), before) << "no request for a refused path";

  // No hosts: an error, never an empty success.
  testing::updateMediaConn(conn, [](auto& c) { c.hosts.clear(); });
  // The second argument forces a new query. Without it the cached connection, still within its
  // TTL, would be returned with the old hosts. The same step follows each change of hosts in this
  // test.
  ASSERT_TRUE(cli->refreshMediaConn(bg, true));
  doc.set_directpath("/m/x");
  r = cli->Download(bg, *downloadableRecord(doc));
  ASSERT_FALSE(r);
  EXPECT_TRUE(pv::is(r.error(), ErrNoMediaHosts));
  auto up = cli->Upload(bg, pattern(10, 1), MediaImage);
  ASSERT_FALSE(up);
  EXPECT_TRUE(pv::is(up.error(), ErrNoMediaHosts));

  // A host that refuses connections: the error names neither host nor query (the credential).
  testing::updateMediaConn(conn, [](auto& c) { c.hosts = {"127.0.0.1:1"}; c.auth = "secret-auth"; });
  ASSERT_TRUE(cli->refreshMediaConn(bg, true));
  up = cli->Upload(bg, pattern(10, 1), MediaImage);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message().find("127.0.0.1"), std::string::npos) << up.error().message();
  EXPECT_EQ(up.error().message().find("secret-auth"), std::string::npos) << up.error().message();
  // The message still has to say which step failed; just the part after this prefix is left open,
  // since it depends on the connection error.
  EXPECT_EQ(up.error().message().rfind("failed to execute request: media request failed: ", 0), 0u) << up.error().message();

  // An upload answered 500 fails once and is not repeated.
  testing::updateMediaConn(conn, [&](auto& c) { c.hosts = {host1->hostname()}; c.auth = host1->auth(); });
  ASSERT_TRUE(cli->refreshMediaConn(bg, true));
  host1->failNext(500, 1);
  size_t n = host1->requests().size();
  up = cli->Upload(bg, pattern(10, 1), MediaImage);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "upload failed with status code 500");
  EXPECT_EQ(host1->requests().size(), n + 1);
}

TEST_F(Media, StalledHostEndsWithTheContextAndDeleteEncodesThePath) {
  auto doc = storeDocument(pattern(5000, 4));
  host1->setStall(true);
  size_t g2 = gets(*host2);
  // 300 ms is far below the 5 s request timeout from SetUp, so it is the context that ends the
  // transfer and not the client's own limit.
  auto [ctx, cancel] = bg.withTimeout(300ms);
  auto r = cli->Download(ctx, *downloadableRecord(doc));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(pv::is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  EXPECT_EQ(gets(*host2), g2) << "the end of the context ends the host loop";
  // The DELETE below goes to the same host and has to be answered.
  host1->setStall(false);

  pv::Bytes hash = sha(pv::view("x"));
  ASSERT_TRUE(cli->DeleteMedia(bg, MediaImage, "/m/x?ccb=1&oh=2", hash, "handle+1"));
  auto del = host1->requests().back();
  EXPECT_EQ(del.method, "DELETE");
  std::string token = pv::base64Encode(hash, pv::B64::Url);
  // URL base64 uses letters, digits, "-", "_" and "=" for padding, so "=" is the only character
  // that needs escaping in a query value. A 32-byte hash gives 44 characters, the last of them
  // "=".
  auto esc = [](std::string t) {
    std::string o;
    for (char c : t) o += c == '=' ? std::string("%3D") : std::string(1, c);
    return o;
  };
  // The token appears twice: as it is in the path and escaped in the query. `d_md` is the direct
  // path without its query, in base64 without padding, and the "+" of the handle becomes %2B, as a
  // bare one could be read as a space.
  EXPECT_EQ(del.target, "/mms/image/" + token + "?auth=media-auth&d_md=" + pv::base64Encode(pv::view("/m/x"), pv::B64::UrlRaw) +
                            "&e_handle=handle%2B1&token=" + esc(token));
  size_t n = host1->requests().size();
  EXPECT_TRUE(cli->DeleteMedia(bg, MediaImage, "", hash, ""));  // nothing to delete: no request
  EXPECT_EQ(host1->requests().size(), n);
}

TEST_F(Media, ConnectionIsCachedForItsTTLAndAFailedQueryCachesNothing) {
  // The server's answer now lacks a field the parser requires, so the query itself succeeds and
  // the parsing fails.
  testing::updateMediaConn(conn, [](auto& c) { c.omitMaxBuckets = true; });
  auto first = cli->refreshMediaConn(bg, false);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message().rfind("failed to parse media connections: ", 0), 0u) << first.error().message();
  testing::updateMediaConn(conn, [](auto& c) { c.omitMaxBuckets = false; });
  // Neither call forces a refresh. The first has to ask the server, because the failure before it
  // left nothing in the cache; the second is served from the cache.
  auto a = cli->refreshMediaConn(bg, false);
  auto b = cli->refreshMediaConn(bg, false);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // One for the answer that could not be parsed, one for `a`, none for `b`.
  EXPECT_EQ(testing::mediaConnQueries(conn), 2);
  EXPECT_EQ((*a)->Hosts.size(), 2u);
  EXPECT_EQ((*a)->TTL, 300);
}

// The checks on workers: small blocks and a small budget, workers from the first byte. What a
// sink or reader sees of the workers is counted while the transfer runs.
class MediaOnWorkers : public Media {
 protected:
  void SetUp() override {
    // Blocks of 64 KiB, a budget of eight such blocks with their slack, and workers from byte 0.
    // It has to come before Media::SetUp, which builds the client from these settings.
    settings.mediaPasses = {64 << 10, 8 * ((64 << 10) + media::Block::kSlack), 0};
    Media::SetUp();
  }
  struct WatchingSink final : MediaSink {
    pv::Bytes data;
    size_t maxWorkers = 0;
    pv::Status write(pv::ByteView chunk) override {
      // The sink is called in the middle of a transfer, the one place where the test can see the
      // workers alive; after the transfer the count is back to 0.
      maxWorkers = std::max(maxWorkers, media::passStats().workers);
      data.insert(data.end(), chunk.begin(), chunk.end());
      return {};
    }
    // Drops what earlier writes delivered, so a transfer that starts again does not append to a
    // partial file.
    pv::Status restart() override {
      data.clear();
      return {};
    }
  };
  // Reads `plain` in 65536-byte pieces; fails with "reader broke" once `failAt` bytes are read.
  MediaReader watchingReader(const pv::Bytes& plain, size_t& maxWorkers, size_t failAt = SIZE_MAX) {
    // The position is shared because the returned callable may be copied; all copies then go on
    // from the same place. `plain` and `maxWorkers` are held by reference and must outlive the
    // reader.
    auto pos = std::make_shared<size_t>(0);
    return [&plain, &maxWorkers, failAt, pos](std::span<uint8_t> out) -> pv::Result<size_t> {
      maxWorkers = std::max(maxWorkers, media::passStats().workers);
      // Checked before the copy, so data is handed out until the position reaches `failAt`, and
      // the call after that fails. The default SIZE_MAX is out of reach for any real input.
      if (*pos >= failAt) return pv::fail("reader broke");
      // At the end of `plain` the middle term is 0, so the reader returns 0 bytes to signal the
      // end.
      size_t n = std::min({out.size(), plain.size() - *pos, size_t(65536)});
      std::copy_n(plain.begin() + static_cast<long>(*pos), n, out.begin());
      *pos += n;
      return n;
    };
  }
  // Call it only once a transfer has returned: while one runs, workers and blocks are expected to
  // exist.
  void expectNothingLeft() {
    EXPECT_EQ(media::passStats().workers, 0u);
    EXPECT_EQ(media::passStats().blockBytes, 0u);
  }
};

TEST_F(MediaOnWorkers, LargeFilesRoundTripWithinTheBudget) {
  struct Case {
    MediaType type;
    size_t size;
    size_t uploadPasses;
  };
  // The video has 5 bytes beyond a whole number of blocks, the document is an exact multiple of 16
  // and so gets a full block of padding. The video has one more pass than the document, for its
  // sidecar.
  for (const Case& c : {Case{MediaVideo, (3u << 20) + 5, 4}, Case{MediaDocument, 1u << 20, 3}}) {
    SCOPED_TRACE(c.type);
    pv::Bytes plain = pattern(c.size, 11);
    size_t readerSaw = 0;
    // The peak stays from one transfer to the next, so it is reset to measure this upload alone.
    media::resetPassPeak();
    auto up = cli->UploadFrom(bg, watchingReader(plain, readerSaw), plain.size(), c.type);
    ASSERT_TRUE(up) << up.error().message();
    EXPECT_EQ(readerSaw, c.uploadPasses) << "the hashes (and the sidecar) ran beside the encryption";
    EXPECT_LE(media::passStats().peakBlockBytes, settings.mediaPasses.inFlight);
    expectNothingLeft();
    auto stored = host1->stored(up->DirectPath);
    ASSERT_TRUE(stored);
    EXPECT_EQ(up->FileSHA256, sha(plain));
    EXPECT_EQ(up->FileEncSHA256, sha(*stored));
    EXPECT_EQ(openStored(*stored, up->MediaKey, c.type), plain);
    EXPECT_EQ(up->StreamingSidecar, c.type == MediaVideo ? testsupport::sidecarOf(*stored, up->MediaKey, c.type) : pv::Bytes{});

    if (c.type != MediaDocument) continue;  // the download road does not depend on the kind
    WAWebProtobufsE2E::DocumentMessage doc;
    doc.set_directpath(up->DirectPath);
    doc.set_mediakey(std::string(pv::text(up->MediaKey)));
    doc.set_fileencsha256(std::string(pv::text(up->FileEncSHA256)));
    doc.set_filesha256(std::string(pv::text(up->FileSHA256)));
    WatchingSink sink;
    // Reset again, or the upload's peak would be counted for the download.
    media::resetPassPeak();
    ASSERT_TRUE(cli->DownloadTo(bg, *downloadableRecord(doc), sink));
    EXPECT_EQ(sink.data, plain);
    // Equality, not a lower bound: all three download passes must be running on workers while the
    // sink is being written.
    EXPECT_EQ(sink.maxWorkers, 3u);
    EXPECT_LE(media::passStats().peakBlockBytes, settings.mediaPasses.inFlight);
    expectNothingLeft();
  }
}

// A refused file, a transfer cut by its context half-way and an upload whose reader breaks: each
// returns with no worker left and every block freed.
TEST_F(MediaOnWorkers, FailedTransfersLeaveNoWorkerNorBlock) {
  // Stored on host1 alone. The plaintext is 2 MiB, so a host that stalls after a megabyte leaves
  // the transfer about half-way.
  auto doc = storeDocument(pattern(2u << 20, 12), false);
  host1->setTamper(true);
  auto r = cli->Download(bg, *downloadableRecord(doc));
  ASSERT_FALSE(r);
  EXPECT_TRUE(pv::is(r.error(), ErrInvalidMediaEncSHA256)) << r.error().message();
  expectNothingLeft();
  host1->setTamper(false);

  host1->setStall(true);  // a megabyte, then silence
  WatchingSink sink;
  auto [ctx, cancel] = bg.withTimeout(500ms);
  auto st = cli->DownloadTo(ctx, *downloadableRecord(doc), sink);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(pv::is(st.error(), ErrDeadlineExceeded)) << st.error().message();
  // This also proves that the sink received data before the deadline; otherwise the count would
  // still be 0 and the cleanup check would say little.
  EXPECT_EQ(sink.maxWorkers, 3u) << "the workers were running when the context ended";
  expectNothingLeft();
  host1->setStall(false);

  pv::Bytes plain = pattern(1u << 20, 13);
  size_t readerSaw = 0;
  // The reader breaks after 512 KiB of the announced 1 MiB, so the workers already have blocks
  // when the upload has to be given up.
  auto up = cli->UploadFrom(bg, watchingReader(plain, readerSaw, 512u << 10), plain.size(), MediaVideo);
  ASSERT_FALSE(up);
  // The reader's own error comes back unchanged, with no prefix from the upload.
  EXPECT_EQ(up.error().message(), "reader broke");
  EXPECT_EQ(readerSaw, 4u);
  expectNothingLeft();
}

// The manual clock: waits between attempts are checked to the nanosecond.
class MediaRetries : public Media {
 protected:
  void SetUp() override {
    // Set before Media::SetUp, so that the fake server and the client both run on the manual clock
    // from the start.
    clock = &manual;
    // No keep-alive timer may come due within the advanced span and hide the retry's.
    settings.keepAliveIntervalMin = 1h;
    settings.keepAliveIntervalMax = 2h;
    Media::SetUp();
  }
  // Blocks until the client's retry timer sits `d` from now, then moves time past it; false when
  // no such timer came.
  bool advanceWhenWaiting(Duration d) {
    // Manual time stands still until this function advances it, so the client's deadline must
    // equal this value exactly. A wait of any other length is not accepted.
    TimePoint want = manual.now() + d;
    // The limit on the polling uses the real clock, because the manual one would never reach it.
    auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (manual.nextDeadline() != want && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
    // Read again after the loop, which may have ended through the time limit as well as through a
    // match.
    bool waiting = manual.nextDeadline() == want;
    EXPECT_TRUE(waiting) << "no wait of " << d.count() << " ns\n" << log->dump();
    manual.advance(waiting ? d : Duration(60s));  // never leaves the download blocked
    return waiting;
  }
  ManualClock manual;
};

TEST_F(MediaRetries, ScheduleOfOneToFourSecondsAndRetryAfter) {
  auto doc = storeDocument(pattern(200, 9));
  auto item = downloadableRecord(doc);
  // With a single host the failing host is also the last one, so the retries run out there and the
  // error gets the "last host" prefix.
  testing::updateMediaConn(conn, [&](auto& c) { c.hosts = {host1->hostname()}; });
  ASSERT_TRUE(cli->refreshMediaConn(bg, true));

  // Five failures match one first attempt and four retries, with waits of 1, 2, 3 and 4 seconds:
  // 10 seconds of manual time and hardly any real time.
  host1->failNext(503, 5);
  size_t g = gets(*host1);
  // The download blocks on the manual clock, so it runs on another thread while this one moves the
  // time.
  auto fut = std::async(std::launch::async, [&] { return cli->Download(bg, *item); });
  for (int s = 1; s <= 4; ++s) advanceWhenWaiting(std::chrono::seconds(s));
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to download media from last host: download failed with status code 503");
  EXPECT_EQ(gets(*host1) - g, 5u);
  EXPECT_EQ(log->count("Failed to download media due to network error: download failed with status code 503, retrying in 1s..."), 1u);
  EXPECT_EQ(log->count("retrying in 4s..."), 1u);

  // "Retry-After" in seconds and as an HTTP date decides the wait; then success.
  host1->failNext(429, 1, "7");
  fut = std::async(std::launch::async, [&] { return cli->Download(bg, *item); });
  advanceWhenWaiting(7s);
  ASSERT_TRUE(fut.get());
  // An HTTP date has whole seconds only, so the time is reduced to a time_t first.
  std::time_t at = std::chrono::system_clock::to_time_t(manual.now() + 12s);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&at));
  host1->failNext(503, 1, date);
  fut = std::async(std::launch::async, [&] { return cli->Download(bg, *item); });
  // The expected wait is worked out from the rounded date and not taken as 12 s: if the clock
  // stands at a fraction of .4 and the date drops it, the wait is 11.6 s.
  advanceWhenWaiting(std::chrono::system_clock::from_time_t(at) - manual.now());
  ASSERT_TRUE(fut.get());

  // A wait the host names past the bound (31 years; the year 9999) is cut to the bound. (Were
  // it not, the download is cancelled instead of left waiting.)
  ASSERT_EQ(settings.mediaRetryAfterMax, 60s);
  for (const char* far : {"999999999", "Fri, 31 Dec 9999 23:59:59 GMT"}) {
    host1->failNext(503, 1, far);
    auto [dctx, cancel] = bg.withCancel();
    // The init capture gives the task its own copy of the context instead of a reference to the
    // structured binding.
    fut = std::async(std::launch::async, [&, dctx = dctx] { return cli->Download(dctx, *item); });
    // If the 60 s wait did not appear, the download may be waiting for years of manual time;
    // cancelling lets fut.get() return, so the test fails instead of hanging.
    if (!advanceWhenWaiting(60s)) cancel();
    EXPECT_TRUE(fut.get()) << far;
    cancel();
  }
}

TEST_F(Media, RetryReceiptAndNotificationRoundTrip) {
  // Stands for the media key of the message; the same 32 bytes serve both sides of the exchange
  // below.
  pv::Bytes key = pattern(32, 5);
  MessageInfo info;
  info.ID = "3EB0ABC";
  info.Chat = ParseJID("1203630@g.us").value();
  info.Sender = ParseJID("4917000:3@s.whatsapp.net").value();
  info.IsGroup = true;
  ASSERT_TRUE(cli->SendMediaRetryReceipt(bg, info, key));
  auto got = server->waitForTag("receipt");
  ASSERT_TRUE(got);
  const Node& rcpt = got->node;
  AttrUtility ag = rcpt.AttrGetter();
  // The receipt goes to the user's own account, without the device number 5 that SetUp gave this
  // client.
  EXPECT_EQ(ag.jid("to").toString(), "1234567890@s.whatsapp.net");
  EXPECT_EQ(ag.string("type"), "server-error");
  EXPECT_EQ(ag.string("id"), "3EB0ABC");
  const Node& rmr = rcpt.GetChildByTag({"rmr"});
  AttrUtility rg = rmr.AttrGetter();
  EXPECT_EQ(rg.jid("jid").toString(), "1203630@g.us");
  EXPECT_EQ(rg.string("from_me"), "false");
  // In contrast to "to", the participant keeps its device part.
  EXPECT_EQ(rg.jid("participant").toString(), "4917000:3@s.whatsapp.net");

  // The phone's side, with OpenSSL's HKDF: open the request and seal the answer.
  pv::Bytes rkey = hkdf(key, "WhatsApp Media Retry Notification", 32);
  auto encP = std::get<Blob>(rcpt.GetChildByTag({"encrypt", "enc_p"}).Content).toBytes();
  auto encIV = std::get<Blob>(rcpt.GetChildByTag({"encrypt", "enc_iv"}).Content).toBytes();
  ASSERT_EQ(encIV.size(), 12u);
  // The message id is the additional data of the GCM seal. It is not encrypted, but opening fails
  // if the id differs, which ties the request to this message.
  auto opened = gcmutil::decrypt(rkey, encIV, encP, pv::view(info.ID));
  ASSERT_TRUE(opened);
  WAMmsRetry::ServerErrorReceipt ser;
  ASSERT_TRUE(ser.ParseFromArray(opened->data(), static_cast<int>(opened->size())));
  EXPECT_EQ(ser.stanzaid(), "3EB0ABC");

  WAMmsRetry::MediaRetryNotification ans;
  ans.set_stanzaid("3EB0ABC");
  ans.set_directpath("/m/new?ccb=1");
  // 1 is the value that has to come out as MediaRetrySuccess below.
  ans.set_result(1);
  pv::Bytes iv = pattern(12, 1);
  auto sealed = gcmutil::encrypt(rkey, iv, pv::view(ans.SerializeAsString()), pv::view(info.ID));
  ASSERT_TRUE(sealed);
  // Builds notifications that differ in their children alone. The id attribute is the one the
  // answer was sealed with, and it ends up in the event's MessageID.
  auto notification = [&](NodeList kids) {
    return Node{"notification", AttrMap{{"t", "1700000000"}, {"id", "3EB0ABC"}, {"type", "mediaretry"}}, std::move(kids)};
  };
  Node rmrIn{"rmr", AttrMap{{"jid", info.Chat}, {"from_me", "false"}, {"participant", info.Sender}}, {}};
  Node good = notification({rmrIn, Node{"encrypt", std::nullopt, NodeList{Node{"enc_p", std::nullopt, Blob(*sealed)},
                                                                              Node{"enc_iv", std::nullopt, Blob(iv)}}}});
  auto evt = parseMediaRetryNotification(good);
  ASSERT_TRUE(evt) << evt.error().message();
  EXPECT_EQ((*evt)->MessageID, "3EB0ABC");
  auto res = DecryptMediaRetryNotification(**evt, key);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->DirectPath, "/m/new?ccb=1");
  EXPECT_EQ(res->Result, MediaRetrySuccess);

  // Wrong key, or another message id as additional data: the GCM check fails.
  auto wrong = DecryptMediaRetryNotification(**evt, pattern(32, 6));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "failed to decrypt notification: cipher: message authentication failed");
  // A copy with only the id changed, in its last letter. The key, IV and ciphertext are still
  // right, so the additional data alone must make it fail.
  auto other = std::make_shared<events::MediaRetry>(**evt);
  other->MessageID = "3EB0ABD";
  EXPECT_FALSE(DecryptMediaRetryNotification(*other, key));

  // An error child wins over encrypt; a missing enc_iv names its element.
  auto withErr = parseMediaRetryNotification(notification({rmrIn, Node{"error", AttrMap{{"code", "2"}}, {}},
                                                            good.GetChildByTag({"encrypt"})}));
  ASSERT_TRUE(withErr);
  EXPECT_TRUE((*withErr)->Ciphertext.empty());
  auto dec = DecryptMediaRetryNotification(**withErr, key);
  EXPECT_TRUE(pv::is(dec.error(), ErrMediaNotAvailableOnPhone));
  auto noIV = parseMediaRetryNotification(
      notification({rmrIn, Node{"encrypt", std::nullopt, NodeList{Node{"enc_p", std::nullopt, Blob(*sealed)}}}}));
  ASSERT_FALSE(noIV);
  EXPECT_EQ(noIV.error().message(), "missing <enc_iv> element in retry notification 3EB0ABC");
}

// The history worker of a client as the program makes it deletes each handled blob from the
// media server (no test seam): one DELETE for the chunk with a direct path, none for the chunk
// without one.
class MediaHistoryDelete : public Media {
 protected:
  void SetUp() override {
    // Has to be set before Media::SetUp builds the client; it shortens the history worker's idle
    // time for the test.
    settings.historySyncIdle = 100ms;
    Media::SetUp();
  }
  // Makes a notification that carries its history chunk inline, compressed with zlib. An empty
  // `path` leaves out the direct path, the hash and the handle, so there is no blob to delete.
  static std::shared_ptr<WAWebProtobufsE2E::HistorySyncNotification> chunk(uint32_t order, const std::string& path) {
    WAWebProtobufsHistorySync::HistorySync hs;
    hs.set_synctype(WAWebProtobufsHistorySync::HistorySync::RECENT);
    hs.set_chunkorder(order);
    std::string raw = hs.SerializeAsString();
    // compressBound gives the worst-case size, so compress2 cannot run out of room. `len` goes in
    // as the capacity and comes back as the number of bytes written, which is why the string is
    // cut to it afterwards.
    uLongf len = compressBound(raw.size());
    std::string z(len, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6), Z_OK);
    z.resize(len);
    auto n = std::make_shared<WAWebProtobufsE2E::HistorySyncNotification>();
    n->set_initialhistbootstrapinlinepayload(z);
    if (!path.empty()) {
      n->set_directpath(path);
      // Any 32 bytes will do as the hash; the test looks for the same bytes as the token of the
      // DELETE.
      n->set_fileencsha256(std::string(32, 'h'));
      n->set_enchandle("hist-handle");
    }
    return n;
  }
};

TEST_F(MediaHistoryDelete, HandledBlobIsDeletedFromTheMediaServer) {
  ASSERT_TRUE(cli->queueHistorySyncNotification(bg, chunk(1, "")));
  ASSERT_TRUE(cli->queueHistorySyncNotification(bg, chunk(2, "/v/t62.hist/2?ccb=9")));
  // The worker runs on its own, so the requests are read only after both chunks have been logged
  // as handled.
  ASSERT_TRUE(log->waitCount("History sync notification handled", 2)) << log->dump();
  std::vector<testing::MediaRequestRecord> deletes;
  for (const auto& r : host1->requests())
    if (r.method == "DELETE") deletes.push_back(r);
  // Two chunks were handled, so one request proves both halves: a DELETE for chunk 2 and none for
  // chunk 1.
  ASSERT_EQ(deletes.size(), 1u) << log->dump();
  const std::string token = pv::base64Encode(pv::view(std::string(32, 'h')), pv::B64::Url);
  EXPECT_EQ(deletes[0].target.rfind("/mms/md-msg-hist/" + token + "?", 0), 0u) << deletes[0].target;
  // The path is sent without its "?ccb=9", in unpadded URL base64, the same form that DeleteMedia
  // gives it for other media.
  EXPECT_NE(deletes[0].target.find("&d_md=" + pv::base64Encode(pv::view(std::string("/v/t62.hist/2")), pv::B64::UrlRaw)),
            std::string::npos)
      << deletes[0].target;
  EXPECT_NE(deletes[0].target.find("&e_handle=hist-handle"), std::string::npos) << deletes[0].target;
  EXPECT_EQ(log->count("Failed to delete history sync media from server"), 0u);
}

}  // namespace
}  // namespace tandri
