// The Beast session template behind WsSession, in Beast's asynchronous client style: one do_x
// member starts a step on the I/O thread and its on_x member takes the result. Included only by
// the two files that instantiate it (plain and TLS), so each compiles one of them.
//
// Threads: every member named do_/on_ runs on the I/O thread, as does everything that touches
// the WebSocket stream (once an exit-time shutdown has ended that thread, on the caller's, see
// exec). Messages are the exception: write() frames the message on the caller's thread and hands
// it to the byte stream's ordered queue (wire_stream.hpp), which writes it there and then when the
// connection is idle, so a sender waits for no other thread; Beast's control frames share that
// queue.
#pragma once

#include "common/format.hpp"
#include "tandri/socket/errors.hpp"
#include "tandri/socket/wire_stream.hpp"
#include "tandri/socket/ws_frame.hpp"
#include "tandri/socket/ws_session.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <limits>
#include <mutex>
#include <optional>

namespace tandri::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;

// A failure of the byte stream or its dial. System and generic categories hold the operating
// system's error numbers (asio's socket errors are in the system category on POSIX); others
// (resolver, TLS, WebSocket protocol) carry none.
inline pv::Error fromEc(const beast::error_code& ec) {
  const auto& cat = ec.category();
  bool sys = cat == boost::system::system_category() || cat == boost::system::generic_category();
  return networkError(ec.message(), sys ? ec.value() : 0);
}

template <bool kTls>
class BeastSession final : public WsSession, public std::enable_shared_from_this<BeastSession<kTls>> {
  using Stream = websocket::stream<WireStream>;

 public:
  // `tls` is null for plain streams; it must outlive the stream, so the session owns it.
  BeastSession(WsTarget target, std::unique_ptr<net::ssl::context> tls)
      : target_(std::move(target)), tls_(std::move(tls)), ws_(ioc_, tls_.get()) {}

  void run() override {
    ioc_.run();
    // From here on operations run on their caller's thread, one at a time (exec); what was posted
    // before that still runs here.
    std::lock_guard l(execMu_);
    ioEnded_ = true;
    ioc_.restart();
    ioc_.poll();
  }

  void dial(Chan<pv::Status> done) override {
    exec([self = this->shared_from_this(), done] {
      self->dialDone_ = done;
      self->do_resolve();
    });
  }

  void read(Chan<pv::Result<WsMessage>> done) override {
    exec([self = this->shared_from_this(), done] { self->do_read(done); });
  }

  void write(pv::Bytes message, Chan<pv::Status> done) override {
    wire().send(
        encodeClientBinaryFrame(message, nextFrameMask()),
        [done](const beast::error_code& ec) mutable {
          pv::Status st;
          if (ec) st = pv::fail(ec == WireStream::closedError() ? ErrSocketClosed : fromEc(ec));
          done.trySend(st);
        },
        true);
  }

  void close(int code, Chan<pv::Status> done) override {
    exec([self = this->shared_from_this(), code, done] { self->do_close(code, done); });
  }

  void drop(Chan<pv::Status> done) override {
    exec([self = this->shared_from_this(), done] {
      pv::Status st;
      if (self->down_) st = pv::fail(ErrSocketClosed);
      self->dropNow();
      done.trySend(st);
    });
  }

  void shutdown() override {
    exec([self = this->shared_from_this()] {
      self->dropNow();
      self->guard_.reset();
    });
  }

  const Signal& dropped() const override { return dropped_; }

 private:
  // Runs fn on the I/O thread, or, once that has ended (process exit shut the session down while
  // its owner still holds it), on this thread under execMu_, so operations still complete.
  template <class F>
  void exec(F&& fn) {
    std::unique_lock l(execMu_);
    if (ioEnded_) return fn();
    net::post(ioc_, std::forward<F>(fn));
  }

  WireStream& wire() { return ws_.next_layer(); }

  void finishDial(pv::Status st) {
    dialDone_.trySend(st);
    dialDone_ = Chan<pv::Status>(1);  // later steps of an abandoned dial report nowhere
  }

  void do_resolve() {
    if (down_) return finishDial(pv::fail(ErrSocketClosed));
    resolver_.async_resolve(target_.host, target_.port,
                            beast::bind_front_handler(&BeastSession::on_resolve, this->shared_from_this()));
  }

  void on_resolve(beast::error_code ec, tcp::resolver::results_type results) {
    if (ec || down_) return finishDial(pv::fail(down_ ? ErrSocketClosed : fromEc(ec)));
    net::async_connect(wire().socket(), results,
                       beast::bind_front_handler(&BeastSession::on_connect, this->shared_from_this()));
  }

  void on_connect(beast::error_code ec, const tcp::endpoint&) {
    if (ec) return finishDial(pv::fail(fromEc(ec)));
    wire().socket().set_option(tcp::no_delay(true), ec);
    if (ec = wire().attach(); ec) return finishDial(pv::fail(fromEc(ec)));
    if constexpr (kTls) {
      do_tls_handshake();
    } else {
      do_ws_handshake();
    }
  }

