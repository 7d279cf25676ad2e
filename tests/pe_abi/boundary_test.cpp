// PE code calling the host OS and the host calling PE code, through the
// boundary as the device build's code meets it: the probe DLL (probe/), built
// by the device compiler, loaded by the PE loader, its imports bound to the
// host OS's tables in checking mode.
//
// A call the wrong convention compiled is caught on the spot, naming the
// function: an export of the probe compiled __stdcall, a start routine
// compiled __stdcall, a host entry compiled __stdcall.  Names cross as
// UTF-16 and reach the host's objects, registry, power manager and files as
// its own wide strings; a fault injected into a service fails the PE's call
// as it fails a native one.
#include <board/board.h>
#include <board/testing.h>
#include <ceos/backend.h>
#include <ceos/pe.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "../common/device_root.h"
#include "../common/read_bytes.h"
#include "probe_host.h"

namespace {

using pe_abi::ResolveProbeImport;

class Boundary : public board::testing::SystemTest {
 public:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SystemTest::SetUp();
    Load(true);
  }
  void TearDown() override {
    ceos::pe::Unload(module_);
    ceos::pe::SetCheckedCalls(true);
    SystemTest::TearDown();
    ceos::ResetForTest();
  }

  void Load(bool checked) {
    if (module_ != nullptr) ceos::pe::Unload(module_);
    ceos::pe::SetCheckedCalls(checked);
    static const std::vector<std::uint8_t> bytes = voltmon_test::ReadBytes(PE_PROBE_DLL);
    ceos::pe::LoadOptions options;
    options.resolve = ResolveProbeImport;
    ceos::pe::LoadResult r = ceos::pe::Load(bytes, "probe.dll", options);
    ASSERT_NE(r.module, nullptr) << r.message;
    module_ = r.module;
  }

