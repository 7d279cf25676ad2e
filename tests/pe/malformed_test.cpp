// Malformed images are refused with an error that names what is wrong, and
// never crash the loader or leave anything mapped: the device build's
// voltmon.dll truncated at every length, with single fields broken (a table
// of named variants), and with every byte of its headers and tables garbled.
#include "pe_fixture.h"

namespace {

using namespace pe_test;

constexpr std::size_t kExportDir = 0, kImportDir = 1, kRelocDir = 5;

// Offsets of voltmon.dll's parts, found through its own headers.
std::size_t Sec(const Bytes& b, const char* name) {
  return SectionHeader(b, SectionIndex(b, name));
}
std::size_t Dir(const Bytes& b, std::size_t index) {
  return FileOffsetOf(b, DirectoryRva(b, index));
}
std::size_t FirstImport(const Bytes& b) { return Dir(b, kImportDir); }
std::size_t FirstLookupEntry(const Bytes& b) { return FileOffsetOf(b, Get32(b, FirstImport(b))); }
std::size_t Exports(const Bytes& b) { return Dir(b, kExportDir); }
std::size_t Relocs(const Bytes& b) { return Dir(b, kRelocDir); }
// The first entry of the export address table that is in use (voltmon's
// table starts at ordinal 0, which it leaves empty).
std::size_t FirstExportAddress(const Bytes& b) {
  std::size_t at = FileOffsetOf(b, Get32(b, Exports(b) + 28));
  while (Get32(b, at) == 0) at += 4;
  return at;
}

struct Variant {
  const char* name;
  void (*mutate)(Bytes&);
  DWORD error;
  const char* says;
};

constexpr DWORD kBad = ERROR_BAD_EXE_FORMAT;
constexpr DWORD kRefused = ERROR_NOT_SUPPORTED;

const Variant kVariants[] = {
    // MS-DOS header and signature
    {"no MZ", [](Bytes& b) { b[0] = 'X'; }, kBad, "no MZ signature"},
    {"e_lfanew past the end",
     [](Bytes& b) { Set32(b, 0x3C, static_cast<std::uint32_t>(b.size())); }, kBad, "e_lfanew"},
    {"e_lfanew inside the DOS header", [](Bytes& b) { Set32(b, 0x3C, 0x10); }, kBad, "e_lfanew"},
    {"e_lfanew wrapping around", [](Bytes& b) { Set32(b, 0x3C, 0xFFFFFFF0); }, kBad, "e_lfanew"},
    {"no PE signature", [](Bytes& b) { b[PeOffset(b) + 1] = 'X'; }, kBad, "no PE signature"},
    // file header
    {"machine ARM", [](Bytes& b) { Set16(b, FileHeader(b), 0x01C0); }, kBad, "machine 0x1c0 (ARM)"},
    {"machine x86-64", [](Bytes& b) { Set16(b, FileHeader(b), 0x8664); }, kBad, "(x86-64)"},
    {"no sections", [](Bytes& b) { Set16(b, FileHeader(b) + 2, 0); }, kBad, "0 sections"},
    {"97 sections", [](Bytes& b) { Set16(b, FileHeader(b) + 2, 97); }, kBad, "97 sections"},
    {"not executable",
     [](Bytes& b) { Set16(b, FileHeader(b) + 18, Get16(b, FileHeader(b) + 18) & ~2u); }, kBad,
     "IMAGE_FILE_EXECUTABLE_IMAGE"},
    // optional header
    {"PE32+ magic", [](Bytes& b) { Set16(b, Optional(b), 0x020B); }, kBad, "PE32+"},
    {"ROM image magic", [](Bytes& b) { Set16(b, Optional(b), 0x0107); }, kBad, "is not PE32"},
    {"optional header shorter than PE32's", [](Bytes& b) { Set16(b, FileHeader(b) + 16, 64); },
     kBad, "shorter than PE32"},
    {"optional header size not its directories'",
     [](Bytes& b) { Set16(b, FileHeader(b) + 16, 232); }, kBad,
     "does not hold 16 data directories"},
    {"17 data directories", [](Bytes& b) { Set32(b, Optional(b) + 92, 17); }, kBad,
     "17 data directories"},
    {"desktop GUI subsystem", [](Bytes& b) { Set16(b, Optional(b) + 68, 2); }, kBad,
     "is not Windows CE"},
    {"FileAlignment not a power of two", [](Bytes& b) { Set32(b, Optional(b) + 36, 0x300); }, kBad,
     "FileAlignment 0x300"},
    {"FileAlignment below 512", [](Bytes& b) { Set32(b, Optional(b) + 36, 0x100); }, kBad,
     "FileAlignment 0x100"},
    {"SectionAlignment below FileAlignment", [](Bytes& b) { Set32(b, Optional(b) + 32, 0x100); },
     kBad, "SectionAlignment 0x100"},
    {"SectionAlignment below the page", [](Bytes& b) { Set32(b, Optional(b) + 32, 0x800); },
     kRefused, "below the 4096-byte page"},
    {"ImageBase off 64 K", [](Bytes& b) { Set32(b, Optional(b) + 28, 0x10001000); }, kBad,
     "multiple of 64 K"},
    {"image past 4 GB",
     [](Bytes& b) {
       Set32(b, Optional(b) + 28, 0xFFFF0000);
       Set32(b, Optional(b) + 56, 0x17000);
     },
     kBad, "runs past 4 GB"},
    {"SizeOfImage short of the last section", [](Bytes& b) { Set32(b, Optional(b) + 56, 0x6000); },
     kBad, "section .reloc (0x6000 to 0x7000) runs past SizeOfImage 0x6000"},
    {"SizeOfImage off the alignment", [](Bytes& b) { Set32(b, Optional(b) + 56, 0x7100); }, kBad,
     "multiple of SectionAlignment"},
    {"SizeOfImage beyond a process slot", [](Bytes& b) { Set32(b, Optional(b) + 56, 0x4000000); },
     kRefused, "32 MB"},
    {"SizeOfHeaders short of the section table",
     [](Bytes& b) { Set32(b, Optional(b) + 60, 0x200); }, kBad, "does not cover the headers"},
    {"SizeOfHeaders off the alignment", [](Bytes& b) { Set32(b, Optional(b) + 60, 0x401); }, kBad,
     "not a multiple of FileAlignment"},
    {"SizeOfHeaders past the file", [](Bytes& b) { Set32(b, Optional(b) + 60, 0x10000); }, kBad,
     "runs past the end of the file"},
    {"SizeOfHeaders over the first section", [](Bytes& b) { Set32(b, Optional(b) + 60, 0x1200); },
     kBad, "section .text at 0x1000 overlaps the headers"},
    // section table
    {"raw data outside the file", [](Bytes& b) { Set32(b, Sec(b, ".data") + 20, 0x10000); }, kBad,
     "section .data: raw data"},
    {"raw size past the end of the file", [](Bytes& b) { Set32(b, Sec(b, ".reloc") + 16, 0x800); },
     kBad, "runs past the end of the file"},
    {"raw offset wrapping around", [](Bytes& b) { Set32(b, Sec(b, ".data") + 20, 0xFFFFFE00); },
     kBad, "runs past the end of the file"},
    {"raw offset off the alignment",
     [](Bytes& b) { Set32(b, Sec(b, ".data") + 20, Get32(b, Sec(b, ".data") + 20) + 1); }, kBad,
     "is not on FileAlignment"},
    {"raw data in the headers", [](Bytes& b) { Set32(b, Sec(b, ".rdata") + 20, 0x200); }, kBad,
     "overlaps the headers"},
    {"overlapping sections", [](Bytes& b) { Set32(b, Sec(b, ".rdata") + 12, 0x3000); }, kBad,
     "overlaps section .text"},
    {"sections out of order", [](Bytes& b) { Set32(b, Sec(b, ".data") + 12, 0x2000); }, kBad,
     "overlaps section .rdata"},
    {"section off the alignment", [](Bytes& b) { Set32(b, Sec(b, ".data") + 12, 0x5100); }, kBad,
     "is not on SectionAlignment"},
    {"section of no size",
     [](Bytes& b) {
       Set32(b, Sec(b, ".data") + 8, 0);
       Set32(b, Sec(b, ".data") + 16, 0);
     },
     kBad, "occupies no memory"},
    {"entry point in data", [](Bytes& b) { Set32(b, Optional(b) + 16, 0x5000); }, kBad,
     "not inside an executable section"},
    {"entry point beyond the image", [](Bytes& b) { Set32(b, Optional(b) + 16, 0x90000); }, kBad,
     "not inside an executable section"},
    // data directories
    {"export directory outside the image", [](Bytes& b) { Set32(b, DirectoryEntry(b, 0), 0x7000); },
     kBad, "the export directory"},
    {"export directory size wrapping around",
     [](Bytes& b) { Set32(b, DirectoryEntry(b, 0) + 4, 0xFFFFFFF0); }, kBad,
     "lies outside the image"},
    {"import directory outside the image", [](Bytes& b) { Set32(b, DirectoryEntry(b, 1), 0x6FF0); },
     kBad, "the import directory"},
    {"relocation directory outside the image",
     [](Bytes& b) { Set32(b, DirectoryEntry(b, 5) + 4, 0x2000); }, kBad,
     "the base relocation directory"},
    {"half a directory", [](Bytes& b) { Set32(b, DirectoryEntry(b, 1) + 4, 0); }, kBad,
     "is half present"},
    {"certificates outside the file",
     [](Bytes& b) {
       Set32(b, DirectoryEntry(b, 4), 0x10000);
       Set32(b, DirectoryEntry(b, 4) + 4, 0x100);
     },
     kBad, "lies outside the file"},
    {"architecture directory in use",
     [](Bytes& b) {
       Set32(b, DirectoryEntry(b, 7), 0x1000);
       Set32(b, DirectoryEntry(b, 7) + 4, 4);
     },
     kBad, "reserved data directory"},
    {"a TLS directory",
     [](Bytes& b) {
       Set32(b, DirectoryEntry(b, 9), 0x5000);
       Set32(b, DirectoryEntry(b, 9) + 4, 0x18);
     },
     kRefused, "TLS directory"},
    // base relocations
    {"relocation block of size 0", [](Bytes& b) { Set32(b, Relocs(b) + 4, 0); }, kBad,
     "block size 0"},
    {"relocation block of size 10", [](Bytes& b) { Set32(b, Relocs(b) + 4, 10); }, kBad,
     "block size 10"},
    // A block one word longer than the whole table, whatever the image's layout.
    {"relocation block past the table",
     [](Bytes& b) { Set32(b, Relocs(b) + 4, (Get32(b, DirectoryEntry(b, 5) + 4) + 4) & ~3u); },
     kBad, "runs past the end of the table"},
    {"relocation table off 32 bits",
     [](Bytes& b) {
       Set32(b, DirectoryEntry(b, 5), Get32(b, DirectoryEntry(b, 5)) + 2);
       Set32(b, DirectoryEntry(b, 5) + 4, Get32(b, DirectoryEntry(b, 5) + 4) - 2);
     },
     kBad, "32-bit boundary"},
    {"relocation outside the image", [](Bytes& b) { Set32(b, Relocs(b), 0x7000); }, kBad,
     "points outside the image"},
    {"relocation across the image's end",
     [](Bytes& b) {
       Set32(b, Relocs(b), 0x6000);
       Set16(b, Relocs(b) + 8, 0x3FFE);
     },
     kBad, "points outside the image"},
    {"relocation type 10",
     [](Bytes& b) { Set16(b, Relocs(b) + 8, 0xA000 | (Get16(b, Relocs(b) + 8) & 0xFFF)); }, kBad,
     "not defined for i386"},
    {"HIGH relocation",
     [](Bytes& b) { Set16(b, Relocs(b) + 8, 0x1000 | (Get16(b, Relocs(b) + 8) & 0xFFF)); },
     kRefused, "HIGH relocations are not supported"},
    // imports
    {"import DLL name outside the image", [](Bytes& b) { Set32(b, FirstImport(b) + 12, 0x90000); },
     kBad, "DLL name (0x90000)"},
    {"import DLL name empty", [](Bytes& b) { Set32(b, FirstImport(b) + 12, 0x6FFF); }, kBad,
     "DLL name (0x6fff)"},
    {"import lookup table outside the image", [](Bytes& b) { Set32(b, FirstImport(b), 0x6FFE); },
     kBad, "import lookup table"},
    {"import address table outside the image",
     [](Bytes& b) { Set32(b, FirstImport(b) + 16, 0x90000); }, kBad, "import address table"},
    {"import without a lookup table", [](Bytes& b) { Set32(b, FirstImport(b), 0); }, kBad,
     "lacks its import lookup table"},
    {"import name outside the image", [](Bytes& b) { Set32(b, FirstLookupEntry(b), 0x90000); },
     kBad, "hint/name entry (0x90000)"},
    {"import name at the image's last byte",
     [](Bytes& b) { Set32(b, FirstLookupEntry(b), 0x6FFF); }, kBad, "hint/name entry (0x6fff)"},
    {"import by ordinal", [](Bytes& b) { Set32(b, FirstLookupEntry(b), 0x80000005); }, kRefused,
     "import of ordinal 5 of coredll.dll"},
    // exports
    {"export directory too short", [](Bytes& b) { Set32(b, DirectoryEntry(b, 0) + 4, 20); }, kBad,
     "shorter than its 40-byte table"},
    {"export DLL name outside the image", [](Bytes& b) { Set32(b, Exports(b) + 12, 0x90000); },
     kBad, "the export directory's DLL name"},
    {"export address outside the image", [](Bytes& b) { Set32(b, FirstExportAddress(b), 0x90000); },
     kBad, "its address 0x90000 lies outside the image"},
    {"export address table outside the image", [](Bytes& b) { Set32(b, Exports(b) + 28, 0x6FF0); },
     kBad, "the export address table"},
    {"too many exports", [](Bytes& b) { Set32(b, Exports(b) + 20, 0x20000); }, kBad,
     "at most 65536"},
    {"export name outside the image",
     [](Bytes& b) { Set32(b, FileOffsetOf(b, Get32(b, Exports(b) + 32)), 0x90000); }, kBad,
     "export name 0 (0x90000)"},
    {"export ordinal past the address table",
     [](Bytes& b) { Set16(b, FileOffsetOf(b, Get32(b, Exports(b) + 36)), 13); }, kBad,
     "past the 13-entry address table"},
};

class Malformed : public PeTest {
 protected:
  // Loads the bytes and checks that the load left nothing behind; gives the result.
  ceos::pe::LoadResult Refused(const Bytes& bytes) {
    const auto r = Load(bytes);
    EXPECT_EQ(r.module, nullptr);
    EXPECT_EQ(r.message.rfind("voltmon.dll: ", 0), 0u) << r.message;
    EXPECT_TRUE(IsFree(kVoltmonBase, SizeOfImage(Voltmon()))) << "a refused image stayed mapped";
    EXPECT_TRUE(ceos::pe::RegisteredImages().empty());
    return r;
  }
};

TEST_F(Malformed, EachBrokenFieldIsRefusedNamingIt) {
  ASSERT_TRUE(IsFree(kVoltmonBase, SizeOfImage(Voltmon())));
  {
    const auto sound = Load(Voltmon());
    ASSERT_NE(sound.module, nullptr) << "the unbroken image must load: " << sound.message;
    Unload(sound.module);
  }
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    Bytes bytes = Voltmon();
    v.mutate(bytes);
    ASSERT_NE(bytes, Voltmon()) << "the variant changes nothing";
    const auto r = Refused(bytes);
    EXPECT_EQ(r.error, v.error) << r.message;
    EXPECT_NE(r.message.find(v.says), std::string::npos) << r.message;
  }
}

