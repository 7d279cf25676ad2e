// Status evaluation end to end: pins in, the battery API's record out, the
// shared page's power-source bytes and the forced suspend on the way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include "platform/driver_globals.h"
#include "voltmon_harness.h"

namespace voltmon_test {
namespace {

// Tests a status evaluation from input pins to the returned battery record, together with its side
// effects on GPIO directions, the shared page and power requests. Most tests set pins_, apply them
// to the board, boot the driver and call Refresh, whose result is compared with values worked out
// from the pins. Boot leaves the warm-up to be counted by the test, while after BootWarm the next
// Refresh already reports a record. Settings of the shared page are made before the boot, and pins
// may change between two evaluations to show what carries over.
bool AllZero(const SYSTEM_POWER_STATUS_EX2& r) {
  static const SYSTEM_POWER_STATUS_EX2 zero{};
  return std::memcmp(&r, &zero, sizeof r) == 0;
}

using EvaluateTest = VoltmonTest;

TEST_F(EvaluateTest, WarmUpThenTheRecordReportsThePins) {
  pins_ = Pins{.ac = true, .charging = false, .code = 5, .suspend = false};
  ApplyPins(pins_);
  Boot();  // Init's refresh is the first of the 20 warm-up calls
  // Init's refresh and these 19 make up the 20 warm-up calls, which return an all-zero record. The
  // call after them is the first to report anything.
  for (int i = 0; i < 19; ++i) EXPECT_TRUE(AllZero(driver_->Refresh())) << "warm-up call " << i;
  const SYSTEM_POWER_STATUS_EX2 r = driver_->Refresh();
  EXPECT_EQ(r.ACLineStatus, AC_LINE_ONLINE);
  EXPECT_EQ(r.BatteryFlag, BATTERY_FLAG_HIGH);
  // Five sevenths of 100 is 71.4, and the fraction is cut off.
  EXPECT_EQ(r.BatteryLifePercent, 71);
  EXPECT_EQ(r.Reserved1, 0);
  EXPECT_EQ(r.BatteryLifeTime, BATTERY_LIFE_UNKNOWN);
  EXPECT_EQ(r.BatteryFullLifeTime, BATTERY_LIFE_UNKNOWN);
  EXPECT_EQ(r.BackupBatteryFlag, BATTERY_FLAG_HIGH);
  EXPECT_EQ(r.BackupBatteryLifePercent, 101) << "from the initial reading 584";
  EXPECT_EQ(r.BackupBatteryLifeTime, BATTERY_LIFE_UNKNOWN);
  EXPECT_EQ(r.BackupBatteryFullLifeTime, BATTERY_LIFE_UNKNOWN);
  EXPECT_EQ(r.BatteryVoltage, 2u);
  EXPECT_EQ(r.BatteryCurrent, 0u);
  EXPECT_EQ(r.BackupBatteryVoltage, 0u);
  EXPECT_EQ(r.BatteryChemistry, BATTERY_CHEMISTRY_LION);
}

TEST_F(EvaluateTest, InitialisationSetsTheLineDirections) {
  BootWarm();
  driver_->Refresh();
  for (unsigned pin : {23u, 24u, 25u, 26u, 44u, 65u}) EXPECT_FALSE(board::PinIsOutput(pin)) << pin;
  // These two lines must be outputs and must also be driven low, so direction and level are both
  // checked.
  for (unsigned pin : {56u, 73u}) {
    EXPECT_TRUE(board::PinIsOutput(pin)) << pin;
    EXPECT_FALSE(board::PinLevel(pin)) << pin;
  }
}

constexpr std::uint32_t kGpioBase = 0xA7000000;
// A set bit in a GPDR register makes its line an output. Each register covers 32 lines, so bit 0
// stands for GPIO0, GPIO32 and GPIO64 in turn.
constexpr std::uint32_t kGpdr0 = 0x0C, kGpdr1 = 0x10, kGpdr2 = 0x14;
// Writing a 1 to a GPSR register sets that output high, and bits written as 0 leave their lines
// alone.
constexpr std::uint32_t kGpsr0 = 0x18, kGpsr1 = 0x1C;

void WriteGpio(std::uint32_t offset, std::uint32_t value) {
  // The offset is in bytes, so it is added to the base before the cast. Added to a ULONG pointer
  // it would be scaled by four.
  WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(static_cast<ULONG_PTR>(kGpioBase + offset)),
                       value);
}

// Other drivers own the other lines: the layer's direction changes are
// read-modify-writes of its own bits, whatever the others' directions are.
struct DirectionCase {
  const char* name;
  std::uint32_t others0;  // GPDR0 bits 0-27 (28-31 are the AC-link's, left as set up)
  std::uint32_t others1;
  std::uint32_t others2;
};

// GoogleTest finds this overload through the parameter's namespace and prints the case name
// instead of the raw bytes of the struct.
[[maybe_unused]] void PrintTo(const DirectionCase& c, std::ostream* os) { *os << c.name; }

class DirectionTest : public VoltmonTest, public ::testing::WithParamInterface<DirectionCase> {};

TEST_P(DirectionTest, OnlyTheLayersOwnBitsChange) {
  const DirectionCase& c = GetParam();
  // Bits 28 to 31 are taken from the current register, so the test itself does not disturb the
  // AC-link directions.
  const std::uint32_t gpdr0 = (board::PeekGpio(kGpdr0) & 0xF0000000u) | (c.others0 & 0x0FFFFFFFu);
  WriteGpio(kGpdr0, gpdr0);
  WriteGpio(kGpdr1, c.others1);
  WriteGpio(kGpdr2, c.others2);
  BootWarm();
  driver_->Refresh();
  // 0x07800000 is bits 23 to 26. All other bits must equal what was written above, so a plain
  // overwrite of the register would fail here.
  EXPECT_EQ(board::PeekGpio(kGpdr0), gpdr0 & ~0x07800000u) << "GPIO23-26 inputs";
  // GPIO44 is bit 12 of this bank and GPIO56 bit 24: 44 - 32 and 56 - 32.
  EXPECT_EQ(board::PeekGpio(kGpdr1), (c.others1 & ~0x00001000u) | 0x01000000u)
      << "GPIO44 input, GPIO56 output";
  // GPIO65 is bit 1 of the third bank and GPIO73 bit 9.
  EXPECT_EQ(board::PeekGpio(kGpdr2), (c.others2 & ~0x00000002u) | 0x00000200u)
      << "GPIO65 input, GPIO73 output";
}

// All outputs shows that the input bits get cleared, all inputs that the output bits get set. The
// alternating pattern catches a change that spills into a neighbouring bit.
INSTANTIATE_TEST_SUITE_P(
    Others, DirectionTest,
    ::testing::Values(DirectionCase{"AllOutputs", 0xFFFFFFFF, 0xFFFFFFFF, 0x001FFFFF},
                      DirectionCase{"AllInputs", 0, 0, 0},
                      DirectionCase{"Alternating", 0x0AAAAAAA, 0x55555555, 0x000AAAAA}),
    [](const auto& info) { return std::string(info.param.name); });

// Another driver turns one of the layer's lines around between two
// evaluations; the next evaluation reads and drives them as it must.
enum class Takeover { kAcLineOutputHigh, kGpio56Input, kGpio56DrivenHigh };

struct TakeoverCase {
  const char* name;
  Takeover what;
};

[[maybe_unused]] void PrintTo(const TakeoverCase& c, std::ostream* os) { *os << c.name; }

class TakeoverTest : public VoltmonTest, public ::testing::WithParamInterface<TakeoverCase> {};

TEST_P(TakeoverTest, TheNextEvaluationPutsItRight) {
  pins_.ac = true;  // GPIO23 held low by the board
  ApplyPins(pins_);
  BootWarm();
  // Proves that the line reads as online before it is interfered with, so a later difference comes
  // from the takeover.
  ASSERT_EQ(driver_->Refresh().ACLineStatus, AC_LINE_ONLINE);
  switch (GetParam().what) {
    case Takeover::kAcLineOutputHigh:
      // The level is set before the direction, so GPIO23 is already high when it becomes an
      // output.
      WriteGpio(kGpsr0, 0x00800000);
      WriteGpio(kGpdr0, board::PeekGpio(kGpdr0) | 0x00800000);
      break;
    case Takeover::kGpio56Input:
      // Clears bit 24 alone, which turns GPIO56 into an input and leaves the other directions in
      // place.
      WriteGpio(kGpdr1, board::PeekGpio(kGpdr1) & ~0x01000000u);
      break;
    case Takeover::kGpio56DrivenHigh:
      // Raises GPIO56 without touching its direction, so the evaluation has to restore the level
      // as well.
      WriteGpio(kGpsr1, 0x01000000);
      break;
  }
  // External power is signalled by a low GPIO23. Read while still driven high as an output, it
  // would look offline, so the evaluation must make it an input again before reading it.
  EXPECT_EQ(driver_->Refresh().ACLineStatus, AC_LINE_ONLINE) << "read the line as an output";
  EXPECT_FALSE(board::PinIsOutput(23));
  EXPECT_TRUE(board::PinIsOutput(56));
  EXPECT_FALSE(board::PinLevel(56));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TakeoverTest,
    ::testing::Values(TakeoverCase{"AcLineTurnedOutputHigh", Takeover::kAcLineOutputHigh},
                      TakeoverCase{"Gpio56TurnedInput", Takeover::kGpio56Input},
                      TakeoverCase{"Gpio56DrivenHigh", Takeover::kGpio56DrivenHigh}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EvaluateTest, FailedMappingIsRetriedByTheNextCall) {
  ceos::FailNth("VirtualCopy", 1);  // the GPIO view of Init's refresh
  Boot();
  // That is 20 empty records after Init, against 19 when the mapping succeeds. The failed refresh
  // does not count towards the warm-up, which starts with the next call.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(AllZero(driver_->Refresh())) << i;
  EXPECT_EQ(driver_->Refresh().BatteryChemistry, BATTERY_CHEMISTRY_LION);
}

// ---- main level ----------------------------------------------------------------

struct LevelCase {
  const char* name;
  unsigned code;
  BYTE percent;
  DWORD volts;
  BYTE flag;
  // The value expected in the page's critical byte after the evaluation: 1 for codes 0 and 1,
  // otherwise 0.
  BYTE critical;
};

class MainLevelTest : public VoltmonTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(MainLevelTest, CodeGivesPercentVoltsFlagAndCritical) {
  const LevelCase& c = GetParam();
  pins_.code = c.code;
  ApplyPins(pins_);
  // The byte starts as the opposite of what is expected, so the evaluation has to write it in both
  // directions: set it for low codes and clear it for the rest.
  board::SetPageByte(DG_MAIN_BATTERY_CRITICAL, c.critical ? 0 : 1);
  BootWarm();
  const SYSTEM_POWER_STATUS_EX2 r = driver_->Refresh();
  EXPECT_EQ(r.BatteryLifePercent, c.percent);
  EXPECT_EQ(r.BatteryVoltage, c.volts);
  EXPECT_EQ(r.BatteryFlag, c.flag);
  EXPECT_EQ(r.ACLineStatus, AC_LINE_OFFLINE);
  EXPECT_EQ(board::PageByte(DG_MAIN_BATTERY_CRITICAL), c.critical);
}

// The percentage is code * 100 / 7 with the fraction cut: code 2 gives 28.57 and so 28, code 6
// gives 85.71 and so 85. The flag changes from 4 (critical) to 2 (low) at code 2 and to 1 (high)
// at code 4.
INSTANTIATE_TEST_SUITE_P(
    Codes, MainLevelTest,
    ::testing::Values(LevelCase{"Code0", 0, 0, 0, 4, 1}, LevelCase{"Code1", 1, 14, 0, 4, 1},
                      LevelCase{"Code2", 2, 28, 1, 2, 0}, LevelCase{"Code3", 3, 42, 1, 2, 0},
                      LevelCase{"Code4", 4, 57, 2, 1, 0}, LevelCase{"Code5", 5, 71, 2, 1, 0},
                      LevelCase{"Code6", 6, 85, 3, 1, 0}, LevelCase{"Code7", 7, 100, 4, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- SuppressLowFlag with the main level ------------------------------------

struct SuppressCase {
  const char* name;
  unsigned code;
  bool ac;
  // Any non-zero value suppresses, which the case with 0x80 covers.
  BYTE suppress;
  BYTE flag;  // after an earlier evaluation that left 4 (code 0, on battery)
};

class SuppressMainTest : public VoltmonTest, public ::testing::WithParamInterface<SuppressCase> {};

TEST_P(SuppressMainTest, LowRangeLeavesTheFlagUnwritten) {
  const SuppressCase& c = GetParam();
  board::SetPageByte(DG_SUPPRESS_LOW_FLAG, c.suppress);
  pins_.code = 0;
  ApplyPins(pins_);
  BootWarm();
  // Leaves 4 behind as the previous flag. It also shows that suppression does not affect the
  // critical range, since the byte is already set here.
  ASSERT_EQ(driver_->Refresh().BatteryFlag, BATTERY_FLAG_CRITICAL);
  pins_.code = c.code;
  pins_.ac = c.ac;
  ApplyPins(pins_);
  EXPECT_EQ(driver_->Refresh().BatteryFlag, c.flag);
}

// Suppression concerns codes 2 and 3, the low range. On battery the flag left by the previous
// evaluation stays, here 4. On external power the result is 1, not that earlier 4. Codes 1 and 4
// lie just outside the range and report their usual flags.
INSTANTIATE_TEST_SUITE_P(
    Cases, SuppressMainTest,
    ::testing::Values(SuppressCase{"Code2OnBatterySuppressedKeepsPrevious", 2, false, 1, 4},
                      SuppressCase{"Code3OnBatterySuppressedKeepsPrevious", 3, false, 0x80, 4},
                      SuppressCase{"Code2OnAcSuppressedStaysHigh", 2, true, 1, 1},
                      SuppressCase{"Code3OnAcSuppressedStaysHigh", 3, true, 1, 1},
                      SuppressCase{"Code2OnBatteryNotSuppressed", 2, false, 0, 2},
                      SuppressCase{"Code3OnAcNotSuppressed", 3, true, 0, 2},
                      SuppressCase{"Code4SuppressedIsHigh", 4, false, 1, 1},
                      SuppressCase{"Code1SuppressedIsCritical", 1, false, 1, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- charging ------------------------------------------------------------------

TEST_F(EvaluateTest, ChargingOnExternalPowerReplacesEveryLevelFlag) {
  pins_.ac = true;
  pins_.charging = true;
  ApplyPins(pins_);
  BootWarm();
  // The codes run through the critical, low and high ranges. The comparison is with the whole flag
  // byte, so the charging flag stands alone and is not combined with a level flag.
  for (unsigned code = 0; code < 8; ++code) {
    pins_.code = code;
    ApplyPins(pins_);
    const SYSTEM_POWER_STATUS_EX2 r = driver_->Refresh();
    EXPECT_EQ(r.BatteryFlag, BATTERY_FLAG_CHARGING) << code;
    EXPECT_EQ(r.ACLineStatus, AC_LINE_ONLINE) << code;
  }
}

TEST_F(EvaluateTest, ChargingLineWithoutExternalPowerChangesNothing) {
  // One code from each flag range: critical, low and high.
  for (unsigned code : {0u, 2u, 7u}) {
    SCOPED_TRACE(code);
    pins_ = Pins{.ac = false, .charging = false, .code = code, .suspend = false};
    ApplyPins(pins_);
    BootWarm();
    const SYSTEM_POWER_STATUS_EX2 idle = driver_->Refresh();
    pins_.charging = true;
    ApplyPins(pins_);
    const SYSTEM_POWER_STATUS_EX2 low = driver_->Refresh();
    // The complete records are compared, so a charging line without external power may not alter
    // any field.
    EXPECT_EQ(std::memcmp(&idle, &low, sizeof idle), 0);
    // Ends this round's driver, so that the next code is tested with a freshly booted one.
    driver_.reset();
  }
}

// ---- the shared page -------------------------------------------------------------

struct PageCase {
  const char* name;
  bool ac;
  BYTE flagsBefore;
  BYTE holdBefore;
  BYTE flagsAfter;
  BYTE lastAcAfter;
};

class PowerSourcePageTest : public VoltmonTest, public ::testing::WithParamInterface<PageCase> {};

// The expected bytes differ from the starting ones in bit 0x10 alone, which is set on battery and
// cleared on external power: 0xE5 becomes 0xF5, and 0xFA becomes 0xEA.
TEST_P(PowerSourcePageTest, OnlyTheNamedBitsChange) {
  const PageCase& c = GetParam();
  pins_.ac = c.ac;
  ApplyPins(pins_);
  board::SetPageByte(DG_POWER_SOURCE_FLAGS, c.flagsBefore);
  board::SetPageByte(DG_BACKLIGHT_HOLD_FLAGS, c.holdBefore);
  // With 1 as the last state, an online line is no transition, so the plug-in handling cannot
  // change the flags or the hold byte. On battery the evaluation brings it down to 0.
  board::SetPageByte(DG_LAST_AC_LINE_STATE, 1);  // no plug-in
  BootWarm();
  // Repeated so that an evaluation which toggled a bit, or drifted from its own earlier result,
  // would be caught.
  for (int i = 0; i < 3; ++i) driver_->Refresh();
  EXPECT_EQ(board::PageByte(DG_POWER_SOURCE_FLAGS), c.flagsAfter);
  EXPECT_EQ(board::PageByte(DG_BACKLIGHT_HOLD_FLAGS), c.holdBefore);
  EXPECT_EQ(board::PageByte(DG_LAST_AC_LINE_STATE), c.lastAcAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PowerSourcePageTest,
    ::testing::Values(PageCase{"OnBatteryKeepsLowNibble", false, 0x0F, 0xEF, 0x1F, 0},
                      PageCase{"OnBatteryKeepsPolicyAndPlugged", false, 0xE5, 0xFF, 0xF5, 0},
                      PageCase{"OnAcKeepsLowNibble", true, 0x1F, 0xEF, 0x0F, 1},
                      PageCase{"OnAcKeepsPolicyAndPlugged", true, 0xFA, 0x10, 0xEA, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- forced suspend --------------------------------------------------------------

TEST_F(EvaluateTest, SuspendLineLowRequestsASuspendEachTimeAndCompletesTheRecord) {
  pins_.suspend = true;
  pins_.code = 6;
  ApplyPins(pins_);
  BootWarm();
  EXPECT_THAT(ceos::PowerRequests(), ::testing::IsEmpty()) << "none during the warm-up";

  // The request comes before the level lines are read.
  std::size_t logAtRequest = 0;
  ceos::SetPowerStateHandler([&](const ceos::PowerRequest&) {
    // Each request overwrites the position, so after the loop it marks where the log stood at the
    // last request.
    logAtRequest = BlockLog("gpio").size();
    // The handler reports success without suspending anything, so the evaluation goes on and the
    // record can be checked.
    return DWORD{ERROR_SUCCESS};
  });
  board::StartAccessLog();
  for (int i = 0; i < 3; ++i) {
    const SYSTEM_POWER_STATUS_EX2 r = driver_->Refresh();
    // Code 6 gives 85.71, cut to 85. The request does not cut the evaluation short: level, flag
    // and chemistry are filled in as usual.
    EXPECT_EQ(r.BatteryLifePercent, 85);
    EXPECT_EQ(r.BatteryFlag, BATTERY_FLAG_HIGH);
    EXPECT_EQ(r.BatteryChemistry, BATTERY_CHEMISTRY_LION);
  }
  const auto requests = ceos::PowerRequests();
  // One request per evaluation: the line stays low, and each call asks again rather than only the
  // first.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& req : requests) {
    // No named power state is passed; the suspend is asked for through the flags, with the force
    // option.
    EXPECT_TRUE(req.state.empty());
    EXPECT_EQ(req.flags, POWER_STATE_SUSPEND);
    EXPECT_EQ(req.options, POWER_FORCE);
  }
  const auto gpio = BlockLog("gpio");
  std::size_t levelReadsAfter = 0;
  // Counts the reads of GPLR0, at offset 0x00, from the last request onwards. Had the level been
  // read before the request, fewer than three would remain.
  for (std::size_t i = logAtRequest; i < gpio.size(); ++i)
    if (!gpio[i].write && gpio[i].offset == 0x00) ++levelReadsAfter;
  EXPECT_EQ(levelReadsAfter, 3u) << "GPLR0's level reads follow the last request";
  // The handler writes to a local variable of this test, so it must not outlive it.
  ceos::SetPowerStateHandler(nullptr);

  pins_.suspend = false;
  ApplyPins(pins_);
  // Drops the three earlier requests, so the list shows only what the evaluation with the line
  // released adds.
  ceos::ClearPowerRequests();
  driver_->Refresh();
  EXPECT_THAT(ceos::PowerRequests(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace voltmon_test
