// The service's event stream read as its parent reads it, over a raw socket: each record with
// its sequence number (the "id: " line) and its text (the "data: " line).
#pragma once

#include "services/wa/tests/client.hpp"
#include "services/wa/tests/fixture.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

namespace pv::wa::test {

// One record of the event stream: its sequence number and its "data: " text.
struct StreamRecord {
  int64_t seq = 0;
  std::string data;
};

// The event stream from a sequence number on.
class EventStream {
 public:
  EventStream(int port, int64_t after) : c_(port) {
    c_.send(RawClient::request("GET", "/v1/events?after=" + std::to_string(after), "127.0.0.1:" + std::to_string(port),
                               "Bearer " + kToken));
    auto h = c_.head();
    ok_ = h && h->status == 200;
  }
  bool ok() const { return ok_; }

  // The next record; nothing when the stream ends or `timeout` passes without one.
  std::optional<StreamRecord> next(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    for (;;) {
      size_t pos;
      while ((pos = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, pos);
        pending_.erase(0, pos + 1);
        if (line.rfind("id: ", 0) == 0) {
          seq_ = std::stoll(line.substr(4));
        } else if (line.rfind("data: ", 0) == 0) {
          return StreamRecord{seq_, line.substr(6)};
        }
      }
      auto chunk = c_.chunk(timeout);
      if (!chunk || chunk->empty()) return std::nullopt;
      pending_ += *chunk;
    }
  }
  // The next record whose "type" is `type`.
  std::optional<StreamRecord> nextOf(const std::string& type,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    while (auto r = next(timeout)) {
      auto j = nlohmann::json::parse(r->data, nullptr, false);
      if (j.is_object() && j.value("type", "") == type) return r;
    }
    return std::nullopt;
  }

  // The next record whose "type" is `type`, parsed, within `limit` in all: the pings of a quiet
  // stream do not stretch the wait.
  std::optional<nlohmann::json> await(const std::string& type, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    using std::chrono::steady_clock;
    const auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady_clock::now());
      auto r = next(std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(1000)));
      if (!r) continue;
      auto j = nlohmann::json::parse(r->data, nullptr, false);
      if (j.is_object() && j.value("type", "") == type) return j;
    }
    return std::nullopt;
  }

 private:
  RawClient c_;
  bool ok_ = false;
  int64_t seq_ = 0;
  std::string pending_;
};

}  // namespace pv::wa::test
