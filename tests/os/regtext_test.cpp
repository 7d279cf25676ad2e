// The registry's REGEDIT4 text: what loads, what is refused (with file and
// line), that a refused file changes nothing, and that saving round-trips.
#include "os_test.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

namespace {

// Checks the REGEDIT4 text format in both directions. Good texts are loaded and read back through
// the registry calls, and bad ones must give a message that begins with file name and line number
// and must leave the registry untouched. Saving is tested by loading the saved text and saving
// again, which has to give the same text. The last test repeats this through real files in a
// temporary directory.
class RegText : public OsTest {};

// Reads one value below HKEY_LOCAL_MACHINE, asking first for its size and then for its data. If
// the key or the value is missing, the result is empty and type is 0xDEAD. That marker sets a
// missing value apart from one that exists with no bytes, which also gives an empty result.
std::vector<BYTE> Query(LPCWSTR keyPath, LPCWSTR value, DWORD* type) {
  HKEY key = nullptr;
  std::vector<BYTE> data;
  *type = 0xDEAD;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return data;
  DWORD size = 0;
  if (RegQueryValueExW(key, value, nullptr, type, nullptr, &size) == ERROR_SUCCESS) {
    data.resize(size);
    // For a value of zero bytes, data.data() may be null, and the call then just asks for the size
    // again.
    RegQueryValueExW(key, value, nullptr, type, data.data(), &size);
  } else {
    *type = 0xDEAD;
  }
  RegCloseKey(key);
  return data;
}

// A text to load and the value it must produce. Type 0xDEAD with empty data means that the value
// must be absent afterwards, as Query reports it.
struct GoodCase {
  const char* name;
  const char* text;
  LPCWSTR key;
  LPCWSTR value;
  DWORD type;
  std::vector<BYTE> data;
};

TEST_F(RegText, LoadsEveryValueForm) {
  const auto sz = [](std::wstring_view s) { return ceos::Utf16Bytes(s); };
  // Data is compared as stored bytes, low byte first: dword:0000002a becomes 2A 00 00 00, and the
  // short dword:FfFf is padded to FF FF 00 00. The UTF-8 pair C3 A9 becomes the single character
  // E9 00, followed by the terminator 00 00. In the continued list, a backslash at the end of a
  // line joins the next one.
  const std::vector<GoodCase> cases = {
      {"string", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"Dll\"=\"voltmon.dll\"\n", L"K", L"Dll",
       REG_SZ, sz(L"voltmon.dll")},
      {"escapes", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"P\"=\"a\\\\b \\\"q\\\"\"\n", L"K", L"P",
       REG_SZ, sz(L"a\\b \"q\"")},
      {"utf-8 text",
       "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"U\"=\"\xC3\xA9\"\n",
       L"K",
       L"U",
       REG_SZ,
       {0xE9, 0x00, 0x00, 0x00}},
      {"dword",
       "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"D\"=dword:0000002a\n",
       L"K",
       L"D",
       REG_DWORD,
       {0x2A, 0, 0, 0}},
      {"short dword",
       "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"D\"=dword:FfFf\n",
       L"K",
       L"D",
       REG_DWORD,
       {0xFF, 0xFF, 0, 0}},
      {"binary",
       "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"B\"=hex:01,02,ff\n",
       L"K",
       L"B",
       REG_BINARY,
       {1, 2, 0xFF}},
      {"binary continued",
       "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"B\"=hex:01,02,\\\n  03,\\\n  04\n",
       L"K",
       L"B",
       REG_BINARY,
       {1, 2, 3, 4}},
      {"empty binary",
       "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"B\"=hex:\n",
       L"K",
       L"B",
       REG_BINARY,
       {}},
      {"multi-sz",
       "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"M\"=hex(7):61,00,00,00,62,00,00,00,00,00\n",
       L"K",
       L"M",
       REG_MULTI_SZ,
       {0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0}},
      {"default value", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n@=\"x\"\n", L"K", nullptr, REG_SZ,
       sz(L"x")},
      {"comments and blanks",
       "\xEF\xBB\xBFREGEDIT4\r\n; c\r\n\r\n[HKEY_LOCAL_MACHINE\\K] ; c\r\n  \"D\" = dword:1 ; "
       "c\r\n",
       L"K",
       L"D",
       REG_DWORD,
       {1, 0, 0, 0}},
      {"later section merges",
       "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"A\"=dword:1\n[HKEY_LOCAL_MACHINE\\k]\n\"B\"=dword:2\n",
       L"K",
       L"A",
       REG_DWORD,
       {1, 0, 0, 0}},
      {"later value wins",
       "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"A\"=dword:1\n\"a\"=dword:2\n",
       L"K",
       L"A",
       REG_DWORD,
       {2, 0, 0, 0}},
      {"value deleted",
       "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"A\"=dword:1\n\"A\"=-\n",
       L"K",
       L"A",
       0xDEAD,
       {}},
      {"key deleted",
       "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K\\S]\n\"A\"=dword:1\n[-HKEY_LOCAL_MACHINE\\K\\S]\n",
       L"K\\S",
       L"A",
       0xDEAD,
       {}},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    ASSERT_TRUE(ceos::LoadRegistryText(c.text, "good.reg", &error)) << error;
    DWORD type = 0;
    EXPECT_EQ(Query(c.key, c.value, &type), c.data);
    EXPECT_EQ(type, c.type);
  }
}

// A text to refuse and the start of the message it must give. Some rows leave out the end of the
// message.
struct BadCase {
  const char* name;
  const char* text;
  const char* error;
};

TEST_F(RegText, RefusesMalformedTextWithFileAndLine) {
  const std::array<BadCase, 19> cases = {{
      {"empty file", "", "bad.reg:1: empty file"},
      {"no header", "[HKEY_LOCAL_MACHINE\\K]\n", "bad.reg:1: expected the \"REGEDIT4\" header"},
      {"other header", "\n\nWindows Registry Editor Version 5.00\n", "bad.reg:3: expected the"},
      {"value before any key", "REGEDIT4\n\"A\"=dword:1\n",
       "bad.reg:2: value outside a key section"},
      {"unclosed section", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K\n", "bad.reg:2: missing ']'"},
      {"text after section", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K] x\n",
       "bad.reg:2: unexpected text after ']'"},
      {"unknown root", "REGEDIT4\n\n[HKLM\\K]\n", "bad.reg:3: unknown root key \"HKLM\""},
      {"empty key name", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K\\\\S]\n",
       "bad.reg:2: empty or overlong key name"},
      {"deleting a root", "REGEDIT4\n[-HKEY_LOCAL_MACHINE]\n",
       "bad.reg:2: a root key cannot be deleted"},
      {"unquoted name", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\nA=dword:1\n",
       "bad.reg:3: expected a quoted value name"},
      {"no equals", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"A\" dword:1\n",
       "bad.reg:3: expected '='"},
      {"unterminated string", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"A\"=\"abc\n",
       "bad.reg:3: unterminated string"},
      {"unknown escape", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"A\"=\"a\\nb\"\n",
       "bad.reg:3: unsupported escape"},
      {"long dword", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"A\"=dword:123456789\n",
       "bad.reg:3: dword needs"},
      {"dword with junk", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"A\"=dword:12g\n",
       "bad.reg:3: unexpected text after the dword"},
      {"bad hex byte", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"A\"=hex:01,\\\n  0x2\n",
       "bad.reg:4: bad byte \"0x2\""},
      {"hole in hex list", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"A\"=hex:01,,02\n",
       "bad.reg:3: empty byte"},
      {"continuation at end", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"A\"=hex:01,\\",
       "bad.reg:3: hex list continues past"},
      {"unknown data", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"A\"=qword:1\n",
       "bad.reg:3: unrecognised value data"},
  }};
  std::string error;
  // Puts something into the registry first, so that comparing the saved text would also reveal a
  // refused load that had emptied it.
  ASSERT_TRUE(ceos::LoadRegistryText("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Keep]\n\"V\"=dword:7\n",
                                     "keep.reg", &error));
  const std::string before = ceos::SaveRegistryText();
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the message of the previous row, so a load that failed without setting one would be
    // noticed.
    error.clear();
    EXPECT_FALSE(ceos::LoadRegistryText(c.text, "bad.reg", &error));
    // rfind with position 0 looks at the start of the string alone, so this is a prefix test.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_EQ(ceos::SaveRegistryText(), before);  // nothing half-loaded
  }
}

