// "POST /v1/media" behind the route: stored media downloaded through a real protocol client from
// the loopback media host, and the media-retry exchange with a fake phone on the loopback chat
// server (expired, gone, no answer within the scaled wait, a new path, two requests at once).
#include "services/wa/media_download.hpp"
#include "services/wa/media_send.hpp"

#include "services/wa/db.hpp"
#include "services/wa/media_store.hpp"
#include "services/wa/tests/fixture.hpp"
#include "tandri/binary/attrs.hpp"
#include "tandri/client.hpp"
#include "tandri/media_http.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/proto/waMmsRetry/WAMmsRetry.pb.h"
#include "tandri/store/sqlstore/container.hpp"
#include "tandri/store/sqlstore/upgrades/tests/temp_db.hpp"
#include "tandri/util/gcmutil.hpp"
#include "tandri/util/hkdfutil.hpp"
#include "testing/devices/linked_device.hpp"
#include "testing/fakewa/fake_wa.hpp"
#include "testing/mediahost/media_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace pv::wa {
namespace {

using namespace std::chrono_literals;
namespace tt = tandri::testing;

// The fixture joins a real protocol client to a loopback chat server and a loopback media host,
// and uploads one image in its setup. Download tests store message rows that carry that upload's
// keys, with either its live path or an expired one. A request goes from `MediaDownloads` through
// the client to the host; on expiry, a receipt goes over the chat server to `phone()`, whose
// sealed answer comes back as a notification and then as an event into `MediaDownloads`. Send
// tests run the other way: `sendMedia` uploads to the host and hands the built message to a
// callback.
enum class Phone { Success, NotFound, Silent, AnswerSecondOnly };

class MediaRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = tt::TestCA::make("Media Route CA");
    ASSERT_TRUE(ca);
    auto h = tt::MediaHost::start(*ca);
    ASSERT_TRUE(h);
    host = std::move(*h);
    auto fw = tt::FakeWA::start();
    ASSERT_TRUE(fw);
    server = std::move(*fw);
    auto conn = tt::serveMediaConn(*server);
    // The media-connection answer lists just the loopback host, so the client's uploads and
    // downloads both go there.
    tt::updateMediaConn(conn, [&](auto& c) { c.hosts = {host->hostname()}; });
    // Installed before the client connects, so `phone()` sees its stanzas from the first one on.
    server->addStanzaHandler([this](int, const tandri::Node& n) { return phone(n); });
    // The trusted PEM text joins two authorities: the chat server's own, and the one made above
    // for the media host. With just one of them, TLS to the other server would fail.
    tandri::ChatEndpoint::useForTesting({server->url(), "https://web.whatsapp.com", server->rootPublicKey(),
                                         tandri::HTTPClient{false, server->caPEM() + ca->caCertPEM}});

    // Two databases are in play: this one holds the media rows that `saveMedia` and `loadMedia`
    // work on, while `storeDB` holds the client's device.
    auto sdb = openDB(dir.path() + "/wa.db", std::string(64, '1'));
    ASSERT_TRUE(sdb) << sdb.error().message();
    db = *sdb;
    auto c = tandri::store::Container::NewWithDB(storeDB.db, "sqlite3", nullptr);
    ASSERT_TRUE(c);
    container = *c;
    ASSERT_TRUE(container->Upgrade(bg));
    device = container->NewDevice();
    // The account is linked as device 5. Stored rows of sent media name the account without it,
    // which the send test checks.
    tt::markLinked(*device, tandri::ParseJID("1234567890:5@s.whatsapp.net").value());
    ASSERT_TRUE(container->PutDevice(bg, *device));
    cli = tandri::Client::NewClient(device, nullptr);
    // The notification dispatch of the receiving side, reduced to the one type used here.
    cli->SetNodeHandler("notification", [c = cli.get()](const tandri::Context& ctx, const tandri::NodeRef& n) {
      // `c` is a raw pointer because a shared one, held by the client's own handler, would keep
      // the client alive forever.
      c->handleMediaRetryNotification(ctx, n);
    });
    // The 300 ms is the wait for the phone's answer: short enough for the silent case to time out
    // quickly, yet long enough for two receipts to arrive in the concurrent case.
    media = std::make_unique<MediaDownloads>(*db, [this] { return cli; }, tandri::Clock::real(),
                                             MediaDownloadSettings{300ms});
    // Hands the client's events to the downloads, which is how a phone's answer reaches a waiting
    // request. It captures a raw pointer to `media`, so the client has to be disconnected before
    // `media` goes.
    cli->AddEventHandlerWithSuccessStatus([m = media.get()](const tandri::events::EventPtr& e) {
      (void)m->handle(e);
      return true;
    });
    ASSERT_TRUE(cli->Connect());
    ASSERT_TRUE(cli->WaitForConnection(10s));

