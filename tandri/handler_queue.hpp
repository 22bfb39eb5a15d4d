// The handler queue of one connection: stanzas that are not answers to requests wait here and
// are handled one at a time, in arrival order, each in a task of its own, while the loop watches
// how long the handler takes.
//
// A handler slower than `handlerSlowLog` is logged when it ends; every `handlerWatchTick` while
// it runs gives a "taking long" warning; after `handlerWatchTicks` ticks the loop goes on without
// it (the handler keeps running). When the connection context ends the loop drains the queue:
// stream errors still queued are handled in the loop's own task, everything else is dropped;
// then `closeWait` fires.
#pragma once

#include "tandri/client_settings.hpp"
#include "tandri/errors.hpp"
#include "tandri/util/chan.hpp"
#include "tandri/util/clock.hpp"
#include "tandri/util/context.hpp"
#include "tandri/util/log.hpp"
#include "tandri/util/signal.hpp"
#include "tandri/util/task.hpp"

#include <functional>

namespace tandri {

struct HandlerQueueEnv {
  LoggerPtr log;
  Clock* clock;  // outlives every handler task (the client's, or the test's)
  ClientSettings settings;
  // Runs the handler of the node's tag (the loop knows only tags it was told have one).
  std::function<void(const Context& evtCtx, const NodeRef& node)> handle;
  std::function<void(const Context& evtCtx, const NodeRef& node)> handleStreamError;
  // Renders a node for the warnings.
  std::function<std::string(const Node&)> text;
  // Where the handler tasks are counted (the client's tasks).
  TaskGroup tasks;
};

void handlerQueueLoop(const HandlerQueueEnv& env, const Context& evtCtx, const Context& connCtx,
                      const Chan<NodeRef>& queue, Signal closeWait);

// `closeWait` fires as the loop's very last step.
// Puts a node on the queue without waiting. A full queue: dropped silently when the connection
// has ended, otherwise a warning and a task that waits until it fits or the connection ends.
void enqueueNode(const LoggerPtr& log, const Context& connCtx, const Chan<NodeRef>& queue, NodeRef node);

}  // namespace tandri
