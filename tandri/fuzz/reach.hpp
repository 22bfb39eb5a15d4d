// How many of a fuzz target's inputs reach each reader it is meant to reach: the target counts
// a named point per input that gets there, and with PV_FUZZ_REACH set in its environment the
// counts are printed to stderr when the program ends. Run over a corpus (`<target> -runs=0
// corpus seeds`), the counts against "inputs" are the share of the corpus that reaches each
// reader. Fuzz programs only; the counting costs a map look-up per point.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace tandri::fuzz {

class ReachCounts {
 public:
  void add(const std::string& point) {
    std::lock_guard l(mu_);
    ++counts_[point];
  }
  ~ReachCounts() {
    if (!std::getenv("PV_FUZZ_REACH")) return;
    std::lock_guard l(mu_);
    for (const auto& [point, n] : counts_) std::fprintf(stderr, "REACHED %8zu  %s\n", n, point.c_str());
  }

 private:
  std::mutex mu_;
  std::map<std::string, size_t> counts_;
};

inline ReachCounts& reachCounts() {
  static ReachCounts counts;
  return counts;
}

// Counts one input at `point` (count a point once per input).
inline void reached(const std::string& point) {
  reachCounts().add(point);
}

}  // namespace tandri::fuzz