TEST_F(RegText, AMistakeLateInAFileLoadsNothingOfIt) {
  std::string error;
  EXPECT_FALSE(ceos::LoadRegistryText(
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"V\"=dword:1\n[HKEY_LOCAL_MACHINE\\B]\n\"W\"=hex:zz\n",
      "late.reg", &error));
  EXPECT_EQ(error, "late.reg:5: bad byte \"zz\" in hex list");
  HKEY key = nullptr;
  // Section A was well formed and came before the mistake, yet its key must not exist: a load
  // takes effect as a whole or not at all.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"A", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegText, SavedTextLoadsBackToTheSameRegistry) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Drivers\\BuiltIn\\Battery", 0, nullptr, 0, 0,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // Sets one value on the open key. The values set with it are awkward ones: quotes and
  // backslashes, a line break, a string without a terminator, and a dword of two bytes.
  auto set = [&](LPCWSTR name, DWORD type, std::vector<BYTE> data) {
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
  };
  set(L"Dll", REG_SZ, ceos::Utf16Bytes(L"volt\"mon\\.dll"));
  set(nullptr, REG_SZ, ceos::Utf16Bytes(L"d\u00e9faut"));
  set(L"Flags", REG_DWORD, {8, 0, 0, 0});
  set(L"Odd dword", REG_DWORD, {1, 2});
  set(L"Line\"s", REG_SZ, ceos::Utf16Bytes(L"two\nlines"));
  set(L"No NUL", REG_SZ, {0x41, 0x00});
  set(L"Big", REG_BINARY, std::vector<BYTE>(100, 0x5A));
  set(L"Multi", REG_MULTI_SZ, {0x61, 0, 0, 0, 0, 0});
  RegCloseKey(key);
  // A key without values has no lines of its own below its section header, so it survives only if
  // saving writes the header anyway.
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_CURRENT_USER, L"Empty\\Leaf", 0, nullptr, 0, 0, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  RegCloseKey(key);
  const std::string first = ceos::SaveRegistryText();
  std::string error;
  ASSERT_TRUE(ceos::LoadRegistryText(first, "saved.reg", &error)) << error << "\n" << first;
  // Comparing the two texts covers the whole tree at once, without listing its values.
  EXPECT_EQ(ceos::SaveRegistryText(), first);
  // Quotes and backslashes inside a string are escaped with a backslash, just as the loader
  // expects to read them.
  EXPECT_NE(first.find("\"Dll\"=\"volt\\\"mon\\\\.dll\""), std::string::npos) << first;
  // A line break cannot stand inside a quoted string, so the text is written as a hex list that
  // carries type 1, REG_SZ.
  EXPECT_NE(first.find("\"Line\\\"s\"=hex(1):"), std::string::npos) << first;
  EXPECT_NE(first.find("[HKEY_CURRENT_USER\\Empty\\Leaf]"), std::string::npos) << first;
  DWORD type = 0;
  // Checked by itself because the comparison of texts could miss a loss in the first save. Written
  // as a plain dword, these two bytes would load back as four, and both texts would still agree.
  EXPECT_EQ(Query(L"Drivers\\BuiltIn\\Battery", L"Odd dword", &type), (std::vector<BYTE>{1, 2}));
  EXPECT_EQ(type, REG_DWORD);
}

