// Backend of the simulated PXA25x board: what tests, the device manager and
// the simulator use to drive the board's inputs and observe its outputs.
//
// The board lives in the host OS library (one board per process).  Target code
// never sees this header: it reaches the peripherals through the seam's
// READ_REGISTER_ / WRITE_REGISTER_ accessors and the memory directly.
//
// Address map (static kernel addresses, honoured on the host as on the device):
//   0xA0000000  ROM window, 2 MiB, read-only memory
//   0xA200A000  the page below the driver-globals page (BacklightLevel at 0xA200AFFC)
//   0xA200B000  DRIVER_GLOBALS, 4096 bytes of shared memory
//   0xA6700000  AC97 controller (768 bytes)
//   0xA6C00000  OS timer
//   0xA6E00000  PWM unit 0
//   0xA7000000  GPIO unit
// Memory is real memory at those addresses.  Peripheral pages are mapped with
// no access, so a plain dereference faults; the accessors dispatch instead.
// A view of a peripheral page must be uncached (VirtualCopy with
// PAGE_NOCACHE): a cached one is refused with a guest error, as the place where
// a driver on the device would start reading stale registers.
// Under AddressSanitizer the static memory addresses lie in the sanitizer's
// shadow gap: plain loads and stores work, but libc's memory functions
// (memcpy, memcmp, memset, strlen) refuse them; tests copy through a loop or
// use the functions below.
#pragma once

#include <ceos/backend.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace board {

// ---- whole board -----------------------------------------------------------
// Power-on state: models reset, page and the value below it zeroed, ROM
// cleared to 0xFF, logs and guest errors cleared (and the log stopped), faults
// off, the ADC back to its default reading.  Call with no target thread
// running, after ceos::ResetForTest when both are reset.
// Views made by VirtualCopy stay bound: target code keeps them in module state
// (the delay's timer view, the codec layer's views) across tests, and a view
// that silently stopped working would make a polling loop spin for ever.
CEOS_API void Reset();
// Releases every view and reservation VirtualAlloc made, as a power cycle of
// the whole device does.  Only when no target code holds a view any more.
CEOS_API void ReleaseAllViews();
// Bytes VirtualAlloc was asked for when it returned `base`; 0 when `base` is
// not the start of a live reservation.
CEOS_API std::size_t ReservedBytes(const void* base);
// A 32-bit register read (READ_REGISTER_ULONG) on behalf of the code at
// `site`, for a caller that stands between the reading code and the bus (the
// thunk PE code calls): the OS timer tells one polling loop from the next by
// the address of the instruction that reads.
CEOS_API std::uint32_t ReadRegisterFrom(volatile void* reg, const void* site);

// ---- GPIO (pins 0..84) -----------------------------------------------------
// Level the board drives on a pin; an input pin's GPLR bit shows it.  A pin
// configured as an output shows what the processor drives instead.  At
// power-on every pin is an input and reads high (pulled up).  A pin number
// above 84 is reported as a guest error.
CEOS_API void SetInputPin(unsigned pin, bool high);
CEOS_API bool PinLevel(unsigned pin);                   // what GPLR shows now
CEOS_API bool PinIsOutput(unsigned pin);                // GPDR bit
CEOS_API unsigned PinAltFunction(unsigned pin);         // GAFR field, 0..3
CEOS_API std::uint32_t PeekGpio(std::uint32_t offset);  // register value, not logged

// ---- OS timer --------------------------------------------------------------
// OSCR counts at 3.6864 MHz of virtual time (the PXA25x's OS timer clock)
// from the value set here.
CEOS_API void SetOscr(std::uint32_t value);
CEOS_API std::uint32_t PeekOscr();

// ---- PWM unit 0 ------------------------------------------------------------
struct PwmState {
  std::uint32_t ctrl;
  std::uint32_t duty;
  std::uint32_t period;
};
CEOS_API PwmState Pwm0();

// ---- memory ----------------------------------------------------------------
CEOS_API std::uint8_t PageByte(std::uint32_t offset);  // DRIVER_GLOBALS + offset
CEOS_API void SetPageByte(std::uint32_t offset, std::uint8_t value);
CEOS_API std::uint16_t BacklightLevel();  // 16-bit value at 0xA200AFFC
CEOS_API void SetBacklightLevel(std::uint16_t level);
// Copies bytes into the ROM window from its start; the rest reads 0xFF.
CEOS_API bool LoadRom(const std::vector<std::uint8_t>& bytes, std::string* error);
CEOS_API bool LoadRomFile(const std::filesystem::path& file, std::string* error);
CEOS_API std::size_t RomSize();
// The shared page as a file descriptor, for another process of the simulation:
// offset 0 is DRIVER_GLOBALS, offset 4096 the page below it (BacklightLevel at
// offset 4096 + 0xFFC).  Close-on-exec: pass it on explicitly.
CEOS_API int PageFd();

