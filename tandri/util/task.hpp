// Tasks: go(fn) runs fn on a pool thread. The pool grows when every thread is busy (a task may
// block for as long as it likes without starving others) and an idle thread leaves after a while,
// so bursts do not pin threads for the life of the process. Exceptions must not escape fn.
#pragma once

#include <cstddef>
#include <functional>

namespace tandri {

void go(std::function<void()> fn);

// Threads currently in the pool (busy or idle); for tests and diagnostics.
size_t poolThreads();

}  // namespace tandri
