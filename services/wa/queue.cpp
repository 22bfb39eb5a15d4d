#include "services/wa/queue.hpp"

#include "tandri/util/select.hpp"

namespace pv::wa {

const pv::json::WriteOptions kRecordJson{.escapeHtml = true, .escapeLineSeparators = true, .sortKeys = true};

pv::Result<int64_t> Queue::push(const pv::json::Value& record) { return pushRaw(pv::json::write(record, kRecordJson)); }

pv::Result<int64_t> Queue::pushRaw(std::string_view json) {
  auto seq = db_.insertEvent(json);
  if (!seq) return seq;
  tandri::Signal fired;
  {
    std::lock_guard lk(mu_);
    fired = wake_;
    wake_ = tandri::Signal();
  }
  fired.fire();
  return seq;
}

pv::Result<std::vector<Event>> Queue::after(int64_t after, int64_t limit) { return db_.eventsAfter(after, limit); }

pv::Result<std::vector<Event>> Queue::wait(const tandri::Context& ctx, int64_t after, int64_t limit) {
  for (;;) {
    tandri::Signal wake;
    {
      std::lock_guard lk(mu_);
      wake = wake_;
    }
    auto events = db_.eventsAfter(after, limit);
    if (!events || !events->empty()) return events;
    tandri::Select sel;
    sel.signal(wake);
    int stopped = sel.done(ctx);
    if (sel.wait() == stopped) return pv::fail(ctx.err());
  }
}

pv::Status Queue::ack(int64_t seq) { return db_.deleteEventsUpTo(seq); }

int64_t Queue::pending() {
  auto n = db_.countEvents();
  return n ? *n : 0;
}

}  // namespace pv::wa
