#include "common/bytes.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace pv {

void wipe(void* p, size_t n) {
  if (!p || n == 0) return;
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void SecureBytes::append(ByteView b) {
  if (data_.size() + b.size() > data_.capacity()) {
    std::vector<uint8_t> grown;
    grown.reserve(std::max(data_.capacity() * 2, data_.size() + b.size()));
    grown.assign(data_.begin(), data_.end());
    clear();
    data_ = std::move(grown);
  }
  data_.insert(data_.end(), b.begin(), b.end());
}

}  // namespace pv