TEST_F(Malformed, TruncatedAtEveryLengthIsRefused) {
  const Bytes& whole = Voltmon();
  for (std::size_t length = 0; length < whole.size(); ++length) {
    const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    const auto r = Load(part);
    ASSERT_EQ(r.module, nullptr) << length;
    ASSERT_EQ(r.error, DWORD{ERROR_BAD_EXE_FORMAT}) << length << ": " << r.message;
  }
  EXPECT_TRUE(IsFree(kVoltmonBase, SizeOfImage(Voltmon())));
}

// Every byte of the headers and of the tables (.rdata: imports, exports; the
// relocations) set to each of a few values: the load either works or is
// refused with a message, and whatever it did is undone by the unload.
TEST_F(Malformed, GarbledHeadersAndTablesNeverCrashTheLoader) {
  const Bytes& whole = Voltmon();
  std::vector<std::pair<std::size_t, std::size_t>> ranges = {
      {0, Get32(whole, Optional(whole) + 60)}};
  for (const char* name : {".rdata", ".reloc"}) {
    const SectionView s = Sections(whole)[SectionIndex(whole, name)];
    ranges.push_back({s.rawOffset, s.rawOffset + std::min(s.rawSize, s.virtualSize)});
  }
  const std::set<DWORD> known = {ERROR_BAD_EXE_FORMAT, ERROR_NOT_SUPPORTED, ERROR_MOD_NOT_FOUND,
                                 ERROR_PROC_NOT_FOUND, ERROR_NOT_ENOUGH_MEMORY};
  unsigned loads = 0, refusals = 0;
  for (const auto& [begin, end] : ranges) {
    for (std::size_t at = begin; at < end; ++at) {
      for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t{0x7F}}) {
        Bytes bytes = whole;
        if (bytes[at] == value) continue;
        bytes[at] = value;
        const auto r = Load(bytes);
        if (r.module != nullptr) {
          ++loads;
          Unload(r.module);
        } else {
          ++refusals;
          ASSERT_EQ(known.count(r.error), 1u) << at << ": " << r.error << " " << r.message;
          ASSERT_GT(r.message.size(), std::string("voltmon.dll: ").size()) << at;
        }
        ASSERT_TRUE(ceos::pe::RegisteredImages().empty()) << at;
      }
    }
  }
  EXPECT_GT(loads, 0u);
  EXPECT_GT(refusals, 100u);
  EXPECT_TRUE(IsFree(kVoltmonBase, SizeOfImage(Voltmon())));
}

