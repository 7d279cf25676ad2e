// Internal interfaces of the PE loader, one stage per file:
//   headers.cpp      the headers and the section table, checked (no mapping)
//   mapping.cpp      the image's memory: placement, section copies, protections
//   relocations.cpp  base relocations, checked and applied
//   imports.cpp      the import directory, bound through a resolver
//   exports.cpp      the export directory, copied out and looked up
//   entry.cpp        DllMain, called as the platform calls it
//   load.cpp         the stages in order: Load, Unload, Export, Info, IsImage
//   library.cpp      LoadLibraryW, GetProcAddressW/A, FreeLibrary
//   images.cpp       the registry of mapped images
//   resolver.cpp     the default resolver (the host's tables)
//   format.cpp       strings out of an image
#pragma once

#include <ceos/pe.h>

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format.h"

namespace ceos::pe {
struct Module;
}

namespace ceos::pe::detail {

// Why a stage refused the image; error 0: no problem.
struct Problem {
  DWORD error = ERROR_SUCCESS;
  std::string message;
  explicit operator bool() const { return error != ERROR_SUCCESS; }
};
inline Problem Malformed(std::string message) { return {ERROR_BAD_EXE_FORMAT, std::move(message)}; }
inline Problem Unsupported(std::string message) {
  return {ERROR_NOT_SUPPORTED, std::move(message)};
}

// ---- headers.cpp ------------------------------------------------------------------
struct DataDirectory {
  std::uint32_t rva = 0;
  std::uint32_t size = 0;
  bool Present() const { return rva != 0 || size != 0; }
};

struct Section {
  std::string name;  // printable
  std::uint32_t rva = 0;
  std::uint32_t extent = 0;     // bytes of memory, rounded up to the section alignment
  std::uint32_t copied = 0;     // bytes of raw data copied in; the rest is zero
  std::uint32_t rawOffset = 0;  // in the file
  std::uint32_t characteristics = 0;
};

struct Headers {
  std::uint16_t fileCharacteristics = 0;
  std::uint32_t entryRva = 0;
  std::uint32_t imageBase = 0;
  std::uint32_t sectionAlignment = 0;
  std::uint32_t fileAlignment = 0;
  std::uint32_t sizeOfImage = 0;
  std::uint32_t sizeOfHeaders = 0;
  std::array<DataDirectory, format::kMaxDirectories> directories{};
  std::vector<Section> sections;
};

// Checks everything the headers and the section table say, against the file
// and against each other; fills `out` only when they hold.
Problem ReadHeaders(std::span<const std::uint8_t> file, Headers* out);

// ---- mapping.cpp ------------------------------------------------------------------
struct Mapping {
  std::uint8_t* base = nullptr;
  std::size_t size = 0;
  std::span<std::uint8_t> Bytes() const { return {base, size}; }
};
// Reserves SizeOfImage bytes, readable and writable, at the preferred base
// when nothing is mapped there, else anywhere the image's 32-bit addresses
// can reach, on a 64 KB boundary.
Problem Reserve(const Headers& headers, Mapping* out);
// Headers and each section's raw data into place.
void CopyIn(std::span<const std::uint8_t> file, const Headers& headers, const Mapping& mapping);
// The final protections: headers read-only, each section as its flags say,
// the gaps between them inaccessible.
Problem Protect(const Headers& headers, const Mapping& mapping);
void Release(Mapping* mapping);

// ---- relocations.cpp ----------------------------------------------------------------
// Checks every base relocation block and entry; applies them when the image
// does not sit at its preferred base (`delta` = actual - preferred, mod 2^32).
Problem Relocate(const Headers& headers, std::span<std::uint8_t> image, std::uint32_t delta);

// ---- imports.cpp --------------------------------------------------------------------
// Binds every import of the mapped image, writing each address into its IAT slot.
Problem BindImports(const Headers& headers, std::span<std::uint8_t> image, const Resolver& resolve);

// ---- exports.cpp --------------------------------------------------------------------
struct Exports {
  std::uint32_t ordinalBase = 0;
  std::vector<std::uint32_t> addresses;                      // export address table; 0: unused slot
  std::map<std::string, std::uint32_t, std::less<>> byName;  // name -> address table index
  std::map<std::uint32_t, std::string> forwarders;           // index -> "DLL.Name"
};
// Copies the export directory out of the mapped image, checking every table,
// name and address against the image.
Problem ReadExports(const Headers& headers, std::span<const std::uint8_t> image, Exports* out);

// ---- entry.cpp ----------------------------------------------------------------------
// Calls DllMain(module, reason, NULL) as __cdecl; a FALSE return or an entry
// point that pops its own arguments is a Problem (ERROR_DLL_INIT_FAILED).
Problem CallEntry(std::uintptr_t entry, std::uintptr_t module, DWORD reason);

// ---- load.cpp -------------------------------------------------------------------------
// Unregisters and unmaps an image without running any of its code.
void Discard(Module* module);

}  // namespace ceos::pe::detail

namespace ceos::pe {
// ---- library.cpp -----------------------------------------------------------------------
// Forgets every library LoadLibraryW loaded, running none of their code.
void DiscardLibraries();
}  // namespace ceos::pe

namespace ceos::pe {
struct Module {
  std::string name;
  detail::Headers headers;
  detail::Mapping mapping;
  detail::Exports exports;
  bool attached = false;  // DllMain(DLL_PROCESS_ATTACH) returned TRUE
};
}  // namespace ceos::pe