  void do_tls_handshake() {
    SSL* ssl = wire().nativeHandle();
    // Renegotiation is refused: a TLS write may then never need to read.
    SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
    beast::error_code addrEc;
    net::ip::make_address(target_.host, addrEc);
    // The certificate must name the host (or carry the address literal); server name indication
    // carries host names only, never address literals.
    if (!addrEc) {
      if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target_.host.c_str())) {
        return finishDial(pv::fail("failed to set the TLS peer address"));
      }
    } else if (!SSL_set1_host(ssl, target_.host.c_str()) || !SSL_set_tlsext_host_name(ssl, target_.host.c_str())) {
      return finishDial(pv::fail("failed to set the TLS server name"));
    }
    wire().async_handshake(beast::bind_front_handler(&BeastSession::on_tls_handshake, this->shared_from_this()));
  }

  void on_tls_handshake(beast::error_code ec) {
    if (ec) return finishDial(pv::fail(fromEc(ec)));
    do_ws_handshake();
  }

  void do_ws_handshake() {
    response_.result(0);  // stays 0 unless an HTTP response arrives
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    // Inflate what the server compresses, but send uncompressed: after the handshake every frame
    // is ciphertext, which deflate only slows down (a sender may skip compression per message).
    pmd.msg_size_threshold = std::numeric_limits<size_t>::max();
    ws_.set_option(pmd);
    ws_.read_message_max(target_.readLimit);
    // A close frame from the server is answered by Beast's read; no message may follow the answer.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) wire().endMessages();
    });
    ws_.auto_fragment(false);
    ws_.binary(true);
    // No stream timers: the dial is bounded by the caller's context and the closing handshake by
    // the close time-out, and an armed timer would outlive a failed dial.
    ws_.set_option(websocket::stream_base::decorator([headers = target_.headers](websocket::request_type& req) {
      req.erase(http::field::user_agent);
      // A bare offer: both sides may keep their compression context between messages.
      req.set(http::field::sec_websocket_extensions, "permessage-deflate");
      for (const auto& [name, values] : headers) {
        req.erase(name);
        for (const auto& v : values) req.insert(name, v);
      }
    }));
    ws_.async_handshake(response_, target_.hostHeader, target_.target,
                        beast::bind_front_handler(&BeastSession::on_ws_handshake, this->shared_from_this()));
  }

  void on_ws_handshake(beast::error_code ec) {
    if (!ec) return finishDial({});
    // An HTTP answer that refused the upgrade is the server's word, not a network failure.
    pv::Error err = response_.result_int() != 0 ? withStatusCode(pv::Error::make(ec.message()), static_cast<int>(response_.result_int()))
                                                : fromEc(ec);
    finishDial(pv::fail(err));
  }

  void do_read(Chan<pv::Result<WsMessage>> done) {
    if (down_) {
      pv::Result<WsMessage> r = pv::fail(ErrSocketClosed);
      done.trySend(r);
      return;
    }
    auto buf = std::make_shared<pv::Bytes>();
    readBuf_.emplace(*buf);
    ws_.async_read(*readBuf_, [self = this->shared_from_this(), buf, done](beast::error_code ec, size_t) {
      self->on_read(ec, buf, done);
    });
  }

  void on_read(beast::error_code ec, const std::shared_ptr<pv::Bytes>& buf, Chan<pv::Result<WsMessage>> done) {
    readBuf_.reset();
    pv::Result<WsMessage> r;
    if (ec) {
      r = pv::fail(fromEc(ec));
    } else {
      r = WsMessage{ws_.got_text() ? 1 : 2, buf};
    }
    done.trySend(r);
  }

  void do_close(int code, Chan<pv::Status> done) {
    if (down_) {
      pv::Status st = pv::fail(ErrSocketClosed);
      done.trySend(st);
      return;
    }
    wire().endMessages();  // what is queued goes out before the close frame, nothing after it
    ws_.async_close(websocket::close_reason(static_cast<uint16_t>(code)), [done](beast::error_code ec) {
      pv::Status st;
      // The peer ended the connection instead of answering the close frame: an end of stream or a
      // reset, which Beast hands a close waiting behind a read as an aborted operation (as it does
      // when this side drops the connection). ErrSocketClosed: the connection is closed.
      bool ended = ec == net::error::eof || ec == net::error::connection_reset || ec == net::error::operation_aborted;
      if (ended) {
        st = pv::fail(pv::errorf("%w: %s", ErrSocketClosed, ec.message()));
      } else if (ec) {
        st = pv::fail(fromEc(ec));
      }
      done.trySend(st);
    });
  }

  void dropNow() {
    down_ = true;
    if (!dropped_.fired()) {
      resolver_.cancel();
      wire().close();
      dropped_.fire();
    }
  }

  WsTarget target_;
  net::io_context ioc_;  // posted to from callers' threads, not only run by the I/O thread: no single-thread hint
  net::executor_work_guard<net::io_context::executor_type> guard_{ioc_.get_executor()};
  std::unique_ptr<net::ssl::context> tls_;
  tcp::resolver resolver_{ioc_};
  Stream ws_;
  websocket::response_type response_;
  std::optional<net::dynamic_vector_buffer<uint8_t, std::allocator<uint8_t>>> readBuf_;
  Chan<pv::Status> dialDone_{1};
  bool down_ = false;  // I/O thread
  Signal dropped_;

  std::mutex execMu_;
  bool ioEnded_ = false;
};

}  // namespace tandri::detail
