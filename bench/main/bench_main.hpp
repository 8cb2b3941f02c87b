#pragma once
// Every benchmark program's main (bench_main.cpp, linked by velmora_bench): it runs the selected
// benchmarks and exits with 1 when one reported an error (State::SkipWithError), when an exception
// left one, or when none was selected. The smoke runs are tests: a fault of the program, a tool
// that is missing or a measurement that could not be taken must fail them. A benchmark reports
// such a failure with SkipWithError or an exception, never by measuring less.

namespace velmora_bench {

// The test command's run on tiny data (VELMORA_BENCH_SMOKE set).
bool smoke();

}  // namespace velmora_bench
