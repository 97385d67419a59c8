// What the benchmarks measure with: milliseconds of the steady clock, percentiles of a sample
// and this process's resident memory.
#pragma once

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

inline double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The value below which the share p (0..1) of the sample lies; 0 for an empty sample.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Figures {
  double p50, p95, max;
};

inline Figures Summary(const std::vector<double>& v) {
  if (v.empty()) return {0, 0, 0};
  return {Percentile(v, 0.5), Percentile(v, 0.95), *std::max_element(v.begin(), v.end())};
}

// VmRSS of this process in kB, -1 when /proc does not tell.
inline long RssKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace bench
