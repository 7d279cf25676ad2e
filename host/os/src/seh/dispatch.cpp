// The walk along the thread's chain of exception registrations and the
// unwind, as the platform's dispatcher and RtlUnwind are documented to do
// them (M. Pietrek, "A Crash Course on the Depths of Win32 Structured
// Exception Handling", MSJ 1997: RtlDispatchException, RtlUnwind and
// KiUserExceptionDispatcher).
//
// Each registration is checked before its handler is called: it must lie on
// the thread's stack, be 4-byte aligned, have its Next above it (the chain
// runs from the innermost frame outward, so a Next below is a corrupt chain
// and would loop), and its handler must lie in a registered image (stricter
// than the device, which would call a wild handler and fault there).  A chain
// that fails is EXCEPTION_STACK_INVALID: the exception is unhandled.
//
// While a handler runs, a registration of the dispatcher's own sits at the
// head of the chain: an exception raised inside the handler (a filter that
// faults) reaches it, and it answers "nested exception" with the frame whose
// handler was running, so the nested dispatch marks EXCEPTION_NESTED_CALL up
// to that frame.  The platform's _except_handler3 evaluates the same filter
// again for the nested exception, so a filter that always faults nests
// without end on the device until the stack runs out; here the dispatch stops
// at kMaxNesting and the exception is unhandled, with the same outcome.
//
// The host's fault guard keeps its frames on the same stack, so a guard frame
// below a registration is nearer than it: when the walk reaches a
// registration above the innermost guard frame (or the end of the chain with
// a guard frame active), the guard takes the exception, after the
// registrations below it have been unwound.
#include "seh.h"

#include <ceseam/guard.h>

#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define CEOS_SEH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CEOS_SEH_ASAN 1
#endif
#endif
#if defined(CEOS_SEH_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace ceos::pe {
namespace {

constexpr int kMaxNesting = 16;

// The dispatcher's registration while a handler runs.
struct NestedRegistration {
  ExceptionRegistration registration;
  ExceptionRegistration* establisher;  // the frame whose handler runs
};

// Called from PE code too (its unwind walks the chain): realigned.
__attribute__((force_align_arg_pointer)) int NestedHandler(ExceptionRecord* record,
                                                           ExceptionRegistration* frame, Context*,
                                                           void* dispatcherContext) {
  if ((record->ExceptionFlags & (kExceptionUnwinding | kExceptionExitUnwind)) != 0) {
    return kExceptionContinueSearch;
  }
  *static_cast<ExceptionRegistration**>(dispatcherContext) =
      reinterpret_cast<NestedRegistration*>(frame)->establisher;
  return kExceptionNestedException;
}

bool OwnHandler(ExceptionHandler handler) { return handler == &NestedHandler; }

struct Stack {
  std::uintptr_t low;
  std::uintptr_t high;
};

Stack StackOf(const ThreadInformationBlock* block) {
  return {reinterpret_cast<std::uintptr_t>(block->StackLimit),
          reinterpret_cast<std::uintptr_t>(block->StackBase)};
}

bool Valid(const ExceptionRegistration* reg, Stack stack) {
  const auto at = reinterpret_cast<std::uintptr_t>(reg);
  if ((at & 3) != 0 || at < stack.low || at > stack.high - sizeof(ExceptionRegistration)) {
    return false;
  }
  if (reg->Next != kEndOfChain && reinterpret_cast<std::uintptr_t>(reg->Next) <= at) return false;
  const auto handler = reinterpret_cast<std::uintptr_t>(reg->Handler);
  return OwnHandler(reg->Handler) || detail::InImage(handler);
}

ExceptionRegistration* volatile& Head(ThreadInformationBlock* block) {
  return *reinterpret_cast<ExceptionRegistration* volatile*>(&block->ExceptionList);
}

int Nesting(ThreadInformationBlock* block, Stack stack) {
  int depth = 0;
  for (ExceptionRegistration* reg = Head(block); reg != kEndOfChain && Valid(reg, stack);
       reg = reg->Next) {
    if (OwnHandler(reg->Handler)) ++depth;
  }
  return depth;
}

// The dispatch leaves frames behind without returning through them: a
// handler that runs its __except block unwinds and jumps into the image's
// frame above this dispatcher's, and "continue execution" loads the fault's
// context.  An AddressSanitizer build must be told, as a longjmp tells it,
// or the redzones of the frames left behind stay poisoned under whatever
// later runs there (code of its own, such as libFuzzer's, then reports them).
void LeavingFramesBehind() {
#if defined(CEOS_SEH_ASAN)
  __asan_handle_no_return();
#endif
}

int CallHandler(ThreadInformationBlock* block, ExceptionRegistration* reg, ExceptionRecord* record,
                Context* context, ExceptionRegistration** nestedFrame) {
  NestedRegistration nested{{Head(block), &NestedHandler}, reg};
  LeavingFramesBehind();
  Head(block) = &nested.registration;
  const int disposition = reg->Handler(record, reg, context, nestedFrame);
  Head(block) = nested.registration.Next;
  return disposition;
}

// Unwind, with EXCEPTION_EXIT_UNWIND as `exitFlag` says: not for the host's
// guard, which ends the unwind short of the chain's end without the thread
// leaving.
void UnwindTo(ExceptionRegistration* target, const ExceptionRecord* record, Context* context,
              std::uint32_t exitFlag);

// A new exception raised by the dispatcher itself about `record`.
bool Raise(std::uint32_t code, ExceptionRecord* record, Context* context, int depth);

bool Dispatch(ExceptionRecord* record, Context* context, int depth) {
  ThreadInformationBlock* block = CurrentThreadBlock();
  if (block == nullptr) return false;
  const Stack stack = StackOf(block);
  if (depth > kMaxNesting || Nesting(block, stack) >= kMaxNesting) return false;
  CeseamGuardFrame* guard = CeseamGuardTop;
  const auto guardAt = reinterpret_cast<std::uintptr_t>(guard);
  ExceptionRegistration* nestedFrame = nullptr;  // where the nested-call mark ends
  for (ExceptionRegistration* reg = Head(block); reg != kEndOfChain; reg = reg->Next) {
    if (guard != nullptr && guardAt < reinterpret_cast<std::uintptr_t>(reg)) break;
    if (!Valid(reg, stack)) {
      record->ExceptionFlags |= kExceptionStackInvalid;
      return false;
    }
    ExceptionRegistration* dispatcherContext = nullptr;
    const int disposition = CallHandler(block, reg, record, context, &dispatcherContext);
    if (reg == nestedFrame) {
      record->ExceptionFlags &= ~kExceptionNestedCall;
      nestedFrame = nullptr;
    }
    switch (disposition) {
      case kExceptionContinueExecution:
        if ((record->ExceptionFlags & kExceptionNoncontinuable) != 0) {
          return Raise(kStatusNoncontinuable, record, context, depth);
        }
        return true;
      case kExceptionContinueSearch:
        break;
      case kExceptionNestedException:
        record->ExceptionFlags |= kExceptionNestedCall;
        if (reinterpret_cast<std::uintptr_t>(dispatcherContext) >
            reinterpret_cast<std::uintptr_t>(nestedFrame)) {
          nestedFrame = dispatcherContext;
        }
        break;
      default:
        return Raise(kStatusInvalidDisposition, record, context, depth);
    }
  }
  if (guard == nullptr) return false;
  // The host's guard is nearer than whatever remains of the chain.
  ExceptionRegistration* target = Head(block);
  while (target != kEndOfChain && reinterpret_cast<std::uintptr_t>(target) < guardAt) {
    target = target->Next;
  }
  UnwindTo(target, record, context, 0);
  CeseamGuardTop = guard->previous;
  siglongjmp(guard->jump, 1);
}

bool Raise(std::uint32_t code, ExceptionRecord* record, Context* context, int depth) {
  ExceptionRecord raised;
  std::memset(&raised, 0, sizeof raised);
  raised.ExceptionCode = code;
  raised.ExceptionFlags = kExceptionNoncontinuable;
  raised.NestedRecord = record;
  raised.ExceptionAddress = record->ExceptionAddress;
  if (Dispatch(&raised, context, depth + 1)) return true;  // never: it cannot be continued
  TerminateUnhandled(raised, *context);
}

}  // namespace

