// The platform's x86 structured exception handling, as PE code sees it: the
// thread information block at FS:[0], the chain of exception registrations,
// the exception record, the x86 context, the dispositions and flags, and the
// host's dispatcher for them.  Layouts and values are the documented ones
// ("CONTEXT (x86 32-bit)", "EXCEPTION_RECORD", "EXCEPTION_POINTERS",
// "NT_TIB" in winnt.h; the dispositions of excpt.h; the registration record
// and the dispatcher's and unwinder's behaviour as described in M. Pietrek,
// "A Crash Course on the Depths of Win32 Structured Exception Handling",
// MSJ, January 1997).  32-bit x86 only.
#pragma once

#include <ceos/pe.h>

#if defined(CEOS_PE_RUNTIME)

#include <cstddef>
#include <cstdint>

namespace ceos::pe {

// ---- values --------------------------------------------------------------
inline constexpr std::uint32_t kExceptionAccessViolation =
    0xC0000005;  // EXCEPTION_ACCESS_VIOLATION
inline constexpr std::uint32_t kStatusNoncontinuable =
    0xC0000025;  // STATUS_NONCONTINUABLE_EXCEPTION
inline constexpr std::uint32_t kStatusInvalidDisposition =
    0xC0000026;                                             // STATUS_INVALID_DISPOSITION
inline constexpr std::uint32_t kStatusUnwind = 0xC0000027;  // STATUS_UNWIND

// ExceptionFlags.
inline constexpr std::uint32_t kExceptionNoncontinuable = 0x01;
inline constexpr std::uint32_t kExceptionUnwinding = 0x02;
inline constexpr std::uint32_t kExceptionExitUnwind = 0x04;
inline constexpr std::uint32_t kExceptionStackInvalid = 0x08;
inline constexpr std::uint32_t kExceptionNestedCall = 0x10;

// EXCEPTION_DISPOSITION: what a handler returns.
inline constexpr int kExceptionContinueExecution = 0;
inline constexpr int kExceptionContinueSearch = 1;
inline constexpr int kExceptionNestedException = 2;
inline constexpr int kExceptionCollidedUnwind = 3;

// ContextFlags.
inline constexpr std::uint32_t kContextI386 = 0x00010000;
inline constexpr std::uint32_t kContextControl = kContextI386 | 0x01;
inline constexpr std::uint32_t kContextInteger = kContextI386 | 0x02;
inline constexpr std::uint32_t kContextSegments = kContextI386 | 0x04;
inline constexpr std::uint32_t kContextFloatingPoint = kContextI386 | 0x08;
inline constexpr std::uint32_t kContextExtendedRegisters = kContextI386 | 0x20;

// ---- records -------------------------------------------------------------
inline constexpr std::uint32_t kExceptionMaximumParameters = 15;

struct ExceptionRecord {  // EXCEPTION_RECORD
  std::uint32_t ExceptionCode;
  std::uint32_t ExceptionFlags;
  ExceptionRecord* NestedRecord;  // ExceptionRecord: the exception this one arose in
  void* ExceptionAddress;
  std::uint32_t NumberParameters;
  std::uint32_t ExceptionInformation[kExceptionMaximumParameters];
};
static_assert(sizeof(ExceptionRecord) == 80);

struct FloatingSaveArea {  // FLOATING_SAVE_AREA: the FNSAVE image and CR0's NPX bits
  std::uint32_t ControlWord;
  std::uint32_t StatusWord;
  std::uint32_t TagWord;
  std::uint32_t ErrorOffset;
  std::uint32_t ErrorSelector;
  std::uint32_t DataOffset;
  std::uint32_t DataSelector;
  std::uint8_t RegisterArea[80];
  std::uint32_t Cr0NpxState;
};
static_assert(sizeof(FloatingSaveArea) == 112);

struct Context {  // CONTEXT (x86 32-bit)
  std::uint32_t ContextFlags;
  std::uint32_t Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  FloatingSaveArea FloatSave;
  std::uint32_t SegGs, SegFs, SegEs, SegDs;
  std::uint32_t Edi, Esi, Ebx, Edx, Ecx, Eax;
  std::uint32_t Ebp, Eip, SegCs, EFlags, Esp, SegSs;
  std::uint8_t ExtendedRegisters[512];  // the FXSAVE image
};
static_assert(sizeof(Context) == 0x2CC);
static_assert(offsetof(Context, Eip) == 0xB8 && offsetof(Context, Esp) == 0xC4);

struct ExceptionPointers {  // EXCEPTION_POINTERS
  ceos::pe::ExceptionRecord* ExceptionRecord;
  Context* ContextRecord;
};

struct ExceptionRegistration;
// A handler as the dispatcher calls it (cdecl): the record, the registration
// it was found through (its "establisher frame"), the context, and the
// dispatcher's context (where a nested-exception handler leaves a frame).
using ExceptionHandler = int (*)(ExceptionRecord*, ExceptionRegistration*, Context*, void*);

struct ExceptionRegistration {  // EXCEPTION_REGISTRATION_RECORD
  ExceptionRegistration* Next;
  ExceptionHandler Handler;
};
// The end of a chain: Next of the outermost registration, and the head of an
// empty one.
inline ExceptionRegistration* const kEndOfChain =
    reinterpret_cast<ExceptionRegistration*>(~std::uintptr_t{0});

struct ThreadInformationBlock {  // NT_TIB, at FS:[0]
  ExceptionRegistration* ExceptionList;
  void* StackBase;   // one past the highest address of the thread's stack
  void* StackLimit;  // its lowest address
  void* SubSystemTib;
  void* FiberData;
  void* ArbitraryUserPointer;
  ThreadInformationBlock* Self;
};
static_assert(sizeof(ThreadInformationBlock) == 28);

// ---- the dispatcher ------------------------------------------------------
// The calling thread's block, or null before EnsureThreadBlock.
CEOS_API ThreadInformationBlock* CurrentThreadBlock();

// Dispatches an exception along the calling thread's chain as a fault is
// dispatched: each registration is checked (on the thread's stack, 4-byte
// aligned, its Next above it, its handler in a registered image), its handler
// called; "continue search" goes outward, "continue execution" returns true
// (the caller resumes from `context`, which a handler may have changed), the
// end of the chain returns false (unhandled).  A handler that raises a new
// exception inside its call sees EXCEPTION_NESTED_CALL on the nested
// dispatch; "continue execution" of a non-continuable exception, or a
// disposition outside the documented ones, raises
// STATUS_NONCONTINUABLE_EXCEPTION or STATUS_INVALID_DISPOSITION in its turn.
CEOS_API bool DispatchException(ExceptionRecord* record, Context* context);

// The unwind of the frames above `target` (RtlUnwind's part before its
// jump): calls the handler of each registration nearer than `target` with
// EXCEPTION_UNWINDING set (EXCEPTION_EXIT_UNWIND too when `target` is
// kEndOfChain) and takes it off the chain; the chain then starts at
// `target`.  `record` null: a STATUS_UNWIND record.  A registration that
// fails the checks ends the process as an unhandled exception.
CEOS_API void Unwind(ExceptionRegistration* target, const ExceptionRecord* record,
                     Context* context);

// Ends the process as an unhandled exception does on the device: a message on
// standard error naming the exception, the faulting address with its module
// and offset and, for an access violation, the address and kind of access;
// then death by SIGSEGV (an access violation) or SIGABRT.
[[noreturn]] CEOS_API void TerminateUnhandled(const ExceptionRecord& record,
                                              const Context& context);

}  // namespace ceos::pe

#endif  // CEOS_PE_RUNTIME
