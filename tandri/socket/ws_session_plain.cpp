// The session template for ws:// connections.
#include "tandri/socket/ws_session_impl.hpp"

namespace tandri::detail {

template class BeastSession<false>;

std::shared_ptr<WsSession> makePlainSession(WsTarget target) {
  return std::make_shared<BeastSession<false>>(std::move(target), nullptr);
}

}  // namespace tandri::detail
