/*
 * Does the socket side of one HTTP connection: checks how a parsed head frames its body, copies
 * the head into a plain request, writes the answer and winds the connection down. An answer stays
 * in memory until the first flush; from then on its header section is out and the rest follows as
 * chunks, or as raw bytes for HTTP/1.0. A failed write marks the writer broken, and finish then
 * refuses to reuse the connection. The hang-up watch and the deadline run beside this flow, so
 * their destructors settle with them before the descriptor may be closed.
 */
#include "services/wa/httpconn.hpp"

#include "common/format.hpp"
#include "tandri/util/task.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

namespace pv::wa {

namespace {

bool tchar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A whole answer on the socket, or only its header section for a HEAD request.
void writeAnswer(tcp::socket& s, http::response<http::string_body>& res, bool head, beast::error_code& ec) {
  if (!head) {
    http::write(s, res, ec);
    return;
  }
  http::response_serializer<http::string_body> sr{res};
  http::write_header(s, sr, ec);
}

}  // namespace

std::optional<apiError> framingRefusal(const WireParser& p) {
  const auto& h = p.get();
  // The codings of every Transfer-Encoding field in order, as one list; empty elements are
  // skipped, as a list may hold them.
  std::vector<std::string_view> codings;
  bool present = false;
  for (const auto& f : h) {
    if (f.name() != http::field::transfer_encoding) continue;
    present = true;
    std::string_view v = f.value();
    for (size_t start = 0;;) {
      size_t comma = v.find(',', start);
      std::string_view element = trimOWS(v.substr(start, comma == std::string_view::npos ? comma : comma - start));
      if (!element.empty()) codings.push_back(element);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  if (!present) return std::nullopt;
  auto bad = [](std::string_view why) {
    return apiError{400, "bad_request", "Transfer-Encoding: " + std::string(why) + "; the connection closes"};
  };
  if (h.version() < 11) return bad("not allowed in an HTTP/1.0 request");
  if (codings.empty()) return bad("names no coding");
  auto name = [](std::string_view coding) { return trimOWS(coding.substr(0, coding.find(';'))); };
  for (std::string_view c : codings) {
    std::string_view n = name(c);
    if (n.empty() || !std::all_of(n.begin(), n.end(), tchar)) return bad("a coding that is not a token");
  }
  // The whole element is compared, so "chunked;x=1" is refused here, while the loop below strips
  // parameters and catches "chunked;x=1, chunked" as a repeat. "gzip, chunked" passes both and
  // ends in the 501.
  if (!equalFold(codings.back(), "chunked")) return bad("the last coding is not chunked, so the body's end is unknown");
  for (size_t i = 0; i + 1 < codings.size(); i++) {
    if (equalFold(name(codings[i]), "chunked")) return bad("chunked more than once");
  }
  if (codings.size() > 1) {
    return apiError{501, "not_implemented", "Transfer-Encoding: only chunked is decoded; the connection closes"};
  }
  // Only a body that the parser itself reads as chunked goes on to the route.
  if (!p.chunked()) return bad("not read as chunked");
  return std::nullopt;
}

Request requestOf(const WireParser::value_type& head) {
  Request r;
  r.method = std::string(head.method_string());
  std::string_view target = head.target();
  size_t q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  // Repeated field names stay separate entries. The strings are copies, so the request does not
  // depend on the parser's storage; its body source is left null for the caller to set.
  for (const auto& f : head) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return r;
}

void ConnWriter::flush() {
  if (broken_) {
    body_.clear();
    return;
  }
  beast::error_code ec;
  if (!streaming_) {
    streaming_ = true;
    http::response<http::empty_body> head{res_.result(), version_ >= 11 ? 11u : 10u};
    for (const auto& f : res_) head.set(f.name_string(), f.value());
    if (version_ >= 11) {
      head.chunked(true);
    } else {
      // An HTTP/1.0 client knows no chunks: the stream is the raw bytes up to the close.
      head.set(http::field::connection, "close");
    }
    http::response_serializer<http::empty_body> sr{head};
    http::write_header(s_, sr, ec);
  }
  // A chunk of length zero would end the body, so an empty buffer sends nothing; a HEAD answer
  // drops its bytes here.
  if (!ec && !body_.empty() && !head_) {
    if (version_ >= 11) {
      net::write(s_, http::make_chunk(net::buffer(body_)), ec);
    } else {
      net::write(s_, net::buffer(body_), ec);
    }
  }
  body_.clear();
  if (ec) broke();
}

void ConnWriter::fail() {
  failed_ = true;
  if (streaming_) {
    broke();
    return;
  }
  res_ = http::response<http::string_body>{http::status::internal_server_error, 11};
  res_.set(http::field::content_type, "application/json");
  body_ = errorBody(apiError{500, "internal_error", ""});
  // Without this, finish would call writeHeader(200) and overwrite the 500.
  wroteHeader_ = true;
}

bool ConnWriter::finish(bool keepAlive) {
  if (failed_) keepAlive = false;
  beast::error_code ec;
  if (streaming_) {
    if (!broken_) {
      if (!body_.empty()) flush();
      // The last chunk tells the client that the stream is whole; after a break or a failed
      // handler it is left out, so the cut shows.
      if (!broken_ && version_ >= 11 && !head_) net::write(s_, http::make_chunk_last(), ec);
    }
    if (version_ < 11) keepAlive = false;
  } else {
    if (!wroteHeader_) writeHeader(200);
    // The version goes in before keep_alive, which picks the Connection field by it;
    // prepare_payload comes after the body, whose size becomes the Content-Length.
    res_.version(version_ >= 11 ? 11 : 10);
    res_.body() = std::move(body_);
    res_.keep_alive(keepAlive);
    res_.prepare_payload();
    writeAnswer(s_, res_, head_, ec);
    res_.version(11);
  }
  if (ec) broke();
  return !broken_ && keepAlive;
}

void ConnWriter::broke() {
  if (!broken_ && onBroken_) onBroken_();
  broken_ = true;
}

HangupWatch::HangupWatch(int sock, tandri::Context::CancelFunc cancel) : efd_(::eventfd(0, EFD_CLOEXEC)) {
  // The task owns copies of what it touches: the watch may be gone once `done` has fired.
  tandri::go([efd = efd_, done = done_, sock, cancel = std::move(cancel)]() mutable {
    pollfd fds[2] = {{sock, POLLRDHUP, 0}, {efd, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The eventfd is looked at first, so a watch being stopped does not cancel even if the peer
      // has hung up meanwhile.
      if (n < 0 || fds[1].revents) break;
      if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        cancel();
        break;
      }
    }
    done.fire();
  });
}

HangupWatch::~HangupWatch() {
  // The write wakes the poll, and the wait keeps the eventfd open until the task has left it;
  // closed earlier, its number could be reused while still polled.
  uint64_t one = 1;
  (void)!::write(efd_, &one, sizeof one);
  done_.wait();
  ::close(efd_);
}

FdDeadline::FdDeadline(tandri::Clock& clock, tandri::Duration d, int fd, int how) : clock_(clock) {
  id_ = clock.schedule(clock.now() + d, [st = st_, fd, how] {
    // The lock is held across the shutdown, so the destructor, which takes the same lock, either
    // disarms first or waits for it to end. The shared state outlives the object for a callback
    // that cancel comes too late to stop.
    std::lock_guard lk(st->mu);
    if (st->disarmed) return;
    st->passed = true;
    ::shutdown(fd, how);
  });
}

FdDeadline::~FdDeadline() {
  clock_.cancel(id_);
  std::lock_guard lk(st_->mu);
  st_->disarmed = true;
}

bool FdDeadline::passed() const {
  std::lock_guard lk(st_->mu);
  return st_->passed;
}

std::optional<apiError> refusalOf(const beast::error_code& ec) {
  // Error values are numbered per category, so a socket error must be sorted out before the cast
  // to http::error.
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return std::nullopt;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message: return std::nullopt;
    case http::error::header_limit:
      return apiError{431, "headers_too_large",
                      pv::format("the header section is over %d bytes, or one field over 65533", MaxHeaderBytes)};
    case http::error::bad_version:
      return apiError{400, "bad_request", "the request cannot be read: only HTTP/1.0 and HTTP/1.1 are served"};
    default: return apiError{400, "bad_request", "the request cannot be read: " + ec.message()};
  }
}

void writeRefusal(tcp::socket& s, const apiError& e, bool head) {
  http::response<http::string_body> res{static_cast<http::status>(e.status), 11};
  res.set(http::field::content_type, "application/json");
  res.body() = errorBody(e);
  res.keep_alive(false);
  res.prepare_payload();
  beast::error_code ec;
  writeAnswer(s, res, head, ec);
}

void lingerClose(tcp::socket& s, const Settings& settings) {
  int fd = s.native_handle();
  beast::error_code ec;
  // Closing a socket with unread input can make TCP reset the connection and lose an answer still
  // on its way, so input is drained first. Ending the sending side lets the client see the end of
  // the answer and close.
  s.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  // The limit cuts the discarding short by shutting the reading side too, which wakes the read.
  FdDeadline limit(*settings.clock, settings.closeLinger, fd, SHUT_RD);
  char sink[16384];
  // The check stops a client whose data still arrives after the limit; a recv of zero means that
  // the client closed or the limit shut the reading side.
  while (!limit.passed()) {
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
}

}  // namespace pv::wa
