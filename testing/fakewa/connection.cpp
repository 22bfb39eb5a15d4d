/*
 * Takes one client socket through TLS, the HTTP upgrade and the WebSocket accept, then reads
 * frames for the session and performs the actions it returns. Steps are asynchronous calls whose
 * handlers start the next one and hold a shared pointer, which keeps the connection alive
 * meanwhile. Outgoing frames share one queue with a single write in progress. A requested close or
 * drop is noted in after_ and takes effect once the queue is empty, while ended_ marks the final
 * state and lets the server be told of it just once.
 */
#include "testing/fakewa/connection.hpp"

#include "common/format.hpp"
#include "tandri/socket/errors.hpp"
#include "testing/wsserver/request_headers.hpp"

#include <algorithm>
#include <limits>

namespace tandri::testing {

void Connection::run() {
  // This deadline stays in force through the TLS handshake and the reading of the upgrade request,
  // until onRequest() lifts it.
  beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
  ws_.next_layer().async_handshake(net::ssl::stream_base::server,
                                   [self = shared_from_this()](beast::error_code ec) { self->onTls(ec); });
}

void Connection::perform(std::vector<SessionAction> actions, size_t from) {
  for (size_t i = from; i < actions.size(); ++i) {
    if (ended_) return;
    if (actions[i].delay.count() > 0) {
      auto timer = std::make_shared<net::steady_timer>(ws_.get_executor(), actions[i].delay);
      // The delay is cleared before the list moves into the timer, so that the resumed call runs
      // action i instead of waiting again. With delays 0, 50 and 0 ms, the first action runs now
      // and the other two after 50 ms. A cancelled timer discards its list.
      actions[i].delay = {};
      timers_.push_back(timer);
      timer->async_wait([self = shared_from_this(), timer, acts = std::move(actions), i](beast::error_code ec) mutable {
        std::erase(self->timers_, timer);
        if (!ec) self->perform(std::move(acts), i);
      });
      return;
    }
    performOne(actions[i]);
  }
}

void Connection::cut() {
  if (ended_) return;
  beast::error_code ec;
  for (auto& t : timers_) t->cancel();
  auto& sock = beast::get_lowest_layer(ws_).socket();
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
  // Setting ended_ through end() makes the handlers of the operations just broken off return
  // without a second report. The code 0 says that no close code came from the client.
  end(0);
}

void Connection::onTls(beast::error_code ec) {
  if (ec) return fail(pv::format("TLS handshake: %s", ec.message()));
  http::async_read(ws_.next_layer(), buf_, req_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->onRequest(ec); });
}

void Connection::onRequest(beast::error_code ec) {
  if (ec) return fail(pv::format("upgrade request: %s", ec.message()));
  auto headers = lowerCaseHeaders(req_);
  std::string target(req_.target());
  // Recorded before the checks below, so refused requests show up in the server's record too.
  server_.record([&] {
    auto& c = server_.conns[static_cast<size_t>(index())];
    c.target = target;
    c.headers = std::move(headers);
  });
  // The first reason found decides: a scripted status comes before 400 for a request that is no
  // upgrade, and that before 404 for a wrong path.
  int status = refuseStatus_;
  if (!status && !websocket::is_upgrade(req_)) status = 400;
  if (!status && target != "/ws/chat") status = 404;
  if (status) return refuse(status);
  // The WebSocket stream brings its own timeouts, and Beast wants the lower layer's timer switched
  // off before they are used. Below, the handshake gets 30 seconds and an idle connection is never
  // timed out.
  beast::get_lowest_layer(ws_).expires_never();
  websocket::permessage_deflate pmd;
  pmd.server_enable = true;
  // Sealed frames do not compress; the server never spends time trying.
  pmd.msg_size_threshold = std::numeric_limits<size_t>::max();
  ws_.set_option(pmd);
  ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
  ws_.read_message_max(size_t{32} << 20);
  ws_.auto_fragment(false);
  ws_.binary(true);
  ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
}

void Connection::refuse(int status) {
  auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
  res->body() = "refused";
  res->prepare_payload();
  // The handler holds res because the response must stay in memory until the write has completed.
  http::async_write(ws_.next_layer(), *res, [self = shared_from_this(), res](beast::error_code, size_t) { self->cut(); });
}

void Connection::onAccept(beast::error_code ec) {
  if (ec) return fail(pv::format("WebSocket accept: %s", ec.message()));
  doRead();
}

void Connection::doRead() {
  ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
}

