/*
 * The boundary's facts (../abi_facts.h) as the device compiler lays them
 * out: one 32-bit word each, in list order, in the section .abifact of the
 * object, which the host's test reads back (layout_test.cpp).  Records first
 * (size and alignment, or offset), then the pointer records, then the
 * CRITICAL_SECTION's size, then each function's bytes of arguments.
 *
 * Taking a function's address as a pointer to a __cdecl function of its
 * arity is what counts its arguments; a stand-in declared __stdcall has no
 * such type, and this file does not compile.
 */
#include <windows.h>
#include <pkfuncs.h>
#include <nkintr.h>
#include <devload.h>
#include <pm.h>
#include <ceddk.h>
#include <ceseam/battery.h>

#include "../abi_facts.h"

template <typename R>
char (&Arity(R (*)()))[1];
template <typename R, typename A>
char (&Arity(R (*)(A)))[2];
template <typename R, typename A, typename B>
char (&Arity(R (*)(A, B)))[3];
template <typename R, typename A, typename B, typename C>
char (&Arity(R (*)(A, B, C)))[4];
template <typename R, typename A, typename B, typename C, typename D>
char (&Arity(R (*)(A, B, C, D)))[5];
template <typename R, typename A, typename B, typename C, typename D, typename E>
char (&Arity(R (*)(A, B, C, D, E)))[6];
template <typename R, typename A, typename B, typename C, typename D, typename E, typename F>
char (&Arity(R (*)(A, B, C, D, E, F)))[7];
template <typename R, typename A, typename B, typename C, typename D, typename E, typename F,
          typename G>
char (&Arity(R (*)(A, B, C, D, E, F, G)))[8];

#define PE_ABI_SIZE(type) sizeof(type), __alignof__(type),
#define PE_ABI_RECORD(type, field) __builtin_offsetof(type, field),
#define PE_ABI_FUNCTION(dll, name) 4 * (sizeof(Arity(&name)) - 1),

extern "C" __attribute__((section(".abifact"))) const unsigned PeAbiFacts[] = {
    PE_ABI_RECORD_FACTS(PE_ABI_RECORD, PE_ABI_SIZE)
        PE_ABI_POINTER_FACTS(PE_ABI_RECORD, PE_ABI_SIZE) sizeof(CRITICAL_SECTION),
    PE_ABI_FUNCTION_FACTS(PE_ABI_FUNCTION)};

/* The battery API reads the driver's lifetime record as the battery
 * driver's header lays out BATTERYLIFETIMEINFO: the same offsets. */
CESEAM_STATIC_ASSERT(__builtin_offsetof(BATTERY_LIFETIME_INFO, cmsUsage) ==
                         __builtin_offsetof(BATTERYLIFETIMEINFO, cmsCpuUsage),
                     lifetime_usage_offset);
CESEAM_STATIC_ASSERT(__builtin_offsetof(BATTERY_LIFETIME_INFO, cmsPreviousUsage) ==
                         __builtin_offsetof(BATTERYLIFETIMEINFO, cmsPreviousCpuUsage),
                     lifetime_previous_offset);
