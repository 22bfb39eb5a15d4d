// Runs a task on a poll loop driven by the test's thread until it ends, and hands back its value.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "apps/mac/core/executor.hpp"
#include "apps/mac/core/task.hpp"

namespace postvine {

template <class T>
T awaitOn(PollLoop& loop, Task<T> task) {
  std::optional<T> out;
  spawn<T>(loop, [&task]() mutable { return std::move(task); }, [&](T v) { out = std::move(v); });
  EXPECT_TRUE(loop.runUntil([&] { return out.has_value(); }));
  return out ? std::move(*out) : T{};
}

}  // namespace postvine