    plain = std::string(40000, 'p');
    // 7 is odd, so the bytes run through all 256 values before repeating (index 37 gives 259,
    // stored as 3). A shifted or truncated download therefore differs from the original.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7);
    auto up = cli->Upload(bg, pv::view(plain), tandri::MediaImage);
    ASSERT_TRUE(up) << up.error().message();
    // Kept for the whole test: `storeImage` copies its key and hashes into rows, and `phone()`
    // answers with its path.
    uploaded = *up;
  }
  // Also runs after a failed assertion in `SetUp`, when `cli` may still be null. The server is
  // reset here by hand because `mode`, `receipts` and `uploaded` are declared after it and would
  // otherwise be destroyed first, while its stanza handler still uses them.
  void TearDown() override {
    if (cli) cli->Disconnect();
    server.reset();
  }

  // Stores message `id` in `chat` with the uploaded image under `directPath`.
  void storeImage(const std::string& id, const std::string& directPath, const std::string& chat = "491701@s.whatsapp.net",
                  uint64_t fileLength = 0, const std::string& mime = "image/jpeg") {
    WAWebProtobufsE2E::Message m;
    auto* img = m.mutable_imagemessage();
    // Zero leaves the field unset, so the row states no length at all rather than a length of 0.
    if (fileLength) img->set_filelength(fileLength);
    img->set_mimetype(mime);
    img->set_directpath(directPath);
    // Key and hashes are those of the real upload even when the path is an expired one, so
    // replacing the path is enough to make the row downloadable.
    img->set_mediakey(std::string(pv::text(uploaded.MediaKey)));
    img->set_fileencsha256(std::string(pv::text(uploaded.FileEncSHA256)));
    img->set_filesha256(std::string(pv::text(uploaded.FileSHA256)));
    ASSERT_TRUE(saveMedia(*db, id, mediaInfo{chat, chat, false, false, 1700000000000}, m));
  }

  // The phone behind the server: answers a media-retry receipt as `mode` says.
  tt::IqReply phone(const tandri::Node& n) {
    if (n.Tag != "receipt") return tt::IqReply::builtin();
    tandri::AttrUtility ag = n.AttrGetter();
    // Other receipts, such as those for delivery, are left to the server and not counted.
    if (ag.OptionalString("type") != "server-error") return tt::IqReply::builtin();
    // Counted before the mode is looked at, so receipts that get no answer count too. The atomic
    // increment gives each receipt its own number.
    int nth = ++receipts;
    // With `AnswerSecondOnly`, receipt 1 gets nothing and receipt 2 is answered.
    if (mode == Phone::Silent || (mode == Phone::AnswerSecondOnly && nth < 2)) return tt::IqReply::builtin();
    std::string id = ag.OptionalString("id");
    WAMmsRetry::MediaRetryNotification ans;
    ans.set_stanzaid(id);
    ans.set_result(mode == Phone::NotFound ? 2 : 1);
    if (mode != Phone::NotFound) ans.set_directpath(uploaded.DirectPath);
    // The answer is sealed under a key derived from the media key, which both ends already hold.
    // The message id goes in as authenticated data, so an answer sealed for one id does not open
    // under another.
    auto key = tandri::hkdfutil::sha256(uploaded.MediaKey, {}, pv::view("WhatsApp Media Retry Notification"), 32);
    // GCM's usual 12-byte nonce; it travels beside the ciphertext as `enc_iv`, since the receiver
    // cannot decrypt without it.
    pv::Bytes iv(12, 9);
    auto sealed = tandri::gcmutil::encrypt(key.view(), iv, pv::view(ans.SerializeAsString()), pv::view(id));
    const tandri::Node& rmr = n.GetChildByTag({"rmr"});
    tandri::Node note{"notification",
                      tandri::AttrMap{{"id", id}, {"t", "1700000001"}, {"type", "mediaretry"}, {"from", "s.whatsapp.net"}},
                      tandri::NodeList{tandri::Node{"rmr", rmr.Attrs, {}},
                                       tandri::Node{"encrypt", std::nullopt,
                                                    tandri::NodeList{tandri::Node{"enc_p", std::nullopt, tandri::Blob(*sealed)},
                                                                     tandri::Node{"enc_iv", std::nullopt, tandri::Blob(iv)}}}}};
    (void)server->send(note);
    // The server still gives the receipt its usual handling. A failed send of the notification is
    // not reported here; it would show as a phone timeout in the test.
    return tt::IqReply::builtin();
  }

  const tandri::Context bg = tandri::Context::background();
  test::TempDir dir;
  tandri::store::testing::TempDB storeDB;
  std::shared_ptr<tandri::sqldb::DB> db;
  std::unique_ptr<tt::MediaHost> host;
  std::unique_ptr<tt::FakeWA> server;
  std::shared_ptr<tandri::store::Container> container;
  std::shared_ptr<tandri::store::Device> device;
  std::shared_ptr<tandri::Client> cli;
  std::unique_ptr<MediaDownloads> media;
  std::string plain;
  tandri::UploadResponse uploaded;
  // Atomic, as are the receipts: the test thread sets the mode while `phone()` reads it from the
  // server's side.
  std::atomic<Phone> mode{Phone::Success};
  std::atomic<int> receipts{0};
};

