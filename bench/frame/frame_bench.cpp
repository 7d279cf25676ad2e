// The cached status query (BATTERY_IOCTL_GET_STATUS_EX2, update 0) through
// the driver's exported IOControl, against a baseline of std::mutex plus a
// 56-byte memcpy, on 1 and 16 threads.  Goals: at most 1.4 times the
// baseline's time on one thread, at least 1.0 times its throughput on 16, and
// no heap allocation per call (counted by the allocation hooks below).  The
// ratios are printed after the runs, from the best of the repetitions of each
// benchmark (five unless --benchmark_repetitions says otherwise): on a shared
// machine the slow repetitions measure the neighbours, not the code.  Both
// ratios are also measured with the two sides taking turns: the one-thread
// ratio on short blocks of calls, the 16-thread one on rounds of 50 ms (the
// best round of each side, and the median of the pairs' ratios).  Last comes
// the machine reference (machine_reference.h).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <ceos/backend.h>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "console_options.h"
#include "machine_reference.h"

// ---- allocation counting ----------------------------------------------------
// Per thread, so that a benchmark thread counts only its own calls.
namespace {
thread_local unsigned long allocations = 0;
}

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void __libc_free(void*);

extern "C" void* malloc(std::size_t size) {
  ++allocations;
  return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
  ++allocations;
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, std::size_t size) {
  ++allocations;
  return __libc_realloc(p, size);
}
void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = __libc_malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
// Released the way operator new allocated: free() is malloc's partner, not new's.
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }

namespace {

using IOControlFn = BOOL (*)(DWORD, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD);
IOControlFn ioctl = nullptr;

std::mutex baselineLock;
alignas(8) unsigned char baselineRecord[56];

void BM_IOControlStatusEx2(benchmark::State& state) {
  alignas(8) unsigned char out[56];
  DWORD update = 0, bytes = 0;
  for (int i = 0; i < 100; ++i) {  // per-thread set-up in the OS, once
    ioctl(1, BATTERY_IOCTL_GET_STATUS_EX2, reinterpret_cast<PBYTE>(&update), 4, out, 56, &bytes);
  }
  unsigned long before = allocations;
  while (state.KeepRunning()) {
    BOOL ok = ioctl(1, BATTERY_IOCTL_GET_STATUS_EX2, reinterpret_cast<PBYTE>(&update), 4, out, 56,
                    &bytes);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(allocations - before) / static_cast<double>(state.iterations()),
      benchmark::Counter::kAvgThreads);
}

void BM_MutexMemcpyBaseline(benchmark::State& state) {
  alignas(8) unsigned char out[56];
  while (state.KeepRunning()) {
    {
      std::lock_guard<std::mutex> hold(baselineLock);
      std::memcpy(out, baselineRecord, sizeof out);
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_IOControlStatusEx2)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_MutexMemcpyBaseline)->Threads(1)->Threads(16)->UseRealTime();

// Keeps each run's time per call and throughput, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(bench_reference::ConsoleOptions()) {}
  struct Result {
    double nsPerCall;
    double callsPerSecond;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto rate = run.counters.find("items_per_second");
      const Result now{run.GetAdjustedRealTime(),
                       rate == run.counters.end() ? 0.0 : rate->second.value};
      auto [it, first] = results.try_emplace(run.benchmark_name(), now);
      if (!first) {
        it->second.nsPerCall = std::min(it->second.nsPerCall, now.nsPerCall);
        it->second.callsPerSecond = std::max(it->second.callsPerSecond, now.callsPerSecond);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, Result> results;
};

// The one-thread ratio again, from short blocks of calls that alternate
// with blocks of the baseline, each side's best block counted: a neighbour's
// burst on a shared machine slows a block or two of either side, not the
// comparison.
struct BlockBest {
  double ioctlNs;
  double baselineNs;
};

BlockBest InterleavedBlocks(int rounds) {
  constexpr int kBlock = 1000;
  alignas(8) unsigned char out[56];
  DWORD update = 0, bytes = 0;
  BlockBest best{1e30, 1e30};
  using Clock = std::chrono::steady_clock;
  for (int round = 0; round < rounds; ++round) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      BOOL ok = ioctl(1, BATTERY_IOCTL_GET_STATUS_EX2, reinterpret_cast<PBYTE>(&update), 4, out, 56,
                      &bytes);
      benchmark::DoNotOptimize(ok);
      benchmark::DoNotOptimize(out);
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      {
        std::lock_guard<std::mutex> hold(baselineLock);
        std::memcpy(out, baselineRecord, sizeof out);
      }
      benchmark::DoNotOptimize(out);
    }
    const auto t2 = Clock::now();
    best.ioctlNs =
        std::min(best.ioctlNs, std::chrono::duration<double, std::nano>(t1 - t0).count() / kBlock);
    best.baselineNs = std::min(best.baselineNs,
                               std::chrono::duration<double, std::nano>(t2 - t1).count() / kBlock);
  }
  return best;
}

// The 16-thread ratio again, from rounds in which every thread runs one side
// until told to stop, the sides taking turns: a neighbour's build that slows
// the machine for a while slows both sides of a pair.  The same threads run
// every round.
class Crew {
 public:
  explicit Crew(int threads) : start_(threads + 1), end_(threads + 1) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~Crew() {
    quit_ = true;
    start_.arrive_and_wait();
    for (std::thread& t : threads_) t.join();
  }
  // Calls per second of one side on every thread for `duration`.
  double Round(bool ioctlSide, std::chrono::milliseconds duration) {
    ioctlSide_ = ioctlSide;
    stop_.store(false, std::memory_order_relaxed);
    calls_.store(0, std::memory_order_relaxed);
    start_.arrive_and_wait();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(duration);
    stop_.store(true, std::memory_order_relaxed);
    const auto t1 = std::chrono::steady_clock::now();
    end_.arrive_and_wait();
    return static_cast<double>(calls_.load()) / std::chrono::duration<double>(t1 - t0).count();
  }

