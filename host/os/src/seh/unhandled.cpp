// The end of a process at an unhandled exception.  The platform terminates
// the process that owns the faulting thread when no handler takes an
// exception ("Handling an Exception", Windows CE 5.0: "Go Not Handled
// terminates the process that owns the thread from which the exception is
// generated"), and its debug output names the exception and where it
// happened: the program counter with the module and offset it lies at, and
// for a data abort the bad virtual address ("Exception Handling Messages":
// PC, RA, BVA).  Here the same facts go to standard error in one line, then
// the process dies without running exit handlers or detaching DLLs, as a
// terminated one does: by SIGSEGV for an access violation, SIGABRT for any
// other exception, so a parent sees a crash, not an exit status.
#include "seh.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace ceos::pe {
namespace {

const char* Name(std::uint32_t code) {
  switch (code) {
    case kExceptionAccessViolation:
      return "access violation";
    case kStatusNoncontinuable:
      return "noncontinuable exception: a handler continued an exception that cannot be";
    case kStatusInvalidDisposition:
      return "invalid disposition: a handler returned none of the documented ones";
    default:
      return "exception";
  }
}

// "voltmon.dll+0x123A", the host library's name for an address in host code,
// or "no module".
std::string Where(std::uintptr_t address) {
  std::string name;
  std::uintptr_t base = 0;
  char offset[32];
  if (ImageAt(address, &name, &base)) {
    std::snprintf(offset, sizeof offset, "+0x%X", static_cast<unsigned>(address - base));
    return name + offset;
  }
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_fname != nullptr) {
    const char* file = std::strrchr(info.dli_fname, '/');
    std::snprintf(
        offset, sizeof offset, "+0x%X",
        static_cast<unsigned>(address - reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
    return std::string(file != nullptr ? file + 1 : info.dli_fname) + offset;
  }
  return "no module";
}

void Say(const char* text, std::size_t length) {
  while (length > 0) {
    ssize_t n = write(STDERR_FILENO, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

[[noreturn]] void Die(int sig) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

void TerminateUnhandled(const ExceptionRecord& record, const Context&) {
  const ExceptionRecord* fault = &record;
  while (fault->NestedRecord != nullptr) fault = fault->NestedRecord;
  const auto pc = reinterpret_cast<std::uintptr_t>(fault->ExceptionAddress);
  std::string line = "Unhandled exception";
  char text[160];
  std::snprintf(text, sizeof text, " 0x%08X (%s) at PC 0x%08X (", record.ExceptionCode,
                Name(record.ExceptionCode), static_cast<unsigned>(pc));
  line += text;
  line += Where(pc);
  line += ")";
  if (fault != &record) {
    std::snprintf(text, sizeof text, ", raised while dispatching exception 0x%08X",
                  fault->ExceptionCode);
    line += text;
  }
  if (fault->ExceptionCode == kExceptionAccessViolation && fault->NumberParameters >= 2) {
    std::snprintf(text, sizeof text, ": BVA 0x%08X (%s)", fault->ExceptionInformation[1],
                  fault->ExceptionInformation[0] != 0 ? "write" : "read");
    line += text;
  }
  if ((record.ExceptionFlags & kExceptionStackInvalid) != 0) {
    line += "; the thread's chain of exception registrations is corrupt";
  }
  line += "; the process is terminated\n";
  Say(line.data(), line.size());
  Die(record.ExceptionCode == kExceptionAccessViolation ? SIGSEGV : SIGABRT);
}

namespace detail {

void TerminateFromSignal(const char* why, std::uintptr_t eip, std::uintptr_t address) {
  // Only write(2) and the hexadecimal digits by hand: this runs in the signal
  // handler, where the faulting code may hold any lock.
  char hex[2][11];
  for (int i = 0; i < 2; ++i) {
    const std::uintptr_t value = i == 0 ? eip : address;
    hex[i][0] = '0';
    hex[i][1] = 'x';
    for (int d = 0; d < 8; ++d) hex[i][2 + d] = "0123456789ABCDEF"[(value >> (28 - 4 * d)) & 0xF];
    hex[i][10] = '\0';
  }
  const char* parts[] = {"Unhandled exception 0xC0000005 (access violation) at PC ",
                         hex[0],
                         ": BVA ",
                         hex[1],
                         "; ",
                         why,
                         "; the process is terminated\n"};
  for (const char* part : parts) Say(part, std::strlen(part));
  Die(SIGSEGV);
}

}  // namespace detail
}  // namespace ceos::pe
