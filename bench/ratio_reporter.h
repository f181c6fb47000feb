#pragma once
// A console reporter that ends with each benchmark's speed against its "<name>Reference" partner,
// measured in the same run.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

namespace pellix::bench {

// Prints "<name>: N.NNx the reference" for every benchmark that has a "<name>Reference" partner.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, time] : times_) {
      // The partner of "BM_X/real_time" is "BM_XReference/real_time".
      const auto slash = name.find('/');
      const auto base = name.substr(0, slash);
      const auto rest = slash == std::string::npos ? std::string() : name.substr(slash);
      const auto reference = times_.find(base + "Reference" + rest);
      if (reference == times_.end() || time <= 0) continue;
      fmt::print("{}: {:.2f}x the speed of the reference\n", name, reference->second / time);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace pellix::bench
