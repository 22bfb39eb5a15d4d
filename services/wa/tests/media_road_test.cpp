// Media both ways through the service program (its loopback build) with a fake Signal peer on the
// loopback chat server and the loopback media host, which the server names in its media-connection
// answer:
//   - "POST /v1/send-media" of a JPEG, a 17 MB JPEG (sent chunked, so its form is decided at its
//     end: a document) and a voice note; the peer decrypts each message and downloads the file
//     from the media host with the checks a receiver makes (testing/peermedia, not the client's
//     media code).
//   - the peer sends an image it sealed and stored on the media host; the record appears in the
//     event stream and "POST /v1/media" answers its bytes with type and length.
//   - the same two roads through the `fakewa` program that `scripts/run --fake` runs.
#include "common/encoding.hpp"
#include "services/wa/db.hpp"
#include "services/wa/tests/client.hpp"
#include "services/wa/tests/fixture.hpp"
#include "services/wa/tests/loopback.hpp"
#include "services/wa/tests/proc.hpp"
#include "tandri/binary/attrs.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "testing/fakepeer/fake_peer.hpp"
#include "testing/fakepeer/stanzas.hpp"
#include "testing/fakewa/directory.hpp"
#include "testing/mediahost/media_host.hpp"
#include "testing/peermedia/peer_media.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

namespace pv::wa {
namespace {

using namespace std::chrono_literals;
using test::kToken;
using test::RawClient;
namespace fake = tandri::testing;
using tandri::JID;
using E2E = WAWebProtobufsE2E::Message;

const std::string kKey(64, 'c');
JID jid(const char* s) { return tandri::ParseJID(s).value(); }

std::string field(std::string line, const std::string& key) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line.rfind(key + " ", 0) == 0 ? line.substr(key.size() + 1) : "";
}

// The HTTP side of the spawned service.
struct Api {
  int port = 0;

