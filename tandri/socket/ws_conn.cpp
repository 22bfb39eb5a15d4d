#include "tandri/socket/ws_conn.hpp"

#include "common/format.hpp"
#include "tandri/socket/errors.hpp"
#include "tandri/util/select.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <deque>
#include <limits>
#include <optional>
#include <variant>

namespace tandri::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

pv::Error fromEc(const beast::error_code& ec) { return pv::Error::make(ec.message()); }

struct ParsedURL {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;
  std::string hostHeader;
};

pv::Result<ParsedURL> parseURL(const std::string& url) {
  ParsedURL u;
  std::string_view s = url;
  if (s.starts_with("wss://")) {
    u.tls = true;
    s.remove_prefix(6);
  } else if (s.starts_with("ws://")) {
    s.remove_prefix(5);
  } else {
    return pv::fail(pv::format("malformed ws or wss URL %q", url));
  }
  size_t slash = s.find('/');
  std::string_view authority = s.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(s.substr(slash));
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return pv::fail(pv::format("malformed ws or wss URL %q", url));
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return pv::fail(pv::format("malformed ws or wss URL %q", url));
  u.host = host;
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  u.hostHeader = std::string(authority);
  return u;
}

}  // namespace

struct WsConn::Impl : std::enable_shared_from_this<WsConn::Impl> {
  using Plain = websocket::stream<beast::tcp_stream>;
  using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> guard{ioc.get_executor()};
  net::ssl::context tlsctx{net::ssl::context::tls_client};
  std::variant<std::monostate, Plain, Secure> ws;
  Options opts;

  struct Pending {
    pv::Bytes data;
    Chan<pv::Status> done{1};
  };
  // I/O thread only.
  std::deque<Pending> queue;
  bool writing = false;
  bool down = false;

  template <class F>
  void visit(F&& f) {
    std::visit(
        [&](auto& s) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) f(s);
        },
        ws);
  }

  void failQueue(const pv::Error& err) {
    for (auto& p : queue) {
      pv::Status st = pv::fail(err);
      p.done.trySend(st);
    }
    queue.clear();
  }

  void pump() {
    if (writing || queue.empty()) return;
    if (down) {
      failQueue(ErrSocketClosed);
      return;
    }
    writing = true;
    visit([&](auto& s) {
      s.binary(true);
      s.async_write(net::buffer(queue.front().data), [self = shared_from_this()](beast::error_code ec, size_t) {
        self->writing = false;
        pv::Status st;
        if (ec) st = pv::fail(self->down ? ErrSocketClosed : fromEc(ec));
        self->queue.front().done.trySend(st);
        self->queue.pop_front();
        if (ec) self->down = true;
        self->pump();
      });
    });
  }

  void dropNow() {
    down = true;
    visit([&](auto& s) {
      beast::error_code ec;
      beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(s).socket().close(ec);
    });
    if (!writing) failQueue(ErrSocketClosed);
  }
};

namespace {

template <class T>
pv::Result<T> await(const Context& ctx, const Chan<pv::Result<T>>& ch, const std::function<void()>& onCancel) {
  std::optional<pv::Result<T>> got;
  Select sel;
  sel.recv(ch, &got);
  int stop = sel.done(ctx);
  if (sel.wait() == stop) {
    if (onCancel) onCancel();
    return pv::fail(ctx.err());
  }
  return std::move(*got);
}

template <class Stream>
void startHandshake(const std::shared_ptr<WsConn::Impl>& impl, Stream& s, const ParsedURL& u,
                    Chan<pv::Result<bool>> done) {
  auto res = std::make_shared<websocket::response_type>();
  res->result(0);  // stays 0 unless an HTTP response arrives
  websocket::permessage_deflate pmd;
  pmd.client_enable = true;
  // Inflate what the server compresses, but send uncompressed: after the handshake every frame is
  // ciphertext, which deflate only slows down (a sender may skip compression per message).
  pmd.msg_size_threshold = std::numeric_limits<size_t>::max();
  s.set_option(pmd);
  s.read_message_max(impl->opts.readLimit);
  s.auto_fragment(false);
  // No stream timers: the dial is bounded by the caller's context and the closing handshake by
  // closeTimeout, and an armed timer would outlive a failed dial.
  HeaderMap headers = impl->opts.headers;
  s.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    // A bare offer: both sides may keep their compression context between messages.
    req.set(http::field::sec_websocket_extensions, "permessage-deflate");
    for (const auto& [name, values] : headers) {
      req.erase(name);
      for (const auto& v : values) req.insert(name, v);
    }
  }));
  s.async_handshake(*res, u.hostHeader, u.target, [impl, res, done](beast::error_code ec) {
    if (!ec) {
      pv::Result<bool> ok = true;
      done.trySend(ok);
      return;
    }
    pv::Error err = fromEc(ec);
    if (res->result_int() != 0) err = withStatusCode(err, static_cast<int>(res->result_int()));
    pv::Result<bool> r = pv::fail(err);
    done.trySend(r);
  });
}

}  // namespace

WsConn::WsConn(std::shared_ptr<Impl> impl, std::thread io) : impl_(std::move(impl)), io_(std::move(io)) {}

WsConn::~WsConn() {
  net::dispatch(impl_->ioc, [impl = impl_] {
    impl->dropNow();
    impl->guard.reset();
  });
  if (io_.joinable()) {
    if (io_.get_id() == std::this_thread::get_id()) {
      io_.detach();
    } else {
      io_.join();
    }
  }
}

