// PE images of the device's own toolchain, loaded by the host OS: the device
// binary (a PE32 DLL for Windows CE on x86) mapped, relocated and bound in
// this process, and the boundary between its code and the host's.  The CE functions LoadLibraryW, GetProcAddressW and
// FreeLibrary (seam/include/ceseam/kernel.h) are built on these.
//
// Parsing, checking, mapping, relocating and binding work in every host build
// (so that the loader is tested and fuzzed in the 64-bit builds as well);
// running the image's code (DllMain) needs the 32-bit x86 build, where
// CEOS_PE_RUNTIME is 1.
#pragma once

#include <ceos/backend.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ceos::pe {

// ---- loader ---------------------------------------------------------------------
// What one import binds to.  `address` null: not found; `dllFound` false says
// that the DLL itself is unknown (the load fails with ERROR_MOD_NOT_FOUND),
// true that the DLL is known but not the name (ERROR_PROC_NOT_FOUND).
struct Binding {
  void* address = nullptr;
  bool dllFound = false;
};
// Resolves an import by DLL name (as the image spells it) and function name.
using Resolver = std::function<Binding(std::string_view dll, std::string_view function)>;

// The host's own tables of coredll and ceddk: what PE imports bind to when
// the load names no resolver.
CEOS_API Binding ResolveHostImport(std::string_view dll, std::string_view function);

struct LoadOptions {
  Resolver resolve;      // empty: ResolveHostImport
  bool runEntry = true;  // DllMain at load and unload; only where CEOS_PE_RUNTIME is 1
};

// True in the build that can run PE code (32-bit x86, CEOS_PE_RUNTIME).
CEOS_API bool CanRunCode();

struct Module;  // a loaded image (opaque)

struct LoadResult {
  Module* module = nullptr;  // null when the load failed
  DWORD error = ERROR_SUCCESS;
  std::string message;  // on failure: "<name>: what is wrong", naming the field or import
};

// Loads a PE32 i386 Windows CE DLL from its file's bytes: checks the headers,
// maps it at its preferred base (never over anything already mapped) or
// elsewhere below 4 GB with its base relocations applied, binds its imports
// by name through `resolve`, gives each section the protection its flags ask
// for, registers the image (RegisterImage) and, with runEntry, calls DllMain
// (DLL_PROCESS_ATTACH) as the platform calls it (__cdecl).  `name` is what
// messages call the image ("voltmon.dll").
// Errors: ERROR_BAD_EXE_FORMAT for a malformed image, ERROR_NOT_SUPPORTED for
// what this loader refuses by name (imports by ordinal, TLS, delayed imports,
// writable code, ..., and running code outside the x86 build),
// ERROR_MOD_NOT_FOUND / ERROR_PROC_NOT_FOUND for an import that does not
// resolve, ERROR_NOT_ENOUGH_MEMORY when there is no room to map it,
// ERROR_DLL_INIT_FAILED when DllMain returns FALSE (the image is unmapped).
CEOS_API LoadResult Load(std::span<const std::uint8_t> bytes, std::string name,
                         const LoadOptions& options = {});
// DllMain(DLL_PROCESS_DETACH) if the load attached, then unregisters and
// unmaps the image.  Null: nothing.
CEOS_API void Unload(Module* module);

// An export's address; null when absent.  A forwarded export is refused: null
// with `why` saying where it forwards to.
CEOS_API void* Export(const Module* module, std::string_view name, std::string* why = nullptr);
CEOS_API void* ExportByOrdinal(const Module* module, std::uint32_t ordinal,
                               std::string* why = nullptr);

struct ModuleInfo {
  std::string name;
  std::uintptr_t base = 0;  // also its HMODULE
  std::size_t size = 0;     // SizeOfImage
  std::uintptr_t preferredBase = 0;
  std::uintptr_t entry = 0;  // DllMain's address; 0: none
};
CEOS_API ModuleInfo Info(const Module* module);

