// The AC97 codec on the board's AC-link, with its auxiliary ADC.
//
// Modelled: the AC97 register file 0x00-0x7E (16-bit registers at even
// addresses) with the reset values below; a write to 0x00 resets the file;
// 0x28 (extended audio ID) and 0x7C/0x7E (vendor ID) are read-only.  The
// vendor register 0x76 switches the auxiliary ADC on in slot mode while all
// of its bits 0x6800 are set: from then on each AC-link frame carries one
// conversion word into the controller's modem-in FIFO (the controller decides
// whether the frame runs at all, see ac97.cpp).  A word has the tag in bits
// 13-14 and the 12-bit conversion in bits 0-11; the board sets the reading
// (board::SetAdcConstant, SetAdcSequence, SetAdcSource).
//
// Left out: audio, power-down sequencing (0x26 reports everything ready),
// touch-screen modes and every other vendor function.
//
// Choices:
//  - A constant reading is tagged with both tag bits (0x6000); the default
//    reading is the constant 584.
//  - A sequence is consumed one entry per word that enters the FIFO, so the
//    reader sees its entries in order whatever its pace; after the last entry
//    the last one repeats; an empty sequence delivers untagged zero words.
//  - A function source gets the number of frames since the ADC was switched
//    on, and is called only for words that enter the FIFO.  It runs with the
//    controller's lock held and must not call back into the board.
#include "board_internal.h"

#include <algorithm>
#include <array>
#include <vector>

namespace board::detail {
namespace {

constexpr unsigned kVendorAdc = 0x76;
constexpr std::uint16_t kAdcSlotMode = 0x6800;
constexpr std::uint16_t kTag = 0x6000;
constexpr unsigned kDefaultReading = 584;

struct ResetValue {
  unsigned reg;
  std::uint16_t value;
};
// Registers not listed reset to 0.
constexpr std::array<ResetValue, 23> kResetValues{{
    {0x02, 0x8000}, {0x04, 0x8000}, {0x06, 0x8000}, {0x0C, 0x8008}, {0x0E, 0x8008}, {0x10, 0x8808},
    {0x12, 0x8808}, {0x14, 0x8808}, {0x16, 0x8808}, {0x18, 0x8808}, {0x1C, 0x8000}, {0x1E, 0x8000},
    {0x26, 0x000F}, {0x28, 0x0001}, {0x2C, 0xBB80}, {0x2E, 0xBB80}, {0x30, 0xBB80}, {0x32, 0xBB80},
    {0x34, 0xBB80}, {0x36, 0x8080}, {0x38, 0x8080}, {0x7C, 0x5349}, {0x7E, 0x4D01},
}};

bool ReadOnly(unsigned reg) { return reg == 0x28 || reg == 0x7C || reg == 0x7E; }

struct Codec {
  std::array<std::uint16_t, 64> regs{};
};
Codec gCodec;

struct Source {
  enum class Kind { Constant, Sequence, Function } kind = Kind::Constant;
  std::uint16_t constant = 0;
  std::vector<std::uint16_t> sequence;
  std::size_t next = 0;
  AdcSource function;
};
Source& TheSource() {
  static Source* source = new Source;
  return *source;
}

bool CheckRegister(const char* what, unsigned reg) {
  if (reg <= 0x7E && reg % 2 == 0) return true;
  GuestError(std::string("board: ") + what + "(" + std::to_string(reg) +
             "): no such codec register");
  return false;
}

}  // namespace

void CodecResetRegisters() {
  gCodec.regs.fill(0);
  for (const ResetValue& r : kResetValues) gCodec.regs[r.reg / 2] = r.value;
}

std::uint16_t CodecReadRegister(unsigned reg) { return gCodec.regs[(reg / 2) & 63]; }

void CodecWriteRegister(unsigned reg, std::uint16_t value) {
  if (reg == 0x00) {
    CodecResetRegisters();
  } else if (reg == 0x26) {
    gCodec.regs[reg / 2] = static_cast<std::uint16_t>((value & 0xFFF0) | 0x000F);
  } else if (!ReadOnly(reg)) {
    gCodec.regs[(reg / 2) & 63] = value;
  }
}

bool CodecAdcInSlotMode() { return (gCodec.regs[kVendorAdc / 2] & kAdcSlotMode) == kAdcSlotMode; }

std::uint16_t CodecAdcWord(std::uint64_t frame) {
  Source& s = TheSource();
  switch (s.kind) {
    case Source::Kind::Constant:
      return s.constant;
    case Source::Kind::Sequence: {
      if (s.sequence.empty()) return 0;
      std::size_t i = std::min(s.next, s.sequence.size() - 1);
      ++s.next;
      return s.sequence[i];
    }
    case Source::Kind::Function:
      return s.function(frame);
  }
  return 0;
}

void ResetCodecSource() {
  auto hold = LockAc97UpToDate();
  Source& s = TheSource();
  s = Source{};
  s.constant = AdcWord(kDefaultReading);
}

}  // namespace board::detail

namespace board {

using detail::LockAc97UpToDate;
using detail::Source;
using detail::TheSource;

std::uint16_t CodecRegister(std::uint8_t reg) {
  if (!detail::CheckRegister("CodecRegister", reg)) return 0;
  auto hold = LockAc97UpToDate();
  return detail::CodecReadRegister(reg);
}

void SetCodecRegister(std::uint8_t reg, std::uint16_t value) {
  if (!detail::CheckRegister("SetCodecRegister", reg)) return;
  auto hold = LockAc97UpToDate();
  detail::CodecWriteRegister(reg, value);
}

std::uint16_t AdcWord(unsigned conversion) {
  return static_cast<std::uint16_t>(detail::kTag | (conversion & 0x0FFF));
}

void SetAdcSource(AdcSource source) {
  if (!source) {
    detail::ResetCodecSource();
    return;
  }
  auto hold = LockAc97UpToDate();
  Source& s = TheSource();
  s = Source{};
  s.kind = Source::Kind::Function;
  s.function = std::move(source);
}

void SetAdcConstant(unsigned conversion) {
  auto hold = LockAc97UpToDate();
  Source& s = TheSource();
  s = Source{};
  s.constant = AdcWord(conversion);
}

void SetAdcSequence(std::vector<std::uint16_t> words) {
  auto hold = LockAc97UpToDate();
  Source& s = TheSource();
  s = Source{};
  s.kind = Source::Kind::Sequence;
  s.sequence = std::move(words);
}

}  // namespace board
