// The guarded functions of guard_levels.h, compiled once per optimisation
// level: GUARD_LEVEL names the level (O0, O1, O2, O3, Os) and the build adds
// the matching flag to this file alone.
#include "guard_levels.h"

#define GUARD_LEVEL_CAT2(a, b) a##b
#define GUARD_LEVEL_CAT(a, b) GUARD_LEVEL_CAT2(a, b)
#define GUARD_LEVEL_STR2(a) #a
#define GUARD_LEVEL_STR(a) GUARD_LEVEL_STR2(a)

namespace {

int Read(volatile DWORD* p, DWORD* value) {
  volatile int outcome = 0;
  GUARD_TRY
  *value = *p;
  GUARD_EXCEPT
  outcome = 1;
  GUARD_END
  return outcome;
}

int Write(volatile DWORD* p) {
  volatile int outcome = 0;
  GUARD_TRY
  *p = 1;
  GUARD_EXCEPT
  outcome = 1;
  GUARD_END
  return outcome;
}

int Nested(volatile DWORD* p, int* inner, int* after) {
  volatile int in = 0, past = 0, out = 0;
  GUARD_TRY
  GUARD_TRY
  *p = 2;
  GUARD_EXCEPT
  in = 1;
  GUARD_END
  past = 1;
  *p = 3;
  past = 2;
  GUARD_EXCEPT
  out = 1;
  GUARD_END
  *inner = in;
  *after = past;
  return out;
}

unsigned long Live(volatile DWORD* p, unsigned long seed, int* outcome) {
  unsigned long a = seed * 3, b = seed * 5 + 1, c = seed * 7 + 2, d = seed * 11 + 3;
  unsigned long e = seed * 13 + 4, f = seed * 17 + 5, g = seed * 19 + 6, h = seed * 23 + 7;
  volatile int fault = 0;
  GUARD_TRY
  *p = static_cast<DWORD>(a ^ b ^ c ^ d ^ e ^ f ^ g ^ h);
  GUARD_EXCEPT
  fault = 1;
  GUARD_END
  *outcome = fault;
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h;
}

#if defined(__i386__)
// i386 has six registers to allocate (five where ebp is the frame pointer):
// too few for values to spill into the callee-saved ones by themselves.  So
// the four callee-saved registers (ebx, esi, edi, ebp) are filled here, and
// the store that faults is made while they hold this function's values.
// ebp may be the frame pointer, which an asm cannot name as clobbered: the
// asm keeps it on the stack and takes it back when the store does not fault.
[[gnu::noinline]] unsigned long ClobberThenFault(volatile DWORD* p, unsigned long seed) {
  unsigned long value = ~seed;
  __asm__ __volatile__(
      "pushl %%ebp\n\t"
      "leal 0x1111(%[seed]), %%ebx\n\t"
      "leal 0x2222(%[seed]), %%esi\n\t"
      "leal 0x3333(%[seed]), %%edi\n\t"
      "leal 0x4444(%[seed]), %%ebp\n\t"
      "movl %[value], (%[p])\n\t"
      "popl %%ebp"
      :
      // eax, ecx, edx: never ebp, which the asm overwrites before the store.
      : [p] "a"(p), [seed] "c"(seed), [value] "d"(value)
      : "ebx", "esi", "edi", "memory");
  return value;
}
#else
// Twelve values held in registers up to the faulting store: more than the
// caller-saved registers of x86-64 (9) or 32-bit ARM (5), so some sit in
// callee-saved ones, overwritten, when the fault jumps out of this function.
[[gnu::noinline]] unsigned long ClobberThenFault(volatile DWORD* p, unsigned long seed) {
  unsigned long v0 = ~seed, v1 = seed ^ 0x5a5a, v2 = seed + 0x1111, v3 = seed * 9;
  unsigned long v4 = seed - 7, v5 = seed << 3, v6 = seed >> 1, v7 = seed | 0x8000;
  unsigned long v8 = seed * 31, v9 = seed + 99, v10 = seed ^ 0x1234, v11 = seed * 77;
  __asm__ __volatile__(""
                       : "+r"(v0), "+r"(v1), "+r"(v2), "+r"(v3), "+r"(v4), "+r"(v5), "+r"(v6),
                         "+r"(v7), "+r"(v8), "+r"(v9), "+r"(v10), "+r"(v11));
  *p = static_cast<DWORD>(v0 ^ v1 ^ v2 ^ v3 ^ v4 ^ v5 ^ v6 ^ v7 ^ v8 ^ v9 ^ v10 ^ v11);
  __asm__ __volatile__(""
                       : "+r"(v0), "+r"(v1), "+r"(v2), "+r"(v3), "+r"(v4), "+r"(v5), "+r"(v6),
                         "+r"(v7), "+r"(v8), "+r"(v9), "+r"(v10), "+r"(v11));
  return v0 + v1 + v2 + v3 + v4 + v5 + v6 + v7 + v8 + v9 + v10 + v11;
}
#endif

// Called through a volatile pointer, so that the compiler sees no further.
unsigned long (*volatile gClobberThenFault)(volatile DWORD*, unsigned long) = ClobberThenFault;

[[gnu::noinline]] int GuardedCall(volatile DWORD* p, unsigned long seed) {
  volatile int fault = 0;
  GUARD_TRY
  gClobberThenFault(p, seed);
  GUARD_EXCEPT
  fault = 1;
  GUARD_END
  return fault;
}

unsigned long CallerKeeps(volatile DWORD* p, unsigned long seed, int* outcome) {
  unsigned long k0 = seed * 101, k1 = seed * 103 + 1, k2 = seed * 107 + 2, k3 = seed * 109 + 3;
  unsigned long k4 = seed * 113 + 4, k5 = seed * 127 + 5;
  __asm__ __volatile__("" : "+r"(k0), "+r"(k1), "+r"(k2), "+r"(k3), "+r"(k4), "+r"(k5));
  *outcome = GuardedCall(p, seed);
  __asm__ __volatile__("" : "+r"(k0), "+r"(k1), "+r"(k2), "+r"(k3), "+r"(k4), "+r"(k5));
  return k0 + 2 * k1 + 3 * k2 + 4 * k3 + 5 * k4 + 6 * k5;
}

}  // namespace

const GuardLevel GUARD_LEVEL_CAT(kGuardLevel, GUARD_LEVEL) = {
    GUARD_LEVEL_STR(GUARD_LEVEL), Read, Write, Nested, Live, CallerKeeps};
