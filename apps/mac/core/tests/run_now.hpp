// Runs a task whose awaits all complete at once (fakes that never suspend) and hands back its value.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "apps/mac/core/task.hpp"

namespace postvine {

template <class T>
T runNow(Task<T> task) {
  std::optional<T> out;
  detail::runDetached<T>([&] { return std::move(task); }, [&](T v) { out = std::move(v); });
  EXPECT_TRUE(out.has_value()) << "the task suspended";
  return out ? std::move(*out) : T{};
}

}  // namespace postvine
