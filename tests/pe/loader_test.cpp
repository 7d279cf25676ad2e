// The PE loader on the device build's voltmon.dll and on small images made
// here: placement, relocation, import binding, exports, protections, the
// image registry, and what it refuses by name.  No PE code runs here.
#include <cstring>

#include "pe_fixture.h"

namespace {

using namespace pe_test;
using ceos::pe::Info;

constexpr const char* kStreamExports[] = {"Init",    "Deinit",    "Open",          "Close",
                                          "Read",    "Write",     "Seek",          "IOControl",
                                          "PowerUp", "PowerDown", "VoltmonVersion"};

class VoltmonLoad : public PeTest {};

TEST_F(VoltmonLoad, MapsAtItsPreferredBaseWithEveryExportInItsCode) {
  ASSERT_TRUE(IsFree(kVoltmonBase, 0x1000)) << "something else holds 0x10000000";
  const auto r = Load(Voltmon());
  ASSERT_NE(r.module, nullptr) << r.message;
  const auto info = Info(r.module);
  EXPECT_EQ(info.base, kVoltmonBase);
  EXPECT_EQ(info.preferredBase, kVoltmonBase);
  EXPECT_EQ(info.name, "voltmon.dll");
  const SectionView text = Sections(Voltmon())[SectionIndex(Voltmon(), ".text")];
  std::set<void*> seen;
  for (const char* name : kStreamExports) {
    void* p = ceos::pe::Export(r.module, name);
    ASSERT_NE(p, nullptr) << name;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    EXPECT_GE(at, info.base + text.rva) << name;
    EXPECT_LT(at, info.base + text.rva + text.virtualSize) << name;
    EXPECT_TRUE(seen.insert(p).second) << name << " shares an address";
  }
  // DllMain is exported as well, and is the image's entry point.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ceos::pe::Export(r.module, "DllMain")), info.entry);
  EXPECT_NE(info.entry, 0u);
  EXPECT_EQ(ceos::pe::Export(r.module, "Ioctl"), nullptr);
  EXPECT_EQ(ceos::pe::Export(r.module, "init"), nullptr) << "export names match exactly";
}

TEST_F(VoltmonLoad, EachSectionHasTheProtectionItsFlagsAskFor) {
  const auto r = Load(Voltmon());
  ASSERT_NE(r.module, nullptr) << r.message;
  const std::uintptr_t base = Info(r.module).base;
  EXPECT_EQ(ProtectionAt(base), "r--p") << "headers";
  for (const SectionView& s : Sections(Voltmon())) {
    const std::uint32_t extent = (std::max(s.virtualSize, s.rawSize) + 0xFFF) & ~0xFFFu;
    for (std::uint32_t page = 0; page < extent; page += 0x1000)
      EXPECT_EQ(Comparable(ProtectionAt(base + s.rva + page)),
                Comparable(Expected(s.characteristics)))
          << s.name << " page " << page / 0x1000;
  }
  // What the device build links: code executable and never writable, data
  // never executable, read-only data read-only.
  EXPECT_EQ(
      Comparable(ProtectionAt(base + Sections(Voltmon())[SectionIndex(Voltmon(), ".text")].rva)),
      Comparable("r-xp"));
  EXPECT_EQ(ProtectionAt(base + Sections(Voltmon())[SectionIndex(Voltmon(), ".rdata")].rva),
            "r--p");
  EXPECT_EQ(ProtectionAt(base + Sections(Voltmon())[SectionIndex(Voltmon(), ".data")].rva), "rw-p");
}

TEST_F(VoltmonLoad, SectionsHoldTheFilesBytesAndZerosBeyond) {
  const auto r = Load(Voltmon());
  ASSERT_NE(r.module, nullptr) << r.message;
  const auto* base = reinterpret_cast<const std::uint8_t*>(Info(r.module).base);
  for (const SectionView& s : Sections(Voltmon())) {
    if (s.name == ".rdata") continue;  // holds the IAT, which binding rewrites
    const std::uint32_t copied = std::min(s.virtualSize, s.rawSize);
    EXPECT_EQ(std::memcmp(base + s.rva, Voltmon().data() + s.rawOffset, copied), 0) << s.name;
    for (std::uint32_t i = copied; i < s.virtualSize; ++i)
      ASSERT_EQ(base[s.rva + i], 0) << s.name << " +" << i;
  }
}

TEST_F(VoltmonLoad, EveryImportBindsByNameIntoTheImportAddressTable) {
  const auto r = Load(Voltmon());
  ASSERT_NE(r.module, nullptr) << r.message;
  EXPECT_TRUE(dlls.given.count("coredll.dll!CreateEventW"));
  EXPECT_TRUE(dlls.given.count("coredll.dll!DisableThreadLibraryCalls"));
  EXPECT_TRUE(dlls.given.count("ceddk.dll!READ_REGISTER_ULONG"));
  // Each address handed out sits in exactly one 32-bit slot of the image.
  const auto info = Info(r.module);
  const auto* image = reinterpret_cast<const std::uint8_t*>(info.base);
  const SectionView rdata = Sections(Voltmon())[SectionIndex(Voltmon(), ".rdata")];
  for (const auto& [name, address] : dlls.given) {
    int slots = 0;
    for (std::uint32_t at = rdata.rva; at + 4 <= rdata.rva + rdata.virtualSize; at += 4) {
      std::uint32_t v;
      std::memcpy(&v, image + at, 4);
      slots += v == address;
    }
    EXPECT_EQ(slots, 1) << name;
  }
}

TEST_F(VoltmonLoad, WhereItsBaseIsTakenEveryAbsoluteAddressMovesWithIt) {
  std::map<std::string, std::uintptr_t> rvas;  // of the exports, at the preferred base
  {
    const auto there = Load(Voltmon());
    ASSERT_NE(there.module, nullptr) << there.message;
    ASSERT_EQ(Info(there.module).base, kVoltmonBase);
    for (const char* name : kStreamExports)
      rvas[name] =
          reinterpret_cast<std::uintptr_t>(ceos::pe::Export(there.module, name)) - kVoltmonBase;
    Unload(there.module);
  }
  Occupied taken(kVoltmonBase);
  ASSERT_NE(taken.get(), nullptr);
  std::memcpy(taken.get(), "taken", 6);
  const auto r = Load(Voltmon());
  ASSERT_NE(r.module, nullptr) << r.message;
  const auto info = Info(r.module);
  ASSERT_NE(info.base, kVoltmonBase);
  EXPECT_EQ(info.base % 0x10000, 0u);
  EXPECT_LE(std::uint64_t{info.base} + info.size, std::uint64_t{1} << 32);
  EXPECT_STREQ(reinterpret_cast<const char*>(taken.get()), "taken") << "mapped over";
  const std::uint32_t delta = static_cast<std::uint32_t>(info.base - kVoltmonBase);

  const std::vector<std::uint32_t> sites = HighLowSites(Voltmon());
  ASSERT_GT(sites.size(), 100u);
  const auto* image = reinterpret_cast<const std::uint8_t*>(info.base);
  for (std::uint32_t site : sites) {
    std::uint32_t now;
    std::memcpy(&now, image + site, 4);
    ASSERT_EQ(now, Get32(Voltmon(), FileOffsetOf(Voltmon(), site)) + delta)
        << "site " << std::hex << site;
  }
  // Nothing else of the code changed.
  const SectionView text = Sections(Voltmon())[SectionIndex(Voltmon(), ".text")];
  std::set<std::uint32_t> touched;
  for (std::uint32_t site : sites)
    for (std::uint32_t i = 0; i < 4; ++i) touched.insert(site + i);
  for (std::uint32_t i = 0; i < text.virtualSize; ++i) {
    if (touched.count(text.rva + i) == 0) {
      ASSERT_EQ(image[text.rva + i], Voltmon()[text.rawOffset + i]) << "+" << std::hex << i;
    }
  }
  for (const char* name : kStreamExports)
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ceos::pe::Export(r.module, name)) - info.base,
              rvas.at(name))
        << name;
  EXPECT_EQ(Comparable(ProtectionAt(info.base + text.rva)), Comparable("r-xp"));
}

