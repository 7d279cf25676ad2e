// LoadLibraryW, GetProcAddressW/A and FreeLibrary on a device folder: module
// identity by file name, the search of \Windows and the root, ROM files and
// their RAM shadows, reference counts, and the last error and message of each
// failure.  DllMain is not run here (see runtime_test.cpp); the libraries
// load with the test's resolver.
#include <unistd.h>

#include <cwchar>
#include <filesystem>

#include "pe_fixture.h"

namespace fs = std::filesystem;

namespace {

using namespace pe_test;

void Write(const fs::path& file, const Bytes& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A small DLL exporting `names` (each a `ret`), by ordinal from 1.
Bytes Exporting(const std::vector<std::string>& names) {
  ImageBuilder b;
  const std::uint32_t text = b.Section(".text", Bytes(4 * names.size() + 4, 0xC3), kCode);
  std::vector<ImageBuilder::ExportSpec> exports;
  for (std::size_t i = 0; i < names.size(); ++i)
    exports.push_back({names[i], text + 4 * static_cast<std::uint32_t>(i), ""});
  exports.push_back({"Forwarded", 0, "coredll.Sleep"});
  b.Exports("x.dll", exports);
  return b.Build();
}

class Library : public PeTest {
 protected:
  void SetUp() override {
    PeTest::SetUp();
    root_ = fs::temp_directory_path() /
            ("pe_library_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "fs" / "Windows");
    fs::create_directories(root_ / "rom" / "Windows");
    ceos::SetDeviceRoot(root_ / "fs");
    ceos::SetRomFilesRoot(root_ / "rom");
    ceos::pe::SetLibraryOptions(NoRun(dlls.Resolver()));
  }
  void TearDown() override {
    PeTest::TearDown();
    ceos::SetRomFilesRoot({});
    ceos::SetDeviceRoot({});
    fs::remove_all(root_);
  }
  fs::path Ram(const char* path) const { return root_ / "fs" / path; }
  fs::path Rom(const char* path) const { return root_ / "rom" / path; }

  fs::path root_;
};

TEST_F(Library, AModuleLoadsOnceWhateverPathNamesIt) {
  Write(Ram("Windows/voltmon.dll"), Voltmon());
  HMODULE first = LoadLibraryW(L"\\Windows\\voltmon.dll");
  ASSERT_NE(first, nullptr) << ceos::pe::LastLibraryMessage();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first), kVoltmonBase) << "the handle is the base";
  // Path information is ignored; the name is compared without case, and
  // ".cpl" is taken for ".dll".
  for (LPCWSTR alias :
       {L"voltmon.dll", L"\\Elsewhere\\VOLTMON.DLL", L"/Windows/Voltmon.dll", L"voltmon.cpl"}) {
    EXPECT_EQ(LoadLibraryW(alias), first) << std::string(alias, alias + std::wcslen(alias));
  }
  EXPECT_EQ(ceos::pe::RegisteredImages().size(), 1u);
  // Five references: the first four FreeLibrary calls keep it mapped.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_NE(GetProcAddressW(first, L"IOControl"), nullptr) << i;
  }
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_TRUE(IsFree(kVoltmonBase, SizeOfImage(Voltmon())))
      << "the last FreeLibrary left it mapped";
  EXPECT_TRUE(ceos::pe::RegisteredImages().empty());
  SetLastError(0);
  EXPECT_FALSE(FreeLibrary(first));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
  EXPECT_EQ(GetProcAddressW(first, L"IOControl"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
}

TEST_F(Library, ABareNameIsLookedForInWindowsThenInTheRoot) {
  Write(Ram("first.dll"), Exporting({"InRoot"}));
  Write(Ram("Windows/first.dll"), Exporting({"InWindows"}));
  Write(Ram("second.dll"), Exporting({"InRoot"}));
  HMODULE first = LoadLibraryW(L"first.dll");
  ASSERT_NE(first, nullptr) << ceos::pe::LastLibraryMessage();
  EXPECT_NE(GetProcAddressW(first, L"InWindows"), nullptr);
  HMODULE second = LoadLibraryW(L"second.dll");
  ASSERT_NE(second, nullptr) << ceos::pe::LastLibraryMessage();
  EXPECT_NE(GetProcAddressW(second, L"InRoot"), nullptr);
  EXPECT_NE(first, second);
  // A path that does not start at the root starts there anyway.
  FreeLibrary(first);
  HMODULE again = LoadLibraryW(L"Windows\\first.dll");
  ASSERT_NE(again, nullptr) << ceos::pe::LastLibraryMessage();
  EXPECT_NE(GetProcAddressW(again, L"InWindows"), nullptr);
}

TEST_F(Library, ARamFileShadowsTheRomFileOfItsName) {
  Write(Rom("Windows/voltmon.dll"), Voltmon());
  HMODULE rom = LoadLibraryW(L"voltmon.dll");
  ASSERT_NE(rom, nullptr) << ceos::pe::LastLibraryMessage();
  EXPECT_NE(GetProcAddressW(rom, L"IOControl"), nullptr);
  ASSERT_TRUE(FreeLibrary(rom));
  Write(Ram("Windows/voltmon.dll"), Exporting({"Shadow"}));
  HMODULE ram = LoadLibraryW(L"\\Windows\\voltmon.dll");
  ASSERT_NE(ram, nullptr) << ceos::pe::LastLibraryMessage();
  EXPECT_NE(GetProcAddressW(ram, L"Shadow"), nullptr);
  EXPECT_EQ(GetProcAddressW(ram, L"IOControl"), nullptr);
}

TEST_F(Library, GetProcAddressTakesUnicodeAsciiAndOrdinals) {
  Write(Ram("Windows/x.dll"), Exporting({"Alpha", "Beta"}));
  HMODULE x = LoadLibraryW(L"x.dll");
  ASSERT_NE(x, nullptr) << ceos::pe::LastLibraryMessage();
  const FARPROC alpha = GetProcAddressW(x, L"Alpha");
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(alpha), reinterpret_cast<std::uintptr_t>(x) + 0x1000);
  EXPECT_EQ(GetProcAddress(x, L"Beta"), GetProcAddressA(x, "Beta"))
      << "GetProcAddress is the W one";
  EXPECT_EQ(GetProcAddressW(x, reinterpret_cast<LPCWSTR>(1)), alpha);
  EXPECT_EQ(GetProcAddressA(x, reinterpret_cast<LPCSTR>(2)), GetProcAddressW(x, L"Beta"));

  SetLastError(0);
  EXPECT_EQ(GetProcAddressW(x, L"alpha"), nullptr) << "names match exactly";
  EXPECT_EQ(GetLastError(), DWORD{ERROR_PROC_NOT_FOUND});
  EXPECT_NE(ceos::pe::LastLibraryMessage().find("alpha"), std::string::npos)
      << ceos::pe::LastLibraryMessage();
  SetLastError(0);
  EXPECT_EQ(GetProcAddressW(x, reinterpret_cast<LPCWSTR>(9)), nullptr);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_PROC_NOT_FOUND});
  EXPECT_NE(ceos::pe::LastLibraryMessage().find("ordinal 9"), std::string::npos);
  SetLastError(0);
  EXPECT_EQ(GetProcAddressW(x, L"Forwarded"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_PROC_NOT_FOUND});
  EXPECT_NE(ceos::pe::LastLibraryMessage().find("forwarded to coredll.Sleep"), std::string::npos)
      << ceos::pe::LastLibraryMessage();
  SetLastError(0);
  EXPECT_EQ(GetProcAddressW(reinterpret_cast<HMODULE>(0x12340000), L"Alpha"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
}

struct Failure {
  const char* name;
  LPCWSTR file;
  DWORD error;
  const char* says;
};

TEST_F(Library, FailuresSetTheLastErrorAndSayWhy) {
  Write(Ram("Windows/text.dll"), Bytes{'n', 'o', 't', ' ', 'a', ' ', 'D', 'L', 'L'});
  Write(Ram("Windows/voltmon.dll"), Voltmon());
  Write(Ram("Windows/other.dll"), Voltmon());
  dlls.refusedNames = {"coredll.dll!CreateThread"};
  const Failure cases[] = {
      {"no such module", L"missing.dll", ERROR_MOD_NOT_FOUND, "no module \"missing.dll\""},
      {"no such file under a path", L"\\Temp\\voltmon2.dll", ERROR_MOD_NOT_FOUND, "no module"},
      {"not an image", L"text.dll", ERROR_BAD_EXE_FORMAT, "text.dll: "},
      {"an import missing", L"voltmon.dll", ERROR_PROC_NOT_FOUND,
       "voltmon.dll: import CreateThread of coredll.dll is not found"},
      {"a bad path", L"\\Windows\\a*.dll", ERROR_MOD_NOT_FOUND, "a*.dll"},
      {"a folder for a name", L"\\Windows\\", ERROR_BAD_PATHNAME, "is not a module's file name"},
      {"an empty name", L"", ERROR_BAD_PATHNAME, "is not a module's file name"},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(c.file), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_NE(ceos::pe::LastLibraryMessage().find(c.says), std::string::npos)
        << ceos::pe::LastLibraryMessage();
  }
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
  // A failed load leaves nothing mapped and takes no reference: the same
  // image under another name loads once its import is there.
  EXPECT_TRUE(IsFree(kVoltmonBase, SizeOfImage(Voltmon())));
  dlls.refusedNames.clear();
  EXPECT_NE(LoadLibraryW(L"other.dll"), nullptr) << ceos::pe::LastLibraryMessage();
}

TEST_F(Library, AFreshBootForgetsEveryLoadedLibraryAndTheOptions) {
  Write(Ram("Windows/voltmon.dll"), Voltmon());
  ASSERT_NE(LoadLibraryW(L"voltmon.dll"), nullptr) << ceos::pe::LastLibraryMessage();
  ceos::ResetForTest();
  EXPECT_TRUE(IsFree(kVoltmonBase, SizeOfImage(Voltmon())));
  EXPECT_TRUE(ceos::pe::RegisteredImages().empty());
  // The default options run DllMain: this build either can (x86, and this
  // one's returns FALSE) or refuses by name.
  ImageBuilder b;
  b.entry = b.Section(".text", {0x31, 0xC0, 0xC3}, kCode);  // xor eax, eax; ret
  Write(Ram("Windows/refuses.dll"), b.Build());
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(L"refuses.dll"), nullptr);
  if (ceos::pe::CanRunCode()) {
    EXPECT_EQ(GetLastError(), DWORD{ERROR_DLL_INIT_FAILED});
    EXPECT_NE(ceos::pe::LastLibraryMessage().find("returned FALSE"), std::string::npos)
        << ceos::pe::LastLibraryMessage();
  } else {
    EXPECT_EQ(GetLastError(), DWORD{ERROR_NOT_SUPPORTED});
    EXPECT_NE(ceos::pe::LastLibraryMessage().find("32-bit x86 build"), std::string::npos)
        << ceos::pe::LastLibraryMessage();
  }
}

}  // namespace
