#include "tandri/handler_queue.hpp"

#include "common/format.hpp"
#include "tandri/binary/attrs.hpp"
#include "tandri/util/duration_text.hpp"
#include "tandri/util/task.hpp"
#include "tandri/util/timer.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <set>

namespace tandri {

struct StanzaQueue::Overflow {
  explicit Overflow(size_t l) : limit(l) {}
  const size_t limit;
  std::mutex m;
  std::deque<NodeRef> nodes;  // in arrival order
  size_t handing = 0;         // 1 while the drain task hands a node over (it counts as waiting)
  bool draining = false;      // the drain task runs
};

StanzaQueue::StanzaQueue(size_t capacity, size_t overflowLimit)
    : Chan<NodeRef>(capacity), overflow(std::make_shared<Overflow>(overflowLimit)) {}

size_t StanzaQueue::overflowing() const {
  std::lock_guard l(overflow->m);
  return overflow->nodes.size() + overflow->handing;
}

namespace {

// Stanzas after which the server closes the stream. They decide whether the drop that follows is
// expected and whether the device was logged out, so they are handled even when the drop has
// already ended the connection's context (the server sends them just before it closes).
bool endsConnection(const Node& n) { return n.Tag == "stream:error" || n.Tag == "failure"; }

void handleEnding(const HandlerQueueEnv& env, const Context& evtCtx, const NodeRef& node) {
  env.log->Debugf("Handling %s node in handler queue loop after context cancellation", node->Tag);
  if (node->Tag == "stream:error") {
    env.handleStreamError(evtCtx, node);
  } else {
    env.handle(evtCtx, node);
  }
}

// `held`: a node the loop took off the queue but has not handled yet; it comes first.
void drain(const HandlerQueueEnv& env, const Context& evtCtx, const Chan<NodeRef>& queue, std::optional<NodeRef> held = {}) {
  if (held && endsConnection(**held)) handleEnding(env, evtCtx, *held);
  while (auto node = queue.tryRecv()) {
    if (endsConnection(**node)) handleEnding(env, evtCtx, *node);
  }
}

void runLoop(const HandlerQueueEnv& env, const Context& evtCtx, const Context& connCtx, const Chan<NodeRef>& queue);

}  // namespace

void handlerQueueLoop(const HandlerQueueEnv& env, const Context& evtCtx, const Context& connCtx,
                      const StanzaQueue& queue, Signal closeWait) {
  runLoop(env, evtCtx, connCtx, queue);
  closeWait.fire();
}

namespace {

void runHandler(const HandlerQueueEnv& env, const Context& evtCtx, const std::vector<NodeRef>& nodes, bool batch) {
  try {
    if (batch) {
      env.handleBatch(evtCtx, nodes);
    } else {
      env.handle(evtCtx, nodes.front());
    }
  } catch (const std::exception& e) {
    env.log->Errorf("Node handler failed while handling %s: %s", env.text(*nodes.front()), e.what());
  } catch (...) {
    env.log->Errorf("Node handler failed while handling %s: unknown exception", env.text(*nodes.front()));
  }
}

std::set<std::string> chatsOf(const HandlerQueueEnv& env, const std::vector<NodeRef>& nodes) {
  std::set<std::string> chats;
  for (const auto& n : nodes) chats.insert(env.chatOf ? env.chatOf(*n) : std::string());
  return chats;
}

}  // namespace

// Counts a batch task as waiting for as long as it exists.
class WaitingBatch {
 public:
  explicit WaitingBatch(RunningBatches& r) : r_(r) { ++r_.waiting_; }
  ~WaitingBatch() { --r_.waiting_; }
  WaitingBatch(const WaitingBatch&) = delete;
  WaitingBatch& operator=(const WaitingBatch&) = delete;

