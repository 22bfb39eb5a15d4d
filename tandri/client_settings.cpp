/*
 * Keeps one process-wide chat endpoint, built from constants on first use; reads and replacement
 * share a mutex, and each reader gets a copy made under it.
 */
#include "tandri/client_settings.hpp"

#include "tandri/types/protocol_constants.hpp"

#include <mutex>

namespace tandri {

namespace {
std::mutex endpointMu;
ChatEndpoint& endpointSlot() {
  static ChatEndpoint e{std::string(ChatURL), std::string(ChatOrigin), WACertPubKey, HTTPClient{}};
  return e;
}
}  // namespace

ChatEndpoint ChatEndpoint::current() {
  std::lock_guard l(endpointMu);
  return endpointSlot();
}

void ChatEndpoint::useForTesting(ChatEndpoint e) {
  std::lock_guard l(endpointMu);
  endpointSlot() = std::move(e);
}

}  // namespace tandri
