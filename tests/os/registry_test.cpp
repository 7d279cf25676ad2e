// The registry API: keys, values, the query size rules and OpenDeviceKey.
#include "os_test.h"

#include <array>
#include <cstring>
#include <vector>

namespace {

// Checks opening, querying, setting and deleting of keys and values, and the lookup from an active
// device key to its driver key. The fixture loads a small registry text after the reset, so the
// tests start from the same tree. Names are matched without regard to case, strings are stored as
// two-byte characters with their terminator, and open keys appear in the same handle count as
// kernel objects, which several tests use to show that nothing was left open.
class Registry : public OsTest {
 protected:
  // The base reset has to come first, since it empties the registry this text is loaded into.
  // ResumePriority256 is written in hex, so 64 there reads back as 100. A text that fails to load
  // is a fatal failure, and the test body is then not run.
  void SetUp() override {
    OsTest::SetUp();
    std::string error;
    ASSERT_TRUE(ceos::LoadRegistryText(R"(REGEDIT4

[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Battery]
"Dll"="voltmon.dll"
"ResumePriority256"=dword:00000064
"Blob"=hex:01,02,03,04,05,06,07,08

[HKEY_LOCAL_MACHINE\Drivers\Active\01]
"Key"="Drivers\\BuiltIn\\Battery"
"Name"="BAT1:"

[HKEY_LOCAL_MACHINE\Drivers\Active\02]
"Key"="Drivers\\BuiltIn\\Missing"

[HKEY_LOCAL_MACHINE\Drivers\Active\03]
"Key"=dword:00000001

[HKEY_LOCAL_MACHINE\Drivers\Active\04]
"Name"="COM1:"
)",
                                       "test.reg", &error))
        << error;
  }

  // Opens a path below HKEY_LOCAL_MACHINE with full access. A failure is reported but does not
  // stop the test, and null is returned. The caller closes the key.
  HKEY Open(LPCWSTR path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    return key;
  }
};

// One query and its expected outcome. bufferSize is the size passed in and sizeAfter the size
// handed back. withData false passes a null buffer, which asks for the size alone.
struct QueryCase {
  const char* name;
  LPCWSTR value;
  bool withData;
  DWORD bufferSize;
  LONG rc;
  DWORD type;
  DWORD sizeAfter;
};

TEST_F(Registry, QueryFollowsTheTypeAndSizeRules) {
  HKEY key = Open(L"Drivers\\BuiltIn\\Battery");
  // The size handed back is that of the stored data, not of the buffer: 8 for a buffer of 32 and
  // also for one of 7, so a caller can retry with enough room. The string takes (11 + 1) * 2 = 24
  // bytes. A missing value leaves both type and size as they were.
  const std::array<QueryCase, 7> cases = {{
      {"size only", L"Blob", false, 0, ERROR_SUCCESS, REG_BINARY, 8},
      {"exact buffer", L"Blob", true, 8, ERROR_SUCCESS, REG_BINARY, 8},
      {"larger buffer", L"Blob", true, 32, ERROR_SUCCESS, REG_BINARY, 8},
      {"buffer too small", L"Blob", true, 7, ERROR_MORE_DATA, REG_BINARY, 8},
      {"string with its NUL", L"Dll", true, 64, ERROR_SUCCESS, REG_SZ, 24},
      {"dword", L"ResumePriority256", true, 4, ERROR_SUCCESS, REG_DWORD, 4},
      {"missing value", L"Nothing", true, 32, ERROR_FILE_NOT_FOUND, 0xEEEE, 32},
  }};
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The fill pattern makes a partial copy visible when the buffer is too small. 64 bytes cover
    // the largest size claimed by a row.
    std::vector<BYTE> buffer(64, 0xAA);
    DWORD type = 0xEEEE;
    DWORD size = c.bufferSize;
    LONG rc =
        RegQueryValueExW(key, c.value, nullptr, &type, c.withData ? buffer.data() : nullptr, &size);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.sizeAfter);
    if (rc == ERROR_MORE_DATA) {
      EXPECT_EQ(buffer[0], 0xAA);  // left as it was
    }
  }
  // Exactly the 24 bytes the string needs, so the last two hold its terminator.
  std::array<BYTE, 24> dll{};
  DWORD size = sizeof dll;
  ASSERT_EQ(RegQueryValueExW(key, L"Dll", nullptr, nullptr, dll.data(), &size), ERROR_SUCCESS);
  EXPECT_EQ(ceos::FromUtf16Bytes(dll.data(), size), L"voltmon.dll");
  // Low byte first: the character takes bytes 0 and 1, and the NUL takes bytes 22 and 23.
  EXPECT_EQ(dll[0], 'v');
  EXPECT_EQ(dll[1], 0);
  EXPECT_EQ(dll[22], 0);
  EXPECT_EQ(dll[23], 0);
  RegCloseKey(key);
}

