// Running the selected benchmarks so that an error is never mistaken for a figure: a benchmark
// that calls SkipWithError still prints its line, and the program then ends with status 1 and
// names how many runs failed, so a script or a person reading only the exit status sees it.
#pragma once

#include <cstddef>

namespace pv::bench {

// Runs what --benchmark_filter selects, with the display reporter that --benchmark_format asks
// for (and --benchmark_out as usual); returns the number of runs that reported an error.
size_t runReportingErrors();

}  // namespace pv::bench