  std::string hostHeader() const { return "127.0.0.1:" + std::to_string(port); }
  bool connected() const {
    for (int i = 0; i < 1000; i++) {
      RawClient c(port);
      c.send(RawClient::request("GET", "/v1/status", hostHeader(), "Bearer " + kToken));
      auto h = c.head();
      if (h && c.body(*h).value_or("").find("\"state\":\"connected\"") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
  };
  // A send-media request with a declared length, or chunked in 1 MiB pieces.
  Answer sendMedia(const std::string& query, const std::string& data, bool chunked = false) const {
    RawClient c(port);
    std::string head = "POST /v1/send-media?" + query + " HTTP/1.1\r\nHost: " + hostHeader() +
                       "\r\nAuthorization: Bearer " + kToken + "\r\n";
    if (!chunked) {
      c.sendAll(head + "Content-Length: " + std::to_string(data.size()) + "\r\n\r\n" + data);
    } else {
      c.sendAll(head + "Transfer-Encoding: chunked\r\n\r\n");
      for (size_t off = 0; off < data.size(); off += 1 << 20) {
        std::string piece = data.substr(off, 1 << 20);
        char len[32];
        std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
        c.sendAll(len + piece + "\r\n");
      }
      c.sendAll("0\r\n\r\n");
    }
    return read(c, 60s);
  }
  Answer media(const std::string& json) const {
    RawClient c(port);
    c.send(RawClient::request("POST", "/v1/media", hostHeader(), "Bearer " + kToken, json,
                              "Content-Type: application/json\r\n"));
    return read(c, 30s);
  }
  // The message of the first "message" record of the stream with this id.
  std::optional<nlohmann::json> messageRecord(const std::string& id) const {
    RawClient c(port);
    c.send(RawClient::request("GET", "/v1/events?after=0", hostHeader(), "Bearer " + kToken));
    auto h = c.head();
    if (!h || h->status != 200) return std::nullopt;
    std::string pending;
    auto until = std::chrono::steady_clock::now() + 30s;  // the stream's pings keep it going
    while (std::chrono::steady_clock::now() < until) {
      auto chunk = c.chunk(20s);
      if (!chunk) break;
      if (chunk->empty()) break;
      pending += *chunk;
      for (size_t pos; (pos = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, pos);
        pending.erase(0, pos + 1);
        if (line.rfind("data: ", 0) != 0) continue;
        auto j = nlohmann::json::parse(line.substr(6), nullptr, false);
        if (j.is_object() && j.value("type", "") == "message" && j.contains("message") &&
            j["message"].value("id", "") == id) {
          return j["message"];
        }
      }
    }
    return std::nullopt;
  }

 private:
  static Answer read(RawClient& c, std::chrono::milliseconds timeout) {
    auto h = c.head(timeout);
    if (!h) return {};
    return {h->status, h->headers, c.body(*h, timeout).value_or("")};
  }
};

// The loopback chat server with the contact 15550001234 (LID 15550001234000, one device), whose
// fake peer decrypts what it is sent; the media host; and the spawned service.
struct MediaRoad : ::testing::Test {
  const JID contactPN = jid("15550001234@s.whatsapp.net");
  const JID contactLID = jid("15550001234000@lid");
  test::TempDir dir;
  std::unique_ptr<fake::FakeWA> server;
  std::optional<fake::ServedMediaHost> media;
  fake::MediaHost* host = nullptr;
  std::unique_ptr<fake::FakeDirectory> directory;
  std::unique_ptr<fake::FakePeer> contact;
  std::string caPEM;  // the chat server's and the media host's CA
  std::unique_ptr<test::Proc> proc;
  Api api;

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, E2E> received;  // by stanza id: what the contact decrypted
  std::vector<std::string> problems;

  void SetUp() override {
    auto s = fake::FakeWA::start();
    ASSERT_TRUE(s);
    server = std::move(*s);
    auto m = fake::serveMediaHost(*server);
    ASSERT_TRUE(m) << m.error().message();
    media = std::move(*m);
    host = media->host.get();
    caPEM = media->caPEM;
    contact = std::make_unique<fake::FakePeer>(contactLID);
    contact->publishBundle(*server);
    // Before the directory, whose answer (the ack) ends the asking of extensions.
    server->addStanzaHandler([this](int, const tandri::Node& n) { return onStanza(n); });
    directory = std::make_unique<fake::FakeDirectory>(*server);
    directory->setLID(contactPN, contactLID);
    directory->setDevices(contactLID, {{0, false}});

    {
      auto db = openDB(dir.path() + "/wa.db", kKey);
      ASSERT_TRUE(db) << db.error().message();
      test::storeLinkedDevice(*db);
      (*db)->close();
    }
    std::string caFile = dir.path() + "/ca.pem";
    std::ofstream(caFile) << caPEM;
    proc = std::make_unique<test::Proc>(test::loopbackArgs(*server, caFile),
                                        PV_WA_LOOPBACK_BINARY);
    api.port = proc->start(test::serviceConfig(kKey, dir.path()));
    ASSERT_GT(api.port, 0);
    ASSERT_TRUE(api.connected());
  }
  void TearDown() override {
    if (proc) {
      proc->signal(SIGTERM);
      EXPECT_EQ(proc->wait(5s), 0);
    }
    if (server) server->stop();
  }

  // Runs on the server's I/O thread: the contact decrypts messages meant for it.
  fake::IqReply onStanza(const tandri::Node& n) {
    if (n.Tag != "message") return fake::IqReply::builtin();
    const tandri::AttrValue* to = n.Attrs ? n.Attrs->find("to") : nullptr;
    const auto* toJID = to ? std::get_if<JID>(to) : nullptr;
    if (!toJID || toJID->ToNonAD() != contactLID) return fake::IqReply::builtin();
    const JID from = tandri::NewADJID("4915100000001", 0, 7);  // the stored linked device
    auto parts = contact->decryptStanza(n, from);
    std::lock_guard lk(mu);
    std::string id = n.AttrGetter().OptionalString("id");
    if (!parts) {
      problems.push_back(id + ": " + parts.error().message());
    } else {
      for (const auto& p : *parts) {
        E2E m;
        if (m.ParseFromArray(p.plaintext.data(), static_cast<int>(p.plaintext.size()))) received[id] = m;
      }
    }
    cv.notify_all();
    return fake::IqReply::builtin();
  }
  std::optional<E2E> waitReceived(const std::string& id) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 30s, [&] { return received.count(id) > 0; })) return std::nullopt;
    return received[id];
  }
  // A peer's image message of `plain`, sealed as a sender does and stored on the media host
  // under `path`.
  E2E storedPeerImage(const std::string& path, const std::string& plain) {
    auto sealed = fake::sealMedia(pv::view(plain), "WhatsApp Image Keys");
    host->put(path, sealed.file);
    E2E m;
    auto* img = m.mutable_imagemessage();
    img->set_url("https://media.invalid" + path + "?ccb=1");
    img->set_directpath(path + "?ccb=1");
    img->set_mimetype("image/jpeg");
    img->set_mediakey(std::string(pv::text(sealed.mediaKey)));
    img->set_fileencsha256(std::string(pv::text(sealed.fileEncSHA256)));
    img->set_filesha256(std::string(pv::text(sealed.fileSHA256)));
    img->set_filelength(plain.size());
    return m;
  }
  // The device of the service's newest logged-in connection.
  JID serviceDevice() {
    auto conns = server->connections();
    for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
      if (it->handshake && !it->handshake->registration)
        return tandri::NewADJID(std::to_string(it->handshake->username), 0, static_cast<uint8_t>(it->handshake->device));
    }
    return {};
  }
};

