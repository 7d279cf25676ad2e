// The tables of coredll.dll and ceddk.dll that PE imports bind to, in every
// build: every function the device build's import lists name (and so every
// import voltmon.dll has) is there, by the DLL's name in any case; what is
// not there is refused; the UTF-16 conversions the thunks make keep every
// name as the device would compare it.
#include <ceos/pe.h>
#include <ceseam/afxwin.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../devicebuild/devicebuild.h"

namespace {

const std::filesystem::path kSource = VOLTMON_SOURCE_DIR;

// The names a module-definition file exports, and its LIBRARY.
struct Def {
  std::string library;
  std::vector<std::string> names;
};

Def ReadDef(const std::filesystem::path& file) {
  Def def;
  std::ifstream in(file);
  std::string line;
  bool exports = false;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find(';'));
    std::istringstream words(line);
    std::string first, second;
    if (!(words >> first)) continue;
    if (first == "LIBRARY") {
      words >> def.library;
      exports = false;
    } else if (first == "EXPORTS") {
      exports = true;
    } else if (exports) {
      def.names.push_back(first);
    }
  }
  return def;
}

// The window functions are the dialog framework's: it registers them, so
// this process must have it loaded (a call of one of its functions keeps the
// linker from dropping it).
void WithTheWindowSystem() { EXPECT_NE(GetDesktopWindow(), nullptr); }

TEST(PeTables, EveryFunctionOfThePlatformsImportListsIsThereAsPeCodeCallsIt) {
  WithTheWindowSystem();
  for (const char* stem : {"coredll", "ceddk"}) {
    const Def def =
        ReadDef(kSource / "tests/devicebuild/platform/lib" / (std::string(stem) + ".def"));
    ASSERT_FALSE(def.names.empty()) << stem;
    EXPECT_TRUE(ceos::pe::IsHostDll(def.library)) << def.library;
    for (const std::string& name : def.names) {
      SCOPED_TRACE(def.library + "!" + name);
      EXPECT_EQ(name.find('@'), std::string::npos) << "a decorated name";
      const ceos::pe::HostExport* e = ceos::pe::FindHostExport(def.library, name);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(std::string(e->name), name);
      EXPECT_EQ(e->argumentBytes % 4, 0u);
#if defined(CEOS_PE_RUNTIME)
      EXPECT_NE(e->address, nullptr);
      EXPECT_NE(ceos::pe::BindHostImport(def.library, name), nullptr);
#else
      EXPECT_EQ(e->address, nullptr);
      EXPECT_EQ(ceos::pe::BindHostImport(def.library, name), nullptr);
#endif
    }
  }
}

// The argument sizes the checking stubs copy, against the platform's
// prototypes (four bytes per argument on x86).
TEST(PeTables, EachEntryTakesTheArgumentsOfThePlatformsPrototype) {
  WithTheWindowSystem();
  const std::pair<const char*, unsigned> prototypes[] = {
      {"CreateFileW", 28},
      {"CreateThread", 24},
      {"RegQueryValueExW", 24},
      {"KernelIoControl", 24},
      {"RegSetValueExW", 24},
      {"RegOpenKeyExW", 20},
      {"ReadFile", 20},
      {"CreateEventW", 16},
      {"VirtualAlloc", 16},
      {"VirtualCopy", 16},
      {"SetSystemPowerState", 12},
      {"CreateMutexW", 12},
      {"OpenEventW", 12},
      {"CopyFileW", 12},
      {"VirtualFree", 12},
      {"WaitForSingleObject", 8},
      {"CeSetThreadPriority", 8},
      {"GetFileSize", 8},
      {"GetExitCodeThread", 8},
      {"SystemTimeToFileTime", 8},
      {"FileTimeToSystemTime", 8},
      {"LoadIconW", 8},
      {"MessageBoxW", 16},
      {"SendMessageW", 16},
      {"OpenDeviceKey", 4},
      {"CeSetPowerOnEvent", 4},
      {"SetLastError", 4},
      {"EnterCriticalSection", 4},
      {"GetLocalTime", 4},
      {"Sleep", 4},
      {"GetLastError", 0},
      {"GetTickCount", 0},
      {"GetCurrentThread", 0},
      {"GetDesktopWindow", 0},
  };
  for (const auto& [name, bytes] : prototypes) {
    const ceos::pe::HostExport* e = ceos::pe::FindHostExport("coredll.dll", name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->argumentBytes, bytes) << name;
  }
  EXPECT_EQ(ceos::pe::FindHostExport("ceddk.dll", "READ_REGISTER_ULONG")->argumentBytes, 4u);
  EXPECT_EQ(ceos::pe::FindHostExport("ceddk.dll", "WRITE_REGISTER_ULONG")->argumentBytes, 8u);
  EXPECT_EQ(ceos::pe::FindHostExport("ceddk.dll", "WRITE_REGISTER_USHORT")->argumentBytes, 8u);
}

