// The main actor's executor on the GLib main loop: jobs and timers run on the thread that runs
// the default main context.
#pragma once

#include "apps/mac/core/executor.hpp"

namespace postvine::gtk {

class GLibExecutor : public Executor {
 public:
  GLibExecutor();
  void post(Job job) override;
  TimerId postAfter(Duration delay, Job job) override;
  void cancelTimer(TimerId id) override;
  bool isCurrent() const override;
};

}  // namespace postvine::gtk