bool DispatchException(ExceptionRecord* record, Context* context) {
  return Dispatch(record, context, 0);
}

void Unwind(ExceptionRegistration* target, const ExceptionRecord* record, Context* context) {
  UnwindTo(target, record, context, target == kEndOfChain ? kExceptionExitUnwind : 0);
}

namespace {
void UnwindTo(ExceptionRegistration* target, const ExceptionRecord* record, Context* context,
              std::uint32_t exitFlag) {
  ThreadInformationBlock* block = CurrentThreadBlock();
  if (block == nullptr) return;
  const Stack stack = StackOf(block);
  ExceptionRecord unwinding;
  std::memset(&unwinding, 0, sizeof unwinding);
  if (record != nullptr) {
    unwinding = *record;
  } else {
    unwinding.ExceptionCode = kStatusUnwind;
  }
  unwinding.ExceptionFlags |= kExceptionUnwinding | exitFlag;
  for (ExceptionRegistration* reg = Head(block); reg != kEndOfChain && reg != target;) {
    if (!Valid(reg, stack) ||
        (target != kEndOfChain &&
         reinterpret_cast<std::uintptr_t>(reg) > reinterpret_cast<std::uintptr_t>(target))) {
      unwinding.ExceptionFlags |= kExceptionStackInvalid;
      TerminateUnhandled(unwinding, *context);
    }
    ExceptionRegistration* dispatcherContext = nullptr;
    reg->Handler(&unwinding, reg, context, &dispatcherContext);
    reg = reg->Next;
    Head(block) = reg;
  }
}
}  // namespace

namespace detail {
extern "C" [[noreturn]] void CeosSehDispatchFault(FaultFrame* frame) {
  if (DispatchException(&frame->record, &frame->context)) {
    // A handler may have written anything into MXCSR; its reserved bits set
    // would make the restore itself fault.
    std::uint32_t mxcsr;
    std::memcpy(&mxcsr, frame->context.ExtendedRegisters + 24, sizeof mxcsr);
    mxcsr &= 0xFFFF;
    std::memcpy(frame->context.ExtendedRegisters + 24, &mxcsr, sizeof mxcsr);
    LeavingFramesBehind();
    CeosSehResume(&frame->context);
  }
  TerminateUnhandled(frame->record, frame->context);
}
}  // namespace detail

}  // namespace ceos::pe
