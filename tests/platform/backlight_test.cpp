// The backlight hand-off at a plug-in of external power: once per
// transition, gated by the request, the hold bit and the policy bit, and the
// PWM and GPIO51 programmed in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/driver_globals.h"
#include "voltmon_harness.h"

namespace voltmon_test {
namespace {

// Tests when plugging in external power restores the backlight, and which register accesses that
// takes. The tests first evaluate on battery, which leaves the last AC line state at 0, then raise
// the AC input and evaluate again with the access log running, so that the log covers the plug-in
// alone. One suite varies the request, hold and policy bytes of the shared page. The others keep
// those bytes favourable and look at the order, spacing and values of the PWM and GPIO accesses.
constexpr std::uint32_t kPwmCtrl = 0x00, kPwmDuty = 0x04, kPwmPeriod = 0x08;
constexpr std::uint32_t kGpdr1 = 0x10, kGpcr1 = 0x28;
// GPIO51 is bit 19 of the second bank, which starts at GPIO32: 51 - 32 = 19, and 1 << 19 is
// 0x00080000.
constexpr std::uint32_t kGpio51 = 0x00080000;

struct PlugInCase {
  const char* name;
  BYTE request;
  BYTE hold;    // BacklightHoldFlags
  BYTE policy;  // PowerSourceFlags before the plug-in
  bool restores;
};

class PlugInTest : public VoltmonTest, public ::testing::WithParamInterface<PlugInCase> {};

TEST_P(PlugInTest, RestoreFollowsRequestHoldAndPolicy) {
  const PlugInCase& c = GetParam();
  board::SetPageByte(DG_BACKLIGHT_RESTORE_REQUEST, c.request);
  board::SetPageByte(DG_BACKLIGHT_HOLD_FLAGS, c.hold);
  board::SetPageByte(DG_POWER_SOURCE_FLAGS, c.policy);
  board::SetBacklightLevel(0x3FF);
  BootWarm();
  driver_->Refresh();  // on battery
  // A plug-in is the step from 0 here to an online line, so without this 0 the second evaluation
  // would have no transition to act on.
  ASSERT_EQ(board::PageByte(DG_LAST_AC_LINE_STATE), 0);

  pins_.ac = true;
  ApplyPins(pins_);
  board::StartAccessLog();
  driver_->Refresh();
  const auto pwm = BlockLog("pwm");
  if (c.restores) {
    EXPECT_FALSE(pwm.empty());
    EXPECT_EQ(board::PageByte(DG_BACKLIGHT_RESTORE_REQUEST), 0);
    // A restore consumes the request and leaves GPIO51 as an output driven low.
    EXPECT_FALSE(board::PinLevel(51));
    EXPECT_TRUE(board::PinIsOutput(51));
  } else {
    EXPECT_THAT(pwm, ::testing::IsEmpty());
    // A refused restore keeps the request byte exactly as it was and does not turn GPIO51 into an
    // output.
    EXPECT_EQ(board::PageByte(DG_BACKLIGHT_RESTORE_REQUEST), c.request);
    EXPECT_FALSE(board::PinIsOutput(51));
  }
  // Every plug-in is marked, restored or not.
  EXPECT_EQ(board::PageByte(DG_POWER_SOURCE_FLAGS) & PSF_AC_PLUGGED, PSF_AC_PLUGGED);
  EXPECT_EQ(board::PageByte(DG_POWER_SOURCE_FLAGS) & PSF_ON_BATTERY, 0);
  EXPECT_EQ(board::PageByte(DG_LAST_AC_LINE_STATE), 1);

  // The next evaluation on external power is no plug-in.
  board::SetPageByte(DG_BACKLIGHT_RESTORE_REQUEST, 1);
  // This also wipes PSF_AC_PLUGGED, so the last check can tell whether the evaluation sets it
  // again. Request and policy would both allow a restore, which leaves the missing transition as
  // the only reason for none.
  board::SetPageByte(DG_POWER_SOURCE_FLAGS, PSF_RESTORE_ON_AC);
  board::ClearAccessLog();
  driver_->Refresh();
  EXPECT_THAT(BlockLog("pwm"), ::testing::IsEmpty());
  EXPECT_EQ(board::PageByte(DG_BACKLIGHT_RESTORE_REQUEST), 1);
  EXPECT_EQ(board::PageByte(DG_POWER_SOURCE_FLAGS) & PSF_AC_PLUGGED, 0) << "not marked again";
}

// The request counts when non-zero, as 0x80 shows. 0xEF sets every hold bit except 0x10 and does
// not stop the restore, whereas BACKLIGHT_HOLD does. The policy bit for battery has no say at a
// plug-in.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlugInTest,
    ::testing::Values(
        PlugInCase{"RequestAndPolicyOnAcRestores", 1, 0x00, PSF_RESTORE_ON_AC, true},
        PlugInCase{"OtherHoldBitsDoNotHold", 0x80, 0xEF, PSF_RESTORE_ON_AC | 0x0F, true},
        PlugInCase{"PolicyOnAcClearKeepsRequest", 1, 0x00, 0x00, false},
        PlugInCase{"PolicyOnBatteryHasNoEffect", 1, 0x00, PSF_RESTORE_ON_BATTERY, false},
        PlugInCase{"HoldKeepsRequest", 1, BACKLIGHT_HOLD, PSF_RESTORE_ON_AC, false},
        PlugInCase{"NoRequestNoRestore", 0, 0x00, PSF_RESTORE_ON_AC, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Shares the steps that lead to a permitted restore and returns the accesses that belong to it,
// for any backlight level.
class BacklightTest : public VoltmonTest {
 protected:
  // On battery first, then a plug-in with a restore wanted and allowed.
  std::vector<board::Access> PlugInWithRestore(std::uint16_t level) {
    board::SetPageByte(DG_BACKLIGHT_RESTORE_REQUEST, 1);
    board::SetPageByte(DG_POWER_SOURCE_FLAGS, PSF_RESTORE_ON_AC);
    board::SetBacklightLevel(level);
    BootWarm();
    driver_->Refresh();
    pins_.ac = true;
    ApplyPins(pins_);
    board::StartAccessLog();
    driver_->Refresh();
    board::StopAccessLog();
    std::vector<board::Access> out;
    // An evaluation also touches GPIO registers for its other lines. GPIO accesses before the
    // first PWM access are dropped, and after it only those to GPDR1 and GPCR1 are kept, so the
    // result is the restore sequence by itself.
    bool restoring = false;
    for (const auto& a : board::AccessLog()) {
      restoring = restoring || a.block == "pwm";
      if (a.block == "pwm" ||
          (restoring && a.block == "gpio" && (a.offset == kGpdr1 || a.offset == kGpcr1)))
        out.push_back(a);
    }
    return out;
  }
};

TEST_F(BacklightTest, RestoreProgramsThePwmThenDrivesGpio51Low) {
  // The registers start with known non-zero contents. The duty's 0x123 must leave no trace, since
  // the sequence writes 0 before the final value.
  WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(0xA6E00000UL), 0x40);
  WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(0xA6E00008UL), 0x400);
  WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(0xA6E00004UL), 0x123);
  const auto log = PlugInWithRestore(0x3FF);
  struct Expected {
    std::string_view block;
    std::uint32_t offset;
    bool write;
    std::uint32_t value;  // for writes
  };
  // Control and period are each read before they are written. The duty is set to 0, read back, and
  // then set to 0x3FF >> 2 = 0xFF. GPIO51 becomes an output only after the PWM is programmed.
  const Expected order[] = {
      {"pwm", kPwmCtrl, false, 0},
      {"pwm", kPwmCtrl, true, 0x7F},
      {"pwm", kPwmPeriod, false, 0},
      {"pwm", kPwmPeriod, true, 0x52B},
      {"pwm", kPwmDuty, true, 0},
      {"pwm", kPwmDuty, false, 0},
      {"pwm", kPwmDuty, true, 0xFF},
      {"gpio", kGpdr1, false, 0},
      {"gpio", kGpdr1, true, kGpio51},
      // GPCR1 is write-only: GPIO51's bit alone, no read.
      {"gpio", kGpcr1, true, kGpio51},
  };
  ASSERT_EQ(log.size(), std::size(order));
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].block, order[i].block);
    EXPECT_EQ(log[i].offset, order[i].offset);
    EXPECT_EQ(log[i].write, order[i].write);
    // Values of reads are not compared, only their place in the sequence.
    if (!order[i].write) continue;
    // GPDR1 also holds the directions of other lines, so only GPIO51's bit is checked there. Other
    // writes must match in full.
    if (order[i].block == "gpio" && order[i].offset == kGpdr1)
      EXPECT_EQ(log[i].value & kGpio51, kGpio51);
    else
      EXPECT_EQ(log[i].value, order[i].value);
  }
  // A millisecond's delay after each of the three PWM register writes.
  EXPECT_GE(log[2].atNs - log[1].atNs, DelayNs(1));
  // Entry 3 writes the period, entry 4 sets the duty to 0 and entry 5 reads the duty back.
  EXPECT_GE(log[4].atNs - log[3].atNs, DelayNs(1));
  EXPECT_GE(log[5].atNs - log[4].atNs, DelayNs(1));
  EXPECT_EQ(board::PageByte(DG_BACKLIGHT_RESTORE_REQUEST), 0);
  EXPECT_EQ(board::PageByte(DG_POWER_SOURCE_FLAGS) & PSF_AC_PLUGGED, PSF_AC_PLUGGED);
}

