/*
 * Adds length prefixes to outgoing payloads and rebuilds frames from incoming messages. Between
 * calls the reassembler holds either an unfinished frame or a cut prefix, never both, and
 * processData resumes from whichever is there. An empty message changes nothing.
 */
#include "tandri/socket/frame_codec.hpp"

#include "common/format.hpp"
#include "tandri/socket/errors.hpp"

#include <cstring>

namespace tandri {

pv::Result<pv::Bytes> encodeFrame(pv::ByteView header, pv::ByteView payload) {
  if (payload.size() >= FrameMaxSize) {
    return pv::fail(pv::errorf("%w (got %d bytes, max %d bytes)", ErrFrameTooLarge, payload.size(), FrameMaxSize));
  }
  pv::Bytes out(header.size() + FrameLengthSize + payload.size());
  uint8_t* p = out.data();
  if (!header.empty()) std::memcpy(p, header.data(), header.size());
  p += header.size();
  const size_t n = payload.size();
  // High byte first: a payload of 70000 bytes gives 01 11 70 in hex.
  p[0] = static_cast<uint8_t>(n >> 16);
  p[1] = static_cast<uint8_t>(n >> 8);
  p[2] = static_cast<uint8_t>(n);
  if (n) std::memcpy(p + FrameLengthSize, payload.data(), n);
  return out;
}

void FrameReassembler::processData(std::shared_ptr<pv::Bytes> message, const std::function<void(Frame)>& onFrame,
                            const std::function<void(Note)>& onNote) {
  // `buf` holds the bytes being consumed: the message itself, or (after a cut prefix) a joined
  // copy of the cut bytes and the message, so frames taken in place point into whichever it is.
  std::shared_ptr<pv::Bytes> buf = std::move(message);
  size_t pos = 0;
  auto complete = [&](Frame f) {
    // State is cleared before the callback runs, so midFrame() already reports false there. The
    // frame has taken its bytes by then.
    incoming_.reset();
    partialHeader_.clear();
    incomingLength_ = receivedLength_ = 0;
    onFrame(std::move(f));
  };
  while (pos < buf->size()) {
    // If one message ends with 00 00 and the next starts with 05, joining them restores the prefix
    // 00 00 05.
    if (!partialHeader_.empty()) {
      auto joined = std::make_shared<pv::Bytes>();
      joined->reserve(partialHeader_.size() + buf->size() - pos);
      joined->insert(joined->end(), partialHeader_.begin(), partialHeader_.end());
      joined->insert(joined->end(), buf->begin() + static_cast<ptrdiff_t>(pos), buf->end());
      partialHeader_.clear();
      buf = std::move(joined);
      pos = 0;
    }
    size_t remaining = buf->size() - pos;
    if (incoming_) {
      // Say 4 bytes of a 10-byte frame have arrived and 8 more come: 6 complete it, and the last 2
      // become a cut prefix.
      size_t missing = incomingLength_ - receivedLength_;
      if (remaining >= missing) {
        std::memcpy(incoming_->data() + receivedLength_, buf->data() + pos, missing);
        pos += missing;
        complete(Frame(std::move(*incoming_)));
        continue;
      }
      std::memcpy(incoming_->data() + receivedLength_, buf->data() + pos, remaining);
      receivedLength_ += remaining;
      return;
    }
    if (remaining < FrameLengthSize) {
      if (onNote) onNote(Note::PartialHeader);
      partialHeader_.assign(buf->begin() + static_cast<ptrdiff_t>(pos), buf->end());
      return;
    }
    const uint8_t* p = buf->data() + pos;
    size_t len = (size_t{p[0]} << 16) | (size_t{p[1]} << 8) | p[2];
    pos += FrameLengthSize;
    remaining -= FrameLengthSize;
    // A length of zero passes this test even at the end of the buffer, so an empty frame is
    // delivered at once.
    if (remaining >= len) {
      Frame f(buf, pos, len);
      pos += len;
      complete(std::move(f));
      continue;
    }
    incomingLength_ = len;
    receivedLength_ = remaining;
    incoming_.emplace(len);
    std::memcpy(incoming_->data(), buf->data() + pos, remaining);
    return;
  }
}

}  // namespace tandri