TEST_F(VoltmonLoad, TwoCopiesLoadSideBySide) {
  const auto first = Load(Voltmon());
  const auto second = Load(Voltmon());
  ASSERT_NE(first.module, nullptr) << first.message;
  ASSERT_NE(second.module, nullptr) << second.message;
  EXPECT_NE(Info(first.module).base, Info(second.module).base);
}

TEST_F(VoltmonLoad, IsRegisteredWhileMappedAndGoneAfterUnload) {
  const auto r = Load(Voltmon());
  ASSERT_NE(r.module, nullptr) << r.message;
  const auto info = Info(r.module);
  auto images = ceos::pe::RegisteredImages();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].begin, info.base);
  EXPECT_EQ(images[0].end, info.base + info.size);
  EXPECT_EQ(images[0].name, "voltmon.dll");
  Unload(r.module);
  EXPECT_TRUE(ceos::pe::RegisteredImages().empty());
  EXPECT_TRUE(IsFree(info.base, info.size)) << "unloading left memory mapped";
}

TEST_F(VoltmonLoad, AMissingFunctionFailsTheLoadNamingItAndItsDll) {
  dlls.refusedNames = {"coredll.dll!CreateMutexW"};
  const auto r = Load(Voltmon());
  EXPECT_EQ(r.module, nullptr);
  EXPECT_EQ(r.error, DWORD{ERROR_PROC_NOT_FOUND});
  EXPECT_NE(r.message.find("voltmon.dll: "), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("CreateMutexW"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("coredll.dll"), std::string::npos) << r.message;
  EXPECT_TRUE(IsFree(kVoltmonBase, SizeOfImage(Voltmon())));
  EXPECT_TRUE(ceos::pe::RegisteredImages().empty());
}

TEST_F(VoltmonLoad, AMissingDllFailsTheLoadNamingItAndTheFunction) {
  dlls.knownDlls = {"coredll.dll"};
  const auto r = Load(Voltmon());
  EXPECT_EQ(r.module, nullptr);
  EXPECT_EQ(r.error, DWORD{ERROR_MOD_NOT_FOUND});
  EXPECT_NE(r.message.find("ceddk.dll"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("READ_REGISTER_ULONG"), std::string::npos) << r.message;
  EXPECT_TRUE(IsFree(kVoltmonBase, SizeOfImage(Voltmon())));
}

TEST_F(VoltmonLoad, IsImageTellsAPeFromOtherFiles) {
  EXPECT_TRUE(ceos::pe::IsImage(Voltmon()));
  const Bytes elf = {0x7F, 'E', 'L', 'F', 1, 1, 1, 0};
  EXPECT_FALSE(ceos::pe::IsImage(elf));
  Bytes mzOnly(Voltmon().begin(), Voltmon().begin() + 64);
  EXPECT_FALSE(ceos::pe::IsImage(mzOnly));
  EXPECT_FALSE(ceos::pe::IsImage({}));
}

// ---- small images ---------------------------------------------------------------

class SmallImage : public PeTest {};

// A DLL with code, data that points at itself, an import and exports.
Bytes Sample(ImageBuilder& b, std::uint32_t* dataRva = nullptr) {
  const std::uint32_t text = b.Section(".text", Bytes(16, 0xC3), kCode);
  const std::uint32_t data = b.Section(".data", Bytes(8, 0), kData);
  b.Patch32(data, b.imageBase + text + 4);  // a pointer to the code
  b.Imports({{"coredll.dll", {"Sleep"}}});
  b.Exports("sample.dll", {{"First", text, ""}, {"Second", text + 4, ""}, {"", text + 8, ""}}, 7);
  b.Relocations({data});
  b.entry = text;
  if (dataRva != nullptr) *dataRva = data;
  return b.Build();
}

TEST_F(SmallImage, ExportsResolveByNameAndByOrdinal) {
  ImageBuilder b;
  const auto r = Load(Sample(b), "sample.dll");
  ASSERT_NE(r.module, nullptr) << r.message;
  const std::uintptr_t base = Info(r.module).base;
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ceos::pe::Export(r.module, "First")), base + 0x1000);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ceos::pe::Export(r.module, "Second")), base + 0x1004);
  EXPECT_EQ(ceos::pe::ExportByOrdinal(r.module, 7), ceos::pe::Export(r.module, "First"));
  EXPECT_EQ(ceos::pe::ExportByOrdinal(r.module, 8), ceos::pe::Export(r.module, "Second"));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ceos::pe::ExportByOrdinal(r.module, 9)),
            base + 0x1008);
  EXPECT_EQ(ceos::pe::ExportByOrdinal(r.module, 6), nullptr);
  EXPECT_EQ(ceos::pe::ExportByOrdinal(r.module, 10), nullptr);
}

