// The measurement layer through voltmon's IOControl, as the battery API
// calls it:
//  - RefreshWithoutSampling: IOControl(GET_STATUS_EX2) with update, past the
//    warm-up; the sampling turns (every 101st refresh) are left out of the
//    timing.  Goal: at most 1 us per call.
//  - SamplingTurn: the refresh that samples the backup cell with a healthy
//    codec.  Its wall time is the benchmark's time (goal at most 1 ms); its
//    virtual duration is the counter virtual_ms, with its ratio to the
//    device's figure: the settling (Sleep 10) and 25 paces of 12,000 OS-timer
//    ticks (3.2552 ms each at 3.6864 MHz), 91.38 ms, plus the codec accesses,
//    the wait for each conversion and the reading of the timer that starts
//    each silent stretch (goal at most 0.2 % above it).
// After the runs: each figure's ratio to its goal (the best repetition of the
// times) and the machine reference (machine_reference.h).
#include <benchmark/benchmark.h>
#include <board/board.h>
#include <ceos/backend.h>
#include <drivers/aclink_client.h>
#include <drivers/driver_module.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console_options.h"
#include "machine_reference.h"

namespace {

using IoControlFn = BOOL (*)(DWORD, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD);

// A booted device: fresh OS and board, the touch panel attached, voltmon
// loaded and past its warm-up.
class Device {
 public:
  Device() {
    ceos::ResetForTest();
    board::Reset();
    ready_ = CreateEventW(nullptr, TRUE, FALSE, L"SYSTEM/BatteryAPIsReady");
    board::SetInputPin(23, true);  // on battery
    board::SetInputPin(44, true);  // no suspend request
    board::SetInputPin(65, true);
    for (unsigned pin : {24u, 25u, 26u}) board::SetInputPin(pin, true);
    board::SetAdcConstant(530);
    std::string error;
    touch_ = drivers::AcLinkClient::Create(2, &error);
    if (!touch_ || touch_->Start() != 1) Die("touch panel: " + error);
    library_ = drivers::DriverModule::Load(VOLTMON_LIBRARY_FILE, &error);
    if (!library_) Die(error);
    std::string missing;
    if (!library_->BindStreamEntries("BAT", true, &missing)) Die("voltmon lacks " + missing);
    // The timed loop calls the export itself, as the frame benchmark does.
    ioControl_ = reinterpret_cast<IoControlFn>(library_->Symbol("IOControl"));
    if (!library_->HasDllMain() || !ioControl_) Die("voltmon lacks an entry point");
    library_->DllMain(DLL_PROCESS_ATTACH);
    if (library_->Init(L"Drivers\\Active\\01") != 1) Die("Init failed");
    for (int i = 0; i < 19; ++i) Refresh();  // the rest of the warm-up
  }
  ~Device() {
    library_->Deinit(1);
    library_.reset();
    touch_.reset();
    CloseHandle(ready_);
  }

  // One refresh; counts the complete evaluations.
  void Refresh() {
    BOOL update = TRUE;
    DWORD returned = 0;
    if (!ioControl_(1, BATTERY_IOCTL_GET_STATUS_EX2, reinterpret_cast<PBYTE>(&update),
                    sizeof update, reinterpret_cast<PBYTE>(&record_), sizeof record_, &returned))
      Die("IOControl failed");
    ++refreshes_;
  }
  // Whether the next refresh is a sampling turn (the 101st complete one).
  bool NextSamples() const { return refreshes_ >= 19 && (refreshes_ - 19 + 1) % 101 == 0; }
  const SYSTEM_POWER_STATUS_EX2& Record() const { return record_; }

 private:
  static void Die(const std::string& why) {
    std::fprintf(stderr, "platform_bench: %s\n", why.c_str());
    std::exit(1);
  }
  HANDLE ready_ = nullptr;
  std::unique_ptr<drivers::AcLinkClient> touch_;
  std::unique_ptr<drivers::DriverModule> library_;
  IoControlFn ioControl_ = nullptr;
  SYSTEM_POWER_STATUS_EX2 record_{};
  unsigned refreshes_ = 0;
};

void RefreshWithoutSampling(benchmark::State& state) {
  Device device;
  for (auto _ : state) {
    if (device.NextSamples()) {
      state.PauseTiming();
      device.Refresh();
      state.ResumeTiming();
    }
    device.Refresh();
    benchmark::DoNotOptimize(device.Record());
  }
}
BENCHMARK(RefreshWithoutSampling);

void SamplingTurn(benchmark::State& state) {
  Device device;
  double virtualNs = 0;
  for (auto _ : state) {
    while (!device.NextSamples()) device.Refresh();
    const std::uint64_t virtualStart = ceos::NowNs();
    const auto wallStart = std::chrono::steady_clock::now();
    device.Refresh();
    const auto wall = std::chrono::steady_clock::now() - wallStart;
    virtualNs += static_cast<double>(ceos::NowNs() - virtualStart);
    state.SetIterationTime(std::chrono::duration<double>(wall).count());
    if (device.Record().BackupBatteryLifePercent != 34) state.SkipWithError("sampling failed");
  }
  state.counters["virtual_ms"] =
      benchmark::Counter(virtualNs / 1e6, benchmark::Counter::kAvgIterations);
  // 10 ms of settling and 25 paces of 12,000 ticks at 288 ticks per 78,125 ns.
  constexpr double kDeviceMs = 10.0 + 25 * 12000 * 78125.0 / 288 / 1e6;
  state.counters["virtual_to_device"] =
      benchmark::Counter(virtualNs / 1e6 / kDeviceMs, benchmark::Counter::kAvgIterations);
}
BENCHMARK(SamplingTurn)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's best time per iteration (ns) and its counters.
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  GoalReporter() : ConsoleReporter(bench_reference::ConsoleOptions()) {}
  struct Result {
    double ns = 1e300;
    std::map<std::string, double> counters;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      Result& r = results[run.run_name.function_name];
      r.ns = std::min(
          r.ns, run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMicrosecond ? 1e3 : 1.0));
      for (const auto& [name, counter] : run.counters) r.counters[name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, Result> results;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto refresh = reporter.results.find("RefreshWithoutSampling");
  if (refresh != reporter.results.end()) {
    std::printf("\nrefresh without sampling: %.1f ns, %.3fx the goal of <= 1 us\n",
                refresh->second.ns, refresh->second.ns / 1000.0);
  }
  const auto turn = reporter.results.find("SamplingTurn");
  if (turn != reporter.results.end()) {
    std::printf("sampling turn: %.1f us of wall time, %.4fx the goal of <= 1 ms\n",
                turn->second.ns / 1000.0, turn->second.ns / 1e6);
    std::printf(
        "sampling turn: %.4f ms of virtual time, %.5fx the device's (goal <= 1.002x): %.2fx the "
        "goal's allowance of 0.2 %%\n",
        turn->second.counters["virtual_ms"], turn->second.counters["virtual_to_device"],
        (turn->second.counters["virtual_to_device"] - 1.0) / 0.002);
  }
  bench_reference::PrintMachineReference();
  benchmark::Shutdown();
  return 0;
}
