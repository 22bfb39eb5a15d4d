// Private to the socket layer: the byte stream under one client WebSocket session, a TCP
// connection with or without TLS that any thread may write to while the session's I/O thread
// reads from it. Only ws_session_impl.hpp includes it.
//
// Writes: `send` takes whole chunks, in call order. A chunk that finds nothing pending is written
// at once on the calling thread with non-blocking writes, so an idle connection costs a sender no
// thread hand-off; what the socket does not take, and every chunk after it, waits in the pending
// queue, which the I/O thread drains whenever the socket is writable. A chunk's completion runs
// once its last byte is in the kernel (on the sender's thread, before `send` returns, when it went
// at once) or with the error that ended writing: the failed chunk gets the write's own error, every
// later one `closedError()`. Beast's own writes (the upgrade request, pongs, close frames) come
// through `async_write_some` into the same queue, so no frame is ever cut by another; once a close
// frame is on its way, messages are refused (endMessages) and only control chunks still go.
//
// Reads, the TLS handshake and the teardown are asynchronous operations in Asio's style, run on the
// I/O thread, so that Beast's WebSocket stream sits on top. The asio socket object is used on the
// I/O thread only; senders use its descriptor, and every touch of the descriptor or of the TLS
// state (one OpenSSL object reading and writing the descriptor through a BIO that sends with
// MSG_NOSIGNAL) happens under `mu_`, which also guards the queue.
#pragma once

#include "common/bytes.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/async_base.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <openssl/ssl.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tandri::detail {

class WireStream {
 public:
  using executor_type = boost::asio::io_context::executor_type;
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, executor_type>;
  using Done = std::function<void(const boost::beast::error_code&)>;
  enum class Want { nothing, read, write };