TEST_F(SmallImage, ARelocatedPointerFollowsTheImage) {
  ImageBuilder b;
  std::uint32_t data = 0;
  const Bytes image = Sample(b, &data);
  Occupied taken(b.imageBase);
  const auto r = Load(image, "sample.dll");
  ASSERT_NE(r.module, nullptr) << r.message;
  const std::uintptr_t base = Info(r.module).base;
  ASSERT_NE(base, b.imageBase);
  std::uint32_t pointer;
  std::memcpy(&pointer, reinterpret_cast<const void*>(base + data), 4);
  EXPECT_EQ(pointer, base + 0x1004);
}

TEST_F(SmallImage, UninitialisedDataIsZeroAndRawPaddingIsNotCopied) {
  ImageBuilder b;
  const std::uint32_t text = b.Section(".text", Bytes(4, 0xC3), kCode);
  const std::uint32_t bss = b.Section(".bss", {}, kBss, 0x2345);
  Bytes data(0x200, 0xAB);
  const std::uint32_t small = b.Section(".data", data, kData, 0x10);  // 16 bytes of 512
  b.entry = text;
  const auto r = Load(b.Build(), "sample.dll");
  ASSERT_NE(r.module, nullptr) << r.message;
  const auto* image = reinterpret_cast<const std::uint8_t*>(Info(r.module).base);
  for (std::uint32_t i = 0; i < 0x3000; ++i) ASSERT_EQ(image[bss + i], 0) << i;
  EXPECT_EQ(ProtectionAt(Info(r.module).base + bss + 0x2000), "rw-p");
  EXPECT_EQ(image[small + 0xF], 0xAB);
  EXPECT_EQ(image[small + 0x10], 0) << "raw data past VirtualSize was copied";
}