TEST_F(MediaRoad, SentMediaReachesThePeerWhichDownloadsAndChecksIt) {
  struct Case {
    const char* name;
    std::string id, query, data;
    bool chunked;
    std::string as, record, mimetype;
  };
  const std::string to = "chat=15550001234%40s.whatsapp.net&id=";
  const Case cases[] = {
      {"jpeg", "AB00000000000001", "&kind=image&mime=image%2Fjpeg&name=a.jpg&caption=hello&width=64&height=48",
       fake::jpegLike(70001), false, "image", "image", "image/jpeg"},
      {"17 MB jpeg, chunked", "AB00000000000002", "&kind=image&mime=image%2Fjpeg&name=big.jpg", fake::jpegLike(17000000), true,
       "document", "document", "image/jpeg"},
      {"voice note", "AB00000000000003", "&kind=voice&mime=audio%2Fogg&name=v.ogg&seconds=3", std::string(9000, 'o'),
       false, "voice", "audio", "audio/ogg; codecs=opus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = api.sendMedia(to + c.id + c.query, c.data, c.chunked);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "{\"as\":\"" + c.as + "\",\"id\":\"" + c.id + "\",\"ts\":1700000000000}\n");
    auto m = waitReceived(c.id);
    ASSERT_TRUE(m) << "the peer got no message " << c.id;
    auto ref = fake::mediaRefOf(*m);
    ASSERT_TRUE(ref) << m->ShortDebugString().substr(0, 300);
    EXPECT_EQ(ref->record, c.record);
    EXPECT_EQ(ref->mimetype, c.mimetype);
    EXPECT_EQ(ref->fileLength, c.data.size());
    auto got = fake::fetchMedia(host->hostname(), caPEM, *ref);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(std::string(got->begin(), got->end()) == c.data) << "the downloaded bytes differ";
  }
  std::lock_guard lk(mu);
  EXPECT_TRUE(problems.empty()) << problems.front();
  const E2E& img = received["AB00000000000001"];
  EXPECT_EQ(img.imagemessage().caption(), "hello");
  EXPECT_EQ(img.imagemessage().width(), 64u);
  EXPECT_EQ(received["AB00000000000002"].documentmessage().filename(), "big.jpg");
  const auto& voice = received["AB00000000000003"].audiomessage();
  EXPECT_TRUE(voice.ptt());
  EXPECT_EQ(voice.seconds(), 3u);
}

// The chat goes through the same address parser as a text's: an address without a user part is
// refused before a byte is uploaded, and a device address sends to the account.
TEST_F(MediaRoad, SendMediaParsesItsChatBeforeTheUpload) {
  auto uploads = [&] {
    size_t n = 0;
    for (const auto& r : host->requests()) n += r.method == "POST";
    return n;
  };
  const std::string rest = "&kind=file&mime=a%2Fb&name=n.bin";
  for (auto [chat, answer] : {std::pair{"foo", "{\"error\":\"bad_request\",\"message\":\"chat: not an address (user@server)\"}\n"},
                               std::pair{"%40s.whatsapp.net",
                                         "{\"error\":\"bad_request\",\"message\":\"chat: the user part is 1 to 20 digits\"}\n"},
                               std::pair{"", "{\"error\":\"bad_request\"}\n"}}) {
    SCOPED_TRACE(chat);
    auto a = api.sendMedia(std::string("chat=") + chat + "&id=AB00000000000010" + rest, "some bytes");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, answer);
  }
  EXPECT_EQ(uploads(), 0u);
  auto a = api.sendMedia("chat=15550001234%3A7%40s.whatsapp.net&id=AB00000000000011" + rest, "device form");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(uploads(), 1u);
  ASSERT_TRUE(waitReceived("AB00000000000011")) << "the contact got nothing";
}