struct DutyCase {
  const char* name;
  std::uint16_t level;
  std::uint32_t duty;
};

class BacklightDutyTest : public BacklightTest, public ::testing::WithParamInterface<DutyCase> {};

TEST_P(BacklightDutyTest, DutyIsTheLevelShiftedRightByTwo) {
  const DutyCase& c = GetParam();
  const auto log = PlugInWithRestore(c.level);
  // Stays at this value if no duty write is logged, which matches none of the cases. The loop
  // keeps the last write, because the first one is the preparatory 0.
  std::uint32_t written = 0xFFFFFFFF;
  for (const auto& a : log)
    if (a.block == "pwm" && a.offset == kPwmDuty && a.write) written = a.value;
  EXPECT_EQ(written, c.duty);
}

// The two low bits are lost, so level 3 gives 0 and level 4 gives 1. Nothing is clamped: 0xFFFF
// gives 0x3FFF.
INSTANTIATE_TEST_SUITE_P(Levels, BacklightDutyTest,
                         ::testing::Values(DutyCase{"Level0", 0, 0}, DutyCase{"Level3", 3, 0},
                                           DutyCase{"Level4", 4, 1},
                                           DutyCase{"Level3FF", 0x3FF, 0xFF},
                                           DutyCase{"LevelFFFF", 0xFFFF, 0x3FFF}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voltmon_test
