// The main job's speed: a 24-hour scenario of 1 Hz polling with update
// (86 400 refreshes, 855 backup samplings) against the simulated device.  The
// goal is at most one second of wall time for the day; the counters give the
// ratio of virtual to wall time.  And the cost of expectation windows as
// their number grows: each window should cost the same whether there are
// thirty thousand or three hundred thousand of them (a ratio near 1; a
// cost that grew with the number would show as 10 for ten times as many).
// Asserts nothing.
#include "polling.h"
#include "sim/runner.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using bench_sim::CountingSink;

void RunDay(benchmark::State& state, bool table) {
  sim::ParseError error;
  auto scenario = sim::Parse(bench_sim::kDayOfPolling, "day.scn", &error);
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

// A scenario of `n` seconds with three windows opening each second, of
// the three kinds: one that an event of the same second decides, one that
// lasts to the end of the run, one for the errors of a minute; a note a
// second gives the first its event, a resume of an awake device every 7 s
// (a scenario error) the last its errors.  Every window holds.
std::string Windows(unsigned n) {
  const std::string every = "every 1s times " + std::to_string(n);
  std::string text = "at 0s boot\n";
  text += every + " say tick\n";
  text += every + " expect note \"tick\" within 1m\n";
  text += every + " expect no suspend\n";
  text += every + " expect error within 1m\n";
  text += "every 7s times " + std::to_string(n / 7 + 10) + " resume\n";
  return text;
}

// Parses and runs `text`: the wall time in seconds, or a negative one.
double RunOnce(const std::string& text, std::string* error) {
  auto start = std::chrono::steady_clock::now();
  sim::ParseError perr;
  auto scenario = sim::Parse(text, "windows.scn", &perr);
  if (!scenario) {
    *error = perr.ToString();
    return -1;
  }
  CountingSink counter;
  std::vector<sim::Sink*> sinks = {&counter};
  sim::Summary summary;
  if (!sim::RunScenario(*scenario, sinks, sim::RunOptions{}, &summary, error)) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ExpectWindowsScale(benchmark::State& state) {
  constexpr unsigned kFew = 30'000, kMany = 300'000;
  double few = 0, many = 0;
  for (auto _ : state) {
    std::string error;
    few = RunOnce(Windows(kFew), &error);
    many = few < 0 ? -1 : RunOnce(Windows(kMany), &error);
    if (many < 0) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  // Three windows a second.
  const double perFew = few / (3.0 * kFew) * 1e6, perMany = many / (3.0 * kMany) * 1e6;
  state.counters["us_per_window_30k"] = perFew;
  state.counters["us_per_window_300k"] = perMany;
  state.counters["ratio"] = perMany / perFew;
  std::printf(
      "expect windows: %u in %.3f s (%.2f us each), %u in %.3f s (%.2f us each): %.2fx the time "
      "per window at ten times as many (goal: about 1, linear)\n",
      3 * kFew, few, perFew, 3 * kMany, many, perMany, perMany / perFew);
}

BENCHMARK(BM_DayOfPolling)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ExpectWindowsScale)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DayOfPollingWithTable)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
