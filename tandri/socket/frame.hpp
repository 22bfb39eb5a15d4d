// One complete incoming frame. A frame that lay wholly inside one WebSocket message is a view on
// that message's buffer (shared, not copied); a frame that spanned messages owns a buffer of its
// announced length. Frames of one message never overlap, so a consumer may work on one in place
// while other frames of the same message are still queued.
#pragma once

#include "common/bytes.hpp"

#include <memory>
#include <span>

namespace tandri {

class Frame {
 public:
  Frame() = default;
  explicit Frame(pv::Bytes owned)
      : buf_(std::make_shared<pv::Bytes>(std::move(owned))), off_(0), len_(buf_->size()) {}
  Frame(std::shared_ptr<pv::Bytes> buf, size_t offset, size_t length)
      : buf_(std::move(buf)), off_(offset), len_(length) {}

  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  const uint8_t* data() const { return buf_ ? buf_->data() + off_ : nullptr; }
  uint8_t* data() { return buf_ ? buf_->data() + off_ : nullptr; }
  pv::ByteView view() const { return {data(), len_}; }
  std::span<uint8_t> span() { return {data(), len_}; }
  pv::Bytes copy() const { return pv::Bytes(view().begin(), view().end()); }

 private:
  std::shared_ptr<pv::Bytes> buf_;
  size_t off_ = 0;
  size_t len_ = 0;
};

}  // namespace tandri