  void* Function(const char* name) {
    void* f = ceos::pe::Export(module_, name);
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  template <typename R, typename... A>
  R Run(const char* name, A... arguments) {
    return ceos::pe::Call<R>(Function(name), name, arguments...);
  }

  ceos::pe::Module* module_ = nullptr;
};

// ---- the calling convention ------------------------------------------------

TEST_F(Boundary, ACdeclExportIsCalledAndLeavesTheStackAsItFoundIt) {
  EXPECT_EQ(Run<int>("CdeclProbe", 4, 2), 42);
}

TEST_F(Boundary, AnExportCompiledStdcallIsCaughtNamingIt) {
  void* stdcallProbe = Run<void*>("StdcallProbeAddress");
  EXPECT_DEATH(ceos::pe::Call<int>(stdcallProbe, "StdcallProbe", 4, 2),
               "PE function StdcallProbe .*moved by \\+8 bytes: it popped its arguments");
}

TEST_F(Boundary, AnImportReachesAHostEntryOfThePlatformsConvention) {
  EXPECT_EQ(Run<int>("CallHostAdd", 2, 3), 6);
}

TEST_F(Boundary, AHostEntryThatPopsItsArgumentsIsCaughtByItsImportsStub) {
  EXPECT_DEATH(Run<int>("CallHostAddPopping", 2, 3),
               "host entry probehost.dll!HostAddPopping returned with the stack pointer moved by "
               "\\+8 bytes");
}

TEST_F(Boundary, AStartRoutineCompiledStdcallIsCaughtOnItsThread) {
  EXPECT_DEATH(
      {
        DWORD flag = 0;
        HANDLE thread = Run<HANDLE>("ProbeStartStdcallThread", &flag);
        WaitForSingleObject(thread, INFINITE);
      },
      "PE function the start routine given to CreateThread .*moved by \\+4 bytes");
}

TEST_F(Boundary, AStartRoutineRunsOnItsOwnThreadAndItsResultIsTheExitCode) {
  DWORD flag = 0;
  HANDLE thread = Run<HANDLE>("ProbeStartThread", &flag);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(flag, 1u);
  CloseHandle(thread);
}

// The device's code keeps the stack 4-byte aligned; host code compiled by
// g++ -m32 assumes 16.  HostStackMisalignment shows the alignment it was
// entered with, so the probe sees what the stub gives it.
TEST_F(Boundary, TheCheckingStubGivesHostCodeA16ByteAlignedStack) {
  for (unsigned skew : {0u, 4u, 8u, 12u})
    EXPECT_EQ(Run<unsigned>("CallHostMisaligned", skew), 0u) << "skew " << skew;
  // Bound without the stub the entry sees the caller's alignment: the probe
  // does tell one from the other.
  Load(false);
  unsigned seen = 0;
  for (unsigned skew : {4u, 8u, 12u}) seen |= Run<unsigned>("CallHostMisaligned", skew);
  EXPECT_NE(seen, 0u);
}

// ---- names as 16-bit strings ----------------------------------------------

TEST_F(Boundary, ThePesAcLinkMutexIsTheOneTheHostsClientsOpen) {
  HANDLE host = CreateMutexW(nullptr, FALSE, L"ACLINK_CONTROL");
  ASSERT_NE(host, nullptr);
  HANDLE pe = Run<HANDLE>("ProbeAcLinkMutex");
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(Run<DWORD>("ProbeGetLastError"), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(host);
  CloseHandle(pe);
}

TEST_F(Boundary, AMutexThePeOwnsIsOwnedForTheHost) {
  HANDLE pe = Run<HANDLE>("ProbeCreateMutex", u"ACLINK_CONTROL", TRUE);
  ASSERT_NE(pe, nullptr);
  HANDLE host = CreateMutexW(nullptr, FALSE, L"ACLINK_CONTROL");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  DWORD elsewhere = 0;
  {
    ceos::ExternalWait joining;
    std::thread([&] { elsewhere = WaitForSingleObject(host, 0); }).join();
  }
  EXPECT_EQ(elsewhere, static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(ReleaseMutex(pe));
  CloseHandle(host);
  CloseHandle(pe);
}

struct Name {
  const char* label;
  const char16_t* pe;
  const wchar_t* host;
};

const Name kNames[] = {
    {"ascii", u"ResumePriority256", L"ResumePriority256"},
    {"latin", u"Stufe\u00E9", L"Stufe\u00E9"},
    {"surrogate pair", u"Akku\U0001F50B", L"Akku\U0001F50B"},
    {"lone surrogate", u"x\xD800y", L"x\xD800y"},
};

TEST_F(Boundary, RegistryValueNamesAreTheSameNamesOnBothSides) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Probe", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  DWORD n = 1;
  for (const Name& name : kNames) {
    SCOPED_TRACE(name.label);
    ASSERT_EQ(Run<LONG>("ProbeSetDword", key, name.pe, n), ERROR_SUCCESS);
    DWORD value = 0, size = sizeof value, type = 0;
    ASSERT_EQ(
        RegQueryValueExW(key, name.host, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(value, n);
    const DWORD other = n + 100;
    ASSERT_EQ(RegSetValueExW(key, name.host, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&other),
                             sizeof other),
              ERROR_SUCCESS);
    value = 0;
    ASSERT_EQ(Run<LONG>("ProbeQueryDword", key, name.pe, &value), ERROR_SUCCESS);
    EXPECT_EQ(value, other);
    ++n;
  }
  // A key path the PE names is the host's key.
  HKEY opened = nullptr;
  EXPECT_EQ(Run<LONG>("ProbeOpenKey", u"probe", &opened), ERROR_SUCCESS);
  DWORD value = 0;
  EXPECT_EQ(Run<LONG>("ProbeQueryDword", opened, u"RESUMEPRIORITY256", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 101u);
  EXPECT_EQ(Run<LONG>("ProbeCloseKey", opened), ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(Boundary, EventNamesAreTheSameNamesOnBothSides) {
  for (const Name& name : kNames) {
    SCOPED_TRACE(name.label);
    HANDLE pe = Run<HANDLE>("ProbeCreateEvent", name.pe);
    ASSERT_NE(pe, nullptr);
    HANDLE host = OpenEventW(EVENT_ALL_ACCESS, FALSE, name.host);
    ASSERT_NE(host, nullptr);
    CloseHandle(host);
    HANDLE again = Run<HANDLE>("ProbeOpenEvent", name.pe);
    EXPECT_NE(again, nullptr);
    CloseHandle(again);
    CloseHandle(pe);
  }
  EXPECT_EQ(Run<HANDLE>("ProbeOpenEvent", u"nobody's"), nullptr);
  EXPECT_EQ(Run<DWORD>("ProbeGetLastError"), GetLastError());
}

TEST_F(Boundary, ThePowerStateThePeNamesIsTheOneThePowerManagerGets) {
  ceos::ClearPowerRequests();
  EXPECT_EQ(Run<DWORD>("ProbePowerState", u"suspend", POWER_STATE_SUSPEND),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(Run<DWORD>("ProbePowerState", static_cast<const char16_t*>(nullptr), POWER_STATE_ON),
            static_cast<DWORD>(ERROR_SUCCESS));
  const std::vector<ceos::PowerRequest> requests = ceos::PowerRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].state, L"suspend");
  EXPECT_EQ(requests[0].flags, POWER_STATE_SUSPEND);
  EXPECT_EQ(requests[0].options, POWER_FORCE);
  EXPECT_EQ(requests[1].state, L"");
}

TEST_F(Boundary, TheActiveKeyThePeNamesLeadsToItsDeviceKey) {
  std::string error;
  ASSERT_TRUE(
      ceos::LoadRegistryText("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery\u00E9]"
                             "\n\"Dll\"=\"voltmon.dll\"\n\n"
                             "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\01]\n\"Key\"="
                             "\"Drivers\\\\BuiltIn\\\\Battery\u00E9\"\n",
                             "probe.reg", &error))
      << error;
  HKEY key = Run<HKEY>("ProbeOpenDeviceKey", u"Drivers\\Active\\01");
  ASSERT_NE(key, nullptr);
  RegCloseKey(key);
  EXPECT_EQ(Run<HKEY>("ProbeOpenDeviceKey", u"Drivers\\Active\\02"), nullptr);
}

TEST_F(Boundary, FilesThePeNamesAreTheDevicesFiles) {
  const voltmon_test::ScopedDeviceRoot root("pe_abi_files");
  std::ofstream(root.path() / "Windows" / "prob\xC3\xA9.txt") << "hello";  // UTF-8 of "probé"
  EXPECT_NE(Run<DWORD>("ProbeFileAttributes", u"\\Windows\\prob\u00E9.txt"),
            INVALID_FILE_ATTRIBUTES);
  std::uint8_t buffer[16] = {};
  EXPECT_EQ(Run<DWORD>("ProbeReadFile", u"\\Windows\\prob\u00E9.txt", buffer, sizeof buffer), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "hello");
  EXPECT_EQ(Run<DWORD>("ProbeFileAttributes", u"\\Windows\\absent.txt"), INVALID_FILE_ATTRIBUTES);
  const DWORD peError = Run<DWORD>("ProbeGetLastError");
  GetFileAttributesW(L"\\Windows\\absent.txt");
  EXPECT_EQ(peError, GetLastError());
}

// ---- the rest of what crosses ---------------------------------------------

TEST_F(Boundary, TheLastErrorIsTheThreadsOnBothSides) {
  SetLastError(1234);
  EXPECT_EQ(Run<DWORD>("ProbeGetLastError"), 1234u);
  Run<void>("ProbeSetLastError", DWORD{4321});
  EXPECT_EQ(GetLastError(), 4321u);
  DWORD elsewhere = 0;
  {
    ceos::ExternalWait joining;
    std::thread([&] { elsewhere = GetLastError(); }).join();
  }
  EXPECT_EQ(elsewhere, 0u);
}

TEST_F(Boundary, ACriticalSectionFitsInThePesStorage) {
  const std::size_t live = ceos::LiveCriticalSectionCount();
  EXPECT_EQ(Run<DWORD>("ProbeCriticalSection"), 0x5AFE5AFEu);
  EXPECT_EQ(ceos::LiveCriticalSectionCount(), live);
}

TEST_F(Boundary, RegisterAccessesThroughAViewReachTheBoardsPage) {
  EXPECT_EQ(Run<ULONG>("ProbeRegisters", DWORD{0xA200B000}, DWORD{0x310}, ULONG{0x11223344},
                       USHORT{0xBEEF}),
            0x11223344u);
  const std::uint8_t expected[] = {0x44, 0x33, 0x22, 0x11, 0xEF, 0xBE};
  for (std::uint32_t i = 0; i < sizeof expected; ++i)
    EXPECT_EQ(board::PageByte(0x310 + i), expected[i]) << "offset " << (0x310 + i);
}

TEST_F(Boundary, TheHalsRebootAndThePowerOnEventReachTheHost) {
  ceos::ClearRebootRequests();
  EXPECT_TRUE(Run<BOOL>("ProbeReboot"));
  EXPECT_EQ(ceos::RebootRequests(), 1u);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_TRUE(Run<BOOL>("ProbePowerOnEvent", event));
  EXPECT_EQ(ceos::PendingPowerOnEvents(), 1u);
  CloseHandle(event);
}

TEST_F(Boundary, TimeRecordsCrossWithTheirLayout) {
  SYSTEMTIME set{2026, 3, 0, 14, 15, 9, 26, 535};
  ceos::SetLocalTimeNow(set);
  FILETIME pe{};
  SYSTEMTIME peLocal{};
  ASSERT_TRUE(Run<BOOL>("ProbeLocalFileTime", &pe, &peLocal));
  SYSTEMTIME host{};
  GetLocalTime(&host);
  FILETIME expected{};
  ASSERT_TRUE(SystemTimeToFileTime(&host, &expected));
  EXPECT_EQ(peLocal.wYear, 2026);
  EXPECT_EQ(peLocal.wMonth, 3);
  EXPECT_EQ(peLocal.wDay, 14);
  EXPECT_EQ(peLocal.wMilliseconds, host.wMilliseconds);
  EXPECT_EQ(pe.dwLowDateTime, expected.dwLowDateTime);
  EXPECT_EQ(pe.dwHighDateTime, expected.dwHighDateTime);
}

// ---- fault injection ------------------------------------------------------

struct Faulted {
  const char* service;
  std::function<DWORD(Boundary&)> pe;  // the PE's call, its result as a word
  std::function<DWORD()> native;       // the same call made natively
};

TEST_F(Boundary, AFaultInjectedIntoAServiceFailsThePesCallAsItFailsANativeOne) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Probe", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  const DWORD one = 1;
  const Faulted cases[] = {
      {"CreateMutexW",
       [](Boundary& t) {
         return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(
             t.Run<HANDLE>("ProbeCreateMutex", u"faulted", FALSE)));
       },
       [] {
         return static_cast<DWORD>(
             reinterpret_cast<std::uintptr_t>(CreateMutexW(nullptr, FALSE, L"faulted")));
       }},
      {"RegSetValueExW",
       [key](Boundary& t) {
         return static_cast<DWORD>(t.Run<LONG>("ProbeSetDword", key, u"v", DWORD{1}));
       },
       [key, one] {
         return static_cast<DWORD>(RegSetValueExW(key, L"v", 0, REG_DWORD,
                                                  reinterpret_cast<const BYTE*>(&one), sizeof one));
       }},
      {"SetSystemPowerState",
       [](Boundary& t) { return t.Run<DWORD>("ProbePowerState", u"suspend", POWER_STATE_SUSPEND); },
       [] { return SetSystemPowerState(L"suspend", POWER_STATE_SUSPEND, POWER_FORCE); }},
      {"CreateThread",
       [](Boundary& t) {
         static DWORD flag = 0;
         return static_cast<DWORD>(
             reinterpret_cast<std::uintptr_t>(t.Run<HANDLE>("ProbeStartThread", &flag)));
       },
       [] {
         return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(CreateThread(
             nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr)));
       }},
  };
  for (const Faulted& c : cases) {
    SCOPED_TRACE(c.service);
    const std::uint64_t before = ceos::CallCount(c.service);
    ceos::FailNth(c.service, 1);
    SetLastError(0);
    const DWORD peResult = c.pe(*this);
    const DWORD peError = GetLastError();
    EXPECT_EQ(ceos::CallCount(c.service), before + 1);
    ceos::FailNth(c.service, 1);
    SetLastError(0);
    const DWORD nativeResult = c.native();
    EXPECT_EQ(peResult, nativeResult);
    EXPECT_EQ(peError, GetLastError());
    ceos::ClearFaults();
  }
  RegCloseKey(key);
}

}  // namespace
