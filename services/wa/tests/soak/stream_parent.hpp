// The service's parent as a soak plays it: on a thread of its own it reads the event stream in
// chunks, each from its last acknowledged number, handles each record (notes it) and
// acknowledges the chunk with POST /v1/ack once handled. A chunk ends after a random number of
// records or once the stream has been quiet for a moment; what the stream had not yet given
// when the chunk ended is read by the next chunk, so nothing beyond an acknowledged number may
// have gone from the queue. While the service is away (killed, starting again) it waits.
//
// It counts what the at-least-once promise rules on: each message id handled (a second handling
// is a duplicate: a record sent again because its chunk's ack did not land before a kill, or
// stored twice across a kill), and records that came out of sequence order.
#pragma once

#include "services/wa/tests/client.hpp"
#include "services/wa/tests/event_stream.hpp"
#include "services/wa/tests/fixture.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace pv::wa::test {

class StreamParent {
 public:
  struct Tally {
    std::map<std::string, int> handled;  // message id → how often
    int reordered = 0;                   // records whose number was not above the one before
    int64_t acked = 0;                   // the last number the service took an ack for
    int chunks = 0;
  };

  // `port`: the service's port while it runs, 0 while it is away.
  StreamParent(const std::atomic<int>& port, uint64_t seed) : port_(port), rng_(seed) {
    thread_ = std::thread([this] { run(); });
  }
  ~StreamParent() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Tally tally() const {
    std::lock_guard l(m_);
    return tally_;
  }

 private:
  void run() {
    using namespace std::chrono_literals;
    while (!stop_) {
      const int port = port_.load();
      if (port == 0) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      int64_t acked;
      {
        std::lock_guard l(m_);
        acked = tally_.acked;
      }
      EventStream stream(port, acked);
      if (!stream.ok()) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      const int size = std::uniform_int_distribution<int>(1, 40)(rng_);
      int64_t last = acked;
      int n = 0;
      while (n < size && !stop_) {
        auto r = stream.next(20ms);
        if (!r) break;
        handle(*r, last);
        last = std::max(last, r->seq);
        ++n;
      }
      if (n == 0) continue;
      RawClient c(port);
      c.send(RawClient::request("POST", "/v1/ack", "127.0.0.1:" + std::to_string(port), "Bearer " + kToken,
                                "{\"seq\":" + std::to_string(last) + "}"));
      auto h = c.head();
      std::lock_guard l(m_);
      ++tally_.chunks;
      if (h && h->status == 200) tally_.acked = last;
    }
  }

  void handle(const StreamRecord& r, int64_t last) {
    std::lock_guard l(m_);
    if (r.seq <= last) ++tally_.reordered;
    auto j = nlohmann::json::parse(r.data, nullptr, false);
    if (j.is_object() && j.value("type", "") == "message") ++tally_.handled[j["message"].value("id", "")];
  }

  const std::atomic<int>& port_;
  std::mt19937_64 rng_;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  Tally tally_;
  std::thread thread_;
};

}  // namespace pv::wa::test
