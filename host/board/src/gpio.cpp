// GPIO unit of the PXA25x: pins 0 to 84 in three banks (bank 2 holds pins
// 64-84), at 0xA7000000.
//
// Modelled: GPLR0-2 (levels), GPDR0-2 (directions), GPSR0-2 / GPCR0-2 (set and
// clear of the output latch), GRER0-2 / GFER0-2 (rising / falling edge
// enables), GEDR0-2 (edge status), GAFR0_L to GAFR2_U (alternate functions,
// two bits a pin).  The board drives input pins (board::SetInputPin); a pin
// configured as an output shows its latch in GPLR.
//
// Left out: what an alternate function does to a pin (the level is still
// latch or input), interrupts from GEDR, sleep-mode state.
//
// Reading of the manual taken:
//  - GPSR and GPCR are write-only (PXA255 Processor Developer's Manual,
//    section 4.1.3, the pin output set and clear registers); what a read
//    returns is undefined.  A read of one is a guest error, and reads as 0.
//    A driver sets or clears its lines by writing their bits alone: a 0 bit
//    leaves its pin as it is.  (The section is cited from the manual's GPIO
//    register descriptions; its page could not be retrieved to check it.)
//  - GPLR is read-only; a write to it is reported as a guest error.
//  - Edge detection follows the level shown in GPLR, whatever drives it (an
//    input change or an output written through GPSR/GPCR/GPDR); writing
//    GRER/GFER does not itself raise an edge.  GEDR bits are write-one-to-clear.
//  - At power-on every pin is an input, the latches are 0, and every input
//    reads high (pulled up) until the board drives it.
//  - Bits for pins above 84 read as 0 and ignore writes.
#include "gpio_unit.h"

namespace board::detail {

using namespace gpio;

constinit Immortal<Gpio> gpio::gGpio;

void gpio::WriteOnlyRead(const char* name) {
  GuestError(std::string("gpio: read of ") + name +
             ", a write-only register (what it returns is undefined); write the bits alone");
}

namespace {

bool CheckPin(const char* what, unsigned pin) {
  if (pin < kPins) return true;
  GuestError(std::string("board: ") + what + "(" + std::to_string(pin) + "): no such pin");
  return false;
}

}  // namespace

Model& GpioModel() { return TheGpio(); }

bool Gpio73DrivenLow() {
  const std::uint32_t bit = 1u << (73 - 64);
  Gpio& g = TheGpio();
  return (g.Dir(2) & bit) != 0 && (g.Latch(2) & bit) == 0;
}

bool AcLinkPinsConfigured() {
  Gpio& g = TheGpio();
  return (g.Dir(0) & 0xF0000000u) == 0xC0000000u && (g.Afr(1) >> 24) == 0xA5u;
}

void GpioConfigureAcLinkPins() { TheGpio().ConfigureAcLinkPins(); }

}  // namespace board::detail

namespace board {

using detail::CheckPin;
using detail::gpio::TheGpio;

void SetInputPin(unsigned pin, bool high) {
  if (CheckPin("SetInputPin", pin)) TheGpio().SetInput(pin, high);
}

bool PinLevel(unsigned pin) {
  return CheckPin("PinLevel", pin) && ((TheGpio().Level(pin / 32) >> (pin % 32)) & 1u) != 0;
}

bool PinIsOutput(unsigned pin) {
  return CheckPin("PinIsOutput", pin) && ((TheGpio().Dir(pin / 32) >> (pin % 32)) & 1u) != 0;
}

unsigned PinAltFunction(unsigned pin) {
  if (!CheckPin("PinAltFunction", pin)) return 0;
  return (TheGpio().Afr(pin / 16) >> (2 * (pin % 16))) & 3u;
}

std::uint32_t PeekGpio(std::uint32_t offset) {
  std::uint32_t value = 0;
  if (offset % 4 != 0 || !TheGpio().Read(offset, 4, &value)) {
    detail::GuestError("board: PeekGpio(+" + std::to_string(offset) + "): no such register");
    return 0;
  }
  return value;
}

}  // namespace board
