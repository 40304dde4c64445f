#pragma once
// Runs the registered Google benchmarks, then prints chosen pairs side by side with their ratio, so
// every figure is read against its reference from the same run on the same (noisy) machine.

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <map>
#include <string>
#include <vector>

namespace velmora::bench {

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        continue;
      }
      // Aggregates (median) win over single repetitions when present.
      const std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") {
        continue;
      }
      if (run.run_type == Run::RT_Iteration && medians_.contains(name)) {
        continue;
      }
      results_[name] = run;
      if (run.run_type == Run::RT_Aggregate) {
        medians_[name] = true;
      }
    }
  }
  [[nodiscard]] const Run* find(const std::string& name) const {
    const auto it = results_.find(name);
    return it == results_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Run> results_;
  std::map<std::string, bool> medians_;
};

// Nanoseconds of real time per item processed (items as set with SetItemsProcessed).
inline double ns_per_item(const benchmark::BenchmarkReporter::Run& run) {
  const double seconds_per_iteration = run.GetAdjustedRealTime() / 1e9;  // benchmarks use ns units
  const auto items = run.counters.find("items_per_second");
  if (items == run.counters.end() || items->second.value == 0.0) {
    return seconds_per_iteration * 1e9;
  }
  return 1e9 / items->second.value;
}

}  // namespace velmora::bench
