// An in-memory Keychain for tests: a map of items plus switches that make a call fail with a
// chosen status, and a counter of delete calls.
#pragma once

#include "services/deskaid/Sources/DeskaidCore/keychain.hpp"

#include <map>
#include <utility>

namespace deskaid {

class MemoryKeychain final : public Keychain {
 public:
  int32_t copy(const KeychainItem& item, std::optional<pv::SecureBytes>& data) override;
  int32_t add(const KeychainItem& item, pv::ByteView secret) override;
  int32_t update(const KeychainItem& item, pv::ByteView secret) override;
  int32_t remove(const KeychainItem& item) override;

  // Test controls: a non-zero value is returned by that call instead of doing it.
  int32_t copyFails = 0, addFails = 0, updateFails = 0, removeFails = 0;
  bool copyWithoutData = false;       // copy succeeds but hands back no data
  bool removeNeverRunsOut = false;    // remove always reports success
  int removeCalls = 0;

  std::map<std::pair<std::string, std::string>, pv::Bytes> items;
};

}  // namespace deskaid
