// A simulated year of the main job's 1 Hz polling, from the scenario file
// year.scn beside this benchmark: boot, then a status call with update
// every second for 365 days (31 536 000 refreshes, about 312 000 backup
// samplings), against the simulated device in virtual time.  Goals: at most
// half the wall time of the build before the polling and register paths
// were made faster (59af8cb), and a peak resident set that stays flat in the
// length of the run, at most 16 MB for the year.  Prints the measurements,
// the machine reference (machine_reference.h) and the ratios to the goals;
// asserts nothing.
//
//   year_bench [--brief] [--baseline-seconds S] [SCENARIO]
//
// The time goal is a ratio between two builds, measured side by side on one
// machine (farm-bench runs both in turn): --baseline-seconds gives the
// earlier build's wall time for the same run, and the ratio is printed
// against it.  Without it the wall time is compared, in units of the machine
// reference, with the earlier build's year as measured here, which carries
// between machines only roughly.  --brief runs month.scn (30 days), as CI
// does; the goals are the year's, scaled to the scenario's length.  Any
// other scenario file may be given instead.
#include "machine_reference.h"
#include "polling.h"
#include "sim/runner.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#ifndef VOLTMON_BENCH_SIM_DIR
#define VOLTMON_BENCH_SIM_DIR "."
#endif

namespace {

constexpr double kMemoryGoalMb = 16.0;
constexpr double kYearMs = 365.0 * sim::kDay;
constexpr double kGoalRatio = 0.5;  // of the earlier build's wall time
// The earlier build's year in units of the machine reference, from the run
// side by side on 15 cores: 21.6 s of wall time where SpinDelay(100) took
// 1.54 ms.
constexpr double kBaselineYearInReferences = 21.6 / 1.54e-3;

using bench_sim::CountingSink;

double PeakResidentMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

int Usage(const std::string& why) {
  std::fprintf(stderr,
               "year_bench: %s\nusage: year_bench [--brief] [--baseline-seconds S] [SCENARIO]\n",
               why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file = VOLTMON_BENCH_SIM_DIR "/year.scn";
  double baselineSeconds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--brief") {
      file = VOLTMON_BENCH_SIM_DIR "/month.scn";
    } else if (arg == "--baseline-seconds" && i + 1 < argc) {
      char* end = nullptr;
      baselineSeconds = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0' || !(baselineSeconds > 0)) {
        return Usage("--baseline-seconds wants the earlier build's wall time in seconds");
      }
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
  const double referenceMs = bench_reference::SpinDelay100Ms();
  const double share = static_cast<double>(summary.virtualMs) / kYearMs;
  std::printf("%s: %s of 1 Hz polling: %llu refreshes, %llu samplings, %llu samples\n",
              file.c_str(), sim::FormatDuration(summary.virtualMs).c_str(),
              static_cast<unsigned long long>(summary.refreshes),
              static_cast<unsigned long long>(summary.samplings),
              static_cast<unsigned long long>(counter.samples));
  std::printf("wall time %.2f s, %.0fx the device\n", summary.wallSeconds, summary.Ratio());
  std::printf("machine reference: SpinDelay(100) %.2f ms (best of 5): the run took %.0f of them\n",
              referenceMs, summary.wallSeconds / (referenceMs / 1000));
  if (baselineSeconds > 0) {
    const double ratio = summary.wallSeconds / baselineSeconds;
    std::printf(
        "against the earlier build's %.2f s, side by side: %.3fx, %.2fx the goal of <= %.1fx\n",
        baselineSeconds, ratio, ratio / kGoalRatio, kGoalRatio);
  } else {
    const double ratio =
        summary.wallSeconds / (referenceMs / 1000) / (kBaselineYearInReferences * share);
    std::printf(
        "against the earlier build's %s as measured on another machine, in units of the "
        "reference: %.3fx, %.2fx the goal of <= %.1fx (time both builds side by side for the "
        "figure that counts: --baseline-seconds)\n",
        summary.virtualMs + sim::kDay >= kYearMs ? "year" : "year, scaled to the run", ratio,
        ratio / kGoalRatio, kGoalRatio);
  }
  std::printf("peak resident set %.1f MB (%.1f MB before the run): %.2fx the goal of %.0f MB\n",
              memory, memoryBefore, memory / kMemoryGoalMb, kMemoryGoalMb);
  return sim::ExitStatus(summary);
}
