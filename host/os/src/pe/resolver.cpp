// What a PE import binds to by default: the host's own tables of the
// platform's DLLs (coredll, ceddk) as PE code calls them.  Until those tables
// exist no name resolves, so a load that names no resolver fails at its first
// import, naming it; tests and tools hand Load a resolver of their own.
#include "loader.h"

namespace ceos::pe {

Binding ResolveHostImport(std::string_view, std::string_view) { return {}; }

}  // namespace ceos::pe
