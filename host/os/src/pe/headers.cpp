// The headers and the section table of a PE32 image, checked against the
// file and against each other before anything is mapped: every later stage
// may rely on what is checked here (the sections inside the image and the
// file, the data directories inside the image).
#include "loader.h"

namespace ceos::pe::detail {
namespace {

using namespace format;

// Sections get protections of their own only when they start on pages.
constexpr std::uint32_t kPageSize = 4096;
// A Windows CE 4.2 process lives in a 32 MB slot: no larger image fits in one.
constexpr std::uint32_t kMaxImageSize = 32u << 20;
// "ImageBase must be a multiple of 64 K."
constexpr std::uint32_t kBaseGranule = 0x10000;

bool PowerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }
std::uint64_t AlignUp(std::uint64_t v, std::uint32_t a) { return (v + a - 1) / a * a; }

const char* DirectoryName(std::size_t i) {
  static constexpr const char* kNames[kMaxDirectories] = {"export",
                                                          "import",
                                                          "resource",
                                                          "exception",
                                                          "certificate",
                                                          "base relocation",
                                                          "debug",
                                                          "architecture",
                                                          "global pointer",
                                                          "TLS",
                                                          "load configuration",
                                                          "bound import",
                                                          "import address table",
                                                          "delay import",
                                                          "CLR runtime header",
                                                          "reserved"};
  return kNames[i];
}

std::string MachineName(std::uint16_t machine) {
  switch (machine) {
    case 0x8664:
      return "x86-64";
    case 0x01C0:
      return "ARM";
    case 0x01C2:
      return "ARM Thumb";
    case 0x01C4:
      return "ARMv7 Thumb-2";
    case 0xAA64:
      return "ARM64";
    case 0x0166:
      return "MIPS R4000";
    case 0x01A2:
      return "SH3";
    case 0x01A6:
      return "SH4";
    default:
      return "unknown";
  }
}

// The fixed fields of the COFF file header and the PE32 optional header;
// `*optional` is the file offset of the optional header, `*sectionTable` that
// of the section table.
Problem ReadFileAndOptional(std::span<const std::uint8_t> file, Headers* h, std::size_t* optional,
                            std::size_t* sectionTable, std::uint16_t* sectionCount) {
  if (file.size() < kDosHeaderSize)
    return Malformed("the file's " + std::to_string(file.size()) +
                     " bytes are fewer than the 64-byte MS-DOS header");
  if (Le16(file.data()) != kDosMagic) return Malformed("no MZ signature at the start of the file");
  const std::uint32_t pe = Le32(file.data() + kLfanewOffset);
  if (pe < kDosHeaderSize || !Inside(pe, 4 + kFileHeaderSize, file.size()))
    return Malformed("e_lfanew " + Hex(pe) + " does not lead to a PE header inside the file (" +
                     std::to_string(file.size()) + " bytes)");
  if (Le32(file.data() + pe) != kPeSignature)
    return Malformed("no PE signature at e_lfanew " + Hex(pe));
  const std::uint8_t* fh = file.data() + pe + 4;
  const std::uint16_t machine = Le16(fh + kFileMachine);
  if (machine != kMachineI386)
    return Malformed("machine " + Hex(machine) + " (" + MachineName(machine) +
                     ") is not i386 (0x14c)");
  *sectionCount = Le16(fh + kFileNumberOfSections);
  if (*sectionCount == 0 || *sectionCount > kMaxSections)
    return Malformed(std::to_string(*sectionCount) + " sections (an image has 1 to 96)");
  h->fileCharacteristics = Le16(fh + kFileCharacteristics);
  if ((h->fileCharacteristics & kFileExecutableImage) == 0)
    return Malformed("not marked as an executable image (IMAGE_FILE_EXECUTABLE_IMAGE)");
  if ((h->fileCharacteristics & kFileDll) == 0)
    return Unsupported("not a DLL (IMAGE_FILE_DLL is clear): only DLLs are loaded");

  const std::uint16_t optSize = Le16(fh + kFileSizeOfOptionalHeader);
  *optional = pe + 4 + kFileHeaderSize;
  if (!Inside(*optional, optSize, file.size()) || optSize < 2)
    return Malformed("the optional header (" + std::to_string(optSize) + " bytes at " +
                     Hex(*optional) + ") does not fit in the file");
  const std::uint8_t* opt = file.data() + *optional;
  const std::uint16_t magic = Le16(opt + kOptMagic);
  if (magic == kPe32PlusMagic)
    return Malformed("a PE32+ (64-bit) optional header (magic 0x20b): only PE32 images load");
  if (magic != kPe32Magic)
    return Malformed("optional header magic " + Hex(magic) + " is not PE32 (0x10b)");
  if (optSize < kOptDataDirectories)
    return Malformed("SizeOfOptionalHeader " + std::to_string(optSize) +
                     " is shorter than PE32's 96 fixed bytes");
  const std::uint32_t directories = Le32(opt + kOptNumberOfRvaAndSizes);
  if (directories > kMaxDirectories ||
      optSize != kOptDataDirectories + kDirectoryEntrySize * directories)
    return Malformed("SizeOfOptionalHeader " + std::to_string(optSize) + " does not hold " +
                     std::to_string(directories) + " data directories (NumberOfRvaAndSizes)");
  for (std::uint32_t i = 0; i < directories; ++i) {
    const std::uint8_t* d = opt + kOptDataDirectories + kDirectoryEntrySize * i;
    h->directories[i] = {Le32(d), Le32(d + 4)};
  }
  h->entryRva = Le32(opt + kOptAddressOfEntryPoint);
  h->imageBase = Le32(opt + kOptImageBase);
  h->sectionAlignment = Le32(opt + kOptSectionAlignment);
  h->fileAlignment = Le32(opt + kOptFileAlignment);
  h->sizeOfImage = Le32(opt + kOptSizeOfImage);
  h->sizeOfHeaders = Le32(opt + kOptSizeOfHeaders);
  const std::uint16_t subsystem = Le16(opt + kOptSubsystem);
  if (subsystem != kSubsystemWindowsCeGui)
    return Malformed("subsystem " + std::to_string(subsystem) +
                     " is not Windows CE (IMAGE_SUBSYSTEM_WINDOWS_CE_GUI, 9)");
  *sectionTable = *optional + optSize;
  return {};
}

// Alignments, base and sizes of the optional header.
Problem CheckLayout(const Headers& h, std::size_t fileSize, std::uint64_t headersEnd) {
  const std::uint32_t fa = h.fileAlignment, sa = h.sectionAlignment;
  if (!PowerOfTwo(fa) || fa < 512 || fa > 0x10000)
    return Malformed("FileAlignment " + Hex(fa) + " is not a power of two from 512 to 64 K");
  if (!PowerOfTwo(sa) || sa < fa)
    return Malformed("SectionAlignment " + Hex(sa) +
                     " is not a power of two at least FileAlignment " + Hex(fa));
  if (sa < kPageSize)
    return Unsupported("SectionAlignment " + Hex(sa) +
                       " is below the 4096-byte page: its sections cannot be protected apart");
  if (h.imageBase % kBaseGranule != 0)
    return Malformed("ImageBase " + Hex(h.imageBase) + " is not a multiple of 64 K");
  if (h.sizeOfImage == 0 || h.sizeOfImage % sa != 0)
    return Malformed("SizeOfImage " + Hex(h.sizeOfImage) +
                     " is not a non-zero multiple of SectionAlignment " + Hex(sa));
  if (h.sizeOfImage > kMaxImageSize)
    return Unsupported("SizeOfImage " + Hex(h.sizeOfImage) +
                       " is larger than a process's 32 MB slot");
  if (std::uint64_t{h.imageBase} + h.sizeOfImage > (std::uint64_t{1} << 32))
    return Malformed("the image (" + Hex(h.sizeOfImage) + " bytes at ImageBase " +
                     Hex(h.imageBase) + ") runs past 4 GB");
  if (h.sizeOfHeaders < headersEnd)
    return Malformed("SizeOfHeaders " + Hex(h.sizeOfHeaders) +
                     " does not cover the headers and the section table (" + Hex(headersEnd) +
                     " bytes)");
  if (h.sizeOfHeaders % fa != 0)
    return Malformed("SizeOfHeaders " + Hex(h.sizeOfHeaders) +
                     " is not a multiple of FileAlignment " + Hex(fa));
  if (h.sizeOfHeaders > fileSize)
    return Malformed("SizeOfHeaders " + Hex(h.sizeOfHeaders) + " runs past the end of the file (" +
                     Hex(fileSize) + " bytes)");
  if (h.sizeOfHeaders > h.sizeOfImage)
    return Malformed("SizeOfHeaders " + Hex(h.sizeOfHeaders) + " exceeds SizeOfImage " +
                     Hex(h.sizeOfImage));
  return {};
}

std::string SectionName(const std::uint8_t* header, std::size_t index) {
  std::size_t length = 0;
  while (length < kSecNameSize && header[kSecName + length] != 0) ++length;
  // Appended rather than "#" + string: g++ 12 warns of an overlap it
  // imagines in that operator when it is inlined here (-Wrestrict).
  if (length == 0) return std::string("#").append(std::to_string(index + 1));
  return Printable(std::string_view(reinterpret_cast<const char*>(header + kSecName), length));
}

// One section header, checked on its own and against the one before it.
Problem ReadSection(std::span<const std::uint8_t> file, const Headers& h, const std::uint8_t* sh,
                    std::size_t index, const Section* previous, Section* s) {
  s->name = SectionName(sh, index);
  const std::string what = "section " + s->name;
  const std::uint32_t virtualSize = Le32(sh + kSecVirtualSize);
  const std::uint32_t rawSize = Le32(sh + kSecSizeOfRawData);
  s->rva = Le32(sh + kSecVirtualAddress);
  s->rawOffset = Le32(sh + kSecPointerToRawData);
  s->characteristics = Le32(sh + kSecCharacteristics);
  const std::uint32_t memory = virtualSize != 0 ? virtualSize : rawSize;
  if (memory == 0) return Malformed(what + " occupies no memory (VirtualSize and SizeOfRawData 0)");
  if (s->rva % h.sectionAlignment != 0)
    return Malformed(what + " at " + Hex(s->rva) + " is not on SectionAlignment " +
                     Hex(h.sectionAlignment));
  const std::uint64_t extent = AlignUp(memory, h.sectionAlignment);
  if (std::uint64_t{s->rva} + extent > h.sizeOfImage)
    return Malformed(what + " (" + Hex(s->rva) + " to " + Hex(s->rva + extent) +
                     ") runs past SizeOfImage " + Hex(h.sizeOfImage));
  s->extent = static_cast<std::uint32_t>(extent);
  const std::uint64_t headersExtent = AlignUp(h.sizeOfHeaders, h.sectionAlignment);
  if (s->rva < headersExtent)
    return Malformed(what + " at " + Hex(s->rva) + " overlaps the headers (up to " +
                     Hex(headersExtent) + ")");
  if (previous != nullptr && s->rva < previous->rva + previous->extent)
    return Malformed(what + " at " + Hex(s->rva) + " overlaps section " + previous->name + " (" +
                     Hex(previous->rva) + " to " + Hex(previous->rva + previous->extent) +
                     "); sections must ascend without overlapping");
  if (rawSize != 0) {
    if (s->rawOffset % h.fileAlignment != 0)
      return Malformed(what + ": PointerToRawData " + Hex(s->rawOffset) +
                       " is not on FileAlignment " + Hex(h.fileAlignment));
    if (!Inside(s->rawOffset, rawSize, file.size()))
      return Malformed(what + ": raw data (" + Hex(rawSize) + " bytes at " + Hex(s->rawOffset) +
                       ") runs past the end of the file (" + Hex(file.size()) + " bytes)");
    if (s->rawOffset < h.sizeOfHeaders)
      return Malformed(what + ": raw data at " + Hex(s->rawOffset) +
                       " overlaps the headers (SizeOfHeaders " + Hex(h.sizeOfHeaders) + ")");
  }
  s->copied = virtualSize != 0 && virtualSize < rawSize ? virtualSize : rawSize;
  if ((s->characteristics & kScnMemExecute) != 0 && (s->characteristics & kScnMemWrite) != 0)
    return Unsupported(what + " is both writable and executable: code is never writable here");
  return {};
}

Problem CheckEntry(const Headers& h) {
  if (h.entryRva == 0) return {};
  for (const Section& s : h.sections) {
    if (h.entryRva >= s.rva && h.entryRva - s.rva < s.extent) {
      if ((s.characteristics & kScnMemExecute) != 0) return {};
      break;
    }
  }
  return Malformed("entry point " + Hex(h.entryRva) + " is not inside an executable section");
}

Problem CheckDirectories(const Headers& h, std::size_t fileSize) {
  for (std::size_t i = 0; i < kMaxDirectories; ++i) {
    const DataDirectory& d = h.directories[i];
    if (!d.Present()) continue;
    const std::string what = std::string("the ") + DirectoryName(i) + " directory (" + Hex(d.size) +
                             " bytes at " + Hex(d.rva) + ")";
    if (d.rva == 0 || d.size == 0) return Malformed(what + " is half present");
    // The certificate table is the one directory that gives a file offset.
    const bool inside = i == kDirCertificate ? Inside(d.rva, d.size, fileSize)
                                             : Inside(d.rva, d.size, h.sizeOfImage);
    if (!inside)
      return Malformed(what + (i == kDirCertificate ? " lies outside the file"
                                                    : " lies outside the image (SizeOfImage " +
                                                          Hex(h.sizeOfImage) + ")"));
  }
  if (h.directories[kDirTls].Present())
    return Unsupported("a TLS directory (thread-local storage and its callbacks) is not supported");
  if (h.directories[kDirDelayImport].Present())
    return Unsupported("a delay-load import directory is not supported");
  if (h.directories[kDirClrRuntime].Present())
    return Unsupported("a CLR runtime header (managed code) is not supported");
  if (h.directories[kDirArchitecture].Present() || h.directories[kDirReserved].Present())
    return Malformed("a reserved data directory (architecture or 15) is not zero");
  return {};
}

}  // namespace

Problem ReadHeaders(std::span<const std::uint8_t> file, Headers* out) {
  Headers h;
  std::size_t optional = 0, sectionTable = 0;
  std::uint16_t sectionCount = 0;
  if (Problem p = ReadFileAndOptional(file, &h, &optional, &sectionTable, &sectionCount)) return p;
  const std::uint64_t headersEnd =
      std::uint64_t{sectionTable} + std::uint64_t{kSectionHeaderSize} * sectionCount;
  if (Problem p = CheckLayout(h, file.size(), headersEnd)) return p;
  h.sections.resize(sectionCount);
  for (std::size_t i = 0; i < sectionCount; ++i) {
    const std::uint8_t* sh = file.data() + sectionTable + kSectionHeaderSize * i;
    if (Problem p =
            ReadSection(file, h, sh, i, i == 0 ? nullptr : &h.sections[i - 1], &h.sections[i]))
      return p;
  }
  if (Problem p = CheckEntry(h)) return p;
  if (Problem p = CheckDirectories(h, file.size())) return p;
  *out = std::move(h);
  return {};
}

}  // namespace ceos::pe::detail