TEST_F(SmallImage, WithoutRelocationsItLoadsOnlyAtItsBase) {
  ImageBuilder b;
  b.entry = b.Section(".text", Bytes(4, 0xC3), kCode);
  b.characteristics |= 0x0001;  // IMAGE_FILE_RELOCS_STRIPPED
  const Bytes image = b.Build();
  {
    const auto r = Load(image, "fixed.dll");
    ASSERT_NE(r.module, nullptr) << r.message;
    Unload(r.module);
  }
  Occupied taken(b.imageBase);
  const auto r = Load(image, "fixed.dll");
  EXPECT_EQ(r.module, nullptr);
  EXPECT_EQ(r.error, DWORD{ERROR_NOT_ENOUGH_MEMORY});
  EXPECT_NE(r.message.find("IMAGE_FILE_RELOCS_STRIPPED"), std::string::npos) << r.message;
}

TEST_F(SmallImage, AForwardedExportIsRefusedByName) {
  ImageBuilder b;
  const std::uint32_t text = b.Section(".text", Bytes(4, 0xC3), kCode);
  b.Exports("fwd.dll", {{"Local", text, ""}, {"Elsewhere", 0, "coredll.Sleep"}});
  const auto r = Load(b.Build(), "fwd.dll");
  ASSERT_NE(r.module, nullptr) << r.message;
  EXPECT_NE(ceos::pe::Export(r.module, "Local"), nullptr);
  std::string why;
  EXPECT_EQ(ceos::pe::Export(r.module, "Elsewhere", &why), nullptr);
  EXPECT_NE(why.find("forwarded to coredll.Sleep"), std::string::npos) << why;
  why.clear();
  EXPECT_EQ(ceos::pe::ExportByOrdinal(r.module, 2, &why), nullptr);
  EXPECT_NE(why.find("forwarded"), std::string::npos) << why;
}

