// The GPIO unit's register semantics, as scripts of register accesses and pin
// changes with the values they must produce.
#include <board/board.h>
#include <board/testing.h>
#include <ceseam/platform.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each group has one register per 32 pins. Pin n is bit n % 32 of register n / 32: pin 73 is bit 9
// of the third, such as GPLR2.
constexpr std::uint32_t GPLR0 = 0x00, GPLR1 = 0x04, GPLR2 = 0x08;
constexpr std::uint32_t GPDR0 = 0x0C, GPDR2 = 0x14;
constexpr std::uint32_t GPSR0 = 0x18, GPSR1 = 0x1C, GPSR2 = 0x20;
constexpr std::uint32_t GPCR0 = 0x24, GPCR1 = 0x28, GPCR2 = 0x2C;
constexpr std::uint32_t GRER0 = 0x30, GFER0 = 0x3C, GEDR0 = 0x48, GRER2 = 0x38, GEDR2 = 0x50;
// These hold two bits per pin, so one register covers 16 pins: GAFR0_U starts at pin 16 and
// GAFR2_U at pin 80.
constexpr std::uint32_t GAFR0_U = 0x58, GAFR2_U = 0x68;

volatile ULONG* Reg(std::uint32_t offset) {
  return reinterpret_cast<volatile ULONG*>(0xA7000000UL + offset);
}

// One line of a script. The same fields serve all three operations, so their meaning depends on
// op.
struct Step {
  enum Op { Write, Input, Expect } op;
  std::uint32_t offset;             // register, or pin for Input
  std::uint32_t value;              // value written, level driven, or value expected
  // Applied to the value read but not to the expected one, so value must have no bits outside the
  // mask.
  std::uint32_t mask = 0xFFFFFFFF;  // bits an Expect compares
};
// W, In and E build the three kinds of step, which keeps each script readable as a sequence.
Step W(std::uint32_t offset, std::uint32_t value) { return {Step::Write, offset, value}; }
Step In(unsigned pin, bool high) { return {Step::Input, pin, high ? 1u : 0u}; }
Step E(std::uint32_t offset, std::uint32_t value, std::uint32_t mask = 0xFFFFFFFF) {
  return {Step::Expect, offset, value, mask};
}

struct Script {
  const char* name;
  std::vector<Step> steps;
};

