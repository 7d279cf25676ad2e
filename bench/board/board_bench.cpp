// Costs of the board that target code pays on every access:
//  - a register read and write through the seam, via a view and via the
//    static address (goal: within 10 ns an access, and within 4x
//    BM_CallBaseline, a bare exported call, on the same machine);
//  - DelayMilliseconds(3) in wall time (goal: within 20 us) while it takes
//    its 12,000 ticks of virtual time (3.2552 ms at the counter's 3.6864 MHz,
//    within a tick); the counters report the virtual length;
//  - one backup sampling's worth of FIFO reads and 3 ms waits (goal: well
//    under 1 ms);
//  - SpinDelay(100), the cold start's stall, which runs no virtual time; its
//    10 000 000 iterations of decrement-and-branch also show the machine's
//    speed at the moment (about one iteration per cycle).
#include <benchmark/benchmark.h>
#include <board/board.h>
#include <ceos/backend.h>
#include <ceseam/platform.h>

#include <cstdint>

#include "aclink/hwmap.h"
#include "machine_reference.h"

namespace {

constexpr std::uintptr_t kGpio = 0xA7000000;
constexpr std::uint32_t kGplr0 = 0x00, kGpsr0 = 0x18, kGpdr2 = 0x14, kGpcr2 = 0x2C;

volatile ULONG* GpioView() {
  static volatile ULONG* view =
      static_cast<volatile ULONG*>(const_cast<void*>(MapRegisterBlock(108, "bench", kGpio)));
  return view;
}
volatile ULONG* GpioStatic() { return reinterpret_cast<volatile ULONG*>(kGpio); }

void Fresh() {
  ceos::ResetForTest();
  board::Reset();
}

// The floor of any call into the OS library: one exported call and an
// atomic load.  On a loaded machine compare the accesses with this.
void BM_CallBaseline(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ceos::NowNs());
}
BENCHMARK(BM_CallBaseline);

void BM_ReadRegister(benchmark::State& state, bool viaView) {
  Fresh();
  volatile ULONG* gplr0 = (viaView ? GpioView() : GpioStatic()) + kGplr0 / 4;
  for (auto _ : state) benchmark::DoNotOptimize(READ_REGISTER_ULONG(gplr0));
}
BENCHMARK_CAPTURE(BM_ReadRegister, ViaView, true);
BENCHMARK_CAPTURE(BM_ReadRegister, ViaStaticAddress, false);

// The simplest model behind the same dispatch: what the GPIO unit adds.
void BM_ReadPwmDuty(benchmark::State& state) {
  Fresh();
  auto* duty = reinterpret_cast<volatile ULONG*>(0xA6E00004UL);
  for (auto _ : state) benchmark::DoNotOptimize(READ_REGISTER_ULONG(duty));
}
BENCHMARK(BM_ReadPwmDuty);

void BM_WriteRegister(benchmark::State& state, bool viaView) {
  Fresh();
  volatile ULONG* gpsr0 = (viaView ? GpioView() : GpioStatic()) + kGpsr0 / 4;
  for (auto _ : state) WRITE_REGISTER_ULONG(gpsr0, 1u << 5);
}
BENCHMARK_CAPTURE(BM_WriteRegister, ViaView, true);
BENCHMARK_CAPTURE(BM_WriteRegister, ViaStaticAddress, false);

void BM_DelayMilliseconds3(benchmark::State& state) {
  Fresh();
  DelayMilliseconds(0);  // maps the timer
  std::uint64_t virtualNs = 0;
  for (auto _ : state) {
    // As in the driver, another register access comes between two delays
    // (back to back they would be one polling run of the timer).
    benchmark::DoNotOptimize(READ_REGISTER_ULONG(GpioStatic()));
    std::uint64_t before = ceos::NowNs();
    DelayMilliseconds(3);
    virtualNs += ceos::NowNs() - before;
  }
  state.counters["virtual_ms"] =
      benchmark::Counter(static_cast<double>(virtualNs) / 1e6 / state.iterations());
}
BENCHMARK(BM_DelayMilliseconds3)->Unit(benchmark::kMicrosecond);

// The FIFO side of a backup sampling, with the ADC running: per sample a
// status check, a word and a 3 ms wait.
void BM_SamplingLoop(benchmark::State& state) {
  Fresh();
  board::StartAcLink();
  board::SetCodecRegister(0x76, 0x6800);
  volatile ULONG* gpio = GpioView();
  WRITE_REGISTER_ULONG(gpio + kGpdr2 / 4, READ_REGISTER_ULONG(gpio + kGpdr2 / 4) | 0x200);
  WRITE_REGISTER_ULONG(gpio + kGpcr2 / 4, 0x200);
  auto* ac97 =
      static_cast<volatile ULONG*>(const_cast<void*>(MapRegisterBlock(768, "bench", 0xA6700000)));
  DelayMilliseconds(0);
  std::uint64_t virtualNs = 0;
  for (auto _ : state) {
    std::uint64_t before = ceos::NowNs();
    for (int sample = 0; sample < 25; ++sample) {
      if (READ_REGISTER_ULONG(ac97 + 0x118 / 4) & 0x10)
        WRITE_REGISTER_ULONG(ac97 + 0x118 / 4, 0x10);
      benchmark::DoNotOptimize(READ_REGISTER_ULONG(ac97 + 0x140 / 4));
      DelayMilliseconds(3);
    }
    virtualNs += ceos::NowNs() - before;
  }
  state.counters["virtual_ms"] =
      benchmark::Counter(static_cast<double>(virtualNs) / 1e6 / state.iterations());
}
BENCHMARK(BM_SamplingLoop)->Unit(benchmark::kMicrosecond);

// The machine reference the other benchmarks print (machine_reference.h).
void BM_SpinDelay100(benchmark::State& state) {
  for (auto _ : state) BenchSpinDelay(100);
}
BENCHMARK(BM_SpinDelay100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