// "MZ" and a PE signature where the DOS header says: a driver file that is
// meant for this loader rather than an ELF shared object.
CEOS_API bool IsImage(std::span<const std::uint8_t> bytes);

// What LoadLibraryW loads with (by default: the host tables, DllMain run).
// Tests of the 64-bit builds turn runEntry off to exercise LoadLibraryW;
// ResetForTest puts the default back and forgets every library it loaded.
CEOS_API void SetLibraryOptions(LoadOptions options);
// The calling thread's message of its last failed LoadLibraryW,
// GetProcAddressW/A or FreeLibrary (the last error says only the code).
CEOS_API std::string LastLibraryMessage();

// ---- thread block and exceptions ----------------------------------------
// Code from a PE image runs with the platform's x86 structured exception
// handling: FS addresses a thread information block whose first field heads
// the thread's chain of exception registrations, and a memory fault in that
// code is dispatched along the chain (ceos/seh.h has the protocol's records
// and the dispatcher's entry points).  Only a 32-bit x86 build runs such code
// (CEOS_PE_RUNTIME); the table of images is kept on every build, so that the
// loader registers what it maps wherever it maps it.
#if defined(CEOS_PE_RUNTIME)
// The calling thread gets its own thread information block and FS selects it.
// Idempotent: after the first call in a thread it is one thread-local load.
// Threads started by CreateThread get theirs before their routine runs; a
// thread that calls into an image any other way must call this first (a thread
// inherits its creator's FS, which must never be used for the new thread's
// chain).  The block is freed when the thread ends.
CEOS_API void EnsureThreadBlock();
#endif

// The code ranges whose faults are structured exceptions: the loader
// registers each mapped image, [begin, end), under the name messages give it
// ("voltmon.dll"); `begin` is its base, from which a message's offsets count.
// A fault elsewhere goes to the host's fault guard as before, unless the
// thread's chain has a registration nearer than the guard's frame (a host
// function called from a guarded block of an image).  False if the range
// overlaps a registered one, is empty, or the table (kMaxImages) is full.
inline constexpr std::size_t kMaxImages = 64;
CEOS_API bool RegisterImage(std::uintptr_t begin, std::uintptr_t end, std::string name);
// Removes the range registered at `begin`; false if there is none.
CEOS_API bool UnregisterImage(std::uintptr_t begin);
// The registered image holding `address`: its name and base, or false.
CEOS_API bool ImageAt(std::uintptr_t address, std::string* name, std::uintptr_t* base);
struct RegisteredImage {
  std::uintptr_t begin;
  std::uintptr_t end;
  std::string name;
};
// Every registered image, in no particular order.
CEOS_API std::vector<RegisteredImage> RegisteredImages();
// ---- end of thread block and exceptions ----------------------------------

// ---- the boundary --------------------------------------------------------
// PE code calls the platform's functions as the platform defines them on
// x86: __cdecl (the caller removes the arguments; the evidence is in
// tests/devicebuild/platform/include/windef.h), 32-bit pointers, wide
// strings of 16-bit units, a stack aligned to 4 bytes only.  The host OS is
// none of that but the first two: its API takes the host's 32-bit wchar_t,
// and g++ -m32 code assumes a 16-byte aligned stack at each call.  So each
// function that PE code imports is a host thunk that realigns the stack,
// converts the strings (UTF-16 in, host wide out and back) and calls the
// host function, which does the work, the fault injection and the thread's
// last error exactly as for native callers.
//
// A function of coredll.dll or ceddk.dll, as PE code imports it.  `address`
// is the thunk, or nullptr in a build that cannot run PE code (not 32-bit
// x86: the table still knows the names and their argument sizes).
// `argumentBytes` is what the caller pushes: four per argument.
struct HostExport {
  const char* name;
  void* address;
  unsigned argumentBytes;
};

