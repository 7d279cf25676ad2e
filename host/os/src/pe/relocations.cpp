// Base relocations: the table of every 32-bit absolute address in the image,
// in blocks of one page each (page RVA, block size, then 16-bit entries of a
// 4-bit type and a 12-bit offset).  The table is checked whole on every load,
// also at the preferred base where nothing moves, so that an image whose
// table is broken is refused wherever it happens to land.
#include "loader.h"

namespace ceos::pe::detail {
namespace {

using namespace format;

const char* TypeName(unsigned type) {
  switch (type) {
    case kRelBasedHigh:
      return "HIGH";
    case kRelBasedLow:
      return "LOW";
    case kRelBasedHighAdj:
      return "HIGHADJ";
    default:
      return nullptr;
  }
}

// One block's entries, checked and (delta != 0) applied.
Problem RelocateBlock(std::span<std::uint8_t> image, std::uint32_t at, std::uint32_t blockSize,
                      unsigned block, std::uint32_t delta) {
  const std::uint32_t page = Le32(image.data() + at);
  const std::uint32_t entries = (blockSize - kRelocBlockHeaderSize) / 2;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint16_t entry = Le16(image.data() + at + kRelocBlockHeaderSize + 2 * i);
    const unsigned type = entry >> 12;
    const std::uint64_t target = std::uint64_t{page} + (entry & 0x0FFF);
    const auto where = [&] {
      return "base relocation block " + std::to_string(block) + ", entry " + std::to_string(i) +
             " (type " + std::to_string(type) + " at " + Hex(target) + ")";
    };
    if (type == kRelBasedAbsolute) continue;  // padding
    if (type != kRelBasedHighLow) {
      if (const char* name = TypeName(type))
        return Unsupported(where() + ": " + name +
                           " relocations are not supported (only HIGHLOW and ABSOLUTE)");
      return Malformed(where() + ": the type is not defined for i386");
    }
    if (!Inside(target, 4, image.size()))
      return Malformed(where() + " points outside the image (SizeOfImage " + Hex(image.size()) +
                       ")");
    if (delta != 0) {
      std::uint8_t* p = image.data() + target;
      PutLe32(p, Le32(p) + delta);
    }
  }
  return {};
}

}  // namespace

Problem Relocate(const Headers& headers, std::span<std::uint8_t> image, std::uint32_t delta) {
  const DataDirectory& dir = headers.directories[kDirBaseReloc];
  if (!dir.Present()) return {};
  if (dir.rva % 4 != 0)
    return Malformed("the base relocation table at " + Hex(dir.rva) +
                     " does not start on a 32-bit boundary");
  // The headers' check put the directory inside the image.
  const std::uint32_t end = dir.rva + dir.size;
  unsigned block = 0;
  for (std::uint32_t at = dir.rva; at < end; ++block) {
    const auto what = [&] {
      return "base relocation block " + std::to_string(block) + " at " + Hex(at);
    };
    if (end - at < kRelocBlockHeaderSize)
      return Malformed(what() + ": its 8-byte header runs past the end of the table");
    const std::uint32_t blockSize = Le32(image.data() + at + 4);
    if (blockSize < kRelocBlockHeaderSize || blockSize % 4 != 0)
      return Malformed(what() + ": block size " + std::to_string(blockSize) +
                       " is not 8 bytes of header and whole 32-bit words of entries");
    if (blockSize > end - at)
      return Malformed(what() + ": block size " + std::to_string(blockSize) +
                       " runs past the end of the table (" + Hex(end) + ")");
    if (Problem p = RelocateBlock(image, at, blockSize, block, delta)) return p;
    at += blockSize;
  }
  return {};
}

}  // namespace ceos::pe::detail
