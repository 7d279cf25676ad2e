// What a PE import binds to by default: the host's own tables of the
// platform's DLLs (coredll, ceddk) as PE code calls them (src/coredll/), in
// checking mode through a stub that checks the stack pointer around the call.
#include "loader.h"

namespace ceos::pe {

Binding ResolveHostImport(std::string_view dll, std::string_view function) {
  return {BindHostImport(dll, function), IsHostDll(dll)};
}

}  // namespace ceos::pe