void Connection::onRead(beast::error_code ec) {
  if (ec) {
    if (ended_) return;
    int code = ec == websocket::error::closed ? ws_.reason().code : 0;
    return end(code);
  }
  if (ws_.got_text()) return fail("text message on the chat socket");
  auto data = buf_.data();
  const auto* p = static_cast<const uint8_t*>(data.data());
  auto msg = std::make_shared<pv::Bytes>(p, p + data.size());
  buf_.consume(buf_.size());
  // The header may arrive in pieces or share a message with the first frame. Only the bytes still
  // lacking are taken, and what has come so far is compared as a prefix, so a wrong byte fails at
  // once; the rest of the message goes on to the reassembler.
  if (header_.size() < WAConnHeader.size()) {
    size_t take = std::min(WAConnHeader.size() - header_.size(), msg->size());
    header_.insert(header_.end(), msg->begin(), msg->begin() + static_cast<ptrdiff_t>(take));
    msg->erase(msg->begin(), msg->begin() + static_cast<ptrdiff_t>(take));
    if (!std::equal(header_.begin(), header_.end(), WAConnHeader.begin())) {
      return fail(pv::format("connection header %X, expected %X", header_, pv::Bytes(WAConnHeader.begin(), WAConnHeader.end())));
    }
  }
  std::vector<pv::Bytes> frames;
  reassembler_.processData(msg, [&](Frame f) { frames.push_back(f.copy()); });
  for (const auto& f : frames) {
    // One message can hold several frames. Once a frame has led to an end, those behind it are not
    // given to the session.
    if (ended_ || after_ != After::None) break;
    perform(session_.onFrame(f));
  }
  if (!ended_) doRead();
}

void Connection::performOne(const SessionAction& a) {
  if (after_ != After::None) return;  // the scripted end is under way: nothing more goes out
  switch (a.kind) {
    case SessionAction::Kind::SendHandshake: queueFrame(a.payload, false); break;
    case SessionAction::Kind::SendNode: {
      auto sealed = session_.seal(a.payload);
      if (sealed) queueFrame(*sealed, true);
      break;
    }
    case SessionAction::Kind::Close:
      after_ = After::Close;
      closeCode_ = a.code;
      if (!writing_) finishWrites();
      break;
    case SessionAction::Kind::Drop:
      after_ = After::Drop;
      if (!writing_) finishWrites();
      break;
  }
}

void Connection::queueFrame(pv::ByteView payload, bool transport) {
  auto msg = encodeFrame({}, payload);
  if (!msg) return fail(pv::format("frame: %v", msg.error()));
  // The counter starts at 0 and only counts transport frames, so a limit of 2 lets two frames
  // through and halves the third. The drop is noted before the write starts, and it follows when
  // the half frame is out.
  if (transport && cutAfterFrames_ >= 0 && transportFrames_++ == cutAfterFrames_) {
    msg->resize(msg->size() / 2);
    after_ = After::Drop;
  }
  // Sends the first two bytes as a WebSocket message of their own, so the client has to put the
  // frame together from two messages.
  if (splitFrames_ && msg->size() > 2) {
    writes_.emplace_back(msg->begin(), msg->begin() + 2);
    msg->erase(msg->begin(), msg->begin() + 2);
  }
  writes_.push_back(std::move(*msg));
  if (!writing_) doWrite();
}

void Connection::doWrite() {
  writing_ = true;
  ws_.async_write(net::buffer(writes_.front()), [self = shared_from_this()](beast::error_code ec, size_t) { self->onWrite(ec); });
}

void Connection::onWrite(beast::error_code ec) {
  writing_ = false;
  // The buffer being written is the front of the queue, so it may be removed only now that the
  // write has completed.
  writes_.pop_front();
  if (ec) return end(0);
  if (!writes_.empty()) return doWrite();
  finishWrites();
}

void Connection::finishWrites() {
  if (ended_) return;
  if (after_ == After::Drop) return cut();
  // With closing_ set, a second call cannot start another close handshake. The socket is cut when
  // the handshake completes, whether or not it succeeded.
  if (after_ == After::Close && !closing_) {
    closing_ = true;
    ws_.async_close(websocket::close_reason(static_cast<uint16_t>(closeCode_)),
                    [self = shared_from_this()](beast::error_code) { self->cut(); });
  }
}

void Connection::fail(std::string why) {
  server_.failed(index(), std::move(why));
  cut();
}

void Connection::end(int clientCloseCode) {
  if (ended_) return;
  ended_ = true;
  for (auto& t : timers_) t->cancel();
  server_.connectionEnded(index(), clientCloseCode);
}

}  // namespace tandri::testing
