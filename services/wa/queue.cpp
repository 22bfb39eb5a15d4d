#include "services/wa/queue.hpp"

#include "tandri/util/select.hpp"
#include "tandri/util/task.hpp"

namespace pv::wa {

const pv::json::WriteOptions kRecordJson{.escapeHtml = true, .escapeLineSeparators = true, .sortKeys = true};

pv::Result<int64_t> Queue::Push(const pv::json::Value& record) { return PushRaw(pv::json::write(record, kRecordJson)); }

namespace {
const tandri::Context& bg() {
  static const tandri::Context c = tandri::Context::background();
  return c;
}
// The connection's value of an integer setting, to be put back after a change.
pv::Result<int64_t> pragmaInt(tandri::sqldb::Conn& c, const std::string& name) {
  auto rows = c.query("PRAGMA " + name);
  if (!rows) return pv::fail(rows.error());
  int64_t v = 0;
  if (rows->empty()) return pv::fail("queue: connection setting " + name + " unreadable");
  if (auto s = rows->front().scan(v); !s) return pv::fail(s.error());
  return v;
}

// Waits for s; false when ctx ends first.
bool fires(const tandri::Signal& s, const tandri::Context& ctx) {
  tandri::Select sel;
  sel.signal(s);
  int stopped = sel.done(ctx);
  return sel.wait() != stopped;
}

}  // namespace

// Inside a transaction of the calling thread (a batch of received messages) the record becomes
// visible only with its commit: the waiters are woken then, not before, or a stream woken early
// would find nothing, wait again and miss the record until the next push.
pv::Result<int64_t> Queue::PushRaw(std::string_view json) {
  auto res = db_.exec(bg(), "INSERT INTO pv_events (body) VALUES (?)", {json});
  if (!res) return pv::fail(res.error());
  int64_t seq = res->lastInsertId;
  db_.afterCommit(bg(), [this] { wakeWaiters(); });
  return seq;
}

void Queue::wakeWaiters() {
  tandri::Signal fired;
  {
    std::lock_guard lk(mu_);
    fired = wake_;
    wake_ = tandri::Signal();
    reads_.clear();
  }
  fired.fire();
}

pv::Result<int64_t> Queue::PushAll(const std::vector<pv::json::Value>& records,
                                   const std::function<pv::Status(const tandri::Context&)>& also) {
  int64_t seq = 0;
  auto st = db_.doTxn(bg(), [&](const tandri::Context& tx) -> pv::Status {
    for (const auto& r : records) {
      auto res = db_.exec(tx, "INSERT INTO pv_events (body) VALUES (?)", {pv::json::write(r, kRecordJson)});
      if (!res) return pv::fail(res.error());
      seq = res->lastInsertId;
    }
    return also ? also(tx) : pv::Status{};
  });
  if (!st) return pv::fail(st.error());
  db_.afterCommit(bg(), [this] { wakeWaiters(); });
  return seq;
}

pv::Result<std::vector<Event>> Queue::After(int64_t after, int64_t limit) {
  auto rows = db_.query(bg(), "SELECT seq, body FROM pv_events WHERE seq > ? ORDER BY seq LIMIT ?", {after, limit});
  if (!rows) return pv::fail(rows.error());
  std::vector<Event> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    Event e;
    if (auto st = row.scan(e.Seq, e.Body); !st) return pv::fail(st.error());
    out.push_back(std::move(e));
  }
  return out;
}

std::shared_ptr<Queue::SharedRead> Queue::sharedRead(int64_t after, int64_t limit, bool& lead) {
  for (const auto& r : reads_) {
    if (r->after == after && r->limit == limit) {
      lead = false;
      return r;
    }
  }
  if (reads_.size() >= kSharedReads) reads_.erase(reads_.begin());
  auto r = std::make_shared<SharedRead>();
  r->after = after;
  r->limit = limit;
  reads_.push_back(r);
  lead = true;
  return r;
}

pv::Result<std::vector<Event>> Queue::Wait(const tandri::Context& ctx, int64_t after, int64_t limit) {
  for (;;) {
    tandri::Signal wake;
    std::shared_ptr<SharedRead> read;
    bool lead = false;
    {
      std::lock_guard lk(mu_);
      wake = wake_;
      read = sharedRead(after, limit, lead);
    }
    if (lead) {
      // The leader's query runs under the background context: one waiter's end must not fail
      // the read of the others.
      struct Fire {
        tandri::Signal& s;
        ~Fire() { s.fire(); }  // also when the read throws, so that no joiner waits for it
      } fire{read->done};
      read->result = this->After(after, limit);
      if (!read->result) {
        // Not kept for later waiters: a stream that reconnects after the failure reads again.
        std::lock_guard lk(mu_);
        std::erase(reads_, read);
      }
    } else if (!fires(read->done, ctx)) {
      return pv::fail(ctx.err());
    }
    if (!read->result || !read->result->empty()) return read->result;
    if (!fires(wake, ctx)) return pv::fail(ctx.err());
  }
}

