// The onion-service benchmarks' own timing loop, for ratios measured
// inside one benchmark run.
#pragma once

#include <chrono>

// Seconds per call of FN (called with the round's number), over ROUNDS
// calls.
template <typename Fn>
double seconds_per(int rounds, Fn fn) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i)
    fn(i);
  const std::chrono::duration<double> spent =
      std::chrono::steady_clock::now() - start;
  return spent.count() / rounds;
}
