// The session template for wss:// connections, with the TLS trust the HTTP client settings give.
#include "tandri/socket/ws_session_impl.hpp"

#include "common/format.hpp"

namespace tandri::detail {

template class BeastSession<true>;

pv::Result<std::shared_ptr<WsSession>> makeTlsSession(WsTarget target) {
  auto tls = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
  beast::error_code ec;
  if (target.client.systemRoots) tls->set_default_verify_paths(ec);
  if (!target.client.extraRootsPEM.empty()) {
    tls->add_certificate_authority(net::buffer(target.client.extraRootsPEM), ec);
    if (ec) return pv::fail(pv::format("bad extra root certificates: %s", ec.message()));
  }
  tls->set_verify_mode(net::ssl::verify_peer);
  return std::shared_ptr<WsSession>(std::make_shared<BeastSession<true>>(std::move(target), std::move(tls)));
}

}  // namespace tandri::detail