TEST_F(Malformed, ImportDescriptorsRunningOffTheImageAreRefused) {
  // An import directory whose descriptors fill the image to its end with no
  // empty one: the walk stops at the image's end.
  ImageBuilder b;
  b.entry = b.Section(".text", Bytes(4, 0xC3), kCode);
  const std::uint32_t at = b.Section(".idata", Bytes(0x1000, 0), kRdata);
  Bytes bytes = b.Build();
  Set32(bytes, DirectoryEntry(bytes, 1), at + 0x1000 - 40);
  Set32(bytes, DirectoryEntry(bytes, 1) + 4, 40);
  // Two descriptors of which the second's lookup entry is garbage: fill the
  // tail of .idata with a valid-looking first descriptor, then no end.
  const std::size_t file = FileOffsetOf(bytes, at + 0x1000 - 40);
  const std::uint32_t name = at + 0x10;
  std::memcpy(&bytes[FileOffsetOf(bytes, name)], "coredll.dll", 12);
  Set32(bytes, file + 0, at + 0x20);  // lookup table: one empty entry
  Set32(bytes, file + 12, name);
  Set32(bytes, file + 16, at + 0x30);
  Set32(bytes, file + 20, at + 0x20);  // second, not empty; and nothing after it
  Set32(bytes, file + 32, name);
  Set32(bytes, file + 36, at + 0x30);
  const auto r = Load(bytes, "voltmon.dll");
  EXPECT_EQ(r.module, nullptr);
  EXPECT_EQ(r.error, DWORD{ERROR_BAD_EXE_FORMAT});
  EXPECT_NE(r.message.find("without its empty last descriptor"), std::string::npos) << r.message;
}