  // `tls` null: a plain connection. The context must outlive the stream.
  WireStream(boost::asio::io_context& ioc, boost::asio::ssl::context* tls);
  ~WireStream();
  WireStream(const WireStream&) = delete;
  WireStream& operator=(const WireStream&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  // I/O thread: the asio socket, for connecting and options.
  Socket& socket() { return socket_; }
  // I/O thread, once connected: non-blocking mode and, for TLS, the OpenSSL object (configure it
  // through nativeHandle() before the handshake).
  boost::beast::error_code attach();
  SSL* nativeHandle() { return ssl_; }

  // Any thread. See the file comment. A message chunk (`message`) is refused once endMessages()
  // has run; control chunks still go out behind what is queued.
  void send(pv::Bytes chunk, Done done, bool message = false);
  // Any thread: after a close frame (sent or received), no message may follow it on the wire.
  void endMessages();
  // I/O thread: ends the stream. Pending chunks and later sends fail with closedError(); pending
  // reads end with operation_aborted. Idempotent.
  void close();
  // What a chunk gets when writing had already ended.
  static boost::beast::error_code closedError() { return boost::asio::error::shut_down; }

  template <class Handler>
  void async_handshake(Handler&& handler) {
    Handshake<std::decay_t<Handler>>(std::forward<Handler>(handler), *this);
  }
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    Read<std::decay_t<Handler>>(std::forward<Handler>(handler), *this, *boost::asio::buffer_sequence_begin(buffers));
  }
  // The bytes are copied into the queue; the handler runs once they are in the kernel.
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    pv::Bytes chunk(boost::asio::buffer_size(buffers));
    boost::asio::buffer_copy(boost::asio::buffer(chunk), buffers);
    Write<std::decay_t<Handler>>(std::forward<Handler>(handler), *this, std::move(chunk));
  }

  // Beast's closing: what is queued goes out, then TLS close_notify, the sending half shut, and
  // what the peer still sends read until it closes.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type, WireStream& s, Handler&& handler) {
    Teardown<std::decay_t<Handler>>(std::forward<Handler>(handler), s);
  }
  friend void beast_close_socket(WireStream& s) { s.close(); }

 private:
  struct Pending {
    pv::Bytes bytes;
    size_t offset = 0;
    Done done;
    boost::beast::error_code result;  // set once finished
  };

  // Under mu_: one step of each operation, non-blocking. Each answers what to wait for before the
  // next step, or nothing when it has finished (with `ec` set on failure).
  Want handshakeStep(boost::beast::error_code& ec);
  Want readStep(boost::asio::mutable_buffer into, size_t& n, boost::beast::error_code& ec);
  Want writeStep(Pending& p, boost::beast::error_code& ec);
  Want shutdownStep(boost::beast::error_code& ec);
  boost::beast::error_code sslError(int result, Want& want);
  // Writes queued chunks while the socket takes them; answers the finished ones, whose
  // completions run after unlocking. A failed write ends writing (endLocked).
  std::vector<Pending> drainLocked();
  void endLocked(std::vector<Pending>& finished);
  static void runFinished(std::vector<Pending>& finished);
  void armFlush();  // I/O thread
  void flush();     // I/O thread

  template <class Handler>
  class Handshake : public boost::beast::async_base<Handler, executor_type> {
   public:
    template <class H>
    Handshake(H&& h, WireStream& s) : boost::beast::async_base<Handler, executor_type>(std::forward<H>(h), s.get_executor()), s_(s) {
      step(false, {});
    }
    void operator()(boost::beast::error_code ec) { step(true, ec); }

   private:
    void step(bool cont, boost::beast::error_code ec) {
      Want want = Want::nothing;
      if (!ec) {
        std::lock_guard l(s_.mu_);
        want = s_.handshakeStep(ec);
      }
      if (want != Want::nothing) return s_.wait(want, std::move(*this));
      this->complete(cont, ec);
    }
    WireStream& s_;
  };

  template <class Handler>
  class Read : public boost::beast::async_base<Handler, executor_type> {
   public:
    template <class H>
    Read(H&& h, WireStream& s, boost::asio::mutable_buffer into)
        : boost::beast::async_base<Handler, executor_type>(std::forward<H>(h), s.get_executor()), s_(s), into_(into) {
      step(false, {});
    }
    void operator()(boost::beast::error_code ec) { step(true, ec); }

   private:
    void step(bool cont, boost::beast::error_code ec) {
      Want want = Want::nothing;
      size_t n = 0;
      if (!ec) {
        std::lock_guard l(s_.mu_);
        want = s_.readStep(into_, n, ec);
      }
      if (want != Want::nothing) return s_.wait(want, std::move(*this));
      this->complete(cont, ec, n);
    }
    WireStream& s_;
    boost::asio::mutable_buffer into_;
  };

  template <class Handler>
  class Write : public boost::beast::async_base<Handler, executor_type> {
   public:
    template <class H>
    Write(H&& h, WireStream& s, pv::Bytes chunk)
        : boost::beast::async_base<Handler, executor_type>(std::forward<H>(h), s.get_executor()) {
      const size_t n = chunk.size();
      // The queue holds a copyable completion; the operation itself is move-only.
      auto self = std::make_shared<Write>(std::move(*this));
      s.send(std::move(chunk), [self, n, ex = s.get_executor()](const boost::beast::error_code& ec) {
        boost::asio::post(ex, [self, ec, n] { self->complete(true, ec, ec ? 0 : n); });
      });
    }
    Write(Write&&) = default;
  };

  template <class Handler>
  class Teardown : public boost::beast::async_base<Handler, executor_type> {
   public:
    template <class H>
    Teardown(H&& h, WireStream& s) : boost::beast::async_base<Handler, executor_type>(std::forward<H>(h), s.get_executor()), s_(s) {
      auto self = std::make_shared<Teardown>(std::move(*this));
      s_.send({}, [self, ex = s_.get_executor()](const boost::beast::error_code& ec) {
        boost::asio::post(ex, [self, ec] { self->afterQueue(ec); });
      });
    }
    Teardown(Teardown&&) = default;
    void operator()(boost::beast::error_code ec) { step(ec); }

   private:
    void afterQueue(boost::beast::error_code ec) {
      if (ec) return this->complete(true, boost::beast::error_code{});
      step({});
    }
    void step(boost::beast::error_code ec) {
      Want want = Want::nothing;
      if (!ec) {
        std::lock_guard l(s_.mu_);
        want = s_.shutdownStep(ec);
      }
      if (want != Want::nothing) return s_.wait(want, std::move(*this));
      // The peer closing its end, or the connection already gone, is the expected end.
      this->complete(true, boost::beast::error_code{});
    }
    WireStream& s_;
  };

  template <class Op>
  void wait(Want want, Op&& op) {
    socket_.async_wait(want == Want::read ? boost::asio::socket_base::wait_read : boost::asio::socket_base::wait_write,
                       std::forward<Op>(op));
  }

  Socket socket_;
  boost::asio::ssl::context* tls_;
  std::mutex mu_;
  int fd_ = -1;  // -1 until attached and after close
  SSL* ssl_ = nullptr;
  bool sentShutdown_ = false;
  std::deque<Pending> pending_;
  bool ended_ = false;       // writing has ended: close, or a failed write
  bool messagesEnded_ = false;
  bool flushArmed_ = false;  // a wait for room in the socket is under way
};

}  // namespace tandri::detail
