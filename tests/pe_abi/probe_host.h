// The tests' own host DLL (probehost.dll) and the resolver the probe DLL is
// loaded with: probehost.dll from here, everything else from the host OS's
// tables.
#pragma once

#include <ceos/pe.h>

#include <string_view>

namespace pe_abi {

ceos::pe::Binding ResolveProbeImport(std::string_view dll, std::string_view function);

}  // namespace pe_abi
