// The main actor on the GLib loop: jobs run in posting order and never inline, even when posted
// from the loop's own thread; cancelled timers never run.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "apps/mac/platform/glib_executor.hpp"

namespace postvine::gtk {
namespace {

TEST(GLibExecutor, OrderTimersAndOtherThreads) {
  GLibExecutor ex;
  std::vector<std::string> order;
  bool finished = false;
  ex.post([&] {
    EXPECT_TRUE(ex.isCurrent());
    ex.post([&] { order.push_back("posted from a job"); });
    order.push_back("a");  // the job posted above must not have run inside this one
  });
  ex.post([&] { order.push_back("b"); });
  auto cancelled = ex.postAfter(std::chrono::milliseconds(1), [&] { order.push_back("cancelled timer"); });
  ex.cancelTimer(cancelled);
  std::thread other([&] { ex.post([&] { order.push_back("from another thread"); }); });
  other.join();
  ex.postAfter(std::chrono::milliseconds(20), [&] {
    order.push_back("timer");
    finished = true;
  });
  while (!finished) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "from another thread", "posted from a job", "timer"}));
}

}  // namespace
}  // namespace postvine::gtk
