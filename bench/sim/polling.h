// What the simulator's benchmarks share: the main job's day of 1 Hz polling
// with update, and the cheapest possible output.
#pragma once

#include "sim/runner.h"

#include <cstdint>

namespace bench_sim {

constexpr const char* kDayOfPolling =
    "at 0s boot\n"
    "every 1s until 24h poll ex2 update\n";

// Counts what arrives.
class CountingSink final : public sim::Sink {
 public:
  void OnSample(const sim::Sample&) override { ++samples; }
  void OnEvent(const sim::Event&) override { ++events; }
  void Finish(const sim::Summary&) override {}
  std::uint64_t samples = 0, events = 0;
};

}  // namespace bench_sim
