// The OS timer (counter rate, start value, the busy time its polls charge)
// and PWM unit 0.
#include <board/board.h>
#include <board/testing.h>
#include <ceos/backend.h>
#include <ceseam/platform.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace {

volatile ULONG* Ost(std::uint32_t offset) {
  return reinterpret_cast<volatile ULONG*>(0xA6C00000UL + offset);
}
volatile ULONG* Pwm(std::uint32_t offset) {
  return reinterpret_cast<volatile ULONG*>(0xA6E00000UL + offset);
}
constexpr std::uint32_t OSMR0 = 0x00, OSMR3 = 0x0C, OSCR = 0x10, OSSR = 0x14, OWER = 0x18,
                        OIER = 0x1C;

class OstTest : public board::testing::SystemTest {};

// The PXA25x's OS timer clock: 3.6864 MHz, 288 ticks every 78,125 ns.
struct RateCase {
  const char* name;
  std::uint64_t ns;  // virtual time since the counter was set to 1000
  std::uint32_t counter;
};

class OstRateTest : public OstTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(OstRateTest, CountsAt3Point6864MHzFromItsStartValue) {
  board::SetOscr(1000);
  ceos::Advance(GetParam().ns);
  EXPECT_EQ(board::PeekOscr(), GetParam().counter);
}

