// Wall-clock timing shared by the benchmark programs.
#pragma once
#include <chrono>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs fn until at least min_seconds have passed and it ran at least
// min_runs times; returns seconds per run.
template <typename Fn>
double time_per_run(Fn fn, double min_seconds, int min_runs = 1) {
  int runs = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    fn();
    ++runs;
    elapsed = seconds_since(start);
  } while (elapsed < min_seconds || runs < min_runs);
  return elapsed / runs;
}

}  // namespace bench
