// Files under the device root: the services' rules, and that no path leaves
// the root.
#include "os_test.h"

#include <array>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class Files : public OsTest {
 protected:
  void SetUp() override {
    OsTest::SetUp();
    char dir[] = "/tmp/ceos-files-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    base_ = dir;
    root_ = base_ / "fs";
    fs::create_directories(root_ / "Windows");
    fs::create_directories(root_ / "My Documents");
    Write(base_ / "outside.txt", "secret");
    Write(root_ / "My Documents" / "voltmon.ex_", "new driver");
    Write(root_ / "Windows" / "voltmon.dll", "old driver");
    ceos::SetDeviceRoot(root_);
  }
  void TearDown() override {
    ceos::SetDeviceRoot({});
    fs::remove_all(base_);
    OsTest::TearDown();
  }
  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  // Truncates the file through a handle and writes one byte.
  static bool WriteThroughHandle(LPCWSTR path) {
    HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr);
    DWORD n = 0;
    bool ok = f != INVALID_HANDLE_VALUE && WriteFile(f, "x", 1, &n, nullptr);
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
    return ok;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path base_, root_;
};

TEST_F(Files, WriteThenReadBackThroughHandles) {
  HANDLE f = CreateFileW(L"\\Windows\\log.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ceos::OpenHandles().at(0).kind, "file");
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(f, "hello", 5, &n, nullptr));
  EXPECT_EQ(n, 5u);
  char buf[8];
  EXPECT_FALSE(ReadFile(f, buf, sizeof buf, &n, nullptr));  // opened for writing only
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(FlushFileBuffers(f));
  EXPECT_TRUE(CloseHandle(f));
  f = CreateFileW(L"\\Windows\\log.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                  nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(f, &high), 5u);
  EXPECT_EQ(high, 0u);
  EXPECT_TRUE(ReadFile(f, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "hello");
  EXPECT_TRUE(ReadFile(f, buf, sizeof buf, &n, nullptr));  // end of file: TRUE with 0 bytes
  EXPECT_EQ(n, 0u);
  CloseHandle(f);
  EXPECT_EQ(ceos::OpenHandleCount(), 0u);
  EXPECT_EQ(Read(root_ / "Windows" / "log.txt"), "hello");
}

// A file past 4 GiB (sparse, so it takes no room) is a file like any other:
// it opens, reads and tells both halves of its size, in 32-bit builds too,
// where file calls without 64-bit offsets fail on it.
TEST_F(Files, AFileBeyond4GiBOpensAndTellsItsWholeSize) {
  const fs::path big = root_ / "My Documents" / "big.bin";
  std::ofstream(big).close();
  fs::resize_file(big, 0x140000123ull);
  EXPECT_EQ(GetFileAttributesW(L"\\My Documents\\big.bin"), FILE_ATTRIBUTE_NORMAL);
  HANDLE f = CreateFileW(L"\\My Documents\\big.bin", GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE) << "error " << GetLastError();
  DWORD high = 0;
  EXPECT_EQ(GetFileSize(f, &high), 0x40000123u);
  EXPECT_EQ(high, 1u);
  char buf[4] = {1, 1, 1, 1};
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(f, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), std::string(4, '\0'));
  CloseHandle(f);
}

TEST_F(Files, CreateDispositionsFollowThePlatform) {
  struct Case {
    const char* name;
    LPCWSTR path;
    DWORD access;
    DWORD disposition;
    bool opens;
    DWORD error;  // last error after the call
  };
  const std::array<Case, 9> cases = {{
      {"create new on existing", L"\\Windows\\voltmon.dll", GENERIC_WRITE, CREATE_NEW, false,
       ERROR_FILE_EXISTS},
      {"create always on existing", L"\\Windows\\voltmon.dll", GENERIC_WRITE, CREATE_ALWAYS, true,
       ERROR_ALREADY_EXISTS},
      {"create always on new", L"\\Windows\\a.txt", GENERIC_WRITE, CREATE_ALWAYS, true,
       ERROR_SUCCESS},
      {"open always on existing", L"\\Windows\\a.txt", GENERIC_READ, OPEN_ALWAYS, true,
       ERROR_ALREADY_EXISTS},
      {"open existing on missing", L"\\Windows\\none.txt", GENERIC_READ, OPEN_EXISTING, false,
       ERROR_FILE_NOT_FOUND},
      {"missing folder", L"\\Nowhere\\x.txt", GENERIC_WRITE, CREATE_ALWAYS, false,
       ERROR_PATH_NOT_FOUND},
      {"a folder", L"\\Windows", GENERIC_READ, OPEN_EXISTING, false, ERROR_ACCESS_DENIED},
      {"truncate without write access", L"\\Windows\\a.txt", GENERIC_READ, TRUNCATE_EXISTING, false,
       ERROR_INVALID_PARAMETER},
      {"unknown disposition", L"\\Windows\\a.txt", GENERIC_READ, 9, false, ERROR_INVALID_PARAMETER},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE f = CreateFileW(c.path, c.access, 0, nullptr, c.disposition, 0, nullptr);
    EXPECT_EQ(f != INVALID_HANDLE_VALUE, c.opens);
    EXPECT_EQ(GetLastError(), c.error);
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
  }
  EXPECT_EQ(Read(root_ / "Windows" / "voltmon.dll"), "");  // CREATE_ALWAYS truncated it
}

TEST_F(Files, NoPathReachesOutsideTheRoot) {
  fs::create_directory_symlink(base_, root_ / "Windows" / "up");
  struct Case {
    const char* name;
    LPCWSTR path;
    DWORD error;
  };
  const std::array<Case, 14> cases = {{
      {"parent of the root", L"\\..\\outside.txt", ERROR_BAD_PATHNAME},
      {"parent further down", L"\\Windows\\..\\..\\outside.txt", ERROR_BAD_PATHNAME},
      {"forward slashes", L"/Windows/../../outside.txt", ERROR_BAD_PATHNAME},
      {"dot", L"\\.\\Windows\\voltmon.dll", ERROR_BAD_PATHNAME},
      {"dots and spaces", L"\\Windows\\. .\\x", ERROR_BAD_PATHNAME},
      {"relative path", L"Windows\\voltmon.dll", ERROR_BAD_PATHNAME},
      {"drive letter", L"C:\\outside.txt", ERROR_BAD_PATHNAME},
      {"drive letter after the root", L"\\C:\\outside.txt", ERROR_BAD_PATHNAME},
      {"stream name", L"\\Windows\\voltmon.dll:x", ERROR_BAD_PATHNAME},
      {"control character", L"\\Windows\\a\x01b", ERROR_BAD_PATHNAME},
      {"wildcard", L"\\Windows\\*.dll", ERROR_BAD_PATHNAME},
      {"empty", L"", ERROR_BAD_PATHNAME},
      {"symbolic link out of the root", L"\\Windows\\up\\outside.txt", ERROR_ACCESS_DENIED},
      {"symbolic link as the target", L"\\Windows\\up", ERROR_ACCESS_DENIED},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(ceos::HostPath(c.path).empty());
    SetLastError(0);
    EXPECT_EQ(CreateFileW(c.path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(GetFileAttributesW(c.path), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(CopyFileW(L"\\My Documents\\voltmon.ex_", c.path, FALSE));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_FALSE(CopyFileW(c.path, L"\\Windows\\copy.txt", FALSE));
    EXPECT_FALSE(MoveFileW(c.path, L"\\Windows\\moved.txt"));
    EXPECT_FALSE(DeleteFileW(c.path));
  }
  EXPECT_EQ(Read(base_ / "outside.txt"), "secret");
  EXPECT_EQ(std::distance(fs::directory_iterator(base_), fs::directory_iterator()), 2);
  EXPECT_FALSE(fs::exists(root_ / "Windows" / "copy.txt"));
  EXPECT_EQ(ceos::HostPath(std::wstring_view(L"\\Windows\0x", 10)), fs::path());
  EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(ceos::OpenHandleCount(), 0u);
}

TEST_F(Files, PathsMatchExistingNamesWhateverTheirCase) {
  EXPECT_EQ(ceos::HostPath(L"\\windows\\VOLTMON.DLL"), root_ / "Windows" / "voltmon.dll");
  EXPECT_EQ(ceos::HostPath(L"\\My Documents\\new.txt"), root_ / "My Documents" / "new.txt");
  EXPECT_EQ(ceos::HostPath(L"\\"), root_);
  EXPECT_EQ(GetFileAttributesW(L"\\WINDOWS"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(L"\\Windows\\Voltmon.dll"), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(GetFileAttributesW(L"\\Windows\\none"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesW(L"\\None\\none"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(Files, CopyOverwritesOnlyWhenAllowed) {
  EXPECT_FALSE(CopyFileW(L"\\My Documents\\voltmon.ex_", L"\\Windows\\voltmon.dll", TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(Read(root_ / "Windows" / "voltmon.dll"), "old driver");
  EXPECT_TRUE(CopyFileW(L"\\My Documents\\voltmon.ex_", L"\\Windows\\voltmon.dll", FALSE));
  EXPECT_EQ(Read(root_ / "Windows" / "voltmon.dll"), "new driver");
  EXPECT_EQ(Read(root_ / "My Documents" / "voltmon.ex_"), "new driver");
  EXPECT_FALSE(CopyFileW(L"\\My Documents\\uartdrv.ex_", L"\\Windows\\uartdrv.dll", FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(CopyFileW(L"\\My Documents\\voltmon.ex_", L"\\Nowhere\\x", FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(CopyFileW(L"\\Windows\\voltmon.dll", L"\\windows\\VOLTMON.dll", FALSE));
  EXPECT_EQ(Read(root_ / "Windows" / "voltmon.dll"), "new driver");
  // Nothing but the two drivers is left behind: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "Windows"), fs::directory_iterator()), 1);
}

TEST_F(Files, MoveNeverReplacesAndDeleteRemoves) {
  EXPECT_FALSE(MoveFileW(L"\\My Documents\\voltmon.ex_", L"\\Windows\\voltmon.dll"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(Read(root_ / "Windows" / "voltmon.dll"), "old driver");
  EXPECT_EQ(Read(root_ / "My Documents" / "voltmon.ex_"), "new driver");
  EXPECT_TRUE(DeleteFileW(L"\\Windows\\voltmon.dll"));
  EXPECT_FALSE(DeleteFileW(L"\\Windows\\voltmon.dll"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(MoveFileW(L"\\My Documents\\voltmon.ex_", L"\\Windows\\voltmon.dll"));
  EXPECT_EQ(Read(root_ / "Windows" / "voltmon.dll"), "new driver");
  EXPECT_FALSE(fs::exists(root_ / "My Documents" / "voltmon.ex_"));
  EXPECT_FALSE(MoveFileW(L"\\My Documents\\voltmon.ex_", L"\\Windows\\x"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(DeleteFileW(L"\\Windows"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(Files, BadHandlesAndArgumentsAreRefused) {
  char buf[4];
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(nullptr, buf, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(WriteFile(event, buf, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GetFileSize(event, nullptr), 0xFFFFFFFFu);
  CloseHandle(event);
  HANDLE f =
      CreateFileW(L"\\Windows\\voltmon.dll", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(ReadFile(f, nullptr, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(ReadFile(f, buf, 4, &n, buf));  // no overlapped I/O
  CloseHandle(f);
  ceos::SetDeviceRoot({});
  EXPECT_EQ(GetFileAttributesW(L"\\Windows"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// What reading the device path through the file services gives.
std::string ReadDevice(LPCWSTR path) {
  HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return "<none>";
  char buf[64];
  DWORD n = 0;
  std::string bytes;
  while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) bytes.append(buf, n);
  CloseHandle(f);
  return bytes;
}
bool WriteThrough(HANDLE f, const char* text) {
  DWORD n = 0;
  bool ok = f != INVALID_HANDLE_VALUE &&
            WriteFile(f, text, static_cast<DWORD>(std::strlen(text)), &n, nullptr);
  if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
  return ok;
}

// ---- files that come with the ROM ------------------------------------------
// "\Windows\uartdrv.dll" is a ROM file; "\Windows\voltmon.dll" is a RAM file.
class RomFiles : public Files {
 protected:
  void SetUp() override {
    Files::SetUp();
    rom_ = base_ / "romfs";
    fs::create_directories(rom_ / "Windows");
    Write(rom_ / "Windows" / "uartdrv.dll", "rom uart");
    ceos::SetRomFilesRoot(rom_);
  }
  void TearDown() override {
    ceos::SetRomFilesRoot({});
    Files::TearDown();
  }
  fs::path rom_;
};

struct RomCase {
  const char* name;
  std::function<BOOL()> act;
  BOOL ok;
  DWORD error;          // last error when the call fails
  const char* visible;  // what "\Windows\uartdrv.dll" reads afterwards
  bool shadowed;        // a RAM file hides the ROM file afterwards
};
void PrintTo(const RomCase& c, std::ostream* out) { *out << c.name; }

class RomFileRule : public RomFiles, public ::testing::WithParamInterface<RomCase> {};

TEST_P(RomFileRule, AsTheObjectStoreHasIt) {
  const RomCase& c = GetParam();
  EXPECT_EQ(c.act(), c.ok);
  if (!c.ok) {
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(ReadDevice(L"\\Windows\\uartdrv.dll"), c.visible);
  EXPECT_EQ(fs::exists(root_ / "Windows" / "uartdrv.dll"), c.shadowed);
  EXPECT_EQ(ceos::IsRomFile(L"\\Windows\\uartdrv.dll"), !c.shadowed);
  // The ROM itself never changes.
  EXPECT_EQ(Read(rom_ / "Windows" / "uartdrv.dll"), "rom uart");
  EXPECT_EQ(std::distance(fs::directory_iterator(rom_ / "Windows"), fs::directory_iterator()), 1);
  EXPECT_EQ(ceos::OpenHandleCount(), 0u);
}

const LPCWSTR kRomName = L"\\Windows\\uartdrv.dll";
const LPCWSTR kSource = L"\\My Documents\\voltmon.ex_";

INSTANTIATE_TEST_SUITE_P(
    Files, RomFileRule,
    ::testing::Values(
        RomCase{"ReadsLikeAnyFile", [] { return BOOL{TRUE}; }, TRUE, 0, "rom uart", false},
        RomCase{"IsReadOnlyAndInRom",
                [] { return BOOL{GetFileAttributesW(L"\\WINDOWS\\UartDrv.dll") == 0x41}; }, TRUE,
                0, "rom uart", false},
        RomCase{"CopyOntoItsNameShadowsIt",
                [] { return CopyFileW(kSource, kRomName, FALSE); }, TRUE, 0, "new driver", true},
        RomCase{"CopyThatMustNotReplaceIsRefused",
                [] { return CopyFileW(kSource, kRomName, TRUE); }, FALSE, ERROR_FILE_EXISTS,
                "rom uart", false},
        RomCase{"CreateAlwaysShadowsItWithAnEmptyFile",
                [] {
                  return BOOL{WriteThrough(CreateFileW(kRomName, GENERIC_WRITE, 0, nullptr,
                                                       CREATE_ALWAYS, 0, nullptr),
                                           "x")};
                },
                TRUE, 0, "x", true},
        RomCase{"OpenForWritingShadowsItWithItsBytes",
                [] {
                  HANDLE f = CreateFileW(kRomName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
                  DWORD n = 0;
                  char buf[4];
                  BOOL ok = f != INVALID_HANDLE_VALUE && ReadFile(f, buf, 4, &n, nullptr);
                  if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
                  return BOOL{ok && n == 4 && std::string(buf, 4) == "rom "};
                },
                TRUE, 0, "rom uart", true},
        RomCase{"CreateNewIsRefused",
                [] {
                  HANDLE f =
                      CreateFileW(kRomName, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
                  return BOOL{f != INVALID_HANDLE_VALUE};
                },
                FALSE, ERROR_FILE_EXISTS, "rom uart", false},
        RomCase{"CannotBeRenamed", [] { return MoveFileW(kRomName, L"\\Windows\\uartdrv.old"); },
                FALSE, ERROR_ACCESS_DENIED, "rom uart", false},
        RomCase{"CannotBeRenamedOnto", [] { return MoveFileW(kSource, kRomName); }, FALSE,
                ERROR_ALREADY_EXISTS, "rom uart", false},
        RomCase{"CannotBeDeleted", [] { return DeleteFileW(kRomName); }, FALSE,
                ERROR_ACCESS_DENIED, "rom uart", false},
        RomCase{"DeletingTheShadowBringsItBack",
                [] { return BOOL{CopyFileW(kSource, kRomName, FALSE) && DeleteFileW(kRomName)}; },
                TRUE, 0, "rom uart", false},
        RomCase{"RenamingTheShadowAwayBringsItBack",
                [] {
                  return BOOL{CopyFileW(kSource, kRomName, FALSE) &&
                              MoveFileW(kRomName, L"\\My Documents\\moved")};
                },
                TRUE, 0, "rom uart", false},
        RomCase{"CopiesOutAsARamFile",
                [] {
                  return BOOL{CopyFileW(kRomName, L"\\My Documents\\copy", TRUE) &&
                              ReadDevice(L"\\My Documents\\copy") == "rom uart" &&
                              DeleteFileW(L"\\My Documents\\copy")};
                },
                TRUE, 0, "rom uart", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RomFiles, HostPathNamesTheVisibleFile) {
  EXPECT_EQ(ceos::HostPath(L"\\Windows\\uartdrv.dll"), rom_ / "Windows" / "uartdrv.dll");
  EXPECT_EQ(ceos::HostPath(L"\\Windows\\voltmon.dll"), root_ / "Windows" / "voltmon.dll");
  ASSERT_TRUE(CopyFileW(kSource, kRomName, FALSE));
  EXPECT_EQ(ceos::HostPath(L"\\Windows\\uartdrv.dll"), root_ / "Windows" / "uartdrv.dll");
  EXPECT_FALSE(ceos::IsRomFile(L"\\Windows\\voltmon.dll"));
}

TEST_F(Files, CopyNeverOverwritesAReadOnlyFile) {
  fs::permissions(root_ / "Windows" / "voltmon.dll", fs::perms::owner_write, fs::perm_options::remove);
  EXPECT_EQ(GetFileAttributesW(L"\\Windows\\voltmon.dll"), FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(CopyFileW(kSource, L"\\Windows\\voltmon.dll", FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(Read(root_ / "Windows" / "voltmon.dll"), "old driver");
}

TEST_F(Files, StoreWithoutRoomRefusesCopiesAndWritesWhole) {
  // 20 bytes are taken ("new driver", "old driver"); room for 5 more.
  ceos::SetFileStoreCapacity(25);
  EXPECT_FALSE(CopyFileW(kSource, L"\\Windows\\voltmon.dll", FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(Read(root_ / "Windows" / "voltmon.dll"), "old driver");
  HANDLE f = CreateFileW(L"\\Windows\\log", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD n = 9;
  EXPECT_FALSE(WriteFile(f, "123456", 6, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(WriteFile(f, "12345", 5, &n, nullptr));
  CloseHandle(f);
  EXPECT_EQ(Read(root_ / "Windows" / "log"), "12345");
  ceos::SetFileStoreCapacity(0);
  EXPECT_TRUE(CopyFileW(kSource, L"\\Windows\\voltmon.dll", FALSE));
}

TEST_F(Files, FileCallsFailAsOneCount) {
  // Whichever service the n-th file call is, that call fails, and only it.
  ceos::FailNthFileCall(3);
  EXPECT_NE(GetFileAttributesW(kSource), INVALID_FILE_ATTRIBUTES);  // 1
  EXPECT_TRUE(CopyFileW(kSource, L"\\Windows\\a", FALSE));            // 2
  EXPECT_FALSE(DeleteFileW(L"\\Windows\\a"));                        // 3
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(DeleteFileW(L"\\Windows\\a"));  // 4
  EXPECT_EQ(ceos::FileCallCount(), 4u);
}

TEST_F(Files, CutOffEndsAProgramAfterTheCallAndNothingElse) {
  ceos::CutOffAfterFileCalls(2);
  EXPECT_TRUE(CopyFileW(kSource, L"\\Windows\\a", FALSE));  // outside a program: goes on
  EXPECT_TRUE(CopyFileW(kSource, L"\\Windows\\b", FALSE));
  EXPECT_TRUE(DeleteFileW(L"\\Windows\\b"));
  ceos::CutOffAfterFileCalls(2);
  std::string why;
  int after = 0;
  try {
    ceos::ProgramScope program;
    EXPECT_TRUE(DeleteFileW(L"\\Windows\\a"));
    CopyFileW(kSource, L"\\Windows\\c", FALSE);
    ++after;
  } catch (const ceos::ProgramEnded& ended) {
    why = ended.why;
  }
  EXPECT_EQ(why, "cut-off");
  EXPECT_EQ(after, 0);
  EXPECT_FALSE(ceos::InProgram());
  EXPECT_FALSE(fs::exists(root_ / "Windows" / "a"));
  EXPECT_EQ(Read(root_ / "Windows" / "c"), "new driver");  // the call itself completed
}

TEST_F(Files, WriteTraceListsEachChangeInOrder) {
  std::vector<std::string> trace;
  ceos::SetWriteTrace([&](const std::string& line) { trace.push_back(line); });
  EXPECT_TRUE(CopyFileW(kSource, L"\\Windows\\a", FALSE));
  EXPECT_FALSE(CopyFileW(kSource, L"\\Windows\\a", TRUE));  // failed calls change nothing
  EXPECT_TRUE(MoveFileW(L"\\Windows\\a", L"\\Windows\\b"));
  EXPECT_TRUE(WriteThroughHandle(L"\\Windows\\b"));
  EXPECT_TRUE(DeleteFileW(L"\\Windows\\b"));
  ceos::SetWriteTrace({});
  EXPECT_EQ(trace, (std::vector<std::string>{"copy \\My Documents\\voltmon.ex_ -> \\Windows\\a",
                                             "move \\Windows\\a -> \\Windows\\b",
                                             "create \\Windows\\b", "write \\Windows\\b",
                                             "delete \\Windows\\b"}));
}

}  // namespace
