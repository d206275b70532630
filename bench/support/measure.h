#pragma once
// Timing samples and their summaries, for the benchmark programs.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point start);

// Milliseconds of each sample, summarised.
struct Summary {
  std::size_t count = 0;
  double median = 0;
  double p99 = 0;
  double min = 0;
  double max = 0;
};

Summary summarize(std::vector<double> millis);

// "label  n=200  median 3.412 ms  p99 5.020 ms  min ...  max ..."
void printSummary(std::string_view label, const Summary& summary);

// Times `iterations` calls of `body`; a call that returns false ends the run
// early (the caller reports why).
template <class Body>
std::vector<double> timeEach(int iterations, Body&& body) {
  std::vector<double> samples;
  samples.reserve(std::size_t(iterations));
  for (int i = 0; i < iterations; ++i) {
    const auto start = Clock::now();
    if (!body()) break;
    samples.push_back(millisSince(start));
  }
  return samples;
}

}  // namespace bench
