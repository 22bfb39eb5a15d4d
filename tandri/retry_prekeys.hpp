// RetryPreKeys: the one-time pre-keys that this client's retry receipts hand out, at most one
// per requesting device at a time.
//
// A retry receipt from the second attempt on carries a one-time pre-key so that the sender can
// build a new session. A new key for every receipt lets any sender grow the pre-key table
// without end (a sender whose messages say count="1" gets keys in every first receipt), and such
// a key stays stored until it is used. So a device is handed the key it was handed before while
// the store still has it (a peer that opened a session with it has had it removed), and only
// then a new one. At most `cap` devices are remembered; making room for another drops the
// oldest device's key from the store too: it was never uploaded and only that device has it.
// A key made before a restart is not known here and stays until it is used, as before.
//
// Thread-safe: one mutex, held across the store calls of one `get` (local database work, never
// the network, never taken inside a receive batch), so two receipts for one device never make
// two keys.
#pragma once

#include "tandri/store/stores.hpp"
#include "tandri/util/context.hpp"
#include "tandri/util/keys.hpp"

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>

namespace tandri {

class RetryPreKeys {
 public:
  explicit RetryPreKeys(size_t cap) : cap_(cap > 0 ? cap : 1) {}

  // The pre-key to hand to `device` (its address with the device number).
  pv::Result<PreKey> get(const Context& ctx, store::PreKeyStore& store, const std::string& device);

  size_t size();

 private:
  struct Entry {
    uint32_t keyID;
    std::list<std::string>::iterator order;
  };

  std::mutex mu_;
  size_t cap_;
  std::map<std::string, Entry> keys_;
  std::list<std::string> order_;  // oldest key first
};

}  // namespace tandri
