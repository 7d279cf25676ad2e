// Internal interfaces of the simulated board, shared by its source files.
//
// Layout:
//   placement.cpp       the fixed mappings at their static addresses, with the
//                       sanitizer's shadow under AddressSanitizer
//   map.cpp, map.h      the address map: memory, register pages, reservations
//                       and the view table
//   bus.cpp             the register accessors and the access log
//   guest_errors.cpp    what target code did that the board refused
//   virtual_memory.cpp  VirtualAlloc, VirtualCopy, VirtualFree
//   backend.cpp         board::Reset, the views, the page, the ROM
//   gpio.cpp     GPIO unit            ost.cpp   OS timer
//   pwm.cpp      PWM unit 0           ac97.cpp  AC97 controller (AC-link)
//   codec.cpp    the AC97 codec behind the link, with its auxiliary ADC
#pragma once

#include <board/board.h>
#include <board/model.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "../../os/src/clock.h"

// Constant-initialised (no TLS wrapper call) and initial-exec (one
// %fs-relative access): the register accessors touch these on every access.
#define BOARD_TLS constinit thread_local __attribute__((tls_model("initial-exec")))

namespace board::detail {

inline constexpr std::uint64_t kNever = ~std::uint64_t{0};

// ---- models ----------------------------------------------------------------
enum ModelId : unsigned { kGpio, kOst, kPwm, kAc97, kModelCount };
Model& GpioModel();
Model& OstModel();
Model& PwmModel();
Model& Ac97Model();
// The same models' accesses as direct calls, for the address map's dispatch:
// the models are final classes, so these skip the virtual call.  (The GPIO
// unit's are inline, in gpio_unit.h.)
// `site` is where the reading code called the bus from (the polling model
// of ost.cpp tells one loop from the next by it).
bool OstRead(std::uint32_t offset, unsigned width, std::uint32_t* value, const void* site);
bool OstWrite(std::uint32_t offset, unsigned width, std::uint32_t value);
bool PwmRead(std::uint32_t offset, unsigned width, std::uint32_t* value);
bool PwmWrite(std::uint32_t offset, unsigned width, std::uint32_t value);
bool Ac97Read(std::uint32_t offset, unsigned width, std::uint32_t* value);
bool Ac97Write(std::uint32_t offset, unsigned width, std::uint32_t value);

// Storage for a model that is constant-initialised (reaching it costs no
// guard check) and never destroyed (accessors may run at exit).
template <typename T>
union Immortal {
  constexpr Immortal() : value() {}
  ~Immortal() {}
  T value;
};

// ---- guest errors (guest_errors.cpp) ----------------------------------------
// Records a guest error (capped; the rest are counted).
void GuestError(std::string message);
CEOS_HIDDEN std::string Hex(std::uintptr_t v);
// A model refused an access: an offset or width it does not implement.
[[gnu::cold, gnu::noinline]] CEOS_HIDDEN void ModelError(const Model& model, std::uint32_t offset,
                                                         unsigned width, bool write,
                                                         std::uint32_t value);
// Nothing backs the address, or it is read-only memory and this is a write.
[[gnu::cold, gnu::noinline]] CEOS_HIDDEN void AddressError(std::uintptr_t addr, unsigned width,
                                                           bool write, bool readOnlyMemory);

// ---- register bus (bus.cpp) --------------------------------------------------
// The block of the calling thread's previous register access (kModelCount:
// none, or memory); the OS timer uses it to tell an uninterrupted polling
// loop from anything else.  A plain store per access, no read-modify-write.
extern BOARD_TLS unsigned tLastBlock;
// The write-one-to-clear status bits that the calling thread's last write to
// the AC97 controller cleared, for the access log (Access::cleared).  The
// controller sets it on each of its writes.
extern BOARD_TLS std::uint32_t tCleared;

// ---- cross-model links -----------------------------------------------------
// GPIO state the AC-link needs; lock-free reads of the GPIO unit.
bool Gpio73DrivenLow();          // GPIO73 is an output and its latch is low
bool AcLinkPinsConfigured();     // GPIO28/29 inputs AF1, GPIO30/31 outputs AF2
void GpioConfigureAcLinkPins();  // as a boot loader leaves them
// Called by the GPIO unit, before it changes a pin of bank 2, so that the
// modem FIFO is brought up to date under the pin state that held until now.
void Ac97BeforeGpioChange();

// ---- the codec behind the AC-link (codec.cpp) --------------------------------
// Called with the AC97 controller's lock held: the codec is reached only
// through the controller's frames, and its backend takes the same lock.
void CodecResetRegisters();
std::uint16_t CodecReadRegister(unsigned reg);  // reg: even, 0x00..0x7E
void CodecWriteRegister(unsigned reg, std::uint16_t value);
bool CodecAdcInSlotMode();                        // register 0x76 has 0x6800 set
std::uint16_t CodecAdcWord(std::uint64_t frame);  // the word one frame carries
void ResetCodecSource();                          // back to the default reading

// A test-and-set lock for the models' short critical sections: a register
// access must stay within a few nanoseconds, which a mutex does not allow.
class SpinLock;

// The AC97 controller's lock, taken with the modem FIFO brought up to the
// present, for backend calls that change what the link delivers from now on.
std::unique_lock<SpinLock> LockAc97UpToDate();

class SpinLock {
 public:
  void lock() {
    while (flag_.exchange(true, std::memory_order_acquire)) {
      unsigned spins = 0;
      while (flag_.load(std::memory_order_relaxed)) {
        if (++spins > 64) std::this_thread::yield();
      }
    }
  }
  void unlock() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace board::detail
