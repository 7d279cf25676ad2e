// The figure every benchmark prints beside its ratios so that a reader can
// compare runs on different machines: the wall time of SpinDelay(100), the
// driver's cold-start stall (10,000,000 turns of a decrement and a branch,
// no memory, no timer), best of five.  Ratios measured side by side hold on
// any machine; absolute times carry between machines only through it.  The
// loop's speed depends on where its instructions fall (here by almost 3x), so
// every benchmark times the one copy in the bench_reference library.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <ceseam/types.h>

extern "C" void BenchSpinDelay(DWORD n);  // SpinDelay(n), from bench_reference

namespace bench_reference {

inline double SpinDelay100Ms() {
  double best = 1e30;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    BenchSpinDelay(100);
    const auto end = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(end - start).count());
  }
  return best;
}

inline void PrintMachineReference() {
  std::printf("machine reference: SpinDelay(100) %.2f ms (best of 5)\n", SpinDelay100Ms());
}

}  // namespace bench_reference