// A plain drop (no stream error), reconnects refused: the client's login outlives the connection.
// Sends answer 503 at once; send-media does not wait for its body, which is never sent here.
TEST_F(MediaRoad, AfterAConnectionDropSendsAnswerNotConnectedBeforeTheirBody) {
  fake::ConnectionScript refused;
  refused.refuseStatus = 503;  // the reconnects fail at once: the connection stays down
  server->setDefaultScript(refused);
  server->drop();
  bool disconnected = false;
  for (int i = 0; i < 500 && !disconnected; i++) {
    RawClient c(api.port);
    c.send(RawClient::request("GET", "/v1/status", api.hostHeader(), "Bearer " + kToken));
    auto h = c.head();
    disconnected = h && c.body(*h).value_or("").find("\"state\":\"disconnected\"") != std::string::npos;
    if (!disconnected) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(disconnected);
  {
    RawClient c(api.port);
    c.send("POST /v1/send-media?chat=15550001234%40s.whatsapp.net&id=AB00000000000020&kind=file&mime=a%2Fb&name=n "
           "HTTP/1.1\r\nHost: " + api.hostHeader() + "\r\nAuthorization: Bearer " + kToken +
           "\r\nContent-Length: 50000000\r\n\r\n");
    auto h = c.head(5s);
    ASSERT_TRUE(h) << "no answer before the body";
    EXPECT_EQ(h->status, 503);
    EXPECT_EQ(c.body(*h), "{\"error\":\"not_connected\"}\n");
  }
  RawClient c(api.port);
  c.send(RawClient::request("POST", "/v1/send", api.hostHeader(), "Bearer " + kToken,
                            R"({"chat":"15550001234@s.whatsapp.net","id":"AB00000000000021","text":"hi"})"));
  auto h = c.head();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 503);
  EXPECT_EQ(c.body(*h), "{\"error\":\"not_connected\"}\n");
  server->setDefaultScript(fake::ConnectionScript{});
}

TEST_F(MediaRoad, MediaThePeerSendsIsInTheStreamAndDownloads) {
  fake::FakePeer sender(jid("5550100:1@s.whatsapp.net"));
  fake::PeerLink link(*server, sender, serviceDevice());
  std::string plain = fake::jpegLike(45000);
  E2E m = storedPeerImage("/m/peer-1", plain);
  m.mutable_imagemessage()->set_caption("from the peer");
  auto sent = link.sendPlaintext("PEERIMG1", pv::toBytes(m.SerializeAsString()));
  ASSERT_TRUE(sent) << sent.error().message();

  auto rec = api.messageRecord("PEERIMG1");
  if (!rec) {
    for (const auto& line : proc->logLines()) ADD_FAILURE() << "service: " << line;
  }
  ASSERT_TRUE(rec) << "no record in the stream";
  EXPECT_EQ(rec->value("chat", ""), "5550100@s.whatsapp.net") << rec->dump();
  EXPECT_EQ(rec->value("text", ""), "from the peer");
  ASSERT_TRUE(rec->contains("media")) << rec->dump();
  EXPECT_EQ((*rec)["media"].value("kind", ""), "image");
  EXPECT_EQ((*rec)["media"].value("mime", ""), "image/jpeg");
  EXPECT_EQ((*rec)["media"].value("bytes", 0u), plain.size());

  auto a = api.media(R"({"chat":"5550100@s.whatsapp.net","id":"PEERIMG1","askPhone":false})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers["content-type"], "image/jpeg");
  EXPECT_EQ(a.headers["content-length"], std::to_string(plain.size()));
  EXPECT_TRUE(a.body == plain) << "the media route's bytes differ";
}

long statusKiB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// The media route holds a download once: decrypted into one buffer sized from the message's
// stated length and handed to the answer without a copy. The service's resident peak during the
// request (VmHWM, reset right before it) stays well under twice the file; a copy on the way would
// pass it.
TEST_F(MediaRoad, ALargeMediaAnswerIsHeldOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory hides the service's";
#endif
  fake::FakePeer sender(jid("5550100:1@s.whatsapp.net"));
  fake::PeerLink link(*server, sender, serviceDevice());
  const size_t size = 48u << 20;
  std::string plain = fake::jpegLike(size);
  E2E m = storedPeerImage("/m/peer-big", plain);
  ASSERT_TRUE(link.sendPlaintext("PEERBIG1", pv::toBytes(m.SerializeAsString())));
  ASSERT_TRUE(api.messageRecord("PEERBIG1"));

  { std::ofstream("/proc/" + std::to_string(proc->pid()) + "/clear_refs") << "5"; }  // VmHWM := VmRSS
  long before = statusKiB(proc->pid(), "VmHWM:");
  auto a = api.media(R"({"chat":"5550100@s.whatsapp.net","id":"PEERBIG1","askPhone":false})");
  long peak = statusKiB(proc->pid(), "VmHWM:") - before;
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.body == plain) << "the media route's bytes differ";
  EXPECT_LT(peak, static_cast<long>(size / 1024 * 3 / 2)) << "KiB above idle";
}