TEST_F(MediaRoute, StoredMediaAndTheAnswersOfAnExpiredOne) {
  storeImage("LIVE", uploaded.DirectPath);
  storeImage("GONE", "/m/expired?ccb=1");

  // Asking the phone is allowed here, yet an unknown id ends at the lookup.
  auto r = media->Media(bg, "", "NOPE", true);
  EXPECT_TRUE(pv::is(r.error(), errNotFound));

  r = media->Media(bg, "", "LIVE", false);  // an empty chat finds the id in any chat
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->data, plain);
  EXPECT_EQ(r->mime, "image/jpeg");

  r = media->Media(bg, "491701@s.whatsapp.net", "GONE", false);
  EXPECT_TRUE(pv::is(r.error(), errMediaExpired));
  EXPECT_EQ(receipts.load(), 0) << "nothing asked of the phone";

  mode = Phone::NotFound;
  r = media->Media(bg, "491701@s.whatsapp.net", "GONE", true);
  EXPECT_TRUE(pv::is(r.error(), errMediaGone)) << r.error().message();
  // A refusal leaves the stored path as it was; only an answer with a new path replaces it.
  EXPECT_EQ(loadMedia(bg, *db, "", "", "GONE")->message->imagemessage().directpath(), "/m/expired?ccb=1");

  mode = Phone::Silent;
  r = media->Media(bg, "491701@s.whatsapp.net", "GONE", true);
  EXPECT_TRUE(pv::is(r.error(), errPhoneTimeout)) << r.error().message();
  // A timed-out request must take its waiter with it, or the entries for an id would pile up.
  EXPECT_EQ(media->waiting("GONE"), 0u);

  // A 500 is no expiry: no re-request, the error as it is.
  host->failNext(500, 1);
  // A snapshot, because the two requests above that asked the phone have already raised the
  // counter.
  int before = receipts;
  r = media->Media(bg, "", "LIVE", true);
  ASSERT_FALSE(r);
  EXPECT_FALSE(asAPIError(r.error()));
  EXPECT_EQ(receipts.load(), before);
}