// What the loader refuses by name, in images that are otherwise sound.
struct Refusal {
  const char* name;
  void (*build)(ImageBuilder&);
  DWORD error;
  const char* says;
};

void ImportByOrdinal(ImageBuilder& b) {
  b.entry = b.Section(".text", Bytes(4, 0xC3), kCode);
  const auto slots = b.Imports({{"coredll.dll", {"Sleep"}}});
  // The lookup table entry before the IAT entry becomes ordinal 17.
  const std::uint32_t iat = slots.at("coredll.dll!Sleep");
  b.Patch32(iat - 8, 0x80000011);
}
void TlsDirectory(ImageBuilder& b) {
  b.entry = b.Section(".text", Bytes(4, 0xC3), kCode);
  const std::uint32_t tls = b.Section(".tls", Bytes(24, 0), kData);
  b.Directory(9, tls, 24);
}
void DelayImports(ImageBuilder& b) {
  b.entry = b.Section(".text", Bytes(4, 0xC3), kCode);
  const std::uint32_t d = b.Section(".didat", Bytes(32, 0), kData);
  b.Directory(13, d, 32);
}
void ManagedCode(ImageBuilder& b) {
  b.entry = b.Section(".text", Bytes(4, 0xC3), kCode);
  const std::uint32_t d = b.Section(".cormeta", Bytes(72, 0), kRdata);
  b.Directory(14, d, 72);
}
void WritableCode(ImageBuilder& b) {
  b.entry = b.Section(".text", Bytes(4, 0xC3), kCode | 0x80000000);
}
void HighAdjRelocation(ImageBuilder& b) {
  b.entry = b.Section(".text", Bytes(8, 0xC3), kCode);
  Bytes block = {0, 0x10, 0, 0, 12, 0, 0, 0, 0x00, 0x40, 0, 0};  // page 0x1000, HIGHADJ at +0
  const std::uint32_t reloc = b.Section(".reloc", block, kRdata);
  b.Directory(5, reloc, 12);
}
void AnExe(ImageBuilder& b) {
  b.entry = b.Section(".text", Bytes(4, 0xC3), kCode);
  b.characteristics &= static_cast<std::uint16_t>(~0x2000);
}
void Plain(ImageBuilder& b) { b.entry = b.Section(".text", Bytes(4, 0xC3), kCode); }

const Refusal kRefusals[] = {
    {"import by ordinal", ImportByOrdinal, ERROR_NOT_SUPPORTED, "imports by ordinal"},
    {"TLS directory", TlsDirectory, ERROR_NOT_SUPPORTED, "TLS directory"},
    {"delay-load imports", DelayImports, ERROR_NOT_SUPPORTED, "delay-load import directory"},
    {"managed code", ManagedCode, ERROR_NOT_SUPPORTED, "CLR runtime header"},
    {"writable code", WritableCode, ERROR_NOT_SUPPORTED, "both writable and executable"},
    {"HIGHADJ relocation", HighAdjRelocation, ERROR_NOT_SUPPORTED, "HIGHADJ relocations"},
    {"an EXE", AnExe, ERROR_NOT_SUPPORTED, "not a DLL"},
};

TEST_F(SmallImage, RefusesWhatItDoesNotSupportByName) {
  for (const Refusal& c : kRefusals) {
    SCOPED_TRACE(c.name);
    ImageBuilder b;
    c.build(b);
    const auto r = Load(b.Build(), "refused.dll");
    EXPECT_EQ(r.module, nullptr);
    EXPECT_EQ(r.error, c.error);
    EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
    EXPECT_EQ(r.message.rfind("refused.dll: ", 0), 0u) << r.message;
    EXPECT_TRUE(IsFree(b.imageBase, 0x10000)) << "a refused image stayed mapped";
  }
}

TEST_F(SmallImage, TheBuilderImageItselfLoads) {
  // The refusals above differ from a loadable image only in what they name.
  ImageBuilder b;
  Plain(b);
  const auto r = Load(b.Build(), "plain.dll");
  EXPECT_NE(r.module, nullptr) << r.message;
}

}  // namespace
