// The entry point of every benchmark program without one of its own: as Google Benchmark's, but
// the exit status is 1 when a run failed (see run.hpp).
#include "bench/main/run.hpp"

#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  size_t failed = pv::bench::runReportingErrors();
  benchmark::Shutdown();
  return failed ? 1 : 0;
}
