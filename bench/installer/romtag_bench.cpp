// FindRomTag over a 1 MiB ROM without the tag, against the plainest scan of
// the same window: one byte read per 8-byte position.  The goal is at most
// 1.5 times the plain scan, i.e. the fault guard costs nothing per byte.
#include <PatchDlg.h>
#include <board/board.h>
#include <ceos/backend.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

constexpr std::uintptr_t kRomBase = 0xA0000000;
constexpr std::size_t kWindow = 0x100000;

void LoadBlankRom() {
  static bool loaded = false;
  if (loaded) return;
  ceos::ResetForTest();
  board::Reset();
  // Not 0xFF everywhere: a first byte that matches now and then makes the
  // scan take the slower path as a real ROM would.
  std::vector<std::uint8_t> rom(kWindow, 0xFF);
  for (std::size_t i = 0; i < kWindow; i += 4096) rom[i] = ROM_BUILD_TAG[0];
  std::string error;
  if (!board::LoadRom(rom, &error)) std::abort();
  loaded = true;
}

void BM_FindRomTag(benchmark::State& state) {
  LoadBlankRom();
  for (auto _ : state) benchmark::DoNotOptimize(FindRomTag(ROM_BUILD_TAG));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kWindow);
}

void BM_PlainStride8Scan(benchmark::State& state) {
  LoadBlankRom();
  const auto* rom = reinterpret_cast<const signed char*>(kRomBase);
  const int first = static_cast<unsigned short>(ROM_BUILD_TAG[0]);
  for (auto _ : state) {
    benchmark::ClobberMemory();  // the ROM is read afresh each time
    int hits = 0;
    for (std::size_t offset = 0; offset < kWindow; offset += 8) hits += rom[offset] == first;
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kWindow);
}

BENCHMARK(BM_FindRomTag);
BENCHMARK(BM_PlainStride8Scan);

}  // namespace

BENCHMARK_MAIN();
