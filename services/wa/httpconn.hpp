// The pieces of one server connection, private to the HTTP server (this header includes Beast;
// httpserver.cpp, and the reader's fuzz target and tests, include it): the body that is read on
// demand, the answer writer, the hang-up watch, the plain answers to requests that cannot be
// parsed, and the lingering close.
#pragma once

#include "services/wa/api.hpp"
#include "services/wa/http.hpp"
#include "services/wa/httpserver.hpp"
#include "services/wa/settings.hpp"
#include "services/wa/wipe_alloc.hpp"
#include "tandri/util/context.hpp"
#include "tandri/util/signal.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace pv::wa {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Header fields and the read buffer hold the bearer token: both wipe what they free.
using WireBuffer = beast::basic_flat_buffer<WipingAllocator<char>>;
// The most the read buffer holds: a whole header section and one read beyond it. Body bytes pass
// through it into the route's buffers, so what it bounds in a body is the framing that Beast keeps
// whole before parsing it (a chunk header with its extensions, the trailer section); past it the
// read fails instead of growing.
inline constexpr size_t MaxReadBuffer = MaxHeaderBytes + (64u << 10);
// The body is read into the route's own buffers (buffer_body), so a large one is never held whole.
using WireParser = http::request_parser<http::buffer_body, WipingAllocator<char>>;

// Reads the header section of the next request into `p`. Beast keeps a field's name and value
// under 64 KiB and throws for a longer one (also for a trailer field): every failure comes back as
// an error code instead, a field too long as http::error::header_limit, so refusalOf answers it
// 431. Beast reads any "HTTP/d.d"; a version other than 1.0 and 1.1 comes back as
// http::error::bad_version. `Stream` is the connection's socket, or the in-memory stream of the
// reader's fuzz target.
template <class Stream>
beast::error_code readHead(Stream& s, WireBuffer& buf, WireParser& p) noexcept {
  beast::error_code ec;
  try {
    http::read_header(s, buf, p, ec);
  } catch (const std::length_error&) {
    ec = http::error::header_limit;
  } catch (...) {
    ec = http::error::bad_field;
  }
  if (!ec && p.get().version() != 10 && p.get().version() != 11) ec = http::error::bad_version;
  return ec;
}

// The answer to a request whose body this server cannot frame, by RFC 9112 sections 6.1 and 6.3;
// nothing when it has no Transfer-Encoding or its one coding is "chunked", which the parser
// decodes. A last coding that is not chunked leaves the body's end unknown: 400 "bad_request",
// whatever the coding ("gzip", "identity", "chunked, gzip", an unknown name), and so are chunked
// named twice or with parameters, a list with no coding or with one that is not a token, and a
// Transfer-Encoding on an HTTP/1.0 request (whose framing that makes faulty). Chunked last after
// other codings is framed, but the service decodes none of them: 501 "not_implemented". Either way
// the connection closes after the answer, as nothing after the request can be told from its body.
std::optional<apiError> framingRefusal(const WireParser& p);

// The request as the routes see it: method, path and raw query split at the first "?", and the
// header fields in their order.
Request requestOf(const WireParser::value_type& head);

// The request body, read from the connection when the route asks for it.
template <class Stream>
class BasicWireBody final : public BodySource {
 public:
  BasicWireBody(Stream& s, WireBuffer& buf, WireParser& p, bool expectContinue)
      : s_(s), buf_(buf), p_(p), expectContinue_(expectContinue) {}
  pv::Result<std::string> read(size_t limit) override {
    std::string body;
    auto st = readTo(limit, [&body](std::string_view piece) -> pv::Status {
      body.append(piece);
      return {};
    });
    if (!st) return pv::fail(st.error());
    return body;
  }
  pv::Status readTo(size_t limit, const BodySink& sink) override;
  std::optional<uint64_t> declaredLength() const override {
    if (auto n = p_.content_length()) return *n;
    if (p_.chunked()) return std::nullopt;
    return 0;  // neither a length nor chunks: a request without a body
  }
  // The whole request has been consumed, so the next one may follow on the connection.
  bool complete() const { return state_ == State::complete || (state_ == State::unread && p_.is_done()); }

 private:
  enum class State { unread, complete, broken };
  Stream& s_;
  WireBuffer& buf_;
  WireParser& p_;
  bool expectContinue_;
  State state_ = State::unread;
};

