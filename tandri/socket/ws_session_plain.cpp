// The session template for ws:// connections.
#include "tandri/socket/ws_session_impl.hpp"

namespace tandri::detail {

template class BeastSession<websocket::stream<beast::tcp_stream>>;

std::shared_ptr<WsSession> makePlainSession(WsTarget target) {
  return std::make_shared<BeastSession<websocket::stream<beast::tcp_stream>>>(std::move(target), nullptr);
}

}  // namespace tandri::detail
