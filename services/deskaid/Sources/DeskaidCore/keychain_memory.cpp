/*
 * Keeps the items in a map keyed by the service and account pair and answers with the keychain's
 * status codes, unless a test control overrides the call. The failure controls are read before the
 * map is touched, so a call that is made to fail leaves the items as they were.
 */
#include "services/deskaid/Sources/DeskaidCore/keychain_memory.hpp"

namespace deskaid {

int32_t MemoryKeychain::copy(const KeychainItem& item, std::optional<pv::SecureBytes>& data) {
  if (copyFails) return copyFails;
  auto it = items.find({item.service, item.account});
  if (it == items.end()) return KeychainStatus::itemNotFound;
  if (!copyWithoutData) data.emplace(pv::ByteView(it->second));
  return KeychainStatus::success;
}

int32_t MemoryKeychain::add(const KeychainItem& item, pv::ByteView secret) {
  if (addFails) return addFails;
  // try_emplace leaves the stored secret alone when the key exists, so a duplicate is reported
  // without overwriting it.
  auto [it, fresh] = items.try_emplace({item.service, item.account}, secret.begin(), secret.end());
  return fresh ? KeychainStatus::success : KeychainStatus::duplicateItem;
}

int32_t MemoryKeychain::update(const KeychainItem& item, pv::ByteView secret) {
  if (updateFails) return updateFails;
  auto it = items.find({item.service, item.account});
  if (it == items.end()) return KeychainStatus::itemNotFound;
  it->second.assign(secret.begin(), secret.end());
  return KeychainStatus::success;
}

int32_t MemoryKeychain::remove(const KeychainItem& item) {
  // Counted ahead of the early returns, so failing calls count too.
  ++removeCalls;
  if (removeFails) return removeFails;
  if (removeNeverRunsOut) return KeychainStatus::success;
  return items.erase({item.service, item.account}) ? KeychainStatus::success : KeychainStatus::itemNotFound;
}

}  // namespace deskaid
