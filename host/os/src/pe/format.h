// The PE/COFF image format as far as this loader reads it: offsets, sizes and
// flag values of the headers, the section table and the data directories,
// from the public PE/COFF format documentation.  All fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ceos::pe::format {

// ---- MS-DOS stub and signature ----------------------------------------------
inline constexpr std::size_t kDosHeaderSize = 64;
inline constexpr std::size_t kLfanewOffset = 0x3C;         // file offset of the PE signature
inline constexpr std::uint16_t kDosMagic = 0x5A4D;         // "MZ"
inline constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"

// ---- COFF file header (after the signature) ---------------------------------
inline constexpr std::size_t kFileHeaderSize = 20;
inline constexpr std::size_t kFileMachine = 0;
inline constexpr std::size_t kFileNumberOfSections = 2;
inline constexpr std::size_t kFileSizeOfOptionalHeader = 16;
inline constexpr std::size_t kFileCharacteristics = 18;

inline constexpr std::uint16_t kMachineI386 = 0x014C;
inline constexpr std::uint16_t kFileRelocsStripped = 0x0001;
inline constexpr std::uint16_t kFileExecutableImage = 0x0002;
inline constexpr std::uint16_t kFileDll = 0x2000;
// The format documents at most 96 sections for an image.
inline constexpr std::uint16_t kMaxSections = 96;

// ---- PE32 optional header ---------------------------------------------------
inline constexpr std::uint16_t kPe32Magic = 0x010B;
inline constexpr std::uint16_t kPe32PlusMagic = 0x020B;
inline constexpr std::size_t kOptMagic = 0;
inline constexpr std::size_t kOptAddressOfEntryPoint = 16;
inline constexpr std::size_t kOptImageBase = 28;
inline constexpr std::size_t kOptSectionAlignment = 32;
inline constexpr std::size_t kOptFileAlignment = 36;
inline constexpr std::size_t kOptSizeOfImage = 56;
inline constexpr std::size_t kOptSizeOfHeaders = 60;
inline constexpr std::size_t kOptSubsystem = 68;
inline constexpr std::size_t kOptNumberOfRvaAndSizes = 92;
inline constexpr std::size_t kOptDataDirectories = 96;  // also the size of the fixed part
inline constexpr std::size_t kDirectoryEntrySize = 8;
inline constexpr std::uint32_t kMaxDirectories = 16;

inline constexpr std::uint16_t kSubsystemWindowsCeGui = 9;

// Data directory indices.
enum Directory : std::size_t {
  kDirExport = 0,
  kDirImport = 1,
  kDirResource = 2,
  kDirException = 3,
  kDirCertificate = 4,  // its "address" is a file offset, not an RVA
  kDirBaseReloc = 5,
  kDirDebug = 6,
  kDirArchitecture = 7,
  kDirGlobalPtr = 8,
  kDirTls = 9,
  kDirLoadConfig = 10,
  kDirBoundImport = 11,
  kDirIat = 12,
  kDirDelayImport = 13,
  kDirClrRuntime = 14,
  kDirReserved = 15,
};

// ---- section table ------------------------------------------------------------
inline constexpr std::size_t kSectionHeaderSize = 40;
inline constexpr std::size_t kSecName = 0;
inline constexpr std::size_t kSecNameSize = 8;
inline constexpr std::size_t kSecVirtualSize = 8;
inline constexpr std::size_t kSecVirtualAddress = 12;
inline constexpr std::size_t kSecSizeOfRawData = 16;
inline constexpr std::size_t kSecPointerToRawData = 20;
inline constexpr std::size_t kSecCharacteristics = 36;

inline constexpr std::uint32_t kScnMemExecute = 0x20000000;
inline constexpr std::uint32_t kScnMemRead = 0x40000000;
inline constexpr std::uint32_t kScnMemWrite = 0x80000000;

// ---- base relocations ---------------------------------------------------------
inline constexpr std::size_t kRelocBlockHeaderSize = 8;  // page RVA, block size
inline constexpr unsigned kRelBasedAbsolute = 0;
inline constexpr unsigned kRelBasedHigh = 1;
inline constexpr unsigned kRelBasedLow = 2;
inline constexpr unsigned kRelBasedHighLow = 3;
inline constexpr unsigned kRelBasedHighAdj = 4;

// ---- imports ------------------------------------------------------------------
inline constexpr std::size_t kImportDescriptorSize = 20;
inline constexpr std::size_t kImpLookupTable = 0;
inline constexpr std::size_t kImpName = 12;
inline constexpr std::size_t kImpAddressTable = 16;
inline constexpr std::uint32_t kImportByOrdinal = 0x80000000;  // PE32 lookup entry flag
inline constexpr std::size_t kHintSize = 2;  // before the name in a hint/name entry

// ---- exports ------------------------------------------------------------------
inline constexpr std::size_t kExportDirectorySize = 40;
inline constexpr std::size_t kExpName = 12;
inline constexpr std::size_t kExpOrdinalBase = 16;
inline constexpr std::size_t kExpAddressTableEntries = 20;
inline constexpr std::size_t kExpNumberOfNamePointers = 24;
inline constexpr std::size_t kExpAddressTable = 28;
inline constexpr std::size_t kExpNamePointers = 32;
inline constexpr std::size_t kExpOrdinalTable = 36;

// ---- reading ------------------------------------------------------------------
inline std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void PutLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// True when [offset, offset + length) lies inside a range of `size` bytes,
// without overflowing.
inline bool Inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

inline std::string Hex(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  return "0x" + out;
}

// A name from the image as a message shows it: printable ASCII kept, other
// bytes as \xNN, so that a hostile name cannot garble a log line.
std::string Printable(std::string_view text);

// The NUL-terminated ASCII string at `rva` of a mapped image of `size` bytes;
// false when it starts outside the image, does not end inside it, or runs
// longer than `limit` bytes.
bool ReadString(std::span<const std::uint8_t> image, std::uint32_t rva, std::size_t limit,
                std::string* out);

}  // namespace ceos::pe::format
