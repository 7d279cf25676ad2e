// The import directory: one 20-byte descriptor per DLL, ended by an empty
// one; each names its DLL and points to an import lookup table (what to
// import: a hint/name entry, or an ordinal) and to the import address table
// (where each address goes).  Imports bind by name only; every table, name
// and slot is checked against the image before it is read or written.
#include "loader.h"

#include <algorithm>

namespace ceos::pe::detail {
namespace {

using namespace format;

// Longer names are taken for garbage rather than read on.
constexpr std::size_t kNameLimit = 1024;
// Far beyond any real image, and low enough that descriptors sharing one long
// lookup table cannot keep the loader busy for ever.
constexpr std::uint64_t kMaxDlls = 4096;
constexpr std::uint64_t kMaxImports = 65536;

bool Empty(const std::uint8_t* descriptor) {
  return std::all_of(descriptor, descriptor + kImportDescriptorSize,
                     [](std::uint8_t b) { return b == 0; });
}

Problem BindOne(std::span<std::uint8_t> image, const std::string& dll, std::uint32_t entry,
                std::uint8_t* slot, std::uint64_t index, const Resolver& resolve) {
  const std::string from = Printable(dll);
  if ((entry & kImportByOrdinal) != 0)
    return Unsupported("import of ordinal " + std::to_string(entry & 0xFFFF) + " of " + from +
                       ": imports by ordinal are not supported, only by name");
  const std::uint32_t hintName = entry & ~kImportByOrdinal;
  std::string function;
  if (!Inside(hintName, kHintSize, image.size()) ||
      !ReadString(image, hintName + kHintSize, kNameLimit, &function) || function.empty())
    return Malformed("import " + std::to_string(index) + " of " + from + ": its hint/name entry (" +
                     Hex(hintName) + ") is not a name inside the image");
  const Binding bound = resolve(dll, function);
  const std::string what = "import " + Printable(function) + " of " + from;
  if (bound.address == nullptr) {
    if (!bound.dllFound) return {ERROR_MOD_NOT_FOUND, what + ": " + from + " is not found"};
    return {ERROR_PROC_NOT_FOUND, what + " is not found (" + from + " has no such function)"};
  }
  const auto address = reinterpret_cast<std::uintptr_t>(bound.address);
  if (address > 0xFFFFFFFFu)
    return Unsupported(what + " resolves to " + Hex(address) +
                       ", beyond the 4 GB a 32-bit image can address");
  PutLe32(slot, static_cast<std::uint32_t>(address));
  return {};
}

Problem BindDll(std::span<std::uint8_t> image, const std::uint8_t* descriptor, std::uint64_t at,
                const Resolver& resolve, std::uint64_t* bound) {
  const std::uint32_t lookup = Le32(descriptor + kImpLookupTable);
  const std::uint32_t nameRva = Le32(descriptor + kImpName);
  const std::uint32_t iat = Le32(descriptor + kImpAddressTable);
  std::string dll;
  if (!ReadString(image, nameRva, kNameLimit, &dll) || dll.empty())
    return Malformed("the import descriptor at " + Hex(at) + ": its DLL name (" + Hex(nameRva) +
                     ") is not a name inside the image");
  if (lookup == 0 || iat == 0)
    return Malformed("imports of " + Printable(dll) +
                     ": the descriptor lacks its import lookup table or its address table");
  for (std::uint64_t i = 0;; ++i) {
    const std::uint64_t entryAt = lookup + 4 * i, slotAt = iat + 4 * i;
    if (!Inside(entryAt, 4, image.size()))
      return Malformed("imports of " + Printable(dll) + ": the import lookup table (at " +
                       Hex(lookup) + ") runs past the end of the image");
    const std::uint32_t entry = Le32(image.data() + entryAt);
    if (entry == 0) return {};
    if (!Inside(slotAt, 4, image.size()))
      return Malformed("imports of " + Printable(dll) + ": the import address table (at " +
                       Hex(iat) + ") runs past the end of the image");
    if (++*bound > kMaxImports)
      return Malformed("more than " + std::to_string(kMaxImports) + " imports");
    if (Problem p = BindOne(image, dll, entry, image.data() + slotAt, i, resolve)) return p;
  }
}

}  // namespace

Problem BindImports(const Headers& headers, std::span<std::uint8_t> image,
                    const Resolver& resolve) {
  const DataDirectory& dir = headers.directories[kDirImport];
  if (!dir.Present()) return {};
  std::uint64_t bound = 0;
  for (std::uint64_t at = dir.rva, dlls = 0;; at += kImportDescriptorSize, ++dlls) {
    if (!Inside(at, kImportDescriptorSize, image.size()))
      return Malformed("the import directory at " + Hex(dir.rva) +
                       " runs past the end of the image without its empty last descriptor");
    const std::uint8_t* descriptor = image.data() + at;
    if (Empty(descriptor)) return {};
    if (dlls == kMaxDlls)
      return Malformed("the import directory names more than " + std::to_string(kMaxDlls) +
                       " DLLs");
    if (Problem p = BindDll(image, descriptor, at, resolve, &bound)) return p;
  }
}

}  // namespace ceos::pe::detail
