/*
 * Serves WebSocket connections on loopback, over TLS or plain TCP, and hands each one to a test's
 * handler. The listener passes an accepted socket to serve, which does the TLS handshake if
 * enabled; upgrade then reads the HTTP request, refuses or accepts it, and runs the handler on a
 * Conn wrapping the stream. Conn offers whole messages, and on top of them length-prefixed frames
 * cut out of the message bytes. Connections share one Impl, so it has to outlive them.
 */
#include "testing/wsserver/ws_server.hpp"

#include "testing/wsserver/loopback_acceptor.hpp"

#include "common/format.hpp"
#include "tandri/socket/frame_codec.hpp"
#include "tandri/util/keys.hpp"
#include "testing/wsserver/request_headers.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tandri::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;

pv::Bytes newPrivateKey() {
  KeyPair kp = NewKeyPair();
  return pv::Bytes(kp.Priv.begin(), kp.Priv.end());
}

struct WsServer::Impl {
  WsServerOptions opts;
  Handler handler;
  net::ssl::context tls{net::ssl::context::tls_server};
  std::atomic<int> requests{0};
  // Declared last and so destroyed first, while the fields its connection callback uses still
  // exist.
  LoopbackAcceptor listener;

  void serve(tcp::socket sock);
  template <class Stream>
  void upgrade(Stream stream);
};

namespace {

pv::Error fromEc(const beast::error_code& ec) { return pv::Error::make(ec.message()); }

template <class Stream>
class Conn final : public ServerConn {
 public:
  Conn(websocket::stream<Stream>& ws, std::map<std::string, std::string> headers, std::string target,
       pv::Bytes expectedHeader)
      : ws_(ws), headers_(std::move(headers)), target_(std::move(target)), expected_(std::move(expectedHeader)) {
    // Pongs for the control-frame tests
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs_;
    });
  }
  // The callback captures this, and the stream outlives the Conn, so it is removed before the
  // object goes.
  ~Conn() override { ws_.control_callback(); }

  const std::map<std::string, std::string>& requestHeaders() const override { return headers_; }
  const std::string& requestTarget() const override { return target_; }

  pv::Result<pv::Bytes> readMessage(bool* text) override {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      // Set on any failed read; it stays 0 if the connection ended without a close frame from the
      // client.
      closeCode_ = ws_.reason().code;
      return pv::fail(fromEc(ec));
    }
    if (text) *text = ws_.got_text();
    auto d = buf.data();
    const uint8_t* p = static_cast<const uint8_t*>(d.data());
    return pv::Bytes(p, p + d.size());
  }

  pv::Status writeMessage(pv::ByteView data, bool text) override {
    beast::error_code ec;
    ws_.text(text);
    ws_.write(net::buffer(data.data(), data.size()), ec);
    if (ec) return pv::fail(fromEc(ec));
    return {};
  }

  pv::Result<pv::Bytes> readFrame() override {
    // Message and frame boundaries are independent: one message may complete no frame, one or
    // several, so reading goes on until the queue has something. The connection header can be
    // split as well. With the default four bytes, a first message of two bytes goes wholly into
    // header_; the next one gives up its first two, and the rest goes to the reassembler.
    while (frames_.empty()) {
      auto msg = readMessage(nullptr);
      if (!msg) return pv::fail(msg.error());
      auto shared = std::make_shared<pv::Bytes>(std::move(*msg));
      if (header_.size() < expected_.size()) {
        size_t take = std::min(expected_.size() - header_.size(), shared->size());
        header_.insert(header_.end(), shared->begin(), shared->begin() + static_cast<ptrdiff_t>(take));
        shared->erase(shared->begin(), shared->begin() + static_cast<ptrdiff_t>(take));
        // Compares just the bytes received so far, so a wrong first byte fails at once instead of
        // waiting for the whole header.
        if (!std::equal(header_.begin(), header_.end(), expected_.begin())) {
          return pv::fail("connection header mismatch");
        }
      }
      // The queue holds copies, so frames can wait there after this message's buffer is released.
      reassembler_.processData(shared, [&](Frame f) { frames_.push_back(f.copy()); });
    }
    pv::Bytes f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  const pv::Bytes& connHeader() const override { return header_; }

  pv::Status writeFrame(pv::ByteView payload) override {
    auto msg = encodeFrame({}, payload);
    if (!msg) return pv::fail(msg.error());
    return writeMessage(*msg, false);
  }

  int closeCode() const override { return closeCode_; }
  void close(int code) override {
    beast::error_code ec;
    ws_.close(websocket::close_reason(static_cast<uint16_t>(code)), ec);
  }
  // Shuts down TCP in both directions without a WebSocket close frame, so the client sees a lost
  // connection and gets no close code.
  void drop() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
  }
  // Control frames for tests
  pv::Status ping() override {
    beast::error_code ec;
    ws_.ping({}, ec);
    if (ec) return pv::fail(fromEc(ec));
    return {};
  }
  int pongs() const override { return pongs_.load(); }

 private:
  websocket::stream<Stream>& ws_;
  std::map<std::string, std::string> headers_;
  std::string target_;
  pv::Bytes expected_;
  pv::Bytes header_;
  FrameReassembler reassembler_;
  std::deque<pv::Bytes> frames_;
  int closeCode_ = 0;
  // Control frames for tests
  std::atomic<int> pongs_{0};
};

}  // namespace

