// One accepted socket of the fake chat server: TLS, the HTTP upgrade (recorded; refused when the
// script says so or the target is not the chat path), the WebSocket, the connection header and
// the frame layer. It feeds every frame to its ChatSession and carries out the actions that come
// back: delayed ones on timers, frames through one ordered write queue (sealed as they are
// queued), a close or drop only after everything queued before it has gone out. Runs on the
// server's I/O thread only.
#pragma once

#include "tandri/socket/frame_codec.hpp"
#include "testing/fakewa/fake_wa_impl.hpp"

#include <deque>
#include <memory>
#include <vector>

namespace tandri::testing {

namespace websocket = beast::websocket;
namespace http = beast::http;

using Stream = beast::ssl_stream<beast::tcp_stream>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket sock, FakeWA::Impl& server, int index, ConnectionScript script)
      : ws_(std::move(sock), server.tls),
        server_(server),
        refuseStatus_(script.refuseStatus),
        splitFrames_(script.splitFrames),
        cutAfterFrames_(script.cutAfterFrames),
        session_(index, std::move(script), ServerIdentity{&server.staticKey, &server.authority, &server.clock()}, server) {}

  void run();

  int index() const { return session_.index(); }
  bool usable() const { return session_.open() && !ended_ && after_ == After::None; }

  // Carries out actions[from..] in order; an action with a delay waits on a timer, and the rest
  // of the list waits with it.
  void perform(std::vector<SessionAction> actions, size_t from = 0);

  // Ends the connection now, without a close frame (also what stop() does).
  void cut();

 private:
  enum class After { None, Close, Drop };

  // The accept road: TLS, the upgrade request, the WebSocket accept (or the refusal).
  void onTls(beast::error_code ec);
  void onRequest(beast::error_code ec);
  void refuse(int status);
  void onAccept(beast::error_code ec);
  // The read loop: header check, reassembly, one ChatSession step per frame.
  void doRead();
  void onRead(beast::error_code ec);
  // The write side.
  void performOne(const SessionAction& a);
  void queueFrame(pv::ByteView payload, bool transport);
  void doWrite();
  void onWrite(beast::error_code ec);
  // Carries out a pending close or drop once everything queued before it has gone out.
  void finishWrites();
  void fail(std::string why);
  void end(int clientCloseCode);

  websocket::stream<Stream> ws_;
  FakeWA::Impl& server_;
  int refuseStatus_;
  bool splitFrames_;
  int cutAfterFrames_;
  int transportFrames_ = 0;
  ChatSession session_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  FrameReassembler reassembler_;
  pv::Bytes header_;
  std::deque<pv::Bytes> writes_;
  bool writing_ = false;
  bool closing_ = false;
  bool ended_ = false;
  After after_ = After::None;
  int closeCode_ = 1000;
  std::vector<std::shared_ptr<net::steady_timer>> timers_;
};


}  // namespace tandri::testing
