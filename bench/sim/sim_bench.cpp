// The main job's speed: a 24-hour scenario of 1 Hz polling with update
// (86 400 refreshes, 855 backup samplings) against the simulated device.  The
// goal is at most one second of wall time for the day; the counters give the
// ratio of virtual to wall time.  Asserts nothing.
#include "sim/runner.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

constexpr const char* kDay =
    "at 0s boot\n"
    "every 1s until 24h poll ex2 update\n";

// Counts what arrives, as the cheapest possible output.
class CountingSink final : public sim::Sink {
 public:
  void OnSample(const sim::Sample&) override { ++samples; }
  void OnEvent(const sim::Event&) override { ++events; }
  void Finish(const sim::Summary&) override {}
  std::uint64_t samples = 0, events = 0;
};

void RunDay(benchmark::State& state, bool table) {
  sim::ParseError error;
  auto scenario = sim::Parse(kDay, "day.scn", &error);
  if (!scenario) {
    state.SkipWithError(error.ToString().c_str());
    return;
  }
  std::FILE* devnull = std::fopen("/dev/null", "w");
  sim::Summary summary;
  for (auto _ : state) {
    CountingSink counter;
    auto tableSink = sim::MakeTableSink(devnull);
    std::vector<sim::Sink*> sinks = {&counter};
    if (table) sinks.push_back(tableSink.get());
    summary = sim::Summary{};
    std::string why;
    if (!sim::RunScenario(*scenario, sinks, sim::RunOptions{}, &summary, &why)) {
      state.SkipWithError(why.c_str());
      break;
    }
  }
  std::fclose(devnull);
  state.counters["refreshes"] = static_cast<double>(summary.refreshes);
  state.counters["samplings"] = static_cast<double>(summary.samplings);
  state.counters["virtual_per_wall"] = summary.Ratio();
  std::printf(
      "day of 1 Hz polling: %llu refreshes, %llu samplings, %.3f s wall, %.0fx the device (goal: "
      "<= 1 s, >= 86400x)\n",
      static_cast<unsigned long long>(summary.refreshes),
      static_cast<unsigned long long>(summary.samplings), summary.wallSeconds, summary.Ratio());
}

void BM_DayOfPolling(benchmark::State& state) { RunDay(state, false); }
void BM_DayOfPollingWithTable(benchmark::State& state) { RunDay(state, true); }

BENCHMARK(BM_DayOfPolling)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DayOfPollingWithTable)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
