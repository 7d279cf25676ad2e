// The export directory: the export address table (one RVA per ordinal,
// counted from the ordinal base), the name pointer table and, beside it, the
// ordinal table that maps each name to an address table index.  An address
// inside the export directory itself is a forwarder ("DLL.Name"), which this
// loader reports rather than follows.  Everything is copied out at load time:
// later lookups never read the image, whatever protection its pages end with.
#include "loader.h"

namespace ceos::pe::detail {
namespace {

using namespace format;

constexpr std::size_t kNameLimit = 4096;
// Names reach the address table through 16-bit ordinal table entries, and
// ordinals are 16-bit where a caller asks for one: no larger table is reachable.
constexpr std::uint32_t kMaxEntries = 0x10000;

struct Tables {
  std::uint32_t nameRva, base, count, names, addresses, namePointers, ordinals;
};

Tables ReadTables(const std::uint8_t* d) {
  return {Le32(d + kExpName),
          Le32(d + kExpOrdinalBase),
          Le32(d + kExpAddressTableEntries),
          Le32(d + kExpNumberOfNamePointers),
          Le32(d + kExpAddressTable),
          Le32(d + kExpNamePointers),
          Le32(d + kExpOrdinalTable)};
}

Problem CheckTables(const Tables& t, std::span<const std::uint8_t> image) {
  std::string dllName;
  if (t.nameRva != 0 && !ReadString(image, t.nameRva, kNameLimit, &dllName))
    return Malformed("the export directory's DLL name (" + Hex(t.nameRva) +
                     ") is not a string inside the image");
  if (t.count > kMaxEntries || t.names > kMaxEntries)
    return Malformed("the export directory claims " + std::to_string(t.count) + " addresses and " +
                     std::to_string(t.names) + " names (at most 65536 of each are reachable)");
  if (t.count != 0 && !Inside(t.addresses, std::uint64_t{4} * t.count, image.size()))
    return Malformed("the export address table (" + std::to_string(t.count) + " entries at " +
                     Hex(t.addresses) + ") lies outside the image");
  if (t.names != 0 && (!Inside(t.namePointers, std::uint64_t{4} * t.names, image.size()) ||
                       !Inside(t.ordinals, std::uint64_t{2} * t.names, image.size())))
    return Malformed("the export name pointer or ordinal table (" + std::to_string(t.names) +
                     " entries at " + Hex(t.namePointers) + " and " + Hex(t.ordinals) +
                     ") lies outside the image");
  return {};
}

}  // namespace

Problem ReadExports(const Headers& headers, std::span<const std::uint8_t> image, Exports* out) {
  const DataDirectory& dir = headers.directories[kDirExport];
  if (!dir.Present()) return {};
  if (dir.size < kExportDirectorySize)
    return Malformed("the export directory (" + std::to_string(dir.size) +
                     " bytes) is shorter than its 40-byte table");
  const Tables t = ReadTables(image.data() + dir.rva);
  if (Problem p = CheckTables(t, image)) return p;
  Exports e;
  e.ordinalBase = t.base;
  e.addresses.resize(t.count);
  for (std::uint32_t i = 0; i < t.count; ++i) {
    const std::uint32_t rva = Le32(image.data() + t.addresses + 4 * i);
    const auto what = [&] { return "export ordinal " + std::to_string(std::uint64_t{t.base} + i); };
    if (rva >= image.size())
      return Malformed(what() + ": its address " + Hex(rva) + " lies outside the image");
    if (rva >= dir.rva && rva - dir.rva < dir.size) {
      std::string target;
      if (!ReadString(image, rva, kNameLimit, &target))
        return Malformed(what() + " forwards to " + Hex(rva) + ", which is not a string");
      e.forwarders.emplace(i, Printable(target));
    }
    e.addresses[i] = rva;
  }
  for (std::uint32_t j = 0; j < t.names; ++j) {
    const std::uint32_t nameRva = Le32(image.data() + t.namePointers + 4 * j);
    const std::uint16_t index = Le16(image.data() + t.ordinals + 2 * j);
    std::string name;
    if (!ReadString(image, nameRva, kNameLimit, &name) || name.empty())
      return Malformed("export name " + std::to_string(j) + " (" + Hex(nameRva) +
                       ") is not a name inside the image");
    if (index >= t.count)
      return Malformed("export " + Printable(name) + ": its ordinal table entry " +
                       std::to_string(index) + " is past the " + std::to_string(t.count) +
                       "-entry address table");
    e.byName.emplace(std::move(name), index);
  }
  *out = std::move(e);
  return {};
}

}  // namespace ceos::pe::detail