 private:
  RunningBatches& r_;
};

namespace {

// Waits for each earlier batch to end or for its hold to be over (then warns, once per earlier
// batch, and goes on); ends at once when the client stops.
void waitForEach(const HandlerQueueEnv& env, const Context& evtCtx, const std::vector<RunningBatches::BatchRef>& after,
                 const Node& first) {
  for (const auto& earlier : after) {
    {
      Select sel;
      int done = sel.signal(earlier->done);
      sel.signal(earlier->unwatched);
      int stop = sel.done(evtCtx);
      int idx = sel.wait();
      if (idx == done) continue;
      if (idx == stop) break;
    }
    const Duration left = earlier->since + env.settings.handlerChatHold - env.clock->now();
    if (left > Duration::zero()) {
      Timer hold(*env.clock, left);
      Select sel;
      int done = sel.signal(earlier->done);
      int stop = sel.done(evtCtx);
      sel.signal(hold.signal());
      int idx = sel.wait();
      if (idx == done) continue;
      if (idx == stop) break;
    }
    if (earlier->done.fired()) continue;
    if (!earlier->leftBehind.exchange(true)) {
      env.log->Warnf("Handling %s while an earlier batch of its chat still runs, %s after its watch ended",
                     env.text(first), durationText(env.clock->now() - earlier->since));
    }
  }
}

// Waits for the earlier batches, counted as waiting meanwhile. False when the client stopped:
// the batch is then not handled.
bool awaitEarlier(const HandlerQueueEnv& env, const Context& evtCtx, RunningBatches& running,
                  const std::vector<RunningBatches::BatchRef>& after, const Node& first) {
  {
    WaitingBatch counted(running);
    waitForEach(env, evtCtx, after, first);
  }
  if (!evtCtx.done()) return true;
  env.log->Debugf("Not handling %s: the client stopped while an earlier batch of its chat still ran", env.text(first));
  return false;
}

void runLoop(const HandlerQueueEnv& env, const Context& evtCtx, const Context& connCtx, const Chan<NodeRef>& queue) {
  Ticker ticker(*env.clock, env.settings.handlerWatchTick);
  // The batches this loop and the earlier ones started that may still run.
  const auto running = env.running ? env.running : std::make_shared<RunningBatches>();
  ticker.stop();
  env.log->Debugf("Starting handler queue loop");
  std::optional<NodeRef> held;  // ended the previous batch: handled next
  for (;;) {
    std::optional<NodeRef> got = std::move(held);
    held.reset();
    if (!got) {
      Select sel;
      sel.recv(queue, &got);
      int stop = sel.done(connCtx);
      if (sel.wait() == stop || !got) {
        env.log->Debugf("Closing handler queue loop");
        drain(env, evtCtx, queue, std::move(got));
        return;
      }
    }
    NodeRef node = std::move(*got);
    if (connCtx.done()) {
      if (endsConnection(*node)) handleEnding(env, evtCtx, node);
      env.log->Debugf("Closing handler queue loop before node handling");
      drain(env, evtCtx, queue);
      return;
    }

    std::vector<NodeRef> nodes{node};
    const bool batch = env.handleBatch && env.batchable && env.batchable(*node);
    while (batch && nodes.size() < env.settings.handlerBatchMax) {
      auto next = queue.tryRecv();
      if (!next) break;
      if (!env.batchable(**next)) {
        held = std::move(*next);
        break;
      }
      nodes.push_back(std::move(*next));
    }

    std::set<std::string> chats;
    std::vector<RunningBatches::BatchRef> after;  // earlier batches of the same chats still holding them
    TimePoint start = env.clock->now();
    if (batch) {
      chats = chatsOf(env, nodes);
      after = running->earlierOf(chats, start, env.settings.handlerChatHold);
    }
    Signal done;
    // Listed from its start, so that whichever loop goes on without it (past the watchdog, or
    // the next connection's after this one ended in its middle) finds it.
    RunningBatches::BatchRef listed;
    if (batch) listed = running->add(chats, done);
    // The handler task may outlive the loop: it holds copies of everything it uses. Its end is
    // announced once its thread is free again, so the next batch's task runs on that thread: a
    // thread still returning to the pool when the next task comes would make the pool start
    // another, and a long run of stanzas on a busy machine many.
    env.tasks.go(
        [env, evtCtx, nodes, batch, start, after, running]() mutable {
          if (!after.empty() && !awaitEarlier(env, evtCtx, *running, after, *nodes.front())) return;
          runHandler(env, evtCtx, nodes, batch);
          Duration took = env.clock->now() - start;
          if (took > env.settings.handlerSlowLog) {
            env.log->Warnf("Node handling took %s for %s", durationText(took), env.text(*nodes.front()));
          }
        },
        [done]() mutable { done.fire(); });

    ticker.reset(env.settings.handlerWatchTick);
    int ticks = 0;
    bool finished = false;
    while (!finished) {
      std::optional<TimePoint> tick;
      Select sel;
      int doneIdx = sel.signal(done);
      int tickIdx = sel.recv(ticker.ticks(), &tick);
      int stopIdx = sel.done(connCtx);
      int idx = sel.wait();
      if (idx == doneIdx) {
        finished = true;
      } else if (idx == tickIdx) {
        env.log->Warnf("Node handling is taking long for %s (started %s ago)", env.text(*node),
                       durationText(env.clock->now() - start));
        if (++ticks >= env.settings.handlerWatchTicks) {
          env.log->Warnf("Continuing handling of %s in background as it's taking too long", env.text(*node));
          if (listed) RunningBatches::unwatch(listed, env.clock->now());
          finished = true;
        }
      } else if (idx == stopIdx) {
        ticker.stop();
        if (listed) RunningBatches::unwatch(listed, env.clock->now());
        if (endsConnection(*node)) {
          // Its outcome decides how the drop is treated: give it a bounded moment to finish.
          Timer grace(*env.clock, env.settings.handlerQueueCloseWait);
          Select g;
          g.signal(done);
          g.signal(grace.signal());
          g.wait();
        }
        if (env.endedByClient && env.endedByClient()) {
          env.log->Debugf("Closing handler queue loop in the middle of handling %s", env.text(*node));
        } else {
          env.log->Warnf("Closing handler queue loop in the middle of handling %s", env.text(*node));
        }
        drain(env, evtCtx, queue, std::move(held));
        return;
      }
    }
    ticker.stop();
    while (ticker.ticks().tryRecv()) {
    }  // a tick that raced the handler's end must not count for the next node
  }
}

}  // namespace

RunningBatches::BatchRef RunningBatches::add(std::set<std::string> chats, Signal done) {
  auto b = std::make_shared<Batch>();
  b->chats = std::move(chats);
  b->done = std::move(done);
  std::lock_guard l(m_);
  batches_.push_back(b);
  return b;
}

void RunningBatches::unwatch(const BatchRef& b, TimePoint at) {
  if (b->unwatched.fired()) return;
  b->since = at;
  b->unwatched.fire();
}

std::vector<RunningBatches::BatchRef> RunningBatches::earlierOf(const std::set<std::string>& chats, TimePoint now,
                                                                Duration hold) {
  std::lock_guard l(m_);
  std::erase_if(batches_,
                [&](const BatchRef& b) { return b->done.fired() || (b->unwatched.fired() && b->since + hold <= now); });
  std::vector<BatchRef> out;
  for (const auto& b : batches_) {
    if (std::any_of(chats.begin(), chats.end(), [&](const std::string& c) { return b->chats.count(c) != 0; })) {
      out.push_back(b);
    }
  }
  return out;
}

namespace {

// Hands the overflow's stanzas to the queue in order, waiting for room; ends when none is left
// or the connection has ended (then the rest is dropped).
void drainOverflow(const Context& connCtx, const StanzaQueue& queue) {
  auto& ov = *queue.overflow;
  for (;;) {
    NodeRef node;
    {
      std::lock_guard l(ov.m);
      ov.handing = 0;
      if (ov.nodes.empty() || connCtx.done()) {
        ov.nodes.clear();
        ov.draining = false;
        return;
      }
      node = std::move(ov.nodes.front());
      ov.nodes.pop_front();
      ov.handing = 1;
    }
    (void)queue.send(connCtx, std::move(node));
  }
}

}  // namespace

void enqueueNode(const LoggerPtr& log, const Context& connCtx, const StanzaQueue& queue, NodeRef node) {
  auto& ov = *queue.overflow;
  std::lock_guard l(ov.m);
  // While stanzas wait in the overflow a new one goes behind them. Only the one the drain task is
  // handing over may be overtaken, by a stanza that finds room first.
  if (ov.nodes.empty() && queue.trySend(node)) return;
  if (connCtx.done()) return;
  log->Warnf("Handler queue is full, message ordering is no longer guaranteed");
  if (ov.nodes.size() + ov.handing >= ov.limit) {
    log->Errorf("Handler queue overflow holds %d stanzas, dropping %s %s", ov.nodes.size() + ov.handing, node->Tag,
                node->AttrGetter().OptionalString("id"));
    return;
  }
  ov.nodes.push_back(std::move(node));
  if (ov.draining) return;
  ov.draining = true;
  goJoined([connCtx, queue] { drainOverflow(connCtx, queue); });
}

}  // namespace tandri
