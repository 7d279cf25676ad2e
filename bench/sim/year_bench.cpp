// A simulated year of the main job's 1 Hz polling, from the scenario file
// year.scn beside this benchmark: boot, then a status call with update
// every second for 365 days (31 536 000 refreshes, about 312 000 backup
// samplings), against the simulated device in virtual time.  Goals: at most
// 20 s of wall time for the year, and a peak resident set that stays flat in
// the length of the run, at most 16 MB for the year.  Prints the
// measurements and their ratios to the goals; asserts nothing.
//
//   year_bench [--brief] [SCENARIO]
//
// --brief runs month.scn (30 days), as CI does; the wall-time goal is the
// year's, scaled to the scenario's length.  Any other scenario file may be
// given instead.
#include "polling.h"
#include "sim/runner.h"

#include <sys/resource.h>

#include <cstdio>
#include <string>

#ifndef VOLTMON_BENCH_SIM_DIR
#define VOLTMON_BENCH_SIM_DIR "."
#endif

namespace {

constexpr double kYearGoalSeconds = 20.0;
constexpr double kMemoryGoalMb = 16.0;
constexpr double kYearMs = 365.0 * sim::kDay;

using bench_sim::CountingSink;

double PeakResidentMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

int Usage(const std::string& why) {
  std::fprintf(stderr, "year_bench: %s\nusage: year_bench [--brief] [SCENARIO]\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file = VOLTMON_BENCH_SIM_DIR "/year.scn";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--brief") {
      file = VOLTMON_BENCH_SIM_DIR "/month.scn";
    } else if (arg.rfind("--benchmark_", 0) == 0) {
      // The options scripts/bench.sh gives every benchmark: nothing to tune here.
    } else if (!arg.empty() && arg[0] != '-') {
      file = arg;
    } else {
      return Usage("unknown argument " + arg);
    }
  }

  std::string text, why;
  if (!sim::ReadTextFile(file, &text, &why)) return Usage(why);
  sim::ParseError error;
  auto scenario = sim::Parse(text, file, &error, sim::DeviceVocabulary());
  if (!scenario) {
    std::fprintf(stderr, "year_bench: %s\n", error.ToString().c_str());
    return 1;
  }
  text.clear();
  text.shrink_to_fit();

  const double memoryBefore = PeakResidentMb();
  CountingSink counter;
  sim::Summary summary;
  if (!sim::RunScenario(*scenario, {&counter}, sim::RunOptions{}, &summary, &why)) {
    std::fprintf(stderr, "year_bench: %s\n", why.c_str());
    return 1;
  }
  const double memory = PeakResidentMb();
  const double goalSeconds = kYearGoalSeconds * static_cast<double>(summary.virtualMs) / kYearMs;
  std::printf("%s: %s of 1 Hz polling: %llu refreshes, %llu samplings, %llu samples\n",
              file.c_str(), sim::FormatDuration(summary.virtualMs).c_str(),
              static_cast<unsigned long long>(summary.refreshes),
              static_cast<unsigned long long>(summary.samplings),
              static_cast<unsigned long long>(counter.samples));
  std::printf("wall time %.2f s, %.0fx the device: %.2fx the goal of %.2f s (20 s a year%s)\n",
              summary.wallSeconds, summary.Ratio(), summary.wallSeconds / goalSeconds, goalSeconds,
              summary.virtualMs + sim::kDay >= kYearMs ? "" : ", scaled");
  std::printf("peak resident set %.1f MB (%.1f MB before the run): %.2fx the goal of %.0f MB\n",
              memory, memoryBefore, memory / kMemoryGoalMb, kMemoryGoalMb);
  return sim::ExitStatus(summary);
}
