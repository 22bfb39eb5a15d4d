// Mailbox: the loopback server's store of messages for a device that has not answered them, as
// the real server keeps offline messages. Test-only.
//
// deliver() keeps a stanza under its "id" and sends it on the newest logged-in connection (when
// there is none, it only keeps it). A stanza stays kept until the device answers its id with an
// "ack" or a "receipt" other than a retry receipt ("type" = "retry" asks for the message again
// and does not release it). The first stanza that the device sends on a connection newer than
// any seen before (its login's first query) makes the mailbox send every kept stanza again, in
// the order they were first delivered.
//
// Threads: deliver() and the readers may be called from any thread; the server's I/O thread runs
// the answer tracking (a stanza handler added at construction, which holds the mailbox's state
// shared, so the server may outlive the mailbox).
#pragma once

#include "tandri/binary/node.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace tandri::testing {

class FakeWA;

class Mailbox {
 public:
  explicit Mailbox(FakeWA& server);
  ~Mailbox();
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  void deliver(const Node& stanza);

  // Ids the device has answered (released) and ids still kept.
  std::set<std::string> answered() const;
  size_t kept() const;
  // How many stanzas were sent again on a new connection, in all.
  uint64_t redeliveries() const;
  // Waits until at most `n` stanzas are kept; false when `timeout` passes first.
  bool waitKeptAtMost(size_t n, std::chrono::milliseconds timeout);

  struct State;

 private:
  FakeWA& server_;
  std::shared_ptr<State> state_;
};

}  // namespace tandri::testing
