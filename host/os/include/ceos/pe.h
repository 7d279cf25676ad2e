// PE images of the device's own toolchain, loaded by the host OS: the device
// binary (a PE32 DLL for Windows CE on x86) mapped, relocated and bound in
// this process.  The CE functions LoadLibraryW, GetProcAddressW and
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

}  // namespace ceos::pe
