// Code that faults at known instructions, for the dispatcher's tests with
// registrations built by hand.  Each probe is plain cdecl; the labels mark
// the faulting instruction and where a handler may resume it.
#pragma once

#include <cstdint>

extern "C" {
// return *p; the load is at SehProbeReadAt.
int SehProbeRead(const volatile int* p);
extern const char SehProbeReadAt[];
// *p = value; the store is at SehProbeWriteAt.
void SehProbeWrite(volatile int* p, int value);
extern const char SehProbeWriteAt[];

// Loads the known values below into EBX, ESI, EDI, EBP and EDX, pi into the
// x87 stack and kSseBits into XMM0, then reads *p at SehProbeRegistersAt.  A
// handler that resumes at SehProbeRegistersResume with EAX set makes it
// return EAX, after storing st(0) and XMM0 (as the faulting code left them,
// or as the context says) into *fpu.
struct SehProbeFpu {
  double st0;
  std::uint32_t xmm0[4];
};
int SehProbeRegisters(const volatile int* p, SehProbeFpu* fpu);
extern const char SehProbeRegistersAt[];
extern const char SehProbeRegistersResume[];
}

inline constexpr std::uint32_t kProbeEbx = 0x11111111;
inline constexpr std::uint32_t kProbeEsi = 0x22222222;
inline constexpr std::uint32_t kProbeEdi = 0x33333333;
inline constexpr std::uint32_t kProbeEbp = 0x44444444;
inline constexpr std::uint32_t kProbeEdx = 0x55555555;
inline constexpr std::uint32_t kProbeSse = 0x5EE5EE5E;