INSTANTIATE_TEST_SUITE_P(
    Times, OstRateTest,
    ::testing::Values(RateCase{"Start", 0, 1000}, RateCase{"JustBeforeTheFirstTick", 271, 1000},
                      RateCase{"FirstTick", 272, 1001},
                      RateCase{"OneMicrosecond", 1000, 1003},  // 3.6864 ticks
                      RateCase{"OnePeriod", 78125, 1288},
                      RateCase{"OneMillisecond", 1000000, 4686},  // 3686.4 ticks
                      RateCase{"OneSecond", 1000000000, 3687400},
                      // A week: 2,229,534,720,000 ticks, taken modulo 2^32.
                      RateCase{"OneWeek", 604800ull * 1000000000ull,
                               static_cast<std::uint32_t>(1000 + 2229534720000ull)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OstTest, CounterWrapsModulo2To32) {
  board::SetOscr(0xFFFFFFFE);
  ceos::Advance(1000);
  EXPECT_EQ(board::PeekOscr(), 1u);
}

TEST_F(OstTest, WritingOscrSetsTheCounter) {
  WRITE_REGISTER_ULONG(Ost(OSCR), 77);
  EXPECT_EQ(board::PeekOscr(), 77u);
}

// OSCR reads from two instructions of the test, as a delay makes them: the
// first reading, then the loop.  Out of line, not tail calls and not folded
// into one (the assembler comments differ), so each is one instruction
// whatever the optimiser does to the loops that call them.
template <int kSite>
[[gnu::noinline]] std::uint32_t ReadAt() {
  const std::uint32_t reading = READ_REGISTER_ULONG(Ost(OSCR));
  __asm__ __volatile__("# OSCR read site %c1" : : "r"(reading), "i"(kSite) : "memory");
  return reading;
}
std::uint32_t FirstReading() { return ReadAt<1>(); }
std::uint32_t LoopReading() { return ReadAt<2>(); }

// Virtual time of `ticks` ticks of the counter's 3.6864 MHz clock, rounded up
// to the instant the counter shows them.
std::uint64_t NsForTicks(std::uint64_t ticks) { return (ticks * 78125 + 287) / 288; }

// How much virtual time each OSCR read of a polling run charges: a doubling
// step up to 64 us, then straight to each mark.
TEST_F(OstTest, PollingRunDoublesToTheCapThenGoesFromMarkToMark) {
  const std::uint64_t t0 = ceos::NowNs();
  const std::uint32_t first = FirstReading();
  EXPECT_EQ(ceos::NowNs() - t0, 250u);
  const std::array<std::uint64_t, 9> steps{250, 500, 1000, 2000, 4000, 8000, 16000, 32000, 64000};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::uint64_t before = ceos::NowNs();
    (void)LoopReading();
    EXPECT_EQ(ceos::NowNs() - before, steps[i]) << "read " << i;
  }
  // The counter started at 0 with the clock: a mark is shown from the first
  // instant of its tick.
  for (std::uint32_t k = 1; k <= 3; ++k) {
    EXPECT_EQ(LoopReading() - first, 4000 * k + 1);
    EXPECT_EQ(ceos::NowNs(), NsForTicks(first + 4000 * k + 1)) << "mark " << k;
  }
}

// A read by another instruction starts the next loop, whose wait may count
// from the reading before it: the read after a wait (the sampling's start of
// a silent stretch) is charged as a first read, and a wait that follows
// another counts its marks from its own first reading.
TEST_F(OstTest, AReadByAnotherInstructionStartsTheNextLoop) {
  const std::uint32_t first = FirstReading();
  while (LoopReading() - first <= 12000) {
  }
  std::uint64_t before = ceos::NowNs();
  const std::uint32_t second = FirstReading();
  EXPECT_EQ(ceos::NowNs() - before, 250u) << "the read after the wait";
  std::uint32_t reading;
  do {
    reading = LoopReading();
  } while (reading - second <= 8000);
  EXPECT_EQ(reading - second, 8001u) << "the second wait ends on its own tick";
  EXPECT_EQ(ceos::NowNs(), NsForTicks(second + 8001));
}

// A polling run never steps over its first reading plus 4000k + 1: the first
// reading past each such mark shows the mark itself, also across the wrap.
struct LandingCase {
  const char* name;
  std::uint32_t counterStart;
};

const std::array<LandingCase, 3> kLandings{{
    {"FromZero", 0},
    {"MidTick", 12345},
    {"AcrossTheWrap", 0xFFFFF000u},
}};

class LandingTest : public OstTest, public ::testing::WithParamInterface<LandingCase> {};

TEST_P(LandingTest, EachMarkIsRead) {
  board::SetOscr(GetParam().counterStart);
  ceos::Advance(100);  // start the run part-way through a tick
  const std::uint32_t first = FirstReading();
  std::uint32_t mark = 4001;
  int reads = 0;
  while (mark <= 5 * 4000 + 1) {
    const std::uint32_t past = LoopReading() - first;
    ++reads;
    ASSERT_LE(past, mark) << "stepped over the mark";
    if (past == mark) mark += 4000;
  }
  // Nine doubling steps, then one read a mark, where 64 us steps would take
  // some 20 a mark and 8 us steps 136.
  EXPECT_EQ(reads, 9 + 5);
}

INSTANTIATE_TEST_SUITE_P(Marks, LandingTest, ::testing::ValuesIn(kLandings),
                         [](const auto& info) { return std::string(info.param.name); });

struct BreakCase {
  const char* name;
  void (*interrupt)();
};

const std::array<BreakCase, 3> kBreaks{{
    {"AnotherRegisterAccess", [] { (void)READ_REGISTER_ULONG(Pwm(0)); }},
    {"TheClockMovedMeanwhile", [] { ceos::Advance(1); }},
    {"TheCounterWasSet", [] { board::SetOscr(5); }},
}};

class PollBreakTest : public OstTest, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(PollBreakTest, StartsANewRun) {
  for (int i = 0; i < 6; ++i) (void)READ_REGISTER_ULONG(Ost(OSCR));
  GetParam().interrupt();
  std::uint64_t before = ceos::NowNs();
  (void)READ_REGISTER_ULONG(Ost(OSCR));
  EXPECT_EQ(ceos::NowNs() - before, 250u);
}

INSTANTIATE_TEST_SUITE_P(Interruptions, PollBreakTest, ::testing::ValuesIn(kBreaks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OstTest, OtherRegistersHoldWhatTheRulesAllow) {
  WRITE_REGISTER_ULONG(Ost(OSMR0), 0x1234);
  WRITE_REGISTER_ULONG(Ost(OSMR3), 0x5678);
  EXPECT_EQ(READ_REGISTER_ULONG(Ost(OSMR0)), 0x1234u);
  EXPECT_EQ(READ_REGISTER_ULONG(Ost(OSMR3)), 0x5678u);
  WRITE_REGISTER_ULONG(Ost(OIER), 0xFF);
  EXPECT_EQ(READ_REGISTER_ULONG(Ost(OIER)), 0xFu);
  WRITE_REGISTER_ULONG(Ost(OWER), 1);
  WRITE_REGISTER_ULONG(Ost(OWER), 0);  // the watchdog enable can only be set
  EXPECT_EQ(READ_REGISTER_ULONG(Ost(OWER)), 1u);
  WRITE_REGISTER_ULONG(Ost(OSSR), 0xF);  // write-one-to-clear of nothing set
  EXPECT_EQ(READ_REGISTER_ULONG(Ost(OSSR)), 0u);
}

class PwmTest : public board::testing::BoardTest {};

TEST_F(PwmTest, RegistersHoldWhatIsWrittenAndShowAsTheUnitsState) {
  WRITE_REGISTER_ULONG(Pwm(0x0), READ_REGISTER_ULONG(Pwm(0x0)) | 0x3F);
  WRITE_REGISTER_ULONG(Pwm(0x8), READ_REGISTER_ULONG(Pwm(0x8)) | 0x12B);
  WRITE_REGISTER_ULONG(Pwm(0x4), 0);
  WRITE_REGISTER_ULONG(Pwm(0x4), READ_REGISTER_ULONG(Pwm(0x4)) | 0x3FFF);
  board::PwmState s = board::Pwm0();
  EXPECT_EQ(s.ctrl, 0x3Fu);
  EXPECT_EQ(s.period, 0x12Bu);
  EXPECT_EQ(s.duty, 0x3FFFu);
  board::Reset();
  EXPECT_EQ(board::Pwm0().duty, 0u);
}

}  // namespace