template <class Stream>
pv::Status BasicWireBody<Stream>::readTo(size_t limit, const BodySink& sink) {
  if (state_ != State::unread) return pv::fail("http: request body already read");
  if (p_.is_done()) {
    state_ = State::complete;
    return {};
  }
  state_ = State::broken;  // until the whole body is in
  if (auto n = p_.content_length(); n && *n > limit) return pv::fail(errBodyTooLarge);
  beast::error_code ec;
  if (expectContinue_) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::write(s_, net::buffer(kContinue.data(), kContinue.size()), ec);
    if (ec) return pv::fail(pv::Error::make("http: writing 100 Continue: " + ec.message()));
  }
  p_.body_limit(limit);
  // Beast reads no more than the buffer's free room at a time, and the buffer was shrunk to what
  // followed the header section: without room a body would come in reads of a kilobyte or so,
  // each a piece of its own for the route.
  constexpr size_t kPiece = 64 << 10, kLastChunkBytes = 5;
  buf_.reserve(std::min(buf_.max_size(), kPiece));
  std::vector<char> piece(kPiece);
  while (!p_.is_done()) {
    auto& b = p_.get().body();
    b.data = piece.data();
    b.size = piece.size();
    // Beast (1.81) asserts, in builds with assertions, that it parses a last chunk again only from
    // at least the 5 bytes of "0\r\n\r\n"; a body that is only its last chunk, arriving a byte or
    // two at a time, has it parsed from 4 and aborts the process. Wherever the parser stops inside
    // a chunked body, at least 5 bytes of the body are still to come, so waiting for 5 before it
    // parses waits for nothing a whole body lacks. A read error is left to read_some to report.
    while (p_.chunked() && buf_.size() < kLastChunkBytes && buf_.size() < buf_.max_size()) {
      size_t got = s_.read_some(buf_.prepare(std::min(buf_.max_size() - buf_.size(), kPiece)), ec);
      buf_.commit(got);
      if (ec) break;
    }
    try {
      http::read_some(s_, buf_, p_, ec);
    } catch (const std::length_error&) {  // a trailer field over Beast's 64 KiB
      ec = http::error::header_limit;
    } catch (...) {
      ec = http::error::bad_field;
    }
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::body_limit) return pv::fail(errBodyTooLarge);
    if (ec) return pv::fail(pv::Error::make("http: reading the request body: " + ec.message()));
    size_t n = piece.size() - p_.get().body().size;
    if (n == 0) continue;
    if (auto st = sink(std::string_view(piece.data(), n)); !st) return st;
  }
  state_ = State::complete;
  return {};
}

using WireBody = BasicWireBody<tcp::socket>;

// The answer of one request on its connection.
class ConnWriter final : public ResponseWriter {
 public:
  // `version` is the request's (10 or 11); `head`: the request is HEAD, whose answer is the
  // header section alone (a Content-Length in it still says how long the body would be);
  // `onBroken` runs once when a write fails.
  ConnWriter(tcp::socket& s, unsigned version, bool head, std::function<void()> onBroken)
      : s_(s), version_(version), head_(head), onBroken_(std::move(onBroken)) {}

  void setHeader(std::string name, std::string value) override {
    if (!wroteHeader_) res_.set(name, value);
  }
  void writeHeader(int status) override {
    if (wroteHeader_) return;
    wroteHeader_ = true;
    res_.result(static_cast<unsigned>(status));
  }
  void write(std::string_view data) override {
    if (!wroteHeader_) writeHeader(200);
    body_.append(data);
  }
  void writeOwned(std::string data) override {
    if (!body_.empty()) return write(data);
    if (!wroteHeader_) writeHeader(200);
    body_ = std::move(data);
  }
  bool canFlush() const override { return true; }
  void flush() override;
  // The handler failed without an answer: what it wrote is dropped for 500 "internal_error", or,
  // once the answer has begun to go out, the connection is closed after what went out.
  void fail();
  // Ends the answer; false when the connection cannot carry another request. `keepAlive`: the
  // request allows it and was read whole.
  bool finish(bool keepAlive);

 private:
  void broke();
  bool failed_ = false;
  tcp::socket& s_;
  unsigned version_;
  bool head_;
  std::function<void()> onBroken_;
  http::response<http::string_body> res_{http::status::ok, 11};
  std::string body_;
  bool wroteHeader_ = false, streaming_ = false, broken_ = false;
};

// Ends `cancel` when the peer hangs up, until stopped. One poll(2) on the socket and an eventfd.
class HangupWatch {
 public:
  HangupWatch(int sock, tandri::Context::CancelFunc cancel);
  ~HangupWatch();

 private:
  int efd_;
  tandri::Signal done_;
};

// Shuts down `fd` (SHUT_RD, SHUT_RDWR) when `d` has passed on `clock`, which wakes a read blocked
// on it, unless the deadline is destroyed first. Destruction waits out a shut-down in progress, so
// the descriptor (which may be reused once closed) is never touched afterwards.
class FdDeadline {
 public:
  FdDeadline(tandri::Clock& clock, tandri::Duration d, int fd, int how);
  ~FdDeadline();
  FdDeadline(const FdDeadline&) = delete;
  FdDeadline& operator=(const FdDeadline&) = delete;
  bool passed() const;

 private:
  struct State {
    std::mutex mu;
    bool disarmed = false, passed = false;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
  tandri::Clock& clock_;
  tandri::Clock::TimerId id_;
};

// The answer to a request whose headers could not be read: 431 "headers_too_large" for a header
// section over its limit, 400 "bad_request" for a malformed one, each saying what was wrong;
// nothing when the client went away or was cut off.
std::optional<apiError> refusalOf(const beast::error_code& ec);
// An error answer of the API ({"error": ...}) with Connection: close, written on the socket; only
// its header section when `head` (the answer to a HEAD request).
void writeRefusal(tcp::socket& s, const apiError& e, bool head = false);
// Shuts down the sending side, then reads and discards until the client closes, for at most
// `settings.closeLinger`.
void lingerClose(tcp::socket& s, const Settings& settings);

}  // namespace pv::wa
