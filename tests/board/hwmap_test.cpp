// The driver's mapping and delay services against the board: each test loads
// a fresh copy of them, as a driver load would, so the timer view starts
// unmapped.
#include <board/board.h>
#include <board/testing.h>
#include <ceos/backend.h>
#include <ceseam/platform.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace {

using MapFn = void* (*)(DWORD, DWORD);
using DelayFn = void (*)(DWORD);
using StallFn = void (*)(DWORD, BOOL);
using TicksFn = BOOL (*)(DWORD*);

class HwMapTest : public board::testing::SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    module_ = dlopen(BOARD_HWMAP_PROBE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    map_ = Symbol<MapFn>("ProbeMapRegisterBlock");
    delayUs_ = Symbol<DelayFn>("ProbeDelayMicroseconds");
    delayMs_ = Symbol<DelayFn>("ProbeDelayMilliseconds");
    stall_ = Symbol<StallFn>("ProbeStallOrSleep");
    readTicks_ = Symbol<TicksFn>("ProbeReadTimerTicks");
  }
  void TearDown() override {
    if (module_ != nullptr) dlclose(module_);
    ceos::ClearFaults();
    SystemTest::TearDown();
  }

  template <typename Fn>
  Fn Symbol(const char* name) {
    void* p = dlsym(module_, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<Fn>(p);
  }

  // Virtual nanoseconds that `body` takes.
  template <typename Body>
  std::uint64_t Elapsed(Body body) {
    std::uint64_t before = ceos::NowNs();
    body();
    return ceos::NowNs() - before;
  }

  void* module_ = nullptr;
  MapFn map_ = nullptr;
  DelayFn delayUs_ = nullptr;
  DelayFn delayMs_ = nullptr;
  StallFn stall_ = nullptr;
  TicksFn readTicks_ = nullptr;
};

// ---- MapRegisterBlock --------------------------------------------------------

struct MapCase {
  const char* name;
  DWORD size;
  DWORD address;
  std::size_t reserved;   // what VirtualAlloc must be asked for
  std::uintptr_t offset;  // of the result from the reservation's base
};

const std::array<MapCase, 5> kMapCases{{
    {"Ac97Block", 768, 0xA6700000, 768, 0},
    {"GpioBlock", 108, 0xA7000000, 108, 0},
    {"TimerBlock", 128, 0xA6C00000, 128, 0},
    {"DriverGlobalsPage", 4096, 0xA200B000, 4096, 0},
    // 0x10 into a page: one more page, bound from the page start.
    {"UnalignedInsidePage", 16, 0xA200AFF0, 16 + 4096, 0xFF0},
}};

class MapRegisterBlockTest : public HwMapTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(MapRegisterBlockTest, ReservesSpanAndReturnsTheStaticAddressByte) {
  const MapCase& c = GetParam();
  void* view = map_(c.size, c.address);
  ASSERT_NE(view, nullptr);
  void* base = static_cast<char*>(view) - c.offset;
  EXPECT_EQ(board::ReservedBytes(base), c.reserved);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(base) % 4096, 0u);
}

INSTANTIATE_TEST_SUITE_P(Blocks, MapRegisterBlockTest, ::testing::ValuesIn(kMapCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HwMapTest, UnalignedViewReachesTheBytesOfTheStaticAddresses) {
  auto* view = static_cast<volatile std::uint8_t*>(map_(16, 0xA200AFF0));
  ASSERT_NE(view, nullptr);
  board::SetBacklightLevel(0x03FF);
  board::SetPageByte(0x00, 0x5A);
  // 0xA200AFFC is 0xC into the view; the page starts 0x10 into it.
  EXPECT_EQ(*reinterpret_cast<volatile std::uint16_t*>(view + 0xC), 0x03FF);
  EXPECT_EQ(view[0x10], 0x5A);
}

TEST_F(HwMapTest, FailedBindReturnsNullAndGivesTheReservationBack) {
  std::uint64_t allocs = ceos::CallCount("VirtualAlloc");
  std::uint64_t frees = ceos::CallCount("VirtualFree");
  ceos::FailNth("VirtualCopy", 1);
  SetLastError(0);
  EXPECT_EQ(map_(768, 0xA6700000), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));  // the bind's error
  EXPECT_EQ(ceos::CallCount("VirtualAlloc"), allocs + 1);
  EXPECT_EQ(ceos::CallCount("VirtualFree"), frees + 1);
}

