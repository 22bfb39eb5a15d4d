// The handler queue of one connection: stanzas that are not answers to requests wait here and
// are handled one at a time, in arrival order, each in a task of its own, while the loop watches
// how long the handler takes.
//
// A handler slower than `handlerSlowLog` is logged when it ends; every `handlerWatchTick` while
// it runs gives a "taking long" warning; after `handlerWatchTicks` ticks the loop goes on without
// it (the handler keeps running). When the connection context ends the loop drains the queue:
// stream errors still queued are handled in the loop's own task, everything else is dropped;
// then `closeWait` fires.
//
// Batches: stanzas that `batchable` accepts and that are already waiting when the loop takes the
// first of them go to `handleBatch` together (at most `handlerBatchMax`, in arrival order), in
// one task, watched as one handler; the loop never waits for more to arrive, so a lone stanza is
// a batch of one. The first stanza that is not batchable ends the batch and is handled next.
// A batch that the loop stopped watching still runs (and may still hand a stanza to a handler,
// recv_batch.cpp): a later batch that shares a chat with it (`chatOf`) waits in its task until it
// has ended, so a chat's stanzas are handled in arrival order; one of other chats runs at once.
// The loop stops watching a batch past the watchdog and when its connection ends in the middle
// of it; the list of such batches (RunningBatches) outlives the loop, so the loop of the next
// connection waits for them too, for a bounded time (`handlerChatHold` after the watch ended).
// A client's stop (the end of the event context) ends such a wait: the waiting batch is not
// handled, and as nothing of it was answered the server sends it again after the next login.
//
// Overflow: the socket's consumer must never wait for handlers (it also delivers the answers
// that handlers wait for). A stanza that finds the queue full waits in the queue's overflow,
// behind those already there, and one drain task per queue moves them onto the queue in order as
// room frees up: a burst costs one thread and the stanzas' own memory, never a thread each. Past
// `handlerOverflowLimit` waiting stanzas a further one is dropped with an error line; it was not
// answered, so the server sends it again after the next login.
#pragma once

#include "tandri/client_settings.hpp"
#include "tandri/errors.hpp"
#include "tandri/util/chan.hpp"
#include "tandri/util/clock.hpp"
#include "tandri/util/context.hpp"
#include "tandri/util/log.hpp"
#include "tandri/util/signal.hpp"
#include "tandri/util/task.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tandri {

// The queue of one connection and its overflow; copies share both.
class StanzaQueue : public Chan<NodeRef> {
 public:
  explicit StanzaQueue(size_t capacity, size_t overflowLimit = ClientSettings{}.handlerOverflowLimit);
  // Stanzas waiting in the overflow right now.
  size_t overflowing() const;

  struct Overflow;
  std::shared_ptr<Overflow> overflow;
};

// The batches that loops started and that may still run, with their chats: every batch is listed
// when it starts and forgotten once it has ended. Shared by the loops of one client's
// connections, so a loop that went on without a batch, or the next connection's loop, finds it.
//
// A batch holds its chats while its loop watches it, and for `handlerChatHold` after the loop
// stopped watching it (past the watchdog, or its connection ended in its middle). A later batch
// waits for it that long at most, then goes on with a warning; once its hold is over a batch is
// forgotten, still running or not, so a handler that never returns costs its own thread only.
// Its lock is a leaf.
class RunningBatches {
 public:
  struct Batch {
    std::set<std::string> chats;
    Signal done;                          // the handler ended
    Signal unwatched;                     // the loop stopped watching it at `since`
    TimePoint since;                      // written before `unwatched` fires, read only after it has
    std::atomic<bool> leftBehind{false};  // a later batch went on without it
  };
  using BatchRef = std::shared_ptr<Batch>;

  BatchRef add(std::set<std::string> chats, Signal done);
  // The loop no longer watches the batch.
  static void unwatch(const BatchRef& b, TimePoint at);
  // The running batches that share a chat with `chats` and still hold them at `now`; forgets
  // those that ended or whose hold is over.
  std::vector<BatchRef> earlierOf(const std::set<std::string>& chats, TimePoint now, Duration hold);
  // Batch tasks waiting for an earlier batch of their chats right now.
  size_t waiting() const { return waiting_.load(); }

 private:
  friend class WaitingBatch;
  std::mutex m_;
  std::vector<BatchRef> batches_;
  std::atomic<size_t> waiting_{0};
};

struct HandlerQueueEnv {
  LoggerPtr log;
  Clock* clock;  // outlives every handler task (the client's, or the test's)
  ClientSettings settings;
  // Runs the handler of the node's tag (the loop knows only tags it was told have one).
  std::function<void(const Context& evtCtx, const NodeRef& node)> handle;
  std::function<void(const Context& evtCtx, const NodeRef& node)> handleStreamError;
  // Stanzas handled in batches, and their handler; unset: every stanza goes to `handle`.
  std::function<bool(const Node&)> batchable;
  std::function<void(const Context& evtCtx, const std::vector<NodeRef>& nodes)> handleBatch;
  // The chat of a batchable stanza, whose order batches keep; unset: all stanzas are one chat.
  std::function<std::string(const Node&)> chatOf;
  // Where the loop lists its batches; unset: a list of the loop's own.
  std::shared_ptr<RunningBatches> running;
  // Renders a node for the warnings.
  std::function<std::string(const Node&)> text;
  // True once the connection's end is the client's own (Disconnect, exit): a handler cut short
  // by it is no warning. Unset: every end is worth one.
  std::function<bool()> endedByClient;
  // Where the handler tasks are counted (the client's tasks).
  TaskGroup tasks;
};

// `closeWait` fires as the loop's very last step.
void handlerQueueLoop(const HandlerQueueEnv& env, const Context& evtCtx, const Context& connCtx,
                      const StanzaQueue& queue, Signal closeWait);

// Puts a node on the queue without waiting. A full queue: dropped silently when the connection
// has ended, otherwise a warning and the node waits in the overflow until it fits or the
// connection ends.
void enqueueNode(const LoggerPtr& log, const Context& connCtx, const StanzaQueue& queue, NodeRef node);

}  // namespace tandri