TEST_F(MediaRoute, PhoneAnswerStoresTheNewPath) {
  storeImage("OLD", "/m/expired?ccb=1");
  // One call covers the whole exchange: the old path fails, the phone names the live one, the row
  // is updated and the download is repeated.
  auto r = media->Media(bg, "", "OLD", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->data, plain);
  EXPECT_EQ(loadMedia(bg, *db, "", "", "OLD")->message->imagemessage().directpath(), uploaded.DirectPath);
  int before = receipts;
  ASSERT_TRUE(media->Media(bg, "", "OLD", true));
  EXPECT_EQ(receipts.load(), before) << "the second request downloads from the new path at once";
}

// A host that sends more than the stored file the message describes (its stated length, the
// padding and the MAC) is cut off there: before the body when its Content-Length says so, else
// as soon as the body passes it. What a sink receives stays within the stated length.
TEST_F(MediaRoute, AHostThatSendsTooMuchIsCutOffAtTheExpectedLength) {
  storeImage("LONG", uploaded.DirectPath, "491701@s.whatsapp.net", plain.size());
  // A copy, since the loaded row is a temporary that is gone after this statement.
  WAWebProtobufsE2E::ImageMessage img = loadMedia(bg, *db, "", "", "LONG")->message->imagemessage();
  struct Counting final : tandri::MediaSink {
    uint64_t bytes = 0, most = 0;
    pv::Status write(pv::ByteView chunk) override {
      bytes += chunk.size();
      // `most` survives `restart()`, so it is the peak over all attempts, while `bytes` starts
      // again with each one.
      most = std::max(most, bytes);
      return {};
    }
    pv::Status restart() override {
      bytes = 0;
      return {};
    }
  };
  const size_t extra = 64u << 20;
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "declared" : "unframed");
    host->setOversend(extra, declared);
    Counting sink;
    auto st = cli->DownloadTo(bg, *tandri::downloadableRecord(img), sink);
    ASSERT_FALSE(st);
    EXPECT_TRUE(pv::is(st.error(), tandri::media::ErrMediaTooLong)) << st.error().message();
    // The stated length is 40000, so the sink may see at most 40016 bytes: one 16-byte cipher
    // block of slack.
    EXPECT_LE(sink.most, plain.size() + 16);
    // Loopback sockets hold a few MiB; the rest was never sent.
    EXPECT_LT(host->lastOversentBody(), 24u << 20);
    // The same limit seen through the route's own download, which must pass the error on instead
    // of a cut-off file.
    auto r = media->Media(bg, "", "LONG", false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(pv::is(r.error(), tandri::media::ErrMediaTooLong)) << r.error().message();
  }
  // Oversending stays on until switched off; the row itself is intact and downloads normally
  // afterwards.
  host->setOversend(0, false);
  auto r = media->Media(bg, "", "LONG", false);
  ASSERT_TRUE(r) << r.error().message();
  // Compared inside `EXPECT_TRUE` so that a failure does not print 40000 binary bytes.
  EXPECT_TRUE(r->data == plain);
}

// The stored type is a peer's text: one that a header cannot carry goes out as plain bytes.
TEST_F(MediaRoute, AMediaTypeThatNoHeaderCanCarryIsAnsweredAsBytes) {
  struct Case {
    std::string mime, answer;
  } cases[] = {
      {"image/png", "image/png"},
      {"", "application/octet-stream"},
      {"image/jpeg\r\nSet-Cookie: x=1", "application/octet-stream"},
      {std::string(70000, 'a'), "application/octet-stream"},
      {"image/\xC3\xA9", "application/octet-stream"},
  };
  int n = 0;
  for (const auto& k : cases) {
    std::string id = "TYPE" + std::to_string(n++);
    storeImage(id, uploaded.DirectPath, "491701@s.whatsapp.net", 0, k.mime);
    // A bad type costs only the label: the download itself still has to succeed. Among the cases,
    // the line break would start a second header.
    auto r = media->Media(bg, "", id, false);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->mime, k.answer);
  }
}