TEST(PeTables, DllNamesMatchInAnyCaseAndFunctionNamesExactly) {
  EXPECT_NE(ceos::pe::FindHostExport("COREDLL.DLL", "CloseHandle"), nullptr);
  EXPECT_NE(ceos::pe::FindHostExport("CeDdK.dll", "READ_REGISTER_ULONG"), nullptr);
  EXPECT_EQ(ceos::pe::FindHostExport("coredll.dll", "closehandle"), nullptr);
  EXPECT_EQ(ceos::pe::FindHostExport("coredll.dll", "CloseHandle@4"), nullptr);
  EXPECT_EQ(ceos::pe::FindHostExport("coredll", "CloseHandle"), nullptr);
  // A function of another DLL is not coredll's.
  EXPECT_EQ(ceos::pe::FindHostExport("ceddk.dll", "CloseHandle"), nullptr);
  EXPECT_FALSE(ceos::pe::IsHostDll("kernel32.dll"));
  EXPECT_EQ(ceos::pe::BindHostImport("kernel32.dll", "CloseHandle"), nullptr);
  // The loader's default resolver tells a missing function from a missing DLL.
  EXPECT_TRUE(ceos::pe::ResolveHostImport("coredll.dll", "NoSuchFunction").dllFound);
  EXPECT_EQ(ceos::pe::ResolveHostImport("coredll.dll", "NoSuchFunction").address, nullptr);
  EXPECT_FALSE(ceos::pe::ResolveHostImport("kernel32.dll", "CloseHandle").dllFound);
}

TEST(PeTables, ALibraryAboveTheOsAddsItsFunctions) {
  static const ceos::pe::HostExport added[] = {{"TestOnlyFunction", nullptr, 4}};
  EXPECT_EQ(ceos::pe::FindHostExport("testonly.dll", "TestOnlyFunction"), nullptr);
  ceos::pe::RegisterHostExports("TestOnly.dll", added);
  EXPECT_TRUE(ceos::pe::IsHostDll("testonly.dll"));
  EXPECT_EQ(ceos::pe::FindHostExport("testonly.dll", "TestOnlyFunction"), &added[0]);
}

#if defined(PE_VOLTMON_DLL)
TEST(PeTables, EveryImportOfVoltmonDllIsThere) {
  const devicebuild::CommandResult run =
      devicebuild::RunCommand(std::string(PE_READOBJ) + " --coff-imports " + PE_VOLTMON_DLL);
  ASSERT_EQ(run.status, 0) << run.output;
  std::istringstream lines(run.output);
  std::string line, dll;
  int imports = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key, value;
    words >> key >> value;
    if (key == "Name:") dll = value;
    if (key == "Symbol:") {
      ++imports;
      EXPECT_NE(ceos::pe::FindHostExport(dll, value), nullptr) << dll << "!" << value;
    }
  }
  EXPECT_GT(imports, 30);
}
#endif

// ---- the conversions --------------------------------------------------------

struct Conversion {
  const char* label;
  std::u16string utf16;
  std::wstring host;
};

TEST(PeTables, NamesConvertBetweenUtf16AndHostWideStringsBothWays) {
  const Conversion cases[] = {
      {"empty", u"", L""},
      {"ascii", u"ACLINK_CONTROL", L"ACLINK_CONTROL"},
      {"latin and greek", u"\u00E9\u03A9", L"\u00E9\u03A9"},
      {"surrogate pair", u"\U0001F50B!", L"\U0001F50B!"},
      {"lone high surrogate", std::u16string{u'a', char16_t(0xD800), u'b'},
       std::wstring{L'a', wchar_t(0xD800), L'b'}},
      {"lone low surrogate", std::u16string{char16_t(0xDC00)}, std::wstring{wchar_t(0xDC00)}},
      {"high surrogate last", std::u16string{u'a', char16_t(0xDBFF)},
       std::wstring{L'a', wchar_t(0xDBFF)}},
      {"reversed pair", std::u16string{char16_t(0xDC00), char16_t(0xD800)},
       std::wstring{wchar_t(0xDC00), wchar_t(0xD800)}},
  };
  for (const Conversion& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ceos::pe::FromUtf16(c.utf16), c.host);
    EXPECT_EQ(ceos::pe::ToUtf16(c.host), c.utf16);
  }
  // A host character no UTF-16 string can hold.
  EXPECT_EQ(ceos::pe::ToUtf16(std::wstring{wchar_t(0x110000)}), u"\uFFFD");
}

}  // namespace