// Import descriptors that all share one lookup table: few bytes of file, but
// a walk of descriptors x entries.  The loader refuses them at a bound.
Bytes SharedLookupTables(std::uint32_t descriptors, std::uint32_t entries) {
  ImageBuilder b;
  b.entry = b.Section(".text", Bytes(4, 0xC3), kCode);
  const std::uint32_t tableSize = 4 * (entries + 1);
  const std::uint32_t at =
      b.Section(".idata", Bytes(20 * (descriptors + 1) + 16 + 16 + 2 * tableSize, 0), kData);
  Bytes bytes = b.Build();
  const std::size_t file = FileOffsetOf(bytes, at);
  const std::uint32_t name = at + 20 * (descriptors + 1), hint = name + 16;
  const std::uint32_t lookup = hint + 16, iat = lookup + tableSize;
  std::memcpy(&bytes[file + (name - at)], "coredll.dll", 12);
  std::memcpy(&bytes[file + (hint - at) + 2], "Sleep", 6);
  for (std::uint32_t d = 0; d < descriptors; ++d) {
    Set32(bytes, file + 20 * d, lookup);
    Set32(bytes, file + 20 * d + 12, name);
    Set32(bytes, file + 20 * d + 16, iat);
  }
  for (std::uint32_t e = 0; e < entries; ++e) Set32(bytes, file + (lookup - at) + 4 * e, hint);
  Set32(bytes, DirectoryEntry(bytes, 1), at);
  Set32(bytes, DirectoryEntry(bytes, 1) + 4, 20 * (descriptors + 1));
  return bytes;
}

