// An allocator that wipes every block before it is given back, for containers that pass secrets
// through the heap on their way: the HTTP parser's header fields and read buffer (the bearer token
// of every request), the JSON reader's strings (the configuration line's token and key). Freed
// memory then never holds a copy that a later allocation or a core file could show.
#pragma once

#include "common/bytes.hpp"

#include <cstddef>
#include <memory>

namespace pv::wa {

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    pv::wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace pv::wa