TEST_F(MediaRoute, TwoRequestsForOneMessageBothGetTheAnswer) {
  storeImage("TWICE", "/m/expired?ccb=1");
  // The first request is still waiting when the second receipt triggers the single answer. If a
  // waiter replaced an earlier one with the same id, one of the two requests would time out.
  mode = Phone::AnswerSecondOnly;  // one answer, after both receipts
  auto a = std::async(std::launch::async, [&] { return media->Media(bg, "", "TWICE", true); });
  auto b = std::async(std::launch::async, [&] { return media->Media(bg, "", "TWICE", true); });
  auto ra = a.get(), rb = b.get();
  EXPECT_TRUE(ra) << ra.error().message();
  EXPECT_TRUE(rb) << rb.error().message();
  EXPECT_EQ(media->waiting("TWICE"), 0u);
}

// Send-media up to the send seam: what the peer gets decrypts through the media host, and the
// sent message is stored for the parent's own download.
TEST_F(MediaRoute, SendMediaUploadsBuildsSendsAndStores) {
  std::vector<std::pair<std::string, WAWebProtobufsE2E::Message>> sent;
  // Takes the place of the network send: records the target and message, and returns a fixed time
  // in seconds, which the stored row must show in milliseconds (1700000100000).
  SendFn send = [&](const tandri::Context&, const tandri::JID& to, const WAWebProtobufsE2E::Message& m, const std::string& id) {
    sent.emplace_back(to.toString() + " " + id, m);
    return pv::Result<tandri::TimePoint>(tandri::TimePoint{} + std::chrono::seconds(1700000100));
  };
  auto to = tandri::ParseJID("491701@s.whatsapp.net").value();
  struct Case {
    const char* name;
    MediaSend m;
    std::string data;
    bool declared;  // false: a chunked body, whose size shows only at its end
    const char* wantRecord;
  };
  // One byte over 16 MiB (16777216). The chunked case of exactly 16777216 bytes stays an image, so
  // the two sizes pin both sides of the limit.
  std::string big(16777217, 'j');
  const Case cases[] = {
      {"jpeg image", {"image", "image/jpeg", "a.jpg", "hi", nullptr, 640, 480, 0}, std::string(5000, 'i'), true, "imageMessage"},
      {"17 MB jpeg goes as a document", {"image", "image/jpeg", "big.jpg", "", nullptr, 0, 0, 0}, big, true, "documentMessage"},
      {"voice note", {"voice", "audio/ogg", "v.ogg", "", nullptr, 0, 0, 4}, std::string(3000, 'v'), true, "audioMessage"},
      // Without a declared length both forms are encrypted until the size decides.
      {"chunked 16 MiB jpeg stays an image", {"image", "image/jpeg", "e.jpg", "", nullptr, 0, 0, 0}, std::string(16777216, 'e'),
       false, "imageMessage"},
      {"chunked 17 MB jpeg turns into a document", {"image", "image/jpeg", "c.jpg", "", nullptr, 0, 0, 0}, big, false,
       "documentMessage"},
      {"chunked video", {"video", "video/mp4", "v.mp4", "", nullptr, 0, 0, 2}, std::string(100000, 'm'), false, "videoMessage"},
  };
  auto posts = [&] {
    size_t k = 0;
    for (const auto& r : host->requests()) k += r.method == "POST";
    return k;
  };
  // Leaves out the upload already made in `SetUp`.
  size_t postsBefore = posts();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "SENT" + std::to_string(++n);
    BytesMediaBody body(c.data, c.declared);
    // The table is const and its body pointers are null, so each round fills in a copy with its
    // own body.
    MediaSend m = c.m;
    m.body = &body;
    auto ts = sendMedia(bg, *cli, *db, send, to, id, m, tandri::Clock::real());
    ASSERT_TRUE(ts) << ts.error().message();
    ASSERT_EQ(sent.size(), static_cast<size_t>(n));
    EXPECT_EQ(sent.back().first, "491701@s.whatsapp.net " + id);
    const auto& msg = sent.back().second;
    // The record is looked up by field name, so one loop can check image, document, audio and
    // video messages alike.
    const auto* field = msg.GetDescriptor()->FindFieldByName(c.wantRecord);
    ASSERT_TRUE(field && msg.GetReflection()->HasField(msg, field));
    const auto& rec = msg.GetReflection()->GetMessage(msg, field);
    auto got = cli->Download(bg, *tandri::downloadableRecord(rec));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(std::string(got->begin(), got->end()) == c.data) << got->size() << " bytes";
    auto stored = loadMedia(bg, *db, "491701@s.whatsapp.net", "", id);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->info.FromMe);
    EXPECT_EQ(stored->info.Sender, "1234567890@s.whatsapp.net");
    EXPECT_EQ(stored->info.TS, 1700000100000);
  }
  // `sent` follows the order of `cases`, so these indexes shift if a case is inserted or moved.
  const auto& doc = sent[1].second.documentmessage();
  EXPECT_EQ(doc.mimetype(), "image/jpeg");
  EXPECT_EQ(doc.filename(), "big.jpg");
  EXPECT_EQ(doc.filelength(), 16777217u);
  const auto& voice = sent[2].second.audiomessage();
  EXPECT_EQ(voice.mimetype(), "audio/ogg; codecs=opus");
  EXPECT_TRUE(voice.ptt());
  EXPECT_EQ(voice.seconds(), 4u);
  EXPECT_EQ(sent[0].second.imagemessage().caption(), "hi");
  EXPECT_EQ(sent[3].second.imagemessage().filelength(), 16777216u);
  EXPECT_EQ(sent[4].second.documentmessage().filelength(), 16777217u);
  EXPECT_EQ(sent[5].second.videomessage().filelength(), 100000u);
  EXPECT_EQ(posts() - postsBefore, std::size(cases)) << "one upload per send, also where two forms were encrypted";
}

