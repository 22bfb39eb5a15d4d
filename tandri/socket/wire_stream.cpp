#include "tandri/socket/wire_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>

namespace tandri::detail {

namespace net = boost::asio;
using boost::beast::error_code;

namespace {

// A BIO over the connection's descriptor that sends with MSG_NOSIGNAL (a peer that has gone must
// fail the write, not raise SIGPIPE) and reports a full or empty socket as a retry.
int bioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::send(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), data, static_cast<size_t>(len),
               MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::recv(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), data, static_cast<size_t>(len),
               MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tandri socket");
    BIO_meth_set_write(method, bioWrite);
    BIO_meth_set_read(method, bioRead);
    BIO_meth_set_ctrl(method, bioCtrl);
    BIO_meth_set_create(method, bioCreate);
    return method;
  }();
  return m;
}

error_code lastSystemError() { return error_code(errno, boost::system::system_category()); }

// Before each TLS call: its failure is then told apart from what earlier calls left behind.
void clearErrors() {
  ERR_clear_error();
  errno = 0;
}

}  // namespace

WireStream::WireStream(net::io_context& ioc, net::ssl::context* tls) : socket_(ioc), tls_(tls) {}

WireStream::~WireStream() {
  if (ssl_) SSL_free(ssl_);
}

error_code WireStream::attach() {
  error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return ec;
  std::lock_guard l(mu_);
  fd_ = socket_.native_handle();
  if (!tls_) return {};
  ssl_ = SSL_new(tls_->native_handle());
  BIO* bio = ssl_ ? BIO_new(socketMethod()) : nullptr;
  if (!bio) return error_code(static_cast<int>(ERR_get_error()), net::error::get_ssl_category());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
  SSL_set_bio(ssl_, bio, bio);
  // A write that the socket takes only in part continues later from where it stopped.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_connect_state(ssl_);
  return {};
}

