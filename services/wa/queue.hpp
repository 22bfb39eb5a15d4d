// The event queue: every record for the parent is stored in pv_events before anyone sees it, and
// is deleted only by an acknowledgement, so delivery is at least once and nothing that Push
// accepted is lost. A push made inside a transaction of the calling thread (a batch of received
// messages, see sqldb's transactions) is part of it: stored and announced with its commit.
// Waiters take the current wake signal *before* querying: a record appended between their query
// and their wait fires the signal they hold, so no push is missed.
//
// Waiters share their reads: every open stream wakes on every append, and one query each made a
// record cost as many reads (and, past the pool's idle connections, fresh connections) as there
// were streams. A read is shared by the waiters that ask for the same (after, limit) between two
// changes of the table that the queue knows of (an append's wake-up, an acknowledgement); each
// such change drops the shared reads, so a waiter only ever joins a read registered after every
// change whose wake-up it has not taken, and sees what a query of its own would have seen. A
// record thus costs one read per distinct stream position, whatever the number of streams.
#pragma once

#include "common/error.hpp"
#include "common/json_writer.hpp"
#include "tandri/store/sqldb/sqldb.hpp"
#include "tandri/util/context.hpp"
#include "tandri/util/signal.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace pv::wa {

// One stored record: its sequence number and its JSON text as stored.
struct Event {
  int64_t Seq = 0;
  std::string Body;
};

// When acknowledgements checkpoint the log (see Queue::Ack and queue.cpp).
struct QueueSettings {
  // Log growth, in frames, since the last checkpoint that calls for the next one (SQLite's own
  // automatic checkpoint size).
  int64_t checkpointFrames = 1000;
  // The log's length, in frames, past which a checkpoint finishes with the acks held off, so
  // that the log can start over (about 32 MiB; an ack that finds it twice as long waits for that
  // checkpoint), and how long that pass waits for the log's readers (the engine's busy wait).
  int64_t logBound = 8000;
  std::chrono::milliseconds restartWait{50};
};

class Queue {
 public:
  explicit Queue(tandri::sqldb::DB& db, QueueSettings settings = {}) : db_(db), settings_(settings) {}
  // Waits for a checkpoint that an acknowledgement started.
  ~Queue();

  // Stores one record (compact JSON, keys as the value orders them) and wakes every waiter.
  pv::Result<int64_t> Push(const pv::json::Value& record);
  pv::Result<int64_t> PushRaw(std::string_view json);
  // Stores the records in one transaction, all of them or none (a history chunk), and wakes
  // every waiter once; the last new sequence number (0 for no records). `also`, when given, runs
  // in the same transaction after the inserts (the context carries it), and its failure undoes
  // them: a history chunk's resume position commits with the records it covers.
  pv::Result<int64_t> PushAll(const std::vector<pv::json::Value>& records,
                              const std::function<pv::Status(const tandri::Context&)>& also = {});
  pv::Result<std::vector<Event>> After(int64_t after, int64_t limit);
  // Like After, but waits for an append when nothing is stored yet; the context's error when it
  // ends first.
  pv::Result<std::vector<Event>> Wait(const tandri::Context& ctx, int64_t after, int64_t limit);
  // Deletes every record up to seq. The delete commits without a sync of its own and leaves the
  // log's checkpoint to a task of its own once the log has grown by checkpointFrames (see
  // queue.cpp), so acknowledging is not bound by the disk; a failed delete is still reported.
  pv::Status Ack(int64_t seq);
  // Stored records; 0 when the count cannot be read.
  int64_t Pending();

 private:
  void checkpointSoon();
  void checkpoint();
  // Whether an ack that left `logFrames` frames in the log calls for a checkpoint (and notes it).
  bool checkpointDue(int64_t logFrames);
  void wakeWaiters();
  // One read of the records after `after`, shared by the waiters that ask for the same records
  // before the table changes; the leader fills `result` and fires `done`.
  struct SharedRead {
    int64_t after = 0, limit = 0;
    tandri::Signal done;
    pv::Result<std::vector<Event>> result;
  };
  // Reads retained at once; beyond it the oldest one is dropped (its waiters keep it): so many
  // distinct positions means lagging streams, which read records of their own anyway.
  static constexpr size_t kSharedReads = 8;
  // Under mu_: the shared read of (after, limit), registered anew with lead set when there is none.
  std::shared_ptr<SharedRead> sharedRead(int64_t after, int64_t limit, bool& lead);

  tandri::sqldb::DB& db_;
  const QueueSettings settings_;
  std::mutex mu_;
  tandri::Signal wake_;
  std::vector<std::shared_ptr<SharedRead>> reads_;  // under mu_; dropped by every change of the table
  // Held by an ack's delete, and by a checkpoint's finishing pass so that no ack adds frames to
  // the log while it copies the rest.
  std::mutex ackMu_;
  // The checkpoint task: running, and asked for again while it ran.
  std::condition_variable checkpointDone_;
  bool checkpointing_ = false, checkpointAgain_ = false;
  int64_t checkpointedAt_ = 0;  // the log's frames when the last checkpoint was asked for
};

// The options of every record the service writes: HTML characters and U+2028/U+2029 escaped,
// map keys in byte order.
extern const pv::json::WriteOptions kRecordJson;

}  // namespace pv::wa
