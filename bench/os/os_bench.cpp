// Costs of the OS services on the driver's hot paths: a simulated Sleep(1)
// (the simulator sleeps 86,400 times per simulated day), an uncontended and a
// contended critical section against std::mutex, the last error, the tick
// count, and a fault guard entered without a fault.
#include <benchmark/benchmark.h>
#include <ceos/backend.h>
#include <ceseam/platform.h>

#include <mutex>

namespace {

void BM_Sleep1(benchmark::State& state) {
  ceos::ResetForTest();
  for (auto _ : state) Sleep(1);
  state.counters["virtual_ms"] = static_cast<double>(ceos::NowNs() / 1000000);
}
BENCHMARK(BM_Sleep1);

CRITICAL_SECTION gSection;
std::mutex gMutex;
long gCounter = 0;

void BM_CriticalSection(benchmark::State& state) {
  if (state.thread_index() == 0) InitializeCriticalSection(&gSection);
  for (auto _ : state) {
    EnterCriticalSection(&gSection);
    benchmark::DoNotOptimize(++gCounter);
    LeaveCriticalSection(&gSection);
  }
  if (state.thread_index() == 0) DeleteCriticalSection(&gSection);
}
BENCHMARK(BM_CriticalSection)->Threads(1)->Threads(16)->UseRealTime();

void BM_StdMutex(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(gMutex);
    benchmark::DoNotOptimize(++gCounter);
  }
}
BENCHMARK(BM_StdMutex)->Threads(1)->Threads(16)->UseRealTime();

void BM_LastErrorAndTickCount(benchmark::State& state) {
  for (auto _ : state) {
    SetLastError(0);
    benchmark::DoNotOptimize(GetTickCount());
  }
}
BENCHMARK(BM_LastErrorAndTickCount);

void BM_GuardWithoutFault(benchmark::State& state) {
  DWORD source = 7;
  volatile DWORD value = 0;
  for (auto _ : state) {
    GUARD_TRY
    value = source;
    GUARD_EXCEPT
    value = 0;
    GUARD_END
  }
  benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_GuardWithoutFault);

}  // namespace