// An acknowledgement deletes whole pages of records, and one every 200 records made the drain of a
// backlog wait on the disk twice over: for the sync of every delete and for the checkpoints that
// the deletes' log frames brought on (copying them into the database and syncing both files).
// Neither is needed on the acknowledgement's path:
// - the delete commits with synchronous=NORMAL: a power loss can take back only acknowledgements
//   since the last sync, and such records are delivered again, which at-least-once allows; the
//   next synced commit (every Push) or checkpoint makes them durable;
// - its connection does not checkpoint by itself; once the log has grown by checkpointFrames
//   frames since the last checkpoint began, a passive checkpoint runs on a task of its own, one at
//   a time, while the stream and further acks go on. The growth counts, not the size: while a
//   stream reads and the acks go on the log does not start over (see checkpoint), so it stays
//   long, and a checkpoint at every ack past a size would sync about once per ack again.
// Both settings are restored before the connection goes back to the pool, so every other write
// keeps its sync and its checkpoints.
pv::Status Queue::Ack(int64_t seq) {
  int64_t logFrames = 0;
  std::unique_lock held(ackMu_);
  auto st = db_.withConn(bg(), [seq, &logFrames](tandri::sqldb::Conn& c) -> pv::Status {
    auto sync = pragmaInt(c, "synchronous");
    if (!sync) return pv::fail(sync.error());
    auto frames = pragmaInt(c, "wal_autocheckpoint");
    if (!frames) return pv::fail(frames.error());
    if (auto r = c.exec("PRAGMA synchronous=NORMAL"); !r) return pv::fail(r.error());
    auto res = c.execWatchingLog("DELETE FROM pv_events WHERE seq <= ?", {seq}, static_cast<int>(*frames));
    auto restored = c.exec("PRAGMA synchronous=" + std::to_string(*sync));
    if (!res) return pv::fail(res.error());
    if (!restored) return pv::fail(restored.error());
    logFrames = *res;
    return {};
  });
  held.unlock();
  // A read shared before the delete would hand the deleted records to a stream opened after this
  // acknowledgement was answered.
  db_.afterCommit(bg(), [this] {
    std::lock_guard lk(mu_);
    reads_.clear();
  });
  if (st && checkpointDue(logFrames)) checkpointSoon();
  // Past twice the bound the checkpoints fall behind (a starved task): the ack waits for the
  // running one, whose finishing pass lets the next ack start the log over.
  if (st && logFrames / 2 >= settings_.logBound) {
    checkpointSoon();
    std::unique_lock lk(mu_);
    checkpointDone_.wait(lk, [this] { return !checkpointing_; });
  }
  return st;
}

bool Queue::checkpointDue(int64_t logFrames) {
  std::lock_guard lk(mu_);
  if (logFrames < checkpointedAt_) checkpointedAt_ = 0;  // the log started over
  if (logFrames - checkpointedAt_ < settings_.checkpointFrames) return false;
  checkpointedAt_ = logFrames;
  return true;
}

void Queue::checkpointSoon() {
  {
    std::lock_guard lk(mu_);
    if (checkpointing_) {
      checkpointAgain_ = true;
      return;
    }
    checkpointing_ = true;
  }
  tandri::go([this] {
    for (;;) {
      checkpoint();
      std::lock_guard lk(mu_);
      if (!checkpointAgain_) {
        checkpointing_ = false;
        checkpointDone_.notify_all();
        return;
      }
      checkpointAgain_ = false;
    }
  });
}

// Passive: copies what no reader still needs and waits for no lock, while acks go on; a failure
// leaves the frames to the next checkpoint. The log starts over only at a write that finds every
// frame copied and no reader in the log, and acks that keep coming while the copy runs (a drain)
// leave the frames they added every time: the log grew by the whole drain (some 80 MB for 100,000
// records of 600 bytes). So once it is past logBound a finishing pass runs with the acks held
// off: it copies only what they added meanwhile and then waits, for at most restartWait, until
// the readers of the log (a stream's query) are done, so that the next ack starts the log over.
// A reader that outlasts the wait leaves that to the next checkpoint.
void Queue::checkpoint() {
  auto frames = [](const pv::Result<tandri::sqldb::Rows>& rows) -> int64_t {
    int64_t busy = 0, log = 0, copied = 0;
    if (!rows || rows->empty() || !rows->front().scan(busy, log, copied)) return 0;
    return log;
  };
  int64_t log = frames(db_.query(bg(), "PRAGMA wal_checkpoint(PASSIVE)"));
  if (log < settings_.logBound) return;
  std::lock_guard held(ackMu_);
  (void)db_.withConn(bg(), [wait = settings_.restartWait](tandri::sqldb::Conn& c) -> pv::Status {
    auto timeout = pragmaInt(c, "busy_timeout");
    if (!timeout) return pv::fail(timeout.error());
    if (auto r = c.exec("PRAGMA busy_timeout=" + std::to_string(wait.count())); !r) return pv::fail(r.error());
    (void)c.query("PRAGMA wal_checkpoint(RESTART)");
    if (auto r = c.exec("PRAGMA busy_timeout=" + std::to_string(*timeout)); !r) return pv::fail(r.error());
    return {};
  });
}

Queue::~Queue() {
  std::unique_lock lk(mu_);
  checkpointDone_.wait(lk, [this] { return !checkpointing_; });
}

int64_t Queue::Pending() {
  auto row = db_.queryRow(bg(), "SELECT count(*) FROM pv_events");
  int64_t n = 0;
  if (!row || !*row || !(*row)->scan(n)) return 0;
  return n;
}

}  // namespace pv::wa
