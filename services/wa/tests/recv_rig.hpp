// The receiving road through the service program (its loopback build): a loopback chat server, a
// stored linked device (4915100000001:7, LID 123456789:7@lid) in a data directory, the service
// spawned on it, and the event stream read as the parent reads it ("id: N" and "data: …" lines).
// The service can be killed (SIGKILL) and started again on the same directory and server.
//
// Used by the receiving tests, the soak and the latency benchmark; the spawned program is
// PV_WA_LOOPBACK_BINARY.
#pragma once

#include "common/encoding.hpp"
#include "services/wa/db.hpp"
#include "services/wa/tests/client.hpp"
#include "services/wa/tests/event_stream.hpp"
#include "services/wa/tests/fixture.hpp"
#include "services/wa/tests/loopback.hpp"
#include "services/wa/tests/proc.hpp"
#include "tandri/binary/attrs.hpp"
#include "testing/fakepeer/fake_peer.hpp"
#include "testing/fakepeer/stanzas.hpp"
#include "testing/fakewa/fake_wa.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pv::wa::test {

inline const std::string kRigDBKey(64, 'c');

class RecvService {
 public:
  const tandri::JID self = tandri::NewADJID("4915100000001", 0, 7);

  RecvService() {
    auto s = tandri::testing::FakeWA::start();
    if (!s) throw std::runtime_error(s.error().message());
    server = std::move(*s);
    auto db = openDB(dir.path() + "/wa.db", kRigDBKey);
    if (!db) throw std::runtime_error(db.error().message());
    storeLinkedDevice(*db);
    (*db)->close();
  }

  // Spawns the service (with `extra` options of its loopback build) and reads its listening line;
  // false when it did not listen.
  bool start(std::vector<std::string> extra = {}) {
    proc = std::make_unique<Proc>(loopbackArgs(*server, {}, std::move(extra)), PV_WA_LOOPBACK_BINARY);
    proc->keepReadingLog();  // it logs a line for most messages
    port = proc->start(serviceConfig(kRigDBKey, dir.path()));
    return port > 0;
  }
  // A sanitizer build's reports in any run's log fail the test.
  ~RecvService() {
    if (proc) kill();
    for (const auto& r : sanitizerReports) ADD_FAILURE() << "the service reported: " << r;
  }

  // Ends the service at once, as a crash or the OOM killer would.
  void kill() {
    proc->signal(SIGKILL);
    proc->wait(std::chrono::seconds(10));
    ended();
  }
  int stop() {
    proc->signal(SIGTERM);
    int st = proc->wait(kStopWait);
    // A service that ignored the stop still holds its standard error open, and the log's reader
    // would wait for it for good: it is ended first (the status still tells the test).
    if (st < 0) {
      proc->signal(SIGKILL);
      proc->wait(std::chrono::seconds(10));
    }
    ended();
    return st;
  }

  // Waits until a connection opened after the first `before` connections has logged the device
  // in and the client has asked the server something (its login is done, messages are read).
  bool waitLoggedIn(size_t before, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return server
        ->waitForNode([&](const auto& r) { return r.connection >= static_cast<int>(before) && r.node.Tag == "iq"; },
                      timeout)
        .has_value();
  }

  // Makes every insert into the event table fail (or, with `oneIn` > 1, a random one in `oneIn`),
  // or stops doing so, from this process while the service runs: a trigger in the service's own
  // database refuses the queue's write alone, where a failing file layer could not tell it from
  // the decryption's commit to the same file.
  bool failPushes(bool on, int oneIn = 1) {
    auto db = openDB(dir.path() + "/wa.db", kRigDBKey);
    if (!db) return false;
    std::string when = oneIn > 1 ? " WHEN abs(random()) % " + std::to_string(oneIn) + " = 0" : "";
    auto r = (*db)->exec(tandri::Context::background(),
                         on ? "CREATE TRIGGER pv_test_fail_push BEFORE INSERT ON pv_events" + when +
                                  " BEGIN SELECT RAISE(ABORT, 'injected: the event table refuses writes'); END"
                            : "DROP TRIGGER pv_test_fail_push");
    (*db)->close();
    return r.has_value();
  }

  std::pair<int, std::string> call(const std::string& method, const std::string& path, const std::string& body = "") {
    RawClient c(port);
    c.send(RawClient::request(method, path, "127.0.0.1:" + std::to_string(port), "Bearer " + kToken, body));
    auto h = c.head();
    if (!h) return {0, ""};
    return {h->status, c.body(*h).value_or("")};
  }
  int64_t pending() {
    auto j = nlohmann::json::parse(call("GET", "/v1/status").second, nullptr, false);
    return j.is_object() ? j.value("pending", int64_t{-1}) : -1;
  }

  // Every stored record, read from a stream that starts at the beginning (as many as the status
  // counts; fewer when the stream stops giving them).
  std::vector<StreamRecord> storedRecords() {
    int64_t n = pending();
    EventStream st(port, 0);
    std::vector<StreamRecord> out;
    while (static_cast<int64_t>(out.size()) < n) {
      auto r = st.next(std::chrono::seconds(10));
      if (!r) break;
      out.push_back(std::move(*r));
    }
    return out;
  }

  // Keeps the ended run's log, and its sanitizer lines apart.
  void ended() {
    lastLog = proc->logLines();
    for (const auto& line : lastLog) {
      if (line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos) {
        sanitizerReports.push_back(line);
      }
    }
    proc.reset();
  }

  TempDir dir;
  std::vector<std::string> sanitizerReports;
  std::vector<std::string> lastLog;
  std::unique_ptr<tandri::testing::FakeWA> server;
  std::unique_ptr<Proc> proc;
  int port = 0;
};

// Stanzas the client sent with this tag and "id" (and "type", when given).
inline size_t countSent(const tandri::testing::FakeWA& server, const std::string& tag, const std::string& id,
                        const std::optional<std::string>& type = std::nullopt) {
  size_t n = 0;
  for (const auto& r : server.received()) {
    auto a = r.node.AttrGetter();
    n += r.node.Tag == tag && a.OptionalString("id") == id && (!type || a.OptionalString("type") == *type);
  }
  return n;
}

}  // namespace pv::wa::test