// The export `function` (case-sensitive) of `dll` ("coredll.dll",
// "ceddk.dll", in any case); nullptr when either is unknown.
CEOS_API const HostExport* FindHostExport(std::string_view dll, std::string_view function);
// Whether `dll` (in any case) is one of the host's: an import of an unknown
// name in it is a missing function, not a missing DLL.
CEOS_API bool IsHostDll(std::string_view dll);

// Exports of `dll` implemented above the OS library (the dialog framework's
// window functions): added to what FindHostExport finds, from the library's
// static initialisation.  The entries must outlive every lookup.
CEOS_API bool RegisterHostExports(std::string_view dll, std::span<const HostExport> exports);

// The conversions of the thunks.  UTF-16 to host wide: a surrogate pair
// becomes one character, a lone surrogate unit is kept as that value (a name
// the device compares unit by unit stays distinct and converts back
// unchanged).  Host wide to UTF-16: characters above U+FFFF as pairs.
CEOS_API std::wstring FromUtf16(std::u16string_view text);
CEOS_API std::u16string ToUtf16(std::wstring_view text);

// Checking mode (on unless turned off): each import is bound to a small stub
// that records the stack pointer, calls the thunk and, when the stack pointer
// differs after it (a host entry compiled with the wrong convention, popping
// its arguments), names DLL!function and the difference on standard error
// and aborts.  Applies to imports bound after the change.
CEOS_API void SetCheckedCalls(bool on);
CEOS_API bool CheckedCalls();

// What a PE import of `dll`!`function` binds to: the export's thunk, or in
// checking mode its checking stub.  nullptr when the name is unknown or the
// build cannot run PE code.
CEOS_API void* BindHostImport(std::string_view dll, std::string_view function);

#if defined(CEOS_PE_RUNTIME)
// The checking stub for `entry` of `dll` (made once per entry and kept).
CEOS_API void* CheckedStub(std::string_view dll, const HostExport& entry);

namespace detail {
// Calls `function` with `count` 32-bit arguments (first argument first) as
// __cdecl, and checks that it left the stack pointer where it was; if not,
// names `name`, the address and the difference on standard error and
// aborts.  Returns EDX:EAX.
extern "C" CEOS_API std::uint64_t ceos_pe_call(void* function, const std::uint32_t* arguments,
                                                  unsigned count, const char* name);

template <typename T>
std::uint32_t Argument(T value) {
  static_assert(sizeof(T) <= 4 && (std::is_integral_v<T> || std::is_enum_v<T> ||
                                   std::is_pointer_v<T> || std::is_null_pointer_v<T>),
                "a PE function takes 32-bit scalars");
  if constexpr (std::is_pointer_v<T>)
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(value));
  else if constexpr (std::is_null_pointer_v<T>)
    return 0;
  else
    return static_cast<std::uint32_t>(value);
}
}  // namespace detail

// Host -> PE call of a __cdecl function of 32-bit arguments (an entry point,
// DllMain, a thread's start routine, an exception handler), checked: a callee
// that pops its own arguments (compiled __stdcall) fails loudly, naming
// `name`.
template <typename R, typename... A>
R Call(void* function, const char* name, A... arguments) {
  EnsureThreadBlock();  // the callee's __try blocks chain through FS:[0]
  const std::uint32_t words[sizeof...(A) > 0 ? sizeof...(A) : 1] = {detail::Argument(arguments)...};
  const std::uint64_t result = detail::ceos_pe_call(function, words, sizeof...(A), name);
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_pointer_v<R>) {
    return reinterpret_cast<R>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(result)));
  } else {
    static_assert(sizeof(R) <= 8 && (std::is_integral_v<R> || std::is_enum_v<R>),
                  "a PE function returns a scalar in EDX:EAX");
    return static_cast<R>(sizeof(R) == 8 ? result : static_cast<std::uint32_t>(result));
  }
}
#endif

}  // namespace ceos::pe