// Built on first call, so the table is ready whenever the suite asks for its parameters.
const std::vector<Script>& Scripts() {
  // Inputs power up high, so a script that wants a rising edge drives the pin low first. The unit
  // ends at pin 84, bit 20 of the third register, hence 0x001FFFFF; pins 80 to 84 at two bits each
  // give 0x3FF. In the set and clear script, setting 0x0F and clearing 0x03 leaves 0x0C, and
  // writing zero to either register changes nothing.
  static const std::vector<Script> scripts = {
      {"PowerOnAllInputsReadHigh",
       {E(GPDR0, 0), E(GPLR0, 0xFFFFFFFF), E(GPLR1, 0xFFFFFFFF), E(GPLR2, 0x001FFFFF)}},
      {"InputShowsWhatTheBoardDrives",
       {In(23, false), E(GPLR0, 0, 1u << 23), In(23, true), E(GPLR0, 1u << 23, 1u << 23)}},
      {"OutputShowsItsLatchNotTheBoard",
       {In(5, true), W(GPDR0, 1u << 5), E(GPLR0, 0, 1u << 5), W(GPSR0, 1u << 5),
        E(GPLR0, 1u << 5, 1u << 5), In(5, false), E(GPLR0, 1u << 5, 1u << 5)}},
      {"ClearDrivesAnOutputLow",
       {W(GPDR2, 1u << 9), W(GPSR2, 1u << 9), E(GPLR2, 1u << 9, 1u << 9), W(GPCR2, 1u << 9),
        E(GPLR2, 0, 1u << 9)}},
      {"SetAndClearMoveOnlyTheBitsWrittenAsOne",
       {W(GPDR0, 0xFF), W(GPSR0, 0x0F), W(GPCR0, 0x03), E(GPLR0, 0x0C, 0xFF), W(GPSR0, 0),
        W(GPCR0, 0), E(GPLR0, 0x0C, 0xFF)}},
      {"ClearOfOneLineLeavesTheOthers",
       // GPIO51 and GPIO56 high; the backlight's write of GPCR1 lowers GPIO51 only.
       {W(0x10, (1u << 19) | (1u << 24)), W(GPSR1, (1u << 19) | (1u << 24)), W(GPCR1, 1u << 19),
        E(GPLR1, 1u << 24, (1u << 19) | (1u << 24))}},
      {"LatchIsKeptWhileThePinIsAnInput",
       {In(8, false), W(GPSR0, 1u << 8), E(GPLR0, 0, 1u << 8), W(GPDR0, 1u << 8),
        E(GPLR0, 1u << 8, 1u << 8)}},
      {"DirectionBackToInputShowsTheBoardAgain",
       {In(9, false), W(GPDR0, 1u << 9), W(GPSR0, 1u << 9), W(GPDR0, 0), E(GPLR0, 0, 1u << 9)}},
      {"PinsAbove84DoNotExist",
       {W(GPDR2, 0xFFFFFFFF), E(GPDR2, 0x001FFFFF), W(GAFR2_U, 0xFFFFFFFF),
        E(GAFR2_U, 0x000003FF)}},
      {"RisingEdgeIsLatchedWhenEnabled",
       {W(GRER0, 1u << 3), In(3, false), E(GEDR0, 0), In(3, true), E(GEDR0, 1u << 3)}},
      {"FallingEdgeNeedsItsOwnEnable",
       {W(GRER0, 1u << 3), In(3, false), E(GEDR0, 0), W(GFER0, 1u << 3), In(3, true),
        W(GEDR0, 1u << 3), E(GEDR0, 0), In(3, false), E(GEDR0, 1u << 3)}},
      {"NoEdgeWithoutAnEnable", {In(4, false), In(4, true), E(GEDR0, 0)}},
      {"EnablingDetectionRaisesNoEdge", {In(6, false), W(GFER0, 1u << 6), E(GEDR0, 0)}},
      {"UnchangedLevelRaisesNoEdge", {W(GRER0, 1u << 7), In(7, true), In(7, true), E(GEDR0, 0)}},
      {"AnOutputChangeIsAnEdgeToo",
       {W(GRER2, 1u << 9), W(GPDR2, 1u << 9), E(GEDR2, 0), W(GPSR2, 1u << 9), E(GEDR2, 1u << 9)}},
      {"EdgeStatusIsWriteOneToClear",
       {W(GFER0, 0x3), In(0, false), In(1, false), E(GEDR0, 0x3), W(GEDR0, 0x1), E(GEDR0, 0x2),
        W(GEDR0, 0), E(GEDR0, 0x2)}},
      {"AlternateFunctionsHoldWhatIsWritten", {W(GAFR0_U, 0xA5000000), E(GAFR0_U, 0xA5000000)}},
  };
  return scripts;
}

// Scripts count on starting from the power-on state, as several check bits they never set up.
class GpioScriptTest : public board::testing::BoardTest,
                       public ::testing::WithParamInterface<Script> {};