// The road of `scripts/run --fake`: the fakewa program's contact downloads what the service sends
// it, and its "image" command sends media that the media route then answers.
TEST(FakewaMedia, SendMediaReachesTheContactAndItsImageDownloads) {
  test::Proc fakewa({}, PV_FAKEWA_BINARY);
  std::string url = field(fakewa.stdoutLine(), "url"), ca = field(fakewa.stdoutLine(), "ca"),
              root = field(fakewa.stdoutLine(), "root-key");
  ASSERT_FALSE(url.empty() || ca.empty() || root.empty());
  test::TempDir dir;
  {
    auto db = openDB(dir.path() + "/wa.db", kKey);
    ASSERT_TRUE(db) << db.error().message();
    test::storeLinkedDevice(*db);
    (*db)->close();
  }
  test::Proc service({"--endpoint", url, "--ca", ca, "--root-key", root}, PV_WA_LOOPBACK_BINARY);
  Api api;
  api.port = service.start(test::serviceConfig(kKey, dir.path()));
  ASSERT_GT(api.port, 0);
  ASSERT_TRUE(api.connected());
  std::vector<std::string> fakewaLog;  // logLines() hands each line out once
  auto dump = [&] {
    for (const auto& line : fakewa.logLines()) fakewaLog.push_back(line);
    for (const auto& line : fakewaLog) ADD_FAILURE() << "fakewa: " << line;
    for (const auto& line : service.logLines()) ADD_FAILURE() << "service: " << line;
  };

  auto a = api.sendMedia("chat=15550001234%40s.whatsapp.net&id=CD00000000000001&kind=image&mime=image%2Fjpeg&name=p.jpg",
                         fake::jpegLike(30000));
  if (a.status != 200) dump();
  ASSERT_EQ(a.status, 200) << a.body;
  // The first line of fakewa's log that holds `want`, waiting for it up to 10 s.
  auto printed = [&](const std::string& want) -> std::string {
    for (int i = 0; i < 100; i++) {
      for (const auto& line : fakewaLog)
        if (line.find(want) != std::string::npos) return line;
      for (const auto& line : fakewa.logLines()) fakewaLog.push_back(line);
    }
    return "";
  };
  EXPECT_NE(printed("peer 15550001234: got image image/jpeg, 30000 bytes, downloaded and checked"), "");

  fakewa.write("image\n");
  std::string sentLine = printed("fakewa: sent FAKEWA1 (image/jpeg, ");
  ASSERT_NE(sentLine, "");
  auto rec = api.messageRecord("FAKEWA1");
  if (!rec) dump();
  ASSERT_TRUE(rec);
  uint64_t bytes = (*rec)["media"].value("bytes", 0u);
  EXPECT_NE(sentLine.find(std::to_string(bytes) + " bytes"), std::string::npos) << sentLine;
  auto m = api.media(R"({"chat":"5550100@s.whatsapp.net","id":"FAKEWA1","askPhone":false})");
  EXPECT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(m.headers["content-type"], "image/jpeg");
  EXPECT_EQ(m.body.size(), bytes);

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(5s), 0);
  fakewa.closeIn();
  fakewa.signal(SIGTERM);
  EXPECT_EQ(fakewa.wait(5s), 0);
}

}  // namespace
}  // namespace pv::wa
