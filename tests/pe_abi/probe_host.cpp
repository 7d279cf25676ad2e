// The host entries of the tests' own probehost.dll: what the probe DLL's
// imports of it bind to.
#include "probe_host.h"

#include <cstdint>

namespace {

int HostAdd(int a, int b) { return a + b; }

// The wrong convention on purpose: a host entry that pops its own 8 bytes
// of arguments, which its __cdecl caller then removes again.
__attribute__((stdcall)) int HostAddPopping(int a, int b) { return a + b; }

// Compiled as host code is, for a 16-byte aligned stack: the aligned local
// lands off its boundary by as much as the entry's stack was.  (The address
// goes through an empty asm, or the compiler, sure of the alignment, would
// fold the answer to 0.)
__attribute__((noinline)) unsigned HostStackMisalignment() {
  alignas(16) volatile unsigned char probe[16] = {};
  std::uintptr_t address = reinterpret_cast<std::uintptr_t>(&probe[0]);
  asm("" : "+r"(address));
  return static_cast<unsigned>(address & 15);
}

const ceos::pe::HostExport kProbeHost[] = {
    {"HostAdd", reinterpret_cast<void*>(&HostAdd), 8},
    {"HostAddPopping", reinterpret_cast<void*>(&HostAddPopping), 8},
    {"HostStackMisalignment", reinterpret_cast<void*>(&HostStackMisalignment), 0},
};

}  // namespace

namespace pe_abi {

ceos::pe::Binding ResolveProbeImport(std::string_view dll, std::string_view function) {
  if (dll == "probehost.dll") {
    for (const ceos::pe::HostExport& e : kProbeHost)
      if (function == e.name)
        return {ceos::pe::CheckedCalls() ? ceos::pe::CheckedStub(dll, e) : e.address, true};
    return {nullptr, true};
  }
  return ceos::pe::ResolveHostImport(dll, function);
}

}  // namespace pe_abi