TEST_F(HwMapTest, FailedReserveReturnsNullWithoutBinding) {
  std::uint64_t copies = ceos::CallCount("VirtualCopy");
  ceos::FailNth("VirtualAlloc", 1);
  EXPECT_EQ(map_(768, 0xA6700000), nullptr);
  EXPECT_EQ(ceos::CallCount("VirtualCopy"), copies);
}

TEST_F(HwMapTest, AddressNothingBacksGivesNull) {
  EXPECT_EQ(map_(4096, 0xA5000000), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(HwMapTest, BytesWrittenThroughTheViewAreReadAtTheStaticAddress) {
  auto* view = static_cast<volatile std::uint8_t*>(map_(4096, 0xA200B000));
  ASSERT_NE(view, nullptr);
  view[0x317] = 0x90;
  EXPECT_EQ(board::PageByte(0x317), 0x90);
  EXPECT_EQ(*CESEAM_STATIC_PTR(volatile std::uint8_t*, 0xA200B317UL), 0x90);
  *CESEAM_STATIC_PTR(volatile std::uint8_t*, 0xA200B501UL) = 0x02;
  EXPECT_EQ(view[0x501], 0x02);
}

// ---- delays --------------------------------------------------------------------

TEST_F(HwMapTest, OnlyTheFirstDelayMapsTheTimer) {
  std::uint64_t allocs = ceos::CallCount("VirtualAlloc");
  delayMs_(1);
  EXPECT_EQ(ceos::CallCount("VirtualAlloc"), allocs + 1);
  delayMs_(1);
  delayUs_(5);
  EXPECT_EQ(ceos::CallCount("VirtualAlloc"), allocs + 1);
}

TEST_F(HwMapTest, DelaysReturnAtOnceWhileTheTimerCannotBeMappedAndRetry) {
  std::uint64_t allocs = ceos::CallCount("VirtualAlloc");
  ceos::FailAlways("VirtualCopy");
  EXPECT_EQ(Elapsed([&] { delayMs_(3); }), 0u);
  EXPECT_EQ(Elapsed([&] { delayMs_(3); }), 0u);
  EXPECT_EQ(ceos::CallCount("VirtualAlloc"), allocs + 2);
  ceos::FailNever("VirtualCopy");
  EXPECT_GE(Elapsed([&] { delayMs_(3); }), 3000000u);
  EXPECT_EQ(ceos::CallCount("VirtualAlloc"), allocs + 3);
}

struct DelayCase {
  const char* name;
  std::uint32_t oscrStart;
  DWORD microseconds;
};

const std::array<DelayCase, 8> kDelayCases{{
    {"Zero", 0, 0},
    {"TenMicroseconds", 1000, 10},
    {"OneMillisecond", 0, 1000},
    {"ThreeMilliseconds", 123456, 3000},
    // A few ticks below the top: the wait crosses zero.
    {"AcrossTheWrap", 0xFFFFFFF0u, 10},
    {"LongWaitAcrossTheWrap", 0xFFFFFF00u, 20000},
    // Past the doubling steps: the wait ends at the next whole millisecond.
    {"HalfAMillisecond", 0, 500},
    {"OneAndAHalfMilliseconds", 777, 1500},
}};

class DelayTest : public HwMapTest, public ::testing::WithParamInterface<DelayCase> {};

// Virtual time of `ticks` ticks of the OS timer's 3.6864 MHz clock (rounded
// down): 288 ticks every 78,125 ns.
std::uint64_t TicksNs(std::uint64_t ticks) { return ticks * 78125 / 288; }

// A delay counts 4 ticks a microsecond, as the platform's delays do; at the
// counter's 3.6864 MHz it lasts those ticks' time, about 8.5 % more than it
// asks for, as on the device.  A delay of whole milliseconds ends on its tick
// (the timer's polls land there); one that ends within the polls' doubling
// steps (some 128 us) overshoots by at most a tick and one step (64 us); a
// longer one ends at the next whole millisecond.
TEST_P(DelayTest, LastsItsTicksAtTheCountersRate) {
  const DelayCase& c = GetParam();
  delayUs_(0);                  // maps the timer outside the measured wait
  board::SetOscr(c.oscrStart);  // also ends the polling run
  std::uint64_t ns = Elapsed([&] { delayUs_(c.microseconds); });
  std::uint64_t ticks = 4 * std::uint64_t{c.microseconds};
  EXPECT_GT(ns, TicksNs(ticks));  // more than 4n ticks have passed
  std::uint64_t end = TicksNs(ticks + 1) + 272 + 250;
  if (c.microseconds % 1000 != 0) {
    end = c.microseconds <= 100 ? end + 64000 : TicksNs((ticks / 4000 + 1) * 4000 + 1) + 272 + 250;
  }
  EXPECT_LE(ns, end);
}

INSTANTIATE_TEST_SUITE_P(Lengths, DelayTest, ::testing::ValuesIn(kDelayCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Delays made one after another with nothing in between are one polling run
// of the counter, but each starts its own loop from its own first reading:
// each lasts its ticks, and not a tick more.
TEST_F(HwMapTest, BackToBackDelaysLastTheirTicks) {
  delayUs_(0);
  for (DWORD ms : {3u, 3u, 1u, 3u, 2u, 1u, 1u, 3u}) {
    SCOPED_TRACE(ms);
    std::uint64_t ns = Elapsed([&] { delayMs_(ms); });
    EXPECT_GT(ns, TicksNs(4000 * ms));
    EXPECT_LE(ns, TicksNs(4000 * ms + 1) + 272 + 250);
  }
}

// The reading that follows a delay (the sampling's start of a silent
// stretch) comes from another instruction: it costs what a first read does,
// not a step of the delay's polling.
TEST_F(HwMapTest, TheReadingAfterADelayIsChargedAsAFirstRead) {
  delayMs_(3);
  DWORD ticks = 0;
  EXPECT_EQ(Elapsed([&] { EXPECT_TRUE(readTicks_(&ticks)); }), 250u);
}

// A delay's loop reads the counter with one instruction: a 3 ms delay takes
// its first reading, nine doubling steps and a read at each millisecond.  (A
// build that split the loop's read over several instructions would make
// every read a first one, some 13,000 for the delay.)
TEST_F(HwMapTest, AThreeMillisecondDelayTakesThirteenReads) {
  delayUs_(0);
  (void)board::PeekOscr();  // another access between
  board::StartAccessLog(true);
  delayMs_(3);
  board::StopAccessLog();
  std::size_t reads = 0;
  for (const board::Access& a : board::AccessLog()) reads += a.block == "ost" && !a.write;
  board::ClearAccessLog();
  EXPECT_EQ(reads, 1u + 9u + 3u);
}

TEST_F(HwMapTest, MillisecondDelayIsTheMicrosecondDelayOfAThousandTimes) {
  delayUs_(0);
  (void)board::PeekOscr();  // another access between, as the driver's delays have
  std::uint64_t ns = Elapsed([&] { delayMs_(3); });
  // 12,000 ticks: 3.2552 ms on the device's counter, and not a tick more.
  EXPECT_GT(ns, TicksNs(12000));
  EXPECT_LE(ns, TicksNs(12001) + 272 + 250);
}

TEST_F(HwMapTest, StallSpinsWithoutVirtualTimeAndSleepSleeps) {
  EXPECT_EQ(Elapsed([&] { stall_(1, TRUE); }), 0u);
  EXPECT_EQ(Elapsed([&] { stall_(0, TRUE); }), 0u);
  EXPECT_EQ(Elapsed([&] { stall_(25, FALSE); }), 25000000u);
}

}  // namespace
