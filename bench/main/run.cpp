/*
 * Runs the selected benchmarks through a reporter that wraps the library's default display
 * reporter. A batch of results is first searched for errors, which are counted and named on
 * stderr, and is then handed on unchanged, so the usual output stays as it was. The final count is
 * what the caller turns into an exit status.
 */
#include "bench/main/run.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace pv::bench {

namespace {

// The display reporter of the command line's choice, counting the runs that failed.
class ErrorCounting final : public benchmark::BenchmarkReporter {
 public:
  ErrorCounting() : inner_(benchmark::CreateDefaultDisplayReporter()) {}
  bool ReportContext(const Context& context) override { return inner_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) {
        ++errors_;
        std::fprintf(stderr, "benchmark failed: %s: %s\n", r.benchmark_name().c_str(), r.error_message.c_str());
      }
    }
    inner_->ReportRuns(runs);
  }
  void Finalize() override { inner_->Finalize(); }
  size_t errors() const { return errors_; }

 private:
  std::unique_ptr<benchmark::BenchmarkReporter> inner_;
  // Counts runs, not benchmarks: with repetitions, one failing benchmark can add several.
  size_t errors_ = 0;
};

}  // namespace

size_t runReportingErrors() {
  ErrorCounting reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.errors()) std::fprintf(stderr, "%zu benchmark runs failed\n", reporter.errors());
  return reporter.errors();
}

}  // namespace pv::bench
