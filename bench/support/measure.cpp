/*
 * Turns millisecond samples into a count, a nearest-rank median and 99th percentile, a minimum and
 * a maximum, and prints them on one aligned line. summarize sorts its own copy first, which
 * percentile relies on.
 */
#include "support/measure.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace bench {

namespace {

// The sample at or above `fraction` of the sorted samples (nearest rank).
double percentile(const std::vector<double>& sorted, double fraction) {
  // With 200 samples, 0.99 gives rank 198 and index 197; the clamp keeps rank 0 at the first
  // sample.
  const auto rank = std::size_t(std::ceil(fraction * double(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Summary summarize(std::vector<double> millis) {
  // An empty sample set yields an all-zero summary and never reaches percentile.
  if (millis.empty()) return {};
  std::sort(millis.begin(), millis.end());
  return Summary{
      .count = millis.size(),
      .median = percentile(millis, 0.5),
      .p99 = percentile(millis, 0.99),
      .min = millis.front(),
      .max = millis.back(),
  };
}

void printSummary(std::string_view label, const Summary& s) {
  fmt::print("{:<34} n={:<5} median {:8.3f} ms  p99 {:8.3f} ms  min {:8.3f} ms  max {:8.3f} ms\n",
             label, s.count, s.median, s.p99, s.min, s.max);
}

}  // namespace bench
