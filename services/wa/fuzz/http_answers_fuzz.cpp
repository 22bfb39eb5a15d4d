// libFuzzer target: what media hosts and picture hosts answer over HTTPS, read by the calls
// that asked. The client is linked and logged in to the loopback chat server once per process
// (tandri/fuzz/linked_client.hpp), whose media-connection answer names one loopback HTTPS host;
// that host reads each request whole and answers with the input's bytes as they are, then
// closes the connection.
//
// Input: a byte that picks the road (modulo four), then the raw HTTP answer (status line,
// header fields, body). The roads: a media download (the transport's status and headers, the
// retry rule and its "Retry-After", the body through the download checks), an upload (the
// answer's JSON: url, direct_path, handle, object_id), a media delete (its status), and a
// profile picture fetched as the service fetches one (status, body, the image type sniffed
// from it). Waits between download attempts are a millisecond, so one input is one short run.
// Oracle: no crash, leak or sanitizer report, no call waiting past the time-out, and an
// accepted picture is one of the three image types.
#include "services/wa/lookups.hpp"
#include "tandri/fuzz/linked_client.hpp"
#include "tandri/fuzz/reach.hpp"
#include "tandri/media.hpp"
#include "testing/mediahost/media_host.hpp"
#include "testing/wsserver/loopback_acceptor.hpp"
#include "testing/wsserver/test_ca.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <mutex>

namespace {

using namespace tandri;
using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// The loopback HTTPS host: every request gets the answer set last.
class AnswerHost {
 public:
  explicit AnswerHost(const testing::TestCA& ca) {
    beast::error_code ec;
    tls_.use_certificate_chain(net::buffer(ca.serverCertPEM), ec);
    if (!ec) tls_.use_private_key(net::buffer(ca.serverKeyPEM), net::ssl::context::pem, ec);
    if (ec || !listener_.listen([this](tcp::socket s) { serve(std::move(s)); })) __builtin_trap();
  }
  ~AnswerHost() { listener_.stop(); }
  std::string hostname() const { return "127.0.0.1:" + std::to_string(listener_.port()); }
  void set(std::string answer) {
    std::lock_guard l(mu_);
    answer_ = std::move(answer);
  }

 private:
  void serve(tcp::socket sock) {
    beast::ssl_stream<tcp::socket> s(std::move(sock), tls_);
    beast::error_code ec;
    s.handshake(net::ssl::stream_base::server, ec);
    if (ec) return;
    beast::flat_buffer buf;
    http::request_parser<http::string_body> req;
    req.body_limit(64u << 20);
    http::read(s, buf, req, ec);
    if (ec) return;
    std::string answer;
    {
      std::lock_guard l(mu_);
      answer = answer_;
    }
    net::write(s, net::buffer(answer), ec);
    beast::get_lowest_layer(s).shutdown(tcp::socket::shutdown_both, ec);
  }

  net::ssl::context tls_{net::ssl::context::tls_server};
  testing::LoopbackAcceptor listener_;
  std::mutex mu_;
  std::string answer_;
};

struct Rig {
  testing::TestCA ca = *testing::TestCA::make("Answer Host CA");
  AnswerHost host{ca};
  std::unique_ptr<testing::FakeWA> server;
  std::shared_ptr<Client> cli;
  pv::wa::PictureHTTP picture;

  Rig() {
    auto fw = testing::FakeWA::start({});
    if (!fw) __builtin_trap();
    server = std::move(*fw);
    auto conn = testing::serveMediaConn(*server);
    testing::updateMediaConn(conn, [&](testing::MediaConnConfig& c) { c.hosts = {host.hostname()}; });
    ClientSettings s;
    s.requestTimeout = 5s;
    s.mediaRetryStep = 1ms;
    s.mediaRetryAfterMax = 1ms;  // a host's "Retry-After" is read, then waited for a millisecond
    s.mediaSpoolDir = ".";       // the fuzz run's own folder
    cli = fuzz::connectLinked(*server, s, ca.caCertPEM);
    if (!cli->refreshMediaConn(Context::background(), true)) __builtin_trap();
    picture.timeout = 5s;
    picture.testExtraCAPEM = ca.caCertPEM;
    picture.testLoopbackHost = true;
  }
  ~Rig() { cli->Disconnect(); }
};

void download(Rig& rig, const Context& ctx) {
  const pv::Bytes key(32, 0x4b), encHash(32, 0xee), fileHash(32, 0xdd);
  (void)rig.cli->DownloadMediaWithPath(ctx, "/v/t62.7118-24/1_2?ccb=11-4", encHash, fileHash, key, MediaImage, "",
                                       false);
}

void upload(Rig& rig, const Context& ctx) {
  static const pv::Bytes plain(100, 'u');
  auto resp = rig.cli->Upload(ctx, plain, MediaImage);
  // A read answer keeps the hashes and key the upload made; the host's fields are its own.
  if (resp && (resp->FileLength != plain.size() || resp->MediaKey.size() != 32)) __builtin_trap();
}

void remove(Rig& rig, const Context& ctx) {
  (void)rig.cli->DeleteMedia(ctx, MediaImage, "/v/t62.7118-24/1_2?ccb=11-4", pv::Bytes(32, 0xee), "handle");
}

void fetchPicture(Rig& rig, const Context& ctx) {
  auto got = pv::wa::downloadPicture(ctx, "https://" + rig.host.hostname() + "/v/t61/1.jpg", rig.picture);
  if (got && got->second != "image/jpeg" && got->second != "image/png" && got->second != "image/webp") __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  fuzz::reached("inputs");
  if (size < 1) return 0;
  rig.host.set(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  static constexpr struct {
    const char* name;
    void (*run)(Rig&, const Context&);
  } kRoads[] = {{"download", download}, {"upload", upload}, {"delete", remove}, {"picture", fetchPicture}};
  const auto& road = kRoads[data[0] % 4];
  fuzz::reached(road.name);
  road.run(rig, Context::background());
  if (!rig.cli->IsConnected()) __builtin_trap();  // a media host's answer never costs the chat connection
  return 0;
}
