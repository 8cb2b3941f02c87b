/*
 * Runs the benchmarks picked on the command line and turns the outcome into the exit status. A
 * reporter wrapped around the library's own display sees each batch of results first, keeps the
 * text of failed runs and passes the batch on unchanged. main looks at the kept errors after the
 * run has returned, once it knows that something was selected.
 */
#include "bench_main.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace velmora_bench {

// Being set is enough: an empty value or "0" also counts as a smoke run.
bool smoke() { return std::getenv("VELMORA_BENCH_SMOKE") != nullptr; }

namespace {

// The usual display (its format chosen by the flags), noting every run that reported an error.
class ErrorNoting final : public benchmark::BenchmarkReporter {
 public:
  explicit ErrorNoting(benchmark::BenchmarkReporter* shown) : shown_(shown) {}
  bool ReportContext(const Context& context) override { return shown_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.error_occurred) errors_.push_back(r.benchmark_name() + ": " + r.error_message);
    shown_->ReportRuns(runs);
  }
  void Finalize() override { shown_->Finalize(); }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  std::unique_ptr<benchmark::BenchmarkReporter> shown_;
  std::vector<std::string> errors_;
};

}  // namespace
}  // namespace velmora_bench

int main(int argc, char** argv) {
  // Initialize takes the flags it knows out of argv, so what remains for the next check is
  // unrecognized.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  velmora_bench::ErrorNoting reporter(benchmark::CreateDefaultDisplayReporter());
  size_t selected = 0;
  try {
    selected = benchmark::RunSpecifiedBenchmarks(&reporter);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  benchmark::Shutdown();
  if (selected == 0) {
    std::fprintf(stderr, "%s: no benchmark selected\n", argv[0]);
    return 1;
  }
  if (!reporter.errors().empty()) {
    std::fprintf(stderr, "%s: %zu run(s) reported an error:\n", argv[0], reporter.errors().size());
    for (const std::string& e : reporter.errors()) std::fprintf(stderr, "  %s\n", e.c_str());
    return 1;
  }
  return 0;
}