TEST_F(Malformed, ImportTablesThatWouldKeepTheLoaderBusyAreRefused) {
  {
    const auto fine = Load(SharedLookupTables(4096, 1));
    EXPECT_NE(fine.module, nullptr) << fine.message;
  }
  const auto dlls = Load(SharedLookupTables(4097, 1));
  EXPECT_EQ(dlls.error, DWORD{ERROR_BAD_EXE_FORMAT});
  EXPECT_NE(dlls.message.find("more than 4096 DLLs"), std::string::npos) << dlls.message;
  const auto imports = Load(SharedLookupTables(3, 30000));
  EXPECT_EQ(imports.error, DWORD{ERROR_BAD_EXE_FORMAT});
  EXPECT_NE(imports.message.find("more than 65536 imports"), std::string::npos) << imports.message;
}

TEST_F(Malformed, NamesThatRunToTheImagesEndAreRefused) {
  ImageBuilder b;
  b.entry = b.Section(".text", Bytes(4, 0xC3), kCode);
  b.Imports({{"coredll.dll", {"Sleep"}}});
  const std::uint32_t tail = b.Section(".tail", Bytes(0x1000, 'A'), kRdata);  // no NUL to the end
  Bytes bytes = b.Build();
  Set32(bytes, FileOffsetOf(bytes, DirectoryRva(bytes, 1)) + 12, tail + 0x800);
  const auto r = Load(bytes, "voltmon.dll");
  EXPECT_EQ(r.module, nullptr);
  EXPECT_EQ(r.error, DWORD{ERROR_BAD_EXE_FORMAT});
  EXPECT_NE(r.message.find("DLL name"), std::string::npos) << r.message;
}

}  // namespace