pv::Result<std::unique_ptr<WsConn>> WsConn::dial(const Context& ctx, const Options& opts) {
  auto u = parseURL(opts.url);
  if (!u) return pv::fail(u.error());
  auto impl = std::make_shared<Impl>();
  impl->opts = opts;
  if (u->tls) {
    beast::error_code ec;
    if (opts.client.systemRoots) impl->tlsctx.set_default_verify_paths(ec);
    if (!opts.client.extraRootsPEM.empty()) {
      impl->tlsctx.add_certificate_authority(net::buffer(opts.client.extraRootsPEM), ec);
      if (ec) return pv::fail(pv::format("bad extra root certificates: %s", ec.message()));
    }
    impl->tlsctx.set_verify_mode(net::ssl::verify_peer);
  }
  std::thread io([impl] { impl->ioc.run(); });
  std::unique_ptr<WsConn> conn(new WsConn(impl, std::move(io)));

  Chan<pv::Result<bool>> done(1);
  auto resolver = std::make_shared<tcp::resolver>(impl->ioc);
  net::post(impl->ioc, [impl, resolver, u = *u, done] {
    if (u.tls) {
      impl->ws.emplace<Impl::Secure>(impl->ioc, impl->tlsctx);
    } else {
      impl->ws.emplace<Impl::Plain>(impl->ioc);
    }
    resolver->async_resolve(u.host, u.port, [impl, resolver, u, done](beast::error_code ec, tcp::resolver::results_type rs) {
      if (ec) {
        pv::Result<bool> r = pv::fail(fromEc(ec));
        done.trySend(r);
        return;
      }
      impl->visit([&](auto& s) {
        beast::get_lowest_layer(s).async_connect(rs, [impl, u, done, &s](beast::error_code ec, const tcp::endpoint&) {
          if (ec) {
            pv::Result<bool> r = pv::fail(fromEc(ec));
            done.trySend(r);
            return;
          }
          beast::get_lowest_layer(s).socket().set_option(tcp::no_delay(true), ec);
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, Impl::Secure>) {
            auto& tls = s.next_layer();
            tls.set_verify_callback(net::ssl::host_name_verification(u.host));
            beast::error_code addrEc;
            net::ip::make_address(u.host, addrEc);
            // Server name indication carries host names only, never address literals.
            if (addrEc && !SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str())) {
              pv::Result<bool> r = pv::fail("failed to set the TLS server name");
              done.trySend(r);
              return;
            }
            tls.async_handshake(net::ssl::stream_base::client, [impl, u, done, &s](beast::error_code ec) {
              if (ec) {
                pv::Result<bool> r = pv::fail(fromEc(ec));
                done.trySend(r);
                return;
              }
              startHandshake(impl, s, u, done);
            });
          } else {
            startHandshake(impl, s, u, done);
          }
        });
      });
    });
  });
  auto r = await<bool>(ctx, done, [impl, resolver] {
    net::dispatch(impl->ioc, [impl, resolver] {
      resolver->cancel();
      impl->dropNow();
    });
  });
  if (!r) return pv::fail(r.error());  // `conn` drops the half-open connection
  return conn;
}

pv::Result<WsMessage> WsConn::read(const Context& ctx) {
  Chan<pv::Result<WsMessage>> done(1);
  auto buf = std::make_shared<pv::Bytes>();
  net::dispatch(impl_->ioc, [impl = impl_, buf, done] {
    if (impl->down) {
      pv::Result<WsMessage> r = pv::fail(ErrSocketClosed);
      done.trySend(r);
      return;
    }
    impl->visit([&](auto& s) {
      auto db = std::make_shared<net::dynamic_vector_buffer<uint8_t, std::allocator<uint8_t>>>(*buf);
      s.async_read(*db, [impl, buf, db, done, &s](beast::error_code ec, size_t) {
        pv::Result<WsMessage> r;
        if (ec) {
          r = pv::fail(fromEc(ec));
        } else {
          r = WsMessage{s.got_text() ? 1 : 2, buf};
        }
        done.trySend(r);
      });
    });
  });
  return await<WsMessage>(ctx, done, nullptr);
}

Chan<pv::Status> WsConn::write(pv::Bytes message) {
  Chan<pv::Status> done(1);
  net::dispatch(impl_->ioc, [impl = impl_, msg = std::move(message), done]() mutable {
    impl->queue.push_back({std::move(msg), done});
    impl->pump();
  });
  return done;
}

pv::Status WsConn::close(int code) {
  Chan<pv::Result<bool>> done(1);
  net::dispatch(impl_->ioc, [impl = impl_, code, done] {
    if (impl->down) {
      pv::Result<bool> r = pv::fail(ErrSocketClosed);
      done.trySend(r);
      return;
    }
    impl->visit([&](auto& s) {
      s.async_close(websocket::close_reason(static_cast<uint16_t>(code)), [impl, done](beast::error_code ec) {
        pv::Result<bool> r = true;
        if (ec) r = pv::fail(fromEc(ec));
        done.trySend(r);
      });
    });
  });
  auto [ctx, cancel] = Context::background().withTimeout(impl_->opts.closeTimeout);
  auto r = await<bool>(ctx, done, nullptr);
  cancel();
  net::dispatch(impl_->ioc, [impl = impl_] { impl->dropNow(); });
  if (!r) return pv::fail(r.error());
  return {};
}

pv::Status WsConn::drop() {
  Chan<pv::Result<bool>> done(1);
  net::dispatch(impl_->ioc, [impl = impl_, done] {
    bool was = impl->down;
    impl->dropNow();
    pv::Result<bool> r = true;
    if (was) r = pv::fail(ErrSocketClosed);
    done.trySend(r);
  });
  auto r = done.recv(Context::background());
  if (!r || !*r) return pv::fail(r ? r->error() : r.error());
  return {};
}

}  // namespace tandri::detail