 private:
  void Run() {
    alignas(8) unsigned char out[56];
    DWORD update = 0, bytes = 0;
    for (;;) {
      start_.arrive_and_wait();
      if (quit_) return;
      unsigned long n = 0;
      if (ioctlSide_) {
        while (!stop_.load(std::memory_order_relaxed)) {
          BOOL ok = ioctl(1, BATTERY_IOCTL_GET_STATUS_EX2, reinterpret_cast<PBYTE>(&update), 4, out,
                          56, &bytes);
          benchmark::DoNotOptimize(ok);
          benchmark::DoNotOptimize(out);
          ++n;
        }
      } else {
        while (!stop_.load(std::memory_order_relaxed)) {
          {
            std::lock_guard<std::mutex> hold(baselineLock);
            std::memcpy(out, baselineRecord, sizeof out);
          }
          benchmark::DoNotOptimize(out);
          ++n;
        }
      }
      calls_.fetch_add(n);
      end_.arrive_and_wait();
    }
  }

  std::barrier<> start_;
  std::barrier<> end_;
  std::vector<std::thread> threads_;
  bool quit_ = false;
  bool ioctlSide_ = false;  // set between rounds, published by the barrier
  alignas(64) std::atomic<bool> stop_{false};
  alignas(64) std::atomic<unsigned long> calls_{0};
};

struct RoundsResult {
  double ioctlBest = 0, baselineBest = 0, medianRatio = 0;
};

RoundsResult InterleavedRounds(int threads, int pairs, std::chrono::milliseconds duration) {
  Crew crew(threads);
  RoundsResult result;
  std::vector<double> ratios;
  for (int pair = 0; pair < pairs; ++pair) {
    // Which side goes first alternates, so neither always follows the other.
    const bool ioctlFirst = pair % 2 == 0;
    const double first = crew.Round(ioctlFirst, duration);
    const double second = crew.Round(!ioctlFirst, duration);
    const double ioctlRate = ioctlFirst ? first : second;
    const double baselineRate = ioctlFirst ? second : first;
    result.ioctlBest = std::max(result.ioctlBest, ioctlRate);
    result.baselineBest = std::max(result.baselineBest, baselineRate);
    ratios.push_back(ioctlRate / baselineRate);
  }
  std::sort(ratios.begin(), ratios.end());
  result.medianRatio = ratios[ratios.size() / 2];
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  void* module = dlopen(VOLTMON_FRAME_DOUBLE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "cannot load the driver: %s\n", dlerror());
    return 1;
  }
  auto dllMain = reinterpret_cast<BOOL (*)(HANDLE, DWORD, LPVOID)>(dlsym(module, "DllMain"));
  auto init = reinterpret_cast<DWORD (*)(LPCWSTR)>(dlsym(module, "Init"));
  auto deinit = reinterpret_cast<BOOL (*)(DWORD)>(dlsym(module, "Deinit"));
  ioctl = reinterpret_cast<IOControlFn>(dlsym(module, "IOControl"));
  if (!dllMain || !init || !deinit || !ioctl) {
    std::fprintf(stderr, "the driver lacks an entry point\n");
    return 1;
  }
  dllMain(module, DLL_PROCESS_ATTACH, nullptr);
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"SYSTEM/BatteryAPIsReady");
  if (init(L"Drivers\\Active\\1") != 1) {
    std::fprintf(stderr, "Init failed\n");
    return 1;
  }

  // Allocations per call, counted outside the timed loops, after the first
  // calls on this thread (the OS sets up its per-thread record once).
  constexpr int kCalls = 100000;
  alignas(8) unsigned char out[56];
  DWORD update = 0, bytes = 0;
  for (int i = 0; i < 100; ++i) {
    ioctl(1, BATTERY_IOCTL_GET_STATUS_EX2, reinterpret_cast<PBYTE>(&update), 4, out, 56, &bytes);
  }
  unsigned long before = allocations;
  for (int i = 0; i < kCalls; ++i) {
    ioctl(1, BATTERY_IOCTL_GET_STATUS_EX2, reinterpret_cast<PBYTE>(&update), 4, out, 56, &bytes);
  }
  unsigned long perCalls = allocations - before;

  // Five repetitions unless asked otherwise; the ratios use the best one.
  std::vector<char*> args(argv, argv + argc);
  bool repetitionsGiven = false;
  bool brief = false;  // a short minimum time asked for: CI's brief run
  for (int i = 1; i < argc; ++i) {
    repetitionsGiven |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    brief |= std::strncmp(argv[i], "--benchmark_min_time", 20) == 0;
  }
  char repetitions[] = "--benchmark_repetitions=5";
  if (!repetitionsGiven) args.push_back(repetitions);
  args.push_back(nullptr);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto find = [&](const char* name) -> const RatioReporter::Result* {
    auto it = reporter.results.find(name);
    return it == reporter.results.end() ? nullptr : &it->second;
  };
  std::printf("\nheap allocations in %d IOControl calls: %lu\n", kCalls, perCalls);
  const auto* ioctl1 = find("BM_IOControlStatusEx2/real_time/threads:1");
  const auto* base1 = find("BM_MutexMemcpyBaseline/real_time/threads:1");
  const auto* ioctl16 = find("BM_IOControlStatusEx2/real_time/threads:16");
  const auto* base16 = find("BM_MutexMemcpyBaseline/real_time/threads:16");
  if (ioctl1 && base1) {
    std::printf(
        "1 thread:   IOControl %.1f ns, baseline %.1f ns: %.2fx the baseline's time "
        "(goal <= 1.4x)\n",
        ioctl1->nsPerCall, base1->nsPerCall, ioctl1->nsPerCall / base1->nsPerCall);
  }
  const BlockBest blocks = InterleavedBlocks(brief ? 200 : 2000);
  std::printf(
      "1 thread, best of interleaved blocks of 1000 calls: IOControl %.1f ns, baseline %.1f ns: "
      "%.2fx (goal <= 1.4x)\n",
      blocks.ioctlNs, blocks.baselineNs, blocks.ioctlNs / blocks.baselineNs);
  if (ioctl16 && base16 && base16->callsPerSecond > 0) {
    std::printf(
        "16 threads: IOControl %.3g calls/s, baseline %.3g calls/s: %.2fx the baseline's "
        "throughput (goal >= 1.0x)\n",
        ioctl16->callsPerSecond, base16->callsPerSecond,
        ioctl16->callsPerSecond / base16->callsPerSecond);
  }
  const int pairs = brief ? 4 : 15;
  const RoundsResult rounds = InterleavedRounds(16, pairs, std::chrono::milliseconds(50));
  std::printf(
      "16 threads, %d interleaved pairs of 50 ms rounds: IOControl best %.3g calls/s, baseline "
      "best %.3g calls/s: %.2fx; median of the pairs' ratios %.2fx (goal >= 1.0x)\n",
      pairs, rounds.ioctlBest, rounds.baselineBest, rounds.ioctlBest / rounds.baselineBest,
      rounds.medianRatio);
  bench_reference::PrintMachineReference();

  deinit(1);
  CloseHandle(ready);
  benchmark::Shutdown();
  return 0;
}
