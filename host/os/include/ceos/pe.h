// PE images in the host OS: loading the device build's x86 DLLs and running
// their code in this process.  One header, one section per part; the parts
// share the namespace ceos::pe.
#pragma once

#include <ceos/backend.h>

#include <cstdint>
#include <string>

namespace ceos::pe {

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
// ---- end of thread block and exceptions ----------------------------------

}  // namespace ceos::pe