TEST_P(GpioScriptTest, Runs) {
  int i = 0;
  for (const Step& s : GetParam().steps) {
    // A failure inside the loop would otherwise point at the same source line for every script;
    // the trace adds the step's index, counted from 0.
    SCOPED_TRACE("step " + std::to_string(i++));
    switch (s.op) {
      case Step::Write:
        WRITE_REGISTER_ULONG(Reg(s.offset), s.value);
        break;
      case Step::Input:
        // For an Input step, offset is the pin number and not a register offset.
        board::SetInputPin(s.offset, s.value != 0);
        break;
      case Step::Expect:
        EXPECT_EQ(READ_REGISTER_ULONG(Reg(s.offset)) & s.mask, s.value)
            << "register +0x" << std::hex << s.offset;
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Gpio, GpioScriptTest, ::testing::ValuesIn(Scripts()),
                         [](const auto& info) { return std::string(info.param.name); });

class GpioTest : public board::testing::BoardTest {};

// GPSR and GPCR are write-only: what a read returns is undefined on the
// device, so a driver that reads one (a read-modify-write, say) is told.
struct WriteOnlyCase {
  // Doubles as the test's name and as the text expected in the error, so it must match the
  // register name the board reports.
  const char* name;
  std::uint32_t offset;
};

class WriteOnlyRegisterTest : public GpioTest,
                              public ::testing::WithParamInterface<WriteOnlyCase> {};

TEST_P(WriteOnlyRegisterTest, AReadIsAGuestErrorNamingIt) {
  // Makes pins 0 to 7 outputs and latches the lower four high. The pattern 0x0F then shows whether
  // the read disturbed a latch.
  WRITE_REGISTER_ULONG(Reg(GPDR0), 0xFF);
  WRITE_REGISTER_ULONG(Reg(GPSR0), 0x0F);
  (void)READ_REGISTER_ULONG(Reg(GetParam().offset));
  EXPECT_THAT(board::GuestErrors(),
              ElementsAre(HasSubstr(std::string("read of ") + GetParam().name + ", a write-only")));
  board::ClearGuestErrors();
  // The read changed no pin.
  EXPECT_EQ(board::PeekGpio(GPLR0) & 0xFF, 0x0Fu);
}

INSTANTIATE_TEST_SUITE_P(
    Registers, WriteOnlyRegisterTest,
    ::testing::Values(WriteOnlyCase{"GPSR0", GPSR0}, WriteOnlyCase{"GPSR1", GPSR1},
                      WriteOnlyCase{"GPSR2", GPSR2}, WriteOnlyCase{"GPCR0", GPCR0},
                      WriteOnlyCase{"GPCR1", GPCR1}, WriteOnlyCase{"GPCR2", GPCR2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GpioTest, BackendShowsPinsAsTheRegistersDo) {
  WRITE_REGISTER_ULONG(Reg(GPDR2), 1u << 9);
  WRITE_REGISTER_ULONG(Reg(GPCR2), 1u << 9);
  // Pin 73 is 64 + 9, the bit written above. Its neighbour 72 is untouched and shows the power-on
  // state, a high input.
  EXPECT_TRUE(board::PinIsOutput(73));
  EXPECT_FALSE(board::PinLevel(73));
  EXPECT_FALSE(board::PinIsOutput(72));
  EXPECT_TRUE(board::PinLevel(72));
  // The top byte 0xA5 is 10 10 01 01 in pairs, highest pin first: pins 31 and 30 get function 2,
  // pins 29 and 28 get function 1. Pin 27 falls in the zero bits below.
  WRITE_REGISTER_ULONG(Reg(GAFR0_U), 0xA5000000);
  EXPECT_EQ(board::PinAltFunction(28), 1u);
  EXPECT_EQ(board::PinAltFunction(29), 1u);
  EXPECT_EQ(board::PinAltFunction(30), 2u);
  EXPECT_EQ(board::PinAltFunction(31), 2u);
  EXPECT_EQ(board::PinAltFunction(27), 0u);
  EXPECT_EQ(board::PeekGpio(GPDR2), 1u << 9);
}

TEST_F(GpioTest, PinOutsideTheUnitIsReported) {
  // 85 is the first number past the last pin. Both calls are reported in order, and the level
  // reads low although an undriven input would read high.
  board::SetInputPin(85, false);
  EXPECT_FALSE(board::PinLevel(85));
  EXPECT_THAT(board::GuestErrors(),
              ElementsAre(HasSubstr("SetInputPin(85)"), HasSubstr("PinLevel(85)")));
  board::ClearGuestErrors();
}

TEST_F(GpioTest, ResetRestoresPowerOn) {
  WRITE_REGISTER_ULONG(Reg(GPDR0), 0xFF);
  // Pin 40 is driven from outside, so its return to high shows that Reset restores the board's
  // input levels as well as the registers.
  board::SetInputPin(40, false);
  board::Reset();
  EXPECT_EQ(board::PeekGpio(GPDR0), 0u);
  EXPECT_TRUE(board::PinLevel(40));
}

}  // namespace
