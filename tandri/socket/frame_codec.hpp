// Sans-IO frame layer: building outgoing messages and cutting the incoming byte stream back into
// frames, however the peer spreads them over WebSocket messages (several frames in one message, a
// frame or even its 3-byte length prefix split across messages).
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/socket/frame.hpp"

#include <functional>
#include <optional>

namespace tandri {

// One outgoing message: `header` (may be empty), the 3-byte big-endian length, the payload.
// Fails with ErrFrameTooLarge ("frame too large (got %d bytes, max %d bytes)") for a payload of
// FrameMaxSize bytes or more.
pv::Result<pv::Bytes> encodeFrame(pv::ByteView header, pv::ByteView payload);

// Reassembly state of one connection. Not thread-safe: only the read pump feeds it.
class FrameReassembler {
 public:
  enum class Note { PartialHeader };
  // Consumes one binary message. `onFrame` gets every frame completed by it, in order;
  // `onNote` is told once per message that ends inside a length prefix.
  void processData(std::shared_ptr<pv::Bytes> message, const std::function<void(Frame)>& onFrame,
            const std::function<void(Note)>& onNote = {});
  bool midFrame() const { return incoming_.has_value() || !partialHeader_.empty(); }

 private:
  size_t incomingLength_ = 0;
  size_t receivedLength_ = 0;
  std::optional<pv::Bytes> incoming_;
  pv::Bytes partialHeader_;  // the one or two prefix bytes cut off by the end of a message
};

}  // namespace tandri
