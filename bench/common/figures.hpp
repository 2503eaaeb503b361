#pragma once
// What every benchmark prints: workloads run round-robin after a warm-up (so that ours and its
// peer see the same load on a shared machine), each summarised by its median, minimum and 90th
// percentile, and a last line `ratio: N.NNx` (ours over the peer's time) that a script can read.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace ov_bench {

struct Summary {
  double median = 0;
  double min = 0;
  double p90 = 0;
  double max = 0;
  size_t runs = 0;
};

inline Summary summarize(std::vector<double> v) {
  Summary s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  s.median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
  s.min = v.front();
  // Nearest rank: the smallest value with at least 90% of the runs at or below it.
  const size_t rank = static_cast<size_t>(std::ceil(0.9 * static_cast<double>(n)));
  s.p90 = v[std::max<size_t>(rank, 1) - 1];
  s.max = v.back();
  s.runs = n;
  return s;
}

// One thing measured: `once` does one run and says whether it worked. Times are milliseconds
// of one run, or of one unit when `units` > 1 (e.g. commands per run).
struct Workload {
  std::string name;
  std::function<bool()> once;
  int units = 1;
  std::vector<double> ms;
  Summary summary() const { return summarize(ms); }
};

// Runs `warm_up` + `runs` rounds; each round runs every workload once, in order. Stops at the
// first failure.
inline bool run_interleaved(std::vector<Workload>& work, int warm_up, int runs) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < warm_up + runs; ++i) {
    for (Workload& w : work) {
      const auto start = Clock::now();
      if (!w.once()) return false;
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (i >= warm_up) w.ms.push_back(ms / w.units);
    }
  }
  return true;
}

inline void print_summary(const std::string& name, const Summary& s, const char* unit = "ms") {
  std::printf("%-56s median %9.3f %s  (min %.3f, p90 %.3f, %zu runs)\n", name.c_str(), s.median, unit, s.min, s.p90,
              s.runs);
}

inline void print_workload(const Workload& w) {
  print_summary(w.units > 1 ? w.name + " (per unit)" : w.name, w.summary());
}

// "ours vs peer": both medians and their ratio on one line.
inline double print_comparison(const std::string& what, const Workload& ours, const Workload& peer) {
  const double r = ours.summary().median / peer.summary().median;
  std::printf("%-56s %.3f ms vs %.3f ms: %.2fx\n", what.c_str(), ours.summary().median, peer.summary().median, r);
  return r;
}

// The last line of every benchmark.
inline void print_ratio(double ratio) { std::printf("ratio: %.2fx\n", ratio); }

}  // namespace ov_bench