TEST_F(RegText, FilesLoadAndSaveWithClearErrors) {
  // A writable array, because mkdtemp replaces the trailing X characters in place with the name it
  // chose.
  char dir[] = "/tmp/ceos-regtext-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::filesystem::path file = std::filesystem::path(dir) / "registry.reg";
  std::string error;
  EXPECT_FALSE(ceos::LoadRegistryFile(file, &error));
  // A file that cannot be opened has no line to point at, so the path is followed directly by the
  // reason.
  EXPECT_EQ(error.rfind(file.string() + ": cannot open", 0), 0u) << error;
  ASSERT_TRUE(
      ceos::LoadRegistryText("REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"V\"=dword:5\n", "x", &error));
  ASSERT_TRUE(ceos::SaveRegistryFile(file, &error)) << error;
  // Empties the registry, so that the value found below must have come from the file.
  ceos::ClearRegistry();
  ASSERT_TRUE(ceos::LoadRegistryFile(file, &error)) << error;
  DWORD type = 0;
  EXPECT_EQ(Query(L"K", L"V", &type), (std::vector<BYTE>{5, 0, 0, 0}));
  {
    // Appends to the saved file. The message below expects this line to be the fifth, so the file
    // as saved has four. The stream closes at the end of the block, which writes the text out
    // before the file is loaded again.
    std::ofstream out(file, std::ios::app);
    out << "\"W\"=dword:\n";
  }
  EXPECT_FALSE(ceos::LoadRegistryFile(file, &error));
  EXPECT_EQ(error.rfind(file.string() + ":5: dword needs", 0), 0u) << error;
  // The directory "no" does not exist, so saving there has to fail and say why.
  EXPECT_FALSE(ceos::SaveRegistryFile(std::filesystem::path(dir) / "no" / "such.reg", &error));
  EXPECT_FALSE(error.empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