TEST_F(Registry, QueryRefusesInconsistentArguments) {
  HKEY key = Open(L"Drivers\\BuiltIn\\Battery");
  DWORD reserved = 0, value = 0, size = 4;
  // Each call here has one thing wrong with it: a reserved pointer that is not null, a buffer
  // without a size, or a handle that was never issued.
  EXPECT_EQ(RegQueryValueExW(key, L"Blob", &reserved, nullptr, nullptr, &size),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(
      RegQueryValueExW(key, L"Blob", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), nullptr),
      ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x1234)), L"Blob",
                             nullptr, nullptr, nullptr, &size),
            ERROR_INVALID_HANDLE);
  RegCloseKey(key);
}

TEST_F(Registry, NamesAreCaseInsensitiveAndKeepTheirCase) {
  HKEY key = Open(L"DRIVERS\\builtin\\BATTERY");
  ASSERT_NE(key, nullptr);
  DWORD value = 0, size = 4, type = 0;
  EXPECT_EQ(RegQueryValueExW(key, L"resumepriority256", nullptr, &type,
                             reinterpret_cast<LPBYTE>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 100u);
  // Writing under another spelling replaces the value instead of adding a second one. The value
  // takes on the new spelling, while the key keeps the one it was loaded with, although it was
  // opened in a different case.
  value = 7;
  EXPECT_EQ(RegSetValueExW(key, L"RESUMEPRIORITY256", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&value), 4),
            ERROR_SUCCESS);
  RegCloseKey(key);
  const std::string saved = ceos::SaveRegistryText();
  EXPECT_NE(saved.find("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]"), std::string::npos);
  EXPECT_NE(saved.find("\"RESUMEPRIORITY256\"=dword:00000007"), std::string::npos) << saved;
  // The old spelling must be gone from the saved text, which shows that one value was left and not
  // two.
  EXPECT_EQ(saved.find("\"ResumePriority256\""), std::string::npos);
}

TEST_F(Registry, SetQueryAndDeleteIncludingTheDefaultValue) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"System\\StorageManager", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  // The disposition is how a caller tells a new key from one that was already there. The same
  // create at the end, in lower case, reports an existing key.
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  DWORD delay = 1500;
  EXPECT_EQ(
      RegSetValueExW(key, L"PNPUnloadDelay", 0, REG_DWORD, reinterpret_cast<BYTE*>(&delay), 4),
      ERROR_SUCCESS);
  std::vector<BYTE> text = ceos::Utf16Bytes(L"default");
  // A null name and an empty name both mean the key's default value: it is set through one and
  // queried through the other.
  EXPECT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, text.data(), static_cast<DWORD>(text.size())),
            ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key, L"", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  // Seven characters and the terminator, so 8 * 2 = 16 bytes.
  EXPECT_EQ(size, text.size());
  // A null data pointer is refused when the size says there are bytes to read.
  EXPECT_EQ(RegSetValueExW(key, L"Bad", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteValueW(key, L"pnpunloaddelay"), ERROR_SUCCESS);
  // The delete above matched without regard to case, so the original spelling finds nothing any
  // more.
  EXPECT_EQ(RegDeleteValueW(key, L"PNPUnloadDelay"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"system\\storagemanager", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(key);
}

TEST_F(Registry, OpenRefusesMissingKeysAndMalformedPaths) {
  struct Case {
    const char* name;
    HKEY base;
    LPCWSTR path;
    LONG rc;
  };
  // The path rows build on the existing key Drivers, so ERROR_BAD_PATHNAME comes from the stray
  // separators and not from a missing key. An absent key gives ERROR_FILE_NOT_FOUND.
  const std::array<Case, 6> cases = {{
      {"missing key", HKEY_LOCAL_MACHINE, L"Drivers\\Nowhere", ERROR_FILE_NOT_FOUND},
      {"missing root content", HKEY_CURRENT_USER, L"Drivers", ERROR_FILE_NOT_FOUND},
      {"leading separator", HKEY_LOCAL_MACHINE, L"\\Drivers", ERROR_BAD_PATHNAME},
      {"empty component", HKEY_LOCAL_MACHINE, L"Drivers\\\\BuiltIn", ERROR_BAD_PATHNAME},
      {"trailing separator", HKEY_LOCAL_MACHINE, L"Drivers\\", ERROR_BAD_PATHNAME},
      {"bad base key", reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(8)), L"Drivers",
       ERROR_INVALID_HANDLE},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(c.base, c.path, 0, KEY_READ, &key), c.rc);
  }
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Drivers", 0, KEY_READ, nullptr),
            ERROR_INVALID_PARAMETER);
  // Neither the failed opens nor the call without an output pointer left a handle behind.
  EXPECT_EQ(ceos::OpenHandleCount(), 0u);
}