// The same mapping as Asio's TLS stream, so error texts stay those of the connection before.
error_code WireStream::sslError(int result, Want& want) {
  const int sysErrno = errno;  // the transport's error, if the BIO saw one
  int sslErr = SSL_get_error(ssl_, result);
  int sysErr = static_cast<int>(ERR_get_error());
  want = Want::nothing;
  switch (sslErr) {
    case SSL_ERROR_WANT_READ:
      want = Want::read;
      return {};
    case SSL_ERROR_WANT_WRITE:
      want = Want::write;
      return {};
    case SSL_ERROR_ZERO_RETURN:
      return net::error::eof;
    case SSL_ERROR_SSL:
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
      if (ERR_GET_REASON(sysErr) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return net::ssl::error::stream_truncated;
#endif
      return error_code(sysErr, net::error::get_ssl_category());
    case SSL_ERROR_SYSCALL:
      if (sysErr != 0) return error_code(sysErr, net::error::get_ssl_category());
      if (sysErrno != 0) return error_code(sysErrno, boost::system::system_category());
      return net::ssl::error::stream_truncated;
    default:
      return net::ssl::error::unexpected_result;
  }
}

WireStream::Want WireStream::handshakeStep(error_code& ec) {
  if (fd_ < 0) {
    ec = net::error::operation_aborted;
    return Want::nothing;
  }
  if (!ssl_) return Want::nothing;
  clearErrors();
  int r = SSL_do_handshake(ssl_);
  if (r == 1) return Want::nothing;
  Want want;
  ec = sslError(r, want);
  return want;
}

WireStream::Want WireStream::readStep(net::mutable_buffer into, size_t& n, error_code& ec) {
  n = 0;
  if (fd_ < 0) {
    ec = net::error::operation_aborted;
    return Want::nothing;
  }
  if (into.size() == 0) return Want::nothing;
  if (!ssl_) {
    ssize_t got;
    do {
      got = ::recv(fd_, into.data(), into.size(), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
      n = static_cast<size_t>(got);
    } else if (got == 0) {
      ec = net::error::eof;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return Want::read;
    } else {
      ec = lastSystemError();
    }
    return Want::nothing;
  }
  clearErrors();
  size_t got = 0;
  int r = SSL_read_ex(ssl_, into.data(), into.size(), &got);
  if (r == 1) {
    n = got;
    return Want::nothing;
  }
  Want want;
  ec = sslError(r, want);
  return want;
}

WireStream::Want WireStream::writeStep(Pending& p, error_code& ec) {
  while (p.offset < p.bytes.size()) {
    const uint8_t* data = p.bytes.data() + p.offset;
    const size_t left = p.bytes.size() - p.offset;
    if (!ssl_) {
      ssize_t n;
      do {
        n = ::send(fd_, data, left, MSG_NOSIGNAL | MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Want::write;
      if (n < 0) {
        ec = lastSystemError();
        return Want::nothing;
      }
      p.offset += static_cast<size_t>(n);
      continue;
    }
    clearErrors();
    size_t n = 0;
    int r = SSL_write_ex(ssl_, data, left, &n);
    if (r == 1) {
      p.offset += n;
      continue;
    }
    Want want;
    ec = sslError(r, want);
    if (ec) return Want::nothing;
    // Renegotiation is refused, so a write waits for nothing but room in the socket.
    return want == Want::nothing ? Want::write : want;
  }
  return Want::nothing;
}

WireStream::Want WireStream::shutdownStep(error_code& ec) {
  if (fd_ < 0) {
    ec = net::error::operation_aborted;
    return Want::nothing;
  }
  if (ssl_ && !sentShutdown_) {
    clearErrors();
    int r = SSL_shutdown(ssl_);
    if (r < 0) {
      Want want;
      ec = sslError(r, want);
      if (want == Want::write) return want;
      if (ec) return Want::nothing;
    }
    sentShutdown_ = true;
    ::shutdown(fd_, SHUT_WR);
  } else if (!sentShutdown_) {
    sentShutdown_ = true;
    ::shutdown(fd_, SHUT_WR);
  }
  uint8_t scratch[4096];
  for (;;) {
    size_t n = 0;
    Want want = readStep(net::buffer(scratch), n, ec);
    if (want != Want::nothing || ec) return want;
  }
}

void WireStream::endMessages() {
  std::lock_guard l(mu_);
  messagesEnded_ = true;
}

void WireStream::send(pv::Bytes chunk, Done done, bool message) {
  std::vector<Pending> finished;
  bool arm = false;
  {
    std::lock_guard l(mu_);
    if (ended_ || (message && messagesEnded_)) {
      finished.push_back({std::move(chunk), 0, std::move(done), closedError()});
    } else {
      const bool idle = pending_.empty();
      pending_.push_back({std::move(chunk), 0, std::move(done), {}});
      if (idle) {
        finished = drainLocked();
        arm = !pending_.empty();
      }
    }
  }
  runFinished(finished);
  // The socket took only part: the I/O thread goes on when there is room.
  if (arm) net::post(socket_.get_executor(), [this] { armFlush(); });
}

std::vector<WireStream::Pending> WireStream::drainLocked() {
  std::vector<Pending> finished;
  while (!pending_.empty()) {
    Pending& p = pending_.front();
    if (writeStep(p, p.result) != Want::nothing) break;
    finished.push_back(std::move(p));
    pending_.pop_front();
    if (finished.back().result) {
      endLocked(finished);
      break;
    }
  }
  return finished;
}

void WireStream::endLocked(std::vector<Pending>& finished) {
  ended_ = true;
  for (auto& p : pending_) {
    p.result = closedError();
    finished.push_back(std::move(p));
  }
  pending_.clear();
}

void WireStream::runFinished(std::vector<Pending>& finished) {
  for (auto& p : finished) {
    if (p.done) p.done(p.result);
  }
}

void WireStream::armFlush() {
  std::lock_guard l(mu_);
  if (flushArmed_ || pending_.empty() || fd_ < 0) return;
  flushArmed_ = true;
  socket_.async_wait(net::socket_base::wait_write, [this](error_code ec) {
    {
      std::lock_guard l(mu_);
      flushArmed_ = false;
    }
    if (!ec) flush();
  });
}

void WireStream::flush() {
  std::vector<Pending> finished;
  {
    std::lock_guard l(mu_);
    if (ended_) return;
    finished = drainLocked();
  }
  runFinished(finished);
  armFlush();
}

void WireStream::close() {
  std::vector<Pending> finished;
  {
    std::lock_guard l(mu_);
    endLocked(finished);
    error_code ec;
    socket_.shutdown(net::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    fd_ = -1;
  }
  runFinished(finished);
}

}  // namespace tandri::detail