// ---- register access log ---------------------------------------------------
struct Access {
  std::uint64_t atNs;      // virtual time of the access
  std::string_view block;  // model name: "gpio", "ost", "pwm", "ac97"
  std::uint32_t offset;    // within the block
  unsigned width;          // 1, 2 or 4
  bool write;
  std::uint32_t value;  // value read or written
  // For a write to the AC97 controller's GSR or MISR: the write-one-to-clear
  // status bits that were set and that this write cleared (DescribeCleared
  // says whose they are).  0 for every other access.
  std::uint32_t cleared = 0;
};
CEOS_API void StartAccessLog(bool includeOscr = false);  // OSCR polls are noisy
CEOS_API void StopAccessLog();
CEOS_API std::vector<Access> AccessLog();
CEOS_API void ClearAccessLog();

// ---- guest errors ----------------------------------------------------------
// Accesses to an offset a model does not implement, to an address no model or
// memory backs, or of a width a register does not take.  Test fixtures fail a
// test whose guest-error list is not empty.
CEOS_API std::vector<std::string> GuestErrors();
CEOS_API void ClearGuestErrors();

// ---- AC97 controller and codec ---------------------------------------------
enum class Ac97Fault {
  CaipStuck,        // CAR.CAIP stays 1
  SdoneNeverRises,  // read frames never complete
  CdoneNeverRises,  // write frames never complete
  RdcsOnRead,       // the codec answers no read: each ends in the controller's
                    // time-out (data 0xFFFF_FFFF, RDCS), writes still work
  NeverReady,       // the primary codec never reports ready after cold reset,
                    // and answers no read (time-outs) and takes no write
  LinkNeverStarts,  // COLD_RST has no effect
};
CEOS_API void SetAc97Fault(Ac97Fault fault, bool on);
// The link as a boot loader or another driver leaves it: AC-link pins set up,
// COLD_RST released and the primary codec ready now.
CEOS_API void StartAcLink();
CEOS_API bool CodecReady();  // GSR.PCR
// Time from the release of COLD_RST to the primary codec's ready (GSR.PCR):
// 102.5 us by default (the codec data sheets' typical figures), up to 800 us
// within the AC'97 2.3 bound, 2.5625 ms for a codec that clocks itself with a
// PLL (see ac97.cpp).  The releasing thread's processor time counts towards it
// as well as virtual time, so a driver's busy stall satisfies it.  Back to the
// default at Reset.
inline constexpr std::uint64_t kCodecReadyNs = 102500;
inline constexpr std::uint64_t kCodecReadyAc97LimitNs = 800000;
inline constexpr std::uint64_t kCodecReadyPllNs = 2562500;
CEOS_API void SetCodecReadyDelay(std::uint64_t ns);
// Raises GSR status bits that other drivers of the platform own: GSCI (bit 0,
// a codec GPI change), PRIRES (10) and SECRES (11, codec resume).  They stay
// set until a write of 1 clears them.  Other bits are a guest error.
CEOS_API void RaiseAc97Status(std::uint32_t gsrBits);
// What a write cleared, with whose bits they were: "PRIRES (the audio
// driver's), SDONE (the codec access's)"; empty when it cleared nothing.
CEOS_API std::string DescribeCleared(const Access& access);
// Another driver's codec access in flight: it has locked the link through CAR
// (CAIP set) and reads codec register `reg`; CAIP falls, and SDONE rises, when
// its status frame returns one frame later (never if the link is down).  A
// window access issued meanwhile is a guest error.
CEOS_API void BeginOtherCodecAccess(std::uint8_t reg);
CEOS_API std::uint16_t CodecRegister(std::uint8_t reg);  // register file, not logged
CEOS_API void SetCodecRegister(std::uint8_t reg, std::uint16_t value);
// The backup cell as the codec's auxiliary ADC sees it.  The source gives the
// whole 16-bit word that one AC-link frame pushes into the modem-in FIFO while
// the ADC runs in slot mode (codec register 0x76 has bits 0x6800 set) and
// GPIO73 is low: tag in bits 13-14, conversion in bits 0-11.  `frame` counts
// frames since the ADC was switched on.
using AdcSource = std::function<std::uint16_t(std::uint64_t frame)>;
CEOS_API void SetAdcSource(AdcSource source);
CEOS_API std::uint16_t AdcWord(unsigned conversion);             // a tagged word for a value
CEOS_API void SetAdcConstant(unsigned conversion);               // default: 584
CEOS_API void SetAdcSequence(std::vector<std::uint16_t> words);  // repeats the last
CEOS_API unsigned ModemFifoDepth();
CEOS_API std::uint64_t AdcFramesPushed();

}  // namespace board
