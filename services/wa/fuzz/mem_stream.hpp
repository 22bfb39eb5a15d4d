// A client's side of a server connection in memory, for the request reader's fuzz target and
// tests: its bytes are handed out `piece` at a time (so every split of the header section and the
// chunk framing can be reached), then end of file; what the server writes (100 Continue) is
// dropped. Meets Asio's SyncReadStream and SyncWriteStream.
#pragma once

#include "services/wa/httpconn.hpp"

#include <algorithm>
#include <string_view>

namespace pv::wa {

class MemStream {
 public:
  MemStream(std::string_view in, size_t piece) : in_(in), piece_(piece) {}

  template <class Buffers>
  size_t read_some(const Buffers& b, beast::error_code& ec) {
    if (pos_ == in_.size()) {
      ec = net::error::eof;
      return 0;
    }
    ec = {};
    size_t n = net::buffer_copy(b, net::buffer(in_.data() + pos_, std::min(piece_, in_.size() - pos_)));
    pos_ += n;
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    beast::error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& b, beast::error_code& ec) {
    ec = {};
    return net::buffer_size(b);
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    return net::buffer_size(b);
  }

 private:
  std::string_view in_;
  size_t piece_;
  size_t pos_ = 0;
};

}  // namespace pv::wa
