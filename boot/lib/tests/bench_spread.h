// What the benchmarks print of a measure taken in interleaved rounds: its median and its range, so
// that a reader sees how far a shared machine's load moved it.
#pragma once

#include <algorithm>
#include <vector>

struct BenchSpread {
  double median = 0;  // the middle value (of an even count, the upper of the two middle ones)
  double lowest = 0;
  double highest = 0;
};

inline BenchSpread bench_spread(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}
