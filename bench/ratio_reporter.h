// A console reporter that also keeps each benchmark's rate, so that main can print our figure as a
// ratio against the baseline measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // counter: "bytes_per_second" or "items_per_second".
    explicit RatioReporter(const char* counter) : counter_(counter) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find(counter_);
            if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double ratio(const char* ours, const char* baseline) {
        double b = rate_[baseline];
        return b > 0 ? rate_[ours] / b : 0;
    }

    // The rate itself, for figures stated against a fixed aim.
    double rate(const char* name) { return rate_[name]; }

  private:
    std::string counter_;
    std::map<std::string, double> rate_;
};
