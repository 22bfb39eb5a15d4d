// Byte buffers. `Bytes` is the plain owning buffer; `SecureBytes` holds secrets (keys, tokens,
// passwords): move-only, and its memory is wiped with a store the compiler may not drop before it
// is freed or reassigned. `wipe` clears any buffer the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pv {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

void wipe(void* p, size_t n);
inline void wipe(std::string& s) { wipe(s.data(), s.size()); s.clear(); }
inline void wipe(Bytes& b) { wipe(b.data(), b.size()); b.clear(); }

inline ByteView view(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string_view text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(size_t n) : data_(n) {}
  explicit SecureBytes(ByteView b) : data_(b.begin(), b.end()) {}
  explicit SecureBytes(std::string_view s) : data_(s.begin(), s.end()) {}
  ~SecureBytes() { clear(); }
  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;
  SecureBytes(SecureBytes&& o) noexcept : data_(std::move(o.data_)) { o.data_.clear(); }
  SecureBytes& operator=(SecureBytes&& o) noexcept {
    if (this != &o) {
      clear();
      data_ = std::move(o.data_);
      o.data_.clear();
    }
    return *this;
  }

  // Appends without leaving an unwiped copy behind when the storage grows.
  void append(ByteView b);
  // Makes room for `n` bytes in all, wiping the storage it leaves.
  void reserve(size_t n);
  void clear() { wipe(data_.data(), data_.capacity()); data_.clear(); }

  uint8_t* data() { return data_.data(); }
  const uint8_t* data() const { return data_.data(); }
  size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  uint8_t& operator[](size_t i) { return data_[i]; }
  const uint8_t& operator[](size_t i) const { return data_[i]; }
  ByteView view() const { return {data_.data(), data_.size()}; }
  std::span<uint8_t> span() { return {data_.data(), data_.size()}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_.data()), data_.size()}; }

 private:
  std::vector<uint8_t> data_;
};

}  // namespace pv