void WsServer::Impl::serve(tcp::socket sock) {
  if (opts.tls) {
    beast::ssl_stream<tcp::socket> s(std::move(sock), tls);
    beast::error_code ec;
    s.handshake(net::ssl::stream_base::server, ec);
    if (ec) return;  // e.g. a client that does not trust the certificate
    upgrade(std::move(s));
  } else {
    upgrade(std::move(sock));
  }
}

template <class Stream>
void WsServer::Impl::upgrade(Stream stream) {
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  beast::error_code ec;
  // The request is read here rather than by the WebSocket layer, so that it can be counted,
  // refused with a chosen status, or have its headers recorded first.
  http::read(stream, buf, req, ec);
  if (ec) return;
  requests.fetch_add(1);
  if (opts.refuseStatus != 0 || !websocket::is_upgrade(req)) {
    // A configured status wins even for a valid upgrade request, so 503 answers 503; with 0, a
    // request that is no upgrade gets 400. The 11 means HTTP/1.1.
    http::response<http::string_body> res{static_cast<http::status>(opts.refuseStatus ? opts.refuseStatus : 400), 11};
    res.body() = "refused";
    res.prepare_payload();
    http::write(stream, res, ec);
    beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ec);
    return;
  }
  auto headers = lowerCaseHeaders(req);
  websocket::stream<Stream> ws(std::move(stream));
  websocket::permessage_deflate pmd;
  pmd.server_enable = opts.deflate;
  // Messages below the threshold go out uncompressed. The maximum value therefore keeps the
  // server's own output plain, while the extension is still negotiated and compressed client
  // messages are still read.
  if (!opts.compress) pmd.msg_size_threshold = std::numeric_limits<size_t>::max();
  ws.set_option(pmd);
  ws.read_message_max(opts.readLimit);
  // Keeps each written message in a single WebSocket frame.
  ws.auto_fragment(false);
  // The deflate options must be set before this call, because accept negotiates the extension from
  // the request already read.
  ws.accept(req, ec);
  if (ec) return;
  ws.binary(true);
  Conn<Stream> conn(ws, std::move(headers), std::string(req.target()), opts.expectedHeader);
  handler(conn);
  // Returning from the handler ends the connection at TCP level; a handler that wants a close
  // handshake must call close itself.
  beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ec);
}

WsServer::WsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops before impl_ is freed, since the accept callback works through a raw pointer to it.
WsServer::~WsServer() { stop(); }

pv::Result<std::unique_ptr<WsServer>> WsServer::start(WsServerOptions opts, Handler handler) {
  auto impl = std::make_unique<Impl>();
  if (opts.tls) {
    if (!opts.ca) return pv::fail("wss needs a test CA");
    beast::error_code ec;
    impl->tls.use_certificate_chain(net::buffer(opts.ca->serverCertPEM), ec);
    // Skipped if the chain failed to load, so that ec still holds the first error.
    if (!ec) impl->tls.use_private_key(net::buffer(opts.ca->serverKeyPEM), net::ssl::context::pem, ec);
    if (ec) return pv::fail(pv::format("server certificate: %s", ec.message()));
  }
  impl->opts = std::move(opts);
  impl->handler = std::move(handler);
  // Options and handler are in place before listening starts, as a client may connect at once. The
  // raw pointer stays valid when the unique_ptr moves into the WsServer, because the Impl itself
  // does not move.
  Impl* raw = impl.get();
  if (auto st = impl->listener.listen([raw](tcp::socket sock) { raw->serve(std::move(sock)); }); !st) {
    return pv::fail(st.error());
  }
  return std::unique_ptr<WsServer>(new WsServer(std::move(impl)));
}

uint16_t WsServer::port() const { return impl_->listener.port(); }

std::string WsServer::url(const std::string& path) const {
  return pv::format("%s://127.0.0.1:%d%s", impl_->opts.tls ? "wss" : "ws", port(), path);
}

int WsServer::requests() const { return impl_->requests.load(); }

void WsServer::stop() { impl_->listener.stop(); }

}  // namespace tandri::testing
