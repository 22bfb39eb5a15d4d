#include "services/wa/queue.hpp"

#include "tandri/util/select.hpp"

namespace pv::wa {

const pv::json::WriteOptions kRecordJson{.escapeHtml = true, .escapeLineSeparators = true, .sortKeys = true};

pv::Result<int64_t> Queue::Push(const pv::json::Value& record) { return PushRaw(pv::json::write(record, kRecordJson)); }

namespace {
const tandri::Context& bg() {
  static const tandri::Context c = tandri::Context::background();
  return c;
}
}  // namespace

pv::Result<int64_t> Queue::PushRaw(std::string_view json) {
  auto res = db_.exec(bg(), "INSERT INTO pv_events (body) VALUES (?)", {json});
  if (!res) return pv::fail(res.error());
  int64_t seq = res->lastInsertId;
  tandri::Signal fired;
  {
    std::lock_guard lk(mu_);
    fired = wake_;
    wake_ = tandri::Signal();
  }
  fired.fire();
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

pv::Result<std::vector<Event>> Queue::Wait(const tandri::Context& ctx, int64_t after, int64_t limit) {
  for (;;) {
    tandri::Signal wake;
    {
      std::lock_guard lk(mu_);
      wake = wake_;
    }
    auto events = this->After(after, limit);
    if (!events || !events->empty()) return events;
    tandri::Select sel;
    sel.signal(wake);
    int stopped = sel.done(ctx);
    if (sel.wait() == stopped) return pv::fail(ctx.err());
  }
}

pv::Status Queue::Ack(int64_t seq) {
  auto res = db_.exec(bg(), "DELETE FROM pv_events WHERE seq <= ?", {seq});
  if (!res) return pv::fail(res.error());
  return {};
}

int64_t Queue::Pending() {
  auto row = db_.queryRow(bg(), "SELECT count(*) FROM pv_events");
  int64_t n = 0;
  if (!row || !*row || !(*row)->scan(n)) return 0;
  return n;
}

}  // namespace pv::wa