// A body that fails while it is read fails the send: nothing is uploaded, sent or stored.
TEST_F(MediaRoute, SendMediaWithABrokenBodySendsNothing) {
  int sends = 0;
  SendFn send = [&](const tandri::Context&, const tandri::JID&, const WAWebProtobufsE2E::Message&, const std::string&) {
    ++sends;
    return pv::Result<tandri::TimePoint>(tandri::TimePoint{});
  };
  // States no length and delivers 70000 bytes before failing, so the error comes after the send
  // has begun to consume data.
  struct Broken final : MediaBody {
    std::optional<uint64_t> length() const override { return std::nullopt; }
    pv::Status read(const Sink& sink) override {
      std::string piece(70000, 'x');
      if (auto st = sink(pv::view(piece)); !st) return st;
      return pv::fail("connection reset");
    }
  } body;
  // Counts requests of every method, so even an upload that was merely started would show.
  size_t before = host->requests().size();
  auto ts = sendMedia(bg, *cli, *db, send, tandri::ParseJID("491701@s.whatsapp.net").value(), "BROKEN",
                      MediaSend{"image", "image/jpeg", "a.jpg", "", &body, 0, 0, 0}, tandri::Clock::real());
  ASSERT_FALSE(ts);
  EXPECT_EQ(ts.error().message(), "connection reset");
  EXPECT_EQ(sends, 0);
  EXPECT_EQ(host->requests().size(), before);
  EXPECT_FALSE(loadMedia(bg, *db, "491701@s.whatsapp.net", "", "BROKEN"));
}

}  // namespace
}  // namespace pv::wa