TEST_F(Registry, KeyHandlesCountInTheCensusUntilClosed) {
  HKEY a = Open(L"Drivers");
  HKEY sub = nullptr;
  ASSERT_EQ(RegOpenKeyExW(a, L"BuiltIn", 0, KEY_READ, &sub), ERROR_SUCCESS);
  HKEY same = nullptr;
  // A null path opens the base key itself once more. It yields a handle of its own, which is
  // counted and closed separately.
  ASSERT_EQ(RegOpenKeyExW(sub, nullptr, 0, KEY_READ, &same), ERROR_SUCCESS);
  EXPECT_EQ(ceos::OpenHandleCount(), 3u);
  // Closing the parent does not affect the keys opened through it: sub and same still close
  // successfully below.
  EXPECT_EQ(RegCloseKey(a), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(a), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(sub), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(same), ERROR_SUCCESS);
  // Closing a predefined root succeeds, but the root was never part of the count.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  EXPECT_EQ(ceos::OpenHandleCount(), 0u);
}

TEST_F(Registry, OpenKeyStaysUsableAcrossAReload) {
  HKEY key = Open(L"Drivers\\BuiltIn\\Battery");
  ceos::ClearRegistry();
  DWORD size = 0;
  // The open handle still reaches the key's values after the tree was cleared, while a new open by
  // path no longer finds the key.
  EXPECT_EQ(RegQueryValueExW(key, L"Dll", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Drivers", 0, KEY_READ, &gone),
            ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

TEST_F(Registry, OpenDeviceKeyFollowsTheActiveKeysKeyValue) {
  struct Case {
    const char* name;
    LPCWSTR active;
    bool opens;
  };
  // The active key's "Key" value holds the path of the driver key below HKEY_LOCAL_MACHINE. For 01
  // that is Drivers\BuiltIn\Battery. The other rows break one link of that chain at a time.
  const std::array<Case, 6> cases = {{
      {"names an existing key", L"Drivers\\Active\\01", true},
      {"names a missing key", L"Drivers\\Active\\02", false},
      {"Key is not a string", L"Drivers\\Active\\03", false},
      {"no Key value", L"Drivers\\Active\\04", false},
      {"no active key", L"Drivers\\Active\\99", false},
      {"null path", nullptr, false},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HKEY key = OpenDeviceKey(c.active);
    EXPECT_EQ(key != nullptr, c.opens);
    // Reading the priority proves that the Battery key was opened and not the active key, which
    // has no such value.
    if (key != nullptr) {
      DWORD priority = 0, size = 4, type = 0;
      EXPECT_EQ(RegQueryValueExW(key, L"ResumePriority256", nullptr, &type,
                                 reinterpret_cast<LPBYTE>(&priority), &size),
                ERROR_SUCCESS);
      EXPECT_EQ(priority, 100u);
      RegCloseKey(key);
    }
    EXPECT_EQ(ceos::OpenHandleCount(), 0u);  // nothing left open on the way
  }
}

}  // namespace
