// PWM unit 0 of the PXA25x at 0xA6E00000, which drives the display backlight.
//
// Modelled: PWM_CTRL (+0x00, prescaler and shutdown mode), PWM_PWDUTY (+0x04,
// duty cycle) and PWM_PERVAL (+0x08, period), 32-bit accesses only; the board
// shows them through board::Pwm0().
//
// Left out: the output waveform itself and the clock.
//
// Reading of the manual taken: the registers hold every bit as written.  The
// hardware uses PWM_CTRL bits 0-6, PWM_PWDUTY bits 0-10 and PWM_PERVAL bits
// 0-9; the reserved bits are kept, so that a test sees exactly the value the
// software wrote (a backlight level of 0xFFFF gives a duty write of 0x3FFF).
#include "board_internal.h"

namespace board::detail {
namespace {

constexpr std::uint32_t kPwmCtrl = 0x00;
constexpr std::uint32_t kPwmPwduty = 0x04;
constexpr std::uint32_t kPwmPerval = 0x08;

class Pwm final : public Model {
 public:
  std::string_view Name() const override { return "pwm"; }
  std::uint32_t Base() const override { return 0xA6E00000u; }
  std::uint32_t Size() const override { return 0x0C; }

  bool Read(std::uint32_t offset, unsigned width, std::uint32_t* value) override {
    if (width != 4) return false;
    switch (offset) {
      case kPwmCtrl:
        *value = ctrl_.load(std::memory_order_relaxed);
        return true;
      case kPwmPwduty:
        *value = duty_.load(std::memory_order_relaxed);
        return true;
      case kPwmPerval:
        *value = period_.load(std::memory_order_relaxed);
        return true;
      default:
        return false;
    }
  }

  bool Write(std::uint32_t offset, unsigned width, std::uint32_t value) override {
    if (width != 4) return false;
    switch (offset) {
      case kPwmCtrl:
        ctrl_.store(value, std::memory_order_relaxed);
        return true;
      case kPwmPwduty:
        duty_.store(value, std::memory_order_relaxed);
        return true;
      case kPwmPerval:
        period_.store(value, std::memory_order_relaxed);
        return true;
      default:
        return false;
    }
  }

  void Reset() override {
    ctrl_ = 0;
    duty_ = 0;
    period_ = 0;
  }

  PwmState State() const {
    return PwmState{ctrl_.load(std::memory_order_relaxed), duty_.load(std::memory_order_relaxed),
                    period_.load(std::memory_order_relaxed)};
  }

 private:
  std::atomic<std::uint32_t> ctrl_{0};
  std::atomic<std::uint32_t> duty_{0};
  std::atomic<std::uint32_t> period_{0};
};

constinit Immortal<Pwm> gPwm;
Pwm& ThePwm() { return gPwm.value; }

}  // namespace

Model& PwmModel() { return ThePwm(); }
bool PwmRead(std::uint32_t offset, unsigned width, std::uint32_t* value) {
  return ThePwm().Read(offset, width, value);
}
bool PwmWrite(std::uint32_t offset, unsigned width, std::uint32_t value) {
  return ThePwm().Write(offset, width, value);
}

}  // namespace board::detail

namespace board {

PwmState Pwm0() { return detail::ThePwm().State(); }

}  // namespace board
