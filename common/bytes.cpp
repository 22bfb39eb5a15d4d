#include "common/bytes.hpp"

#include <algorithm>
#include <cstring>

namespace pv {

void wipe(void* p, size_t n) {
  if (!p || n == 0) return;
  // A memset the compiler may not drop as a dead store, at memset's speed: a byte-wise volatile
  // loop cost more than the rest of reading a large document.
  explicit_bzero(p, n);
}

void SecureBytes::reserve(size_t n) {
  if (n <= data_.capacity()) return;
  std::vector<uint8_t> grown;
  grown.reserve(n);
  grown.assign(data_.begin(), data_.end());
  clear();
  data_ = std::move(grown);
}

void SecureBytes::append(ByteView b) {
  if (data_.size() + b.size() > data_.capacity()) reserve(std::max(data_.capacity() * 2, data_.size() + b.size()));
  data_.insert(data_.end(), b.begin(), b.end());
}

}  // namespace pv
