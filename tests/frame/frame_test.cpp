// The driver frame through its exported entry points: DllMain and the stream
// entry points, the IOCTL dispatch with its argument checks and fault guards,
// the status cache and the lifetime accounting.
//
// Each test loads the driver afresh (as the device manager loads a driver
// file, then DllMain as the device's loader calls it) and unloads it at the
// end, so that the module's state starts at zero; the fixture checks that the
// unload really removed it.  The driver is the frame double library: the
// native one this tree builds, or another build of it that
// VOLTMON_FRAME_DOUBLE_FILE names (the device build's PE, in the x86 build's
// run with label pe); every entry is called as the module's kind requires,
// and the strings handed to it are in its own WCHAR.
// Faulting caller memory is real: pointers into PROT_NONE and read-only pages.
#include <dlfcn.h>
#include <drivers/driver_module.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <ceos/backend.h>
#include <ceos/pe.h>
#include <array>
#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../common/driver_under_test.h"
#include "frame_double.h"

namespace {

constexpr DWORD kDeviceContext = 1;
constexpr DWORD kSentinel = 0xDEADBEEF;
constexpr std::uint64_t kMs = 1'000'000;  // virtual nanoseconds per millisecond
// Long enough for any pass of the resume thread; virtual, so a broken driver
// fails the wait at once instead of hanging the test.
constexpr DWORD kWaitMs = 3'600'000;
constexpr const wchar_t* kActiveKey = L"Drivers\\Active\\12";

// Three pages: writable, PROT_NONE, read-only.
class FaultPages {
 public:
  FaultPages() : size_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    void* base =
        mmap(nullptr, 3 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<BYTE*>(base);
    std::memset(base_, 0, 3 * size_);
    mprotect(base_ + size_, size_, PROT_NONE);
    mprotect(base_ + 2 * size_, size_, PROT_READ);
  }
  ~FaultPages() {
    if (base_) munmap(base_, 3 * size_);
  }
  FaultPages(const FaultPages&) = delete;
  FaultPages& operator=(const FaultPages&) = delete;

  bool ok() const { return base_ != nullptr; }
  BYTE* none() const { return base_ + size_; }
  // `count` bytes of which only the first half are writable.
  BYTE* straddling(DWORD count) const { return none() - count / 2; }
  BYTE* readOnly() const { return base_ + 2 * size_; }

 private:
  std::size_t size_;
  BYTE* base_ = nullptr;
};

SYSTEM_POWER_STATUS_EX2 Record(BYTE acLine) {
  SYSTEM_POWER_STATUS_EX2 r{};
  r.ACLineStatus = acLine;
  r.BatteryFlag = BATTERY_FLAG_HIGH;
  r.BatteryLifePercent = 100;
  r.BatteryLifeTime = BATTERY_LIFE_UNKNOWN;
  r.BatteryFullLifeTime = BATTERY_LIFE_UNKNOWN;
  r.BackupBatteryFlag = BATTERY_FLAG_HIGH;
  r.BackupBatteryLifePercent = 101;
  r.BackupBatteryLifeTime = BATTERY_LIFE_UNKNOWN;
  r.BackupBatteryFullLifeTime = BATTERY_LIFE_UNKNOWN;
  r.BatteryVoltage = 4;
  r.BatteryChemistry = BATTERY_CHEMISTRY_LION;
  return r;
}

struct Lifetime {
  BOOL ok;
  DWORD error;
  BATTERY_LIFETIME_INFO info;
};

template <typename Record>
std::array<BYTE, sizeof(Record)> BytesOf(const Record& r) {
  std::array<BYTE, sizeof(Record)> bytes;
  std::memcpy(bytes.data(), &r, sizeof r);
  return bytes;
}

bool SameTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

SYSTEMTIME ToSystemTime(DWORD low, DWORD high) {
  FILETIME ft{low, high};
  SYSTEMTIME st{};
  EXPECT_TRUE(FileTimeToSystemTime(&ft, &st)) << std::hex << high << ":" << low;
  return st;
}

// Runs one GET_LEVELS call on an OS thread, so that a DriverLock left held by
// the test's thread would block it (a critical section lets its owner in).
class FrameTest : public ::testing::Test {
 public:
  void SetUp() override {
    ceos::ResetForTest();
    ASSERT_TRUE(pages_.ok());
    std::string error;
    module_ = drivers::DriverModule::Load(
        voltmon_test::DriverUnderTest(VOLTMON_FRAME_DOUBLE_PATH, "VOLTMON_FRAME_DOUBLE_FILE"),
        &error);
    ASSERT_NE(module_, nullptr) << error;
    for (auto [entry, name] : std::initializer_list<std::pair<void**, const char*>>{
             {&dllMain_, "DllMain"},
             {&init_, "Init"},
             {&deinit_, "Deinit"},
             {&open_, "Open"},
             {&close_, "Close"},
             {&read_, "Read"},
             {&write_, "Write"},
             {&seek_, "Seek"},
             {&ioctl_, "IOControl"},
             {&powerUp_, "PowerUp"},
             {&powerDown_, "PowerDown"},
             {&script_, "FrameDoubleScriptEvaluate"},
             {&failPlatformInit_, "FrameDoubleFailPlatformInit"},
             {&rewriteContext_, "FrameDoubleRewriteContext"},
             {&setResumeSignal_, "FrameDoubleSetResumeSignal"},
             {&getCounters_, "FrameDoubleGetCounters"},
             {&watchEvent_, "FrameDoubleWatchEvent"},
             {&holdResume_, "FrameDoubleHoldResume"},
             {&holdEvaluate_, "FrameDoubleHoldEvaluate"}}) {
      *entry = module_->Symbol(name);
      ASSERT_NE(*entry, nullptr) << "the driver has no export " << name;
    }
    ASSERT_TRUE(DllMain(module_->handle(), DLL_PROCESS_ATTACH));

    ready_ = CreateEventW(nullptr, TRUE, FALSE, L"SYSTEM/BatteryAPIsReady");
    resumed_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(ready_, nullptr);
    ASSERT_NE(resumed_, nullptr);
    SetResumeSignal(resumed_);
    baselineHandles_ = ceos::OpenHandleCount();
  }

  void TearDown() override {
    if (module_ == nullptr) return;
    if (initialised_) {
      EXPECT_TRUE(Deinit());
    }
    DllMain(module_->handle(), DLL_PROCESS_DETACH);
    void* code = init_;
    module_.reset();
    EXPECT_FALSE(StillLoaded(code))
        << "the driver stayed loaded; the next test would see its state";
    ceos::ResetForTest();
  }

  // Whether `code`, an address in the module just unloaded, still lies in a
  // loaded module: a PE image the host OS keeps registered, or a shared
  // object the dynamic loader still has.
  static bool StillLoaded(void* code) {
    std::string name;
    std::uintptr_t base = 0;
    if (ceos::pe::ImageAt(reinterpret_cast<std::uintptr_t>(code), &name, &base)) return true;
    Dl_info info{};
    return dladdr(code, &info) != 0;
  }

  bool Pe() const { return module_->format() == drivers::DriverModule::Format::PeImage; }
  // Bytes of the driver's WCHAR: 16-bit units in the device build's PE, the
  // host's wchar_t in a shared object of this host.
  std::size_t Unit() const { return Pe() ? 2 : sizeof(wchar_t); }
  // `text` and its terminator in the driver's WCHARs.
  std::vector<BYTE> DriverText(const std::wstring& text) const {
    std::vector<BYTE> bytes;
    if (Pe()) {
      const std::u16string units = ceos::pe::ToUtf16(text);
      bytes.resize((units.size() + 1) * sizeof(char16_t));
      std::memcpy(bytes.data(), units.c_str(), bytes.size());
    } else {
      bytes.resize((text.size() + 1) * sizeof(wchar_t));
      std::memcpy(bytes.data(), text.c_str(), bytes.size());
    }
    return bytes;
  }
  // One character of the driver's WCHAR at `at`.
  void PutUnit(BYTE* at, wchar_t c) const {
    if (Pe()) {
      const char16_t unit = static_cast<char16_t>(c);
      std::memcpy(at, &unit, sizeof unit);
    } else {
      std::memcpy(at, &c, sizeof c);
    }
  }

  // ---- the module's exports, called as its kind requires -------------------
  // Each passes exactly the parameter types of the export, so that a shared
  // object's entry is called through its own type.
  template <typename R, typename... A>
  R Enter(void* entry, const char* name, A... arguments) const {
    return module_->Call<R>(entry, name, arguments...);
  }
  BOOL DllMain(HANDLE module, DWORD reason) const {
    return Enter<BOOL>(dllMain_, "DllMain", module, reason, static_cast<LPVOID>(nullptr));
  }
  // Init with the caller's own bytes as the context (a string in the
  // driver's WCHARs, or memory that is not one).
  DWORD InitAt(const void* context) const {
    return Enter<DWORD>(init_, "Init", static_cast<LPCWSTR>(context));
  }
  DWORD Init(const std::wstring& context) {
    context_ = DriverText(context);
    return InitAt(context_.data());
  }
  BOOL Deinit() const { return Enter<BOOL>(deinit_, "Deinit", kDeviceContext); }
  DWORD Open(DWORD context, DWORD access, DWORD share) const {
    return Enter<DWORD>(open_, "Open", context, access, share);
  }
  BOOL Close(DWORD context) const { return Enter<BOOL>(close_, "Close", context); }
  DWORD Read(DWORD context, LPVOID buffer, DWORD count) const {
    return Enter<DWORD>(read_, "Read", context, buffer, count);
  }
  DWORD Write(DWORD context, LPCVOID buffer, DWORD count) const {
    return Enter<DWORD>(write_, "Write", context, buffer, count);
  }
  DWORD Seek(DWORD context, LONG distance, DWORD method) const {
    return Enter<DWORD>(seek_, "Seek", context, distance, method);
  }
  BOOL Ioctl(DWORD code, PBYTE in, DWORD inLength, PBYTE out, DWORD outLength, PDWORD bytes) const {
    return Enter<BOOL>(ioctl_, "IOControl", kDeviceContext, code, in, inLength, out, outLength,
                       bytes);
  }
  void PowerUp() const { Enter<void>(powerUp_, "PowerUp", kDeviceContext); }
  void PowerDown() const { Enter<void>(powerDown_, "PowerDown", kDeviceContext); }
  void Script(int action, const SYSTEM_POWER_STATUS_EX2* record, DWORD changed,
              volatile BYTE* fault) const {
    Enter<void>(script_, "FrameDoubleScriptEvaluate", action, record, changed, fault);
  }
  void FailPlatformInit(int how) const {
    Enter<void>(failPlatformInit_, "FrameDoubleFailPlatformInit", how);
  }
  // PlatformInit overwrites Init's context with `text` (null: leaves it).
  void RewriteContext(const wchar_t* text) {
    rewrittenContext_ = text != nullptr ? DriverText(text) : std::vector<BYTE>();
    const WCHAR* replacement =
        text != nullptr ? reinterpret_cast<const WCHAR*>(rewrittenContext_.data()) : nullptr;
    Enter<void>(rewriteContext_, "FrameDoubleRewriteContext", replacement);
  }
  void SetResumeSignal(HANDLE event) const {
    Enter<void>(setResumeSignal_, "FrameDoubleSetResumeSignal", event);
  }
  void WatchEvent(HANDLE event) const { Enter<void>(watchEvent_, "FrameDoubleWatchEvent", event); }
  void HoldResume(HANDLE entered, HANDLE gate) const {
    Enter<void>(holdResume_, "FrameDoubleHoldResume", entered, gate);
  }
  void HoldEvaluate(HANDLE entered, HANDLE gate) const {
    Enter<void>(holdEvaluate_, "FrameDoubleHoldEvaluate", entered, gate);
  }

  void LoadRegistry(const std::string& text) {
    std::string error;
    ASSERT_TRUE(ceos::LoadRegistryText(text, "frame.reg", &error)) << error;
  }

  void Start(const std::wstring& context = kActiveKey) {
    ASSERT_EQ(Init(context), kDeviceContext);
    initialised_ = true;
  }
  void StartAt(const void* context) {
    ASSERT_EQ(InitAt(context), kDeviceContext);
    initialised_ = true;
  }

  void Stop() {
    ASSERT_TRUE(Deinit());
    initialised_ = false;
  }

  FrameDoubleCounters Counters() const {
    FrameDoubleCounters c{};
    Enter<void>(getCounters_, "FrameDoubleGetCounters", &c);
    return c;
  }

  // A status query with the update flag; returns the call's result.
  BOOL QueryEx2(DWORD update, SYSTEM_POWER_STATUS_EX2* out, DWORD* bytes) const {
    return Ioctl(BATTERY_IOCTL_GET_STATUS_EX2, reinterpret_cast<PBYTE>(&update), sizeof update,
                 reinterpret_cast<PBYTE>(out), sizeof *out, bytes);
  }

  // A refresh in which the measurement layer reports `acLine` and `changed`.
  void Refresh(BYTE acLine, DWORD changed) {
    SYSTEM_POWER_STATUS_EX2 record = Record(acLine);
    Script(kFrameDoubleWrite, &record, changed, nullptr);
    SYSTEM_POWER_STATUS_EX2 out{};
    DWORD bytes = 0;
    ASSERT_TRUE(QueryEx2(TRUE, &out, &bytes));
  }

  void WarmUpRefresh() {
    Script(kFrameDoubleWarmUp, nullptr, 0, nullptr);
    SYSTEM_POWER_STATUS_EX2 out{};
    DWORD bytes = 0;
    ASSERT_TRUE(QueryEx2(TRUE, &out, &bytes));
  }

  Lifetime QueryLifetime() {
    Lifetime result{};
    SetLastError(kSentinel);
    result.ok = Ioctl(BATTERY_IOCTL_GET_LIFETIME_INFO, nullptr, 0,
                      reinterpret_cast<PBYTE>(&result.info), sizeof result.info, nullptr);
    result.error = GetLastError();
    return result;
  }

  BOOL NotifyTimeChange(DWORD forward, DWORD low, DWORD high) {
    FILETIME delta{low, high};
    return Ioctl(BATTERY_IOCTL_NOTIFY_TIME_CHANGE, reinterpret_cast<PBYTE>(&delta), sizeof delta,
                 reinterpret_cast<PBYTE>(&forward), sizeof forward, nullptr);
  }

  // A system resume as the power manager delivers it; returns once the
  // resume thread has finished its pass.
  void Resume() {
    unsigned before = Counters().resume;
    PowerUp();
    ceos::SignalResume();
    ASSERT_EQ(WaitForSingleObject(resumed_, kWaitMs), WAIT_OBJECT_0);
    ASSERT_EQ(Counters().resume, before + 1);
  }

  // Runs one GET_LEVELS call on an OS thread, so that a DriverLock left held
  // by the test's thread would block it (a critical section lets its owner in).
  static DWORD WINAPI LockProbe(LPVOID parameter) {
    const auto* test = static_cast<const FrameTest*>(parameter);
    DWORD levels = 0, bytes = 0;
    return test->Ioctl(BATTERY_IOCTL_GET_LEVELS, nullptr, 0, reinterpret_cast<PBYTE>(&levels),
                       sizeof levels, &bytes);
  }

  void ExpectLockFree() {
    HANDLE thread = CreateThread(nullptr, 0, &FrameTest::LockProbe, this, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, kWaitMs), WAIT_OBJECT_0) << "DriverLock is still held";
    DWORD exitCode = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &exitCode));
    EXPECT_EQ(exitCode, static_cast<DWORD>(TRUE));
    CloseHandle(thread);
  }

  HANDLE ResumeThreadHandle() {
    HANDLE found = nullptr;
    int threads = 0;
    for (const ceos::HandleInfo& h : ceos::OpenHandles()) {
      if (h.kind == "thread") {
        found = h.handle;
        ++threads;
      }
    }
    EXPECT_EQ(threads, 1);
    return found;
  }

  bool ReadyEventSet() { return WaitForSingleObject(ready_, 0) == WAIT_OBJECT_0; }

  FaultPages pages_;
  std::unique_ptr<drivers::DriverModule> module_;
  bool initialised_ = false;
  HANDLE ready_ = nullptr;
  HANDLE resumed_ = nullptr;
  std::size_t baselineHandles_ = 0;
  std::vector<BYTE> context_;           // the last context Init was handed
  std::vector<BYTE> rewrittenContext_;  // what PlatformInit writes over it

  void* dllMain_ = nullptr;
  void* init_ = nullptr;
  void* deinit_ = nullptr;
  void* open_ = nullptr;
  void* close_ = nullptr;
  void* read_ = nullptr;
  void* write_ = nullptr;
  void* seek_ = nullptr;
  void* ioctl_ = nullptr;
  void* powerUp_ = nullptr;
  void* powerDown_ = nullptr;
  void* script_ = nullptr;
  void* failPlatformInit_ = nullptr;
  void* rewriteContext_ = nullptr;
  void* setResumeSignal_ = nullptr;
  void* getCounters_ = nullptr;
  void* watchEvent_ = nullptr;
  void* holdResume_ = nullptr;
  void* holdEvaluate_ = nullptr;
};

// Runs Init on an OS thread of its own once `go` is set, so that an Init that
// never returns shows as a failure instead of hanging the test.
struct InitRunner {
  const FrameTest* test;
  HANDLE go;
  const void* context = nullptr;
  DWORD result = 0xFFFFFFFF;
  static DWORD WINAPI Run(LPVOID parameter) {
    auto* runner = static_cast<InitRunner*>(parameter);
    while (WaitForSingleObject(runner->go, INFINITE) != WAIT_OBJECT_0) {
    }
    runner->result = runner->test->InitAt(runner->context);
    return 0;
  }
};

// Runs Deinit on an OS thread of its own, so that the test can see whether it
// returns.
struct DeinitRunner {
  const FrameTest* test;
  BOOL result = FALSE;
  std::atomic<bool> returned{false};
  static DWORD WINAPI Run(LPVOID parameter) {
    auto* runner = static_cast<DeinitRunner*>(parameter);
    runner->result = runner->test->Deinit();
    runner->returned = true;
    return 0;
  }
};

// ---- DLL entry and the trivial stream entry points -------------------------

TEST_F(FrameTest, DllMainAnswersTrueForEveryReason) {
  // SetUp made the loader's attach call; a failing DisableThreadLibraryCalls
  // (no module handle) does not fail the load either.
  for (DWORD reason :
       {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH}) {
    EXPECT_TRUE(DllMain(module_->handle(), reason)) << reason;
    EXPECT_TRUE(DllMain(nullptr, reason)) << reason;
  }
}

class StreamEntryTest : public FrameTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StreamEntryTest, TrivialEntriesBehaveTheSameWhateverTheState) {
  if (GetParam()) Start();
  EXPECT_EQ(Open(kDeviceContext, GENERIC_READ, 0), kDeviceContext);
  EXPECT_EQ(Open(7, 0, FILE_SHARE_READ), 7u);
  EXPECT_TRUE(Close(kDeviceContext));

  BYTE buffer[8] = {};
  SetLastError(kSentinel);
  EXPECT_EQ(Read(kDeviceContext, buffer, sizeof buffer), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));

  SetLastError(kSentinel);
  EXPECT_EQ(Write(kDeviceContext, buffer, sizeof buffer), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));

  SetLastError(kSentinel);
  EXPECT_EQ(Seek(kDeviceContext, 10, 0), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), kSentinel) << "Seek must not touch the last error";
}

INSTANTIATE_TEST_SUITE_P(States, StreamEntryTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "initialised" : "loaded"; });

// ---- Init, Deinit, resume thread -------------------------------------------

TEST_F(FrameTest, InitSetsReadyEventAndRefreshesOnce) {
  Start();
  EXPECT_TRUE(ReadyEventSet());
  FrameDoubleCounters c = Counters();
  EXPECT_EQ(c.platformInit, 1u);
  EXPECT_EQ(c.evaluate, 1u);
  // The driver closed its handle to the ready event; the event itself is the
  // OS's, and the thread and ResumeEvent are the only handles it keeps.
  EXPECT_EQ(ceos::OpenHandleCount(), baselineHandles_ + 2);
  EXPECT_EQ(ceos::LiveCriticalSectionCount(), 1u);
}

TEST_F(FrameTest, FirstRefreshFollowsThePlatformHookAndPrecedesTheReadyEvent) {
  WatchEvent(ready_);
  Start();
  FrameDoubleCounters c = Counters();
  EXPECT_GT(c.platformInitOrder, 0u);
  EXPECT_GT(c.firstEvaluateOrder, c.platformInitOrder) << "refreshed before PlatformInit";
  EXPECT_FALSE(c.watchedSetAtFirstEvaluate) << "IOCTLs allowed before the first refresh";
  EXPECT_TRUE(ReadyEventSet());
}

enum class InitFault {
  kNoReadyEvent,
  kOpenEventW,
  kCreateEventW,
  kCreateThread,
  kPlatformInit,
  kPlatformInitWithTheThreadWaiting,
  kContextNoAccess,
  kContextRunsIntoNoAccess,
};

struct InitFailureCase {
  const char* name;
  InitFault fault;
  bool platformInitCalled;
};

class InitFailureTest : public FrameTest, public ::testing::WithParamInterface<InitFailureCase> {};

TEST_P(InitFailureTest, FailsLeavesNothingBehindAndALaterInitWorks) {
  const InitFailureCase& c = GetParam();
  // The thread that runs Init is made before any fault is armed.
  InitRunner runner{this, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  ASSERT_NE(runner.go, nullptr);
  HANDLE initThread = CreateThread(nullptr, 0, &InitRunner::Run, &runner, 0, nullptr);
  ASSERT_NE(initThread, nullptr);
  std::size_t expectedHandles = baselineHandles_;
  const std::vector<BYTE> activeKey = DriverText(kActiveKey);
  const void* context = activeKey.data();
  switch (c.fault) {
    case InitFault::kNoReadyEvent:
      CloseHandle(ready_);
      ready_ = nullptr;
      --expectedHandles;
      break;
    case InitFault::kOpenEventW:
      ceos::FailNth("OpenEventW", 1);
      break;
    case InitFault::kCreateEventW:
      ceos::FailNth("CreateEventW", 1);
      break;
    case InitFault::kCreateThread:
      ceos::FailNth("CreateThread", 1);
      break;
    case InitFault::kPlatformInit:
      FailPlatformInit(kFrameDoubleInitFails);
      break;
    case InitFault::kPlatformInitWithTheThreadWaiting:
      // Released in reverse order: the thread, blocked in its wait on
      // ResumeEvent, must be stopped while the event still exists.
      FailPlatformInit(kFrameDoubleInitFailsLate);
      break;
    case InitFault::kContextNoAccess:
      context = pages_.none();
      break;
    case InitFault::kContextRunsIntoNoAccess: {
      // Characters without a terminator up to the no-access page.
      BYTE* start = pages_.none() - 4 * Unit();
      for (int i = 0; i < 4; ++i) PutUnit(start + i * Unit(), L'D');
      context = start;
      break;
    }
  }

  runner.context = context;
  ASSERT_TRUE(SetEvent(runner.go));
  if (WaitForSingleObject(initThread, kWaitMs) != WAIT_OBJECT_0) {
    // It stays stuck in the driver: the module must not be unloaded under it.
    ceos::ClearFaults();
    (void)module_.release();
    FAIL() << "Init never returned";
  }
  CloseHandle(initThread);
  CloseHandle(runner.go);
  EXPECT_EQ(runner.result, 0u);
  EXPECT_EQ(ceos::OpenHandleCount(), expectedHandles);
  EXPECT_EQ(ceos::LiveCriticalSectionCount(), 0u);
  if (ready_) {
    EXPECT_FALSE(ReadyEventSet());
  }
  FrameDoubleCounters counters = Counters();
  EXPECT_EQ(counters.platformInit, c.platformInitCalled ? 1u : 0u);
  EXPECT_EQ(counters.evaluate, 0u) << "no refresh before everything is in place";
  EXPECT_EQ(counters.resume, 0u);

  // A resume afterwards reaches only the hook.
  PowerUp();
  EXPECT_EQ(ceos::PendingPowerOnEvents(), 0u);

  // The failure left the driver as it was at load: a later Init works.
  ceos::ClearFaults();
  FailPlatformInit(kFrameDoubleInitWorks);
  if (!ready_) ready_ = CreateEventW(nullptr, TRUE, FALSE, L"SYSTEM/BatteryAPIsReady");
  ASSERT_NE(ready_, nullptr);
  Start();
  EXPECT_TRUE(ReadyEventSet());
  Resume();
  EXPECT_EQ(ceos::LiveCriticalSectionCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InitFailureTest,
    ::testing::Values(InitFailureCase{"no_ready_event", InitFault::kNoReadyEvent, false},
                      InitFailureCase{"open_event_fails", InitFault::kOpenEventW, false},
                      InitFailureCase{"create_event_fails", InitFault::kCreateEventW, false},
                      InitFailureCase{"create_thread_fails", InitFault::kCreateThread, false},
                      InitFailureCase{"platform_init_fails", InitFault::kPlatformInit, true},
                      InitFailureCase{"platform_init_fails_with_the_thread_waiting",
                                      InitFault::kPlatformInitWithTheThreadWaiting, true},
                      InitFailureCase{"context_not_readable", InitFault::kContextNoAccess, false},
                      InitFailureCase{"context_runs_into_no_access",
                                      InitFault::kContextRunsIntoNoAccess, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameTest, SecondInitFailsAndKeepsTheFirstOnesObjects) {
  Start();
  std::size_t handles = ceos::OpenHandleCount();
  std::uint64_t opens = ceos::CallCount("OpenEventW");
  ASSERT_TRUE(ResetEvent(ready_));

  EXPECT_EQ(Init(kActiveKey), 0u);
  EXPECT_EQ(ceos::OpenHandleCount(), handles);
  EXPECT_EQ(ceos::CallCount("OpenEventW"), opens);
  EXPECT_EQ(ceos::LiveCriticalSectionCount(), 1u);
  EXPECT_FALSE(ReadyEventSet());
  EXPECT_EQ(Counters().platformInit, 1u);

  // The first call's thread, event and lock still serve.
  Resume();
  Lifetime lt = QueryLifetime();
  EXPECT_TRUE(lt.ok);
}

TEST_F(FrameTest, DeinitWakesTheResumeThreadAndReleasesEverything) {
  Start();
  Stop();
  FrameDoubleCounters c = Counters();
  EXPECT_EQ(c.platformDeinit, 1u);
  EXPECT_EQ(c.lastDeinitContext, kDeviceContext);
  EXPECT_EQ(c.resume, 0u) << "the wake-up to exit is not a resume";
  EXPECT_EQ(ceos::OpenHandleCount(), baselineHandles_);
  EXPECT_EQ(ceos::LiveCriticalSectionCount(), 0u);
}

TEST_F(FrameTest, DeinitAfterResumesEndsTheThread) {
  Start();
  Resume();
  Resume();
  Stop();
  EXPECT_EQ(Counters().resume, 2u);
  EXPECT_EQ(ceos::OpenHandleCount(), baselineHandles_);
}

// A wait that fails ends the resume loop: retried, it would wake the thread
// again and again for as long as the driver is loaded.
TEST_F(FrameTest, AFailedWaitEndsTheResumeThread) {
  // Init waits for nothing: the first wait made is the resume thread's.
  ceos::FailNext("WaitForSingleObject", 1);
  Start();
  HANDLE thread = ResumeThreadHandle();
  Sleep(10);
  ceos::ClearFaults();
  DWORD exitCode = STILL_ACTIVE;
  EXPECT_TRUE(GetExitCodeThread(thread, &exitCode));
  EXPECT_EQ(exitCode, 0u) << "the thread went on after its wait failed";
  // Nothing serves a resume any more; the power callback still hands the
  // event over.
  PowerUp();
  ceos::SignalResume();
  Sleep(10);
  EXPECT_EQ(Counters().resume, 0u);
  // Deinit stops a thread that has ended as well.
  Stop();
  EXPECT_EQ(ceos::OpenHandleCount(), baselineHandles_);
  EXPECT_EQ(ceos::LiveCriticalSectionCount(), 0u);
}

// Transient failures of the OS while Deinit stops the resume thread, which
// is in the middle of a resume pass: Deinit must not return (the module is
// unloaded right after it) before the thread has ended.
struct DeinitFaultCase {
  const char* name;
  unsigned setEventFailures;  // kForGood: every call fails
  unsigned waitFailures;
  bool threadEnded = false;  // the thread's own wait failed: it has ended before the stop
};
constexpr unsigned kForGood = ~0u;

class DeinitFaultTest : public FrameTest, public ::testing::WithParamInterface<DeinitFaultCase> {};

TEST_P(DeinitFaultTest, ReturnsOnlyOnceTheResumeThreadHasEnded) {
  const DeinitFaultCase& c = GetParam();
  HANDLE entered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(entered && gate);
  // Init waits for nothing: the first wait made is the resume thread's.
  if (c.threadEnded) ceos::FailNext("WaitForSingleObject", 1);
  Start();
  if (c.threadEnded) {
    Sleep(10);
    ceos::ClearFaults();
    DWORD exitCode = STILL_ACTIVE;
    ASSERT_TRUE(GetExitCodeThread(ResumeThreadHandle(), &exitCode));
    ASSERT_NE(exitCode, STILL_ACTIVE);
  } else {
    HoldResume(entered, gate);
    PowerUp();
    ceos::SignalResume();
    ASSERT_EQ(WaitForSingleObject(entered, kWaitMs), WAIT_OBJECT_0);  // the pass is running
  }

  if (c.setEventFailures == kForGood)
    ceos::FailAlways("SetEvent");
  else
    ceos::FailNext("SetEvent", c.setEventFailures);
  ceos::FailNext("WaitForSingleObject", c.waitFailures);
  DeinitRunner runner{this};
  HANDLE thread = CreateThread(nullptr, 0, &DeinitRunner::Run, &runner, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  // A Sleep, not a wait: the test's own waits must not take the injected
  // failures meant for Deinit's.
  Sleep(1000);
  if (c.threadEnded) {
    EXPECT_TRUE(runner.returned) << "Deinit still tries to wake a thread that has ended";
  } else {
    EXPECT_FALSE(runner.returned) << "Deinit returned while the resume thread was still running";
  }

  ceos::ClearFaults();
  ASSERT_TRUE(SetEvent(gate));
  ASSERT_EQ(WaitForSingleObject(thread, kWaitMs), WAIT_OBJECT_0) << "Deinit never returned";
  initialised_ = false;
  EXPECT_TRUE(runner.result);
  EXPECT_EQ(Counters().resume, c.threadEnded ? 0u : 1u) << "the stop is not a resume";
  HoldResume(nullptr, nullptr);
  CloseHandle(thread);
  CloseHandle(entered);
  CloseHandle(gate);
  EXPECT_EQ(ceos::OpenHandleCount(), baselineHandles_);
  EXPECT_EQ(ceos::LiveCriticalSectionCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Faults, DeinitFaultTest,
                         ::testing::Values(DeinitFaultCase{"healthy", 0, 0},
                                           DeinitFaultCase{"set_event_fails_once", 1, 0},
                                           DeinitFaultCase{"set_event_fails_three_times", 3, 0},
                                           DeinitFaultCase{"wait_fails_once", 0, 1},
                                           DeinitFaultCase{"wait_fails_three_times", 0, 3},
                                           DeinitFaultCase{"both_fail_twice", 2, 2},
                                           DeinitFaultCase{"set_event_fails_for_good_after_"
                                                           "the_thread_ended",
                                                           kForGood, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PowerCase {
  const char* name;
  int stage;  // 0: before Init, 1: initialised, 2: after Deinit
  std::size_t powerOnEvents;
};

class PowerEntryTest : public FrameTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(PowerEntryTest, PowerCallbacksCallTheHookAndHandOverResumeEventOnlyWhenInitialised) {
  if (GetParam().stage >= 1) Start();
  if (GetParam().stage == 2) Stop();
  std::uint64_t handedOver = ceos::CallCount("CeSetPowerOnEvent");

  PowerDown();
  PowerUp();

  FrameDoubleCounters c = Counters();
  EXPECT_EQ(c.powerOff, 1u);
  EXPECT_EQ(c.powerOn, 1u);
  EXPECT_EQ(ceos::CallCount("CeSetPowerOnEvent") - handedOver, GetParam().powerOnEvents);
  EXPECT_EQ(ceos::PendingPowerOnEvents(), GetParam().powerOnEvents);
  EXPECT_EQ(c.resume, 0u) << "no resume work in the power-handler context";
}

INSTANTIATE_TEST_SUITE_P(Stages, PowerEntryTest,
                         ::testing::Values(PowerCase{"before_init", 0, 0},
                                           PowerCase{"initialised", 1, 1},
                                           PowerCase{"after_deinit", 2, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- resume priority -------------------------------------------------------

constexpr const char* kActiveKeyText =
    "REGEDIT4\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\12]\n"
    "\"Key\"=\"Drivers\\\\BuiltIn\\\\Battery\"\n"
    "\n";

struct PriorityCase {
  const char* name;
  std::string registry;
  std::wstring context;
  int expected;
  const wchar_t* rewrittenTo = nullptr;  // PlatformInit overwrites the caller's string
  bool oddAddress = false;               // the context starts at an address not aligned for a WCHAR
};

class ResumePriorityTest : public FrameTest, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(ResumePriorityTest, ResumeThreadRunsAtConfiguredPriority) {
  const PriorityCase& c = GetParam();
  LoadRegistry(c.registry);
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<BYTE> context = DriverText(c.context);
  if (c.rewrittenTo) RewriteContext(c.rewrittenTo);
  // The same characters one byte into a buffer of their own (context_ is
  // aligned for any WCHAR, as the heap's blocks are).
  std::vector<BYTE> odd(1 + context.size());
  std::memcpy(odd.data() + 1, context.data(), context.size());
  if (c.oddAddress) {
    StartAt(odd.data() + 1);
  } else {
    context_ = context;
    StartAt(context_.data());
  }
  Resume();  // the priority is set before the first pass
  EXPECT_EQ(ceos::RecordedPriority(ResumeThreadHandle()), c.expected);
  EXPECT_EQ(ceos::OpenHandleCount(), baselineHandles_ + 2) << "the device key was left open";
}

std::string DeviceKey(const std::string& values) {
  return std::string(kActiveKeyText) + "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n" +
         values + "\n";
}

// An active key whose path is longer than MAX_PATH (components stay within
// the registry's 255 characters).
const std::wstring kLongActiveKeyPath =
    L"Drivers\\Active\\" + std::wstring(200, L'a') + L"\\" + std::wstring(200, L'b');

std::string LongActiveKey() {
  return "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Drivers\\Active\\" + std::string(200, 'a') + "\\" +
         std::string(200, 'b') +
         "]\n\"Key\"=\"Drivers\\\\BuiltIn\\\\Battery\"\n\n"
         "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n"
         "\"ResumePriority256\"=dword:00000064\n";
}

// Active keys of exactly 1024 and 1023 characters (components within the
// registry's 255), each leading to a device key with priority 100: what a
// driver that cut a longer context down to its copy buffer would find.
std::wstring Path1024() {
  return L"Drivers\\Active\\" + std::wstring(200, L'a') + L"\\" + std::wstring(200, L'b') + L"\\" +
         std::wstring(200, L'c') + L"\\" + std::wstring(200, L'd') + L"\\" +
         std::wstring(205, L'e');
}
std::wstring Path1023() { return Path1024().substr(0, 1023); }

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

std::string TruncationKeys() {
  std::string text = "REGEDIT4\n\n";
  for (const std::wstring& path : {Path1024(), Path1023()})
    text +=
        "[HKEY_LOCAL_MACHINE\\" + Narrow(path) + "]\n\"Key\"=\"Drivers\\\\BuiltIn\\\\Battery\"\n\n";
  return text +
         "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n"
         "\"ResumePriority256\"=dword:00000064\n";
}

INSTANTIATE_TEST_SUITE_P(
    Values, ResumePriorityTest,
    ::testing::Values(
        PriorityCase{"dword_100", DeviceKey("\"ResumePriority256\"=dword:00000064\n"), kActiveKey,
                     100},
        PriorityCase{"dword_0_without_range_test",
                     DeviceKey("\"ResumePriority256\"=dword:00000000\n"), kActiveKey, 0},
        PriorityCase{"same_bytes_as_binary", DeviceKey("\"ResumePriority256\"=hex:64,00,00,00\n"),
                     kActiveKey, 249},
        PriorityCase{"string", DeviceKey("\"ResumePriority256\"=\"100\"\n"), kActiveKey, 249},
        PriorityCase{"no_value", DeviceKey("\"Other\"=dword:00000064\n"), kActiveKey, 249},
        PriorityCase{"device_key_missing", kActiveKeyText, kActiveKey, 249},
        PriorityCase{"no_key_value_in_active_key",
                     "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Drivers\\Active\\12]\n\"Name\"=\"BAT1:\"\n",
                     kActiveKey, 249},
        PriorityCase{"active_key_missing", DeviceKey("\"ResumePriority256\"=dword:00000064\n"),
                     L"Drivers\\Active\\99", 249},
        PriorityCase{"context_longer_than_a_registry_path",
                     DeviceKey("\"ResumePriority256\"=dword:00000064\n"),
                     std::wstring(kActiveKey) + std::wstring(300, L'x'), 249},
        PriorityCase{"active_key_of_415_characters", LongActiveKey(), kLongActiveKeyPath, 100},
        PriorityCase{"context_string_gone_after_init",
                     DeviceKey("\"ResumePriority256\"=dword:00000064\n"), kActiveKey, 100,
                     L"Drivers\\Active\\99"},
        // At an address not aligned for a WCHAR the context is copied, into
        // room for 1023 characters and the terminator; a longer one is never
        // cut down to a path that might name another key.
        PriorityCase{"odd_address", DeviceKey("\"ResumePriority256\"=dword:00000064\n"), kActiveKey,
                     100, nullptr, true},
        PriorityCase{"odd_address_of_1023_characters", TruncationKeys(), Path1023(), 100, nullptr,
                     true},
        PriorityCase{"odd_address_of_1024_characters", TruncationKeys(), Path1024(), 249, nullptr,
                     true},
        PriorityCase{"odd_address_longer_than_its_copy", TruncationKeys(), Path1024() + L"\\f", 249,
                     nullptr, true},
        PriorityCase{"aligned_of_1026_characters_is_read_whole", TruncationKeys(),
                     Path1024() + L"\\f", 249}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- IOCTL argument checks -------------------------------------------------

enum class Buf { kNull, kValid, kOdd, kNone, kStraddling, kReadOnly };
constexpr DWORD kUntouched = kSentinel;
constexpr DWORD kUnchecked = 0xFFFFFFFF;  // bytesReturned is itself unreadable

struct IoctlCase {
  const char* name;
  DWORD code;
  Buf in;
  DWORD inLength;
  Buf out;
  DWORD outLength;
  Buf bytes;
  BOOL result;
  DWORD error;
  DWORD bytesAfter;
};

class IoctlArgumentTest : public FrameTest, public ::testing::WithParamInterface<IoctlCase> {
 protected:
  PBYTE Buffer(Buf kind, DWORD length, BYTE* valid) {
    switch (kind) {
      case Buf::kNull:
        return nullptr;
      case Buf::kValid:
        return valid;
      case Buf::kOdd:  // valid, at an odd address
        return valid + 1;
      case Buf::kNone:
        return pages_.none();
      case Buf::kStraddling:
        return pages_.straddling(length);
      case Buf::kReadOnly:
        return pages_.readOnly();
    }
    return nullptr;
  }
};

TEST_P(IoctlArgumentTest, ResultLastErrorAndBytesReturned) {
  const IoctlCase& c = GetParam();
  Start();
  SYSTEM_POWER_STATUS_EX2 record = Record(AC_LINE_ONLINE);
  Script(kFrameDoubleWrite, &record, 1, nullptr);
  alignas(8) BYTE in[64] = {1};  // an update flag that asks for a refresh
  alignas(8) BYTE out[64];
  std::memset(out, 0xAA, sizeof out);
  DWORD bytes = kSentinel;
  const unsigned evaluations = Counters().evaluate;
  PDWORD bytesPointer = c.bytes == Buf::kNull    ? nullptr
                        : c.bytes == Buf::kValid ? &bytes
                                                 : reinterpret_cast<PDWORD>(pages_.none());
  SetLastError(kSentinel);
  BOOL result = Ioctl(c.code, Buffer(c.in, c.inLength, in), c.inLength,
                      Buffer(c.out, c.outLength, out), c.outLength, bytesPointer);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(GetLastError(), c.error);
  if (c.bytesAfter != kUnchecked) {
    EXPECT_EQ(bytes, c.bytesAfter);
  }
  // A call refused for its arguments does nothing else: no refresh, and an
  // output buffer it was given stays as it was.
  const bool refused =
      (c.error == ERROR_INVALID_PARAMETER || c.error == ERROR_NOT_SUPPORTED) &&
      c.bytesAfter != kUnchecked;
  if (refused) {
    EXPECT_EQ(Counters().evaluate, evaluations) << "refreshed although the call was refused";
    if (c.out == Buf::kValid && c.code != BATTERY_IOCTL_NOTIFY_TIME_CHANGE) {
      for (BYTE b : out) ASSERT_EQ(b, 0xAA) << "the refused call wrote its output buffer";
    }
  }
  ExpectLockFree();
}

constexpr DWORD kStatus = BATTERY_IOCTL_GET_STATUS;
constexpr DWORD kEx2 = BATTERY_IOCTL_GET_STATUS_EX2;
constexpr DWORD kLife = BATTERY_IOCTL_GET_LIFETIME_INFO;
constexpr DWORD kLevels = BATTERY_IOCTL_GET_LEVELS;
constexpr DWORD kNotify = BATTERY_IOCTL_SUPPORTS_CHANGE_NOTIFICATION;
constexpr DWORD kTime = BATTERY_IOCTL_NOTIFY_TIME_CHANGE;
constexpr DWORD kInval = ERROR_INVALID_PARAMETER;
constexpr DWORD kGen = ERROR_GEN_FAILURE;
constexpr DWORD kNotSup = ERROR_NOT_SUPPORTED;
constexpr Buf N = Buf::kNull, V = Buf::kValid, O = Buf::kOdd, X = Buf::kNone, S = Buf::kStraddling,
              R = Buf::kReadOnly;

auto CaseName = [](const auto& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(
    Lengths, IoctlArgumentTest,
    ::testing::Values(
        IoctlCase{"status_exact", kStatus, V, 4, V, 24, V, TRUE, 0, 24},
        IoctlCase{"status_out_56", kStatus, V, 4, V, 56, V, FALSE, kInval, kUntouched},
        IoctlCase{"status_out_23", kStatus, V, 4, V, 23, V, FALSE, kInval, kUntouched},
        IoctlCase{"status_out_0", kStatus, V, 4, V, 0, V, FALSE, kInval, kUntouched},
        IoctlCase{"status_in_8", kStatus, V, 8, V, 24, V, FALSE, kInval, kUntouched},
        IoctlCase{"status_in_0", kStatus, V, 0, V, 24, V, FALSE, kInval, kUntouched},
        IoctlCase{"ex2_exact", kEx2, V, 4, V, 56, V, TRUE, 0, 56},
        IoctlCase{"ex2_out_24", kEx2, V, 4, V, 24, V, FALSE, kInval, kUntouched},
        IoctlCase{"ex2_out_60", kEx2, V, 4, V, 60, V, FALSE, kInval, kUntouched},
        IoctlCase{"ex2_in_8", kEx2, V, 8, V, 56, V, FALSE, kInval, kUntouched},
        IoctlCase{"ex2_in_3", kEx2, V, 3, V, 56, V, FALSE, kInval, kUntouched},
        IoctlCase{"lifetime_exact_nothing_else", kLife, N, 0, V, 24, N, TRUE, 0, kUntouched},
        IoctlCase{"lifetime_input_not_used", kLife, V, 37, V, 24, V, TRUE, 0, kUntouched},
        IoctlCase{"lifetime_out_23", kLife, N, 0, V, 23, N, FALSE, kInval, kUntouched},
        IoctlCase{"lifetime_out_25", kLife, N, 0, V, 25, N, FALSE, kInval, kUntouched},
        IoctlCase{"levels_exact", kLevels, N, 0, V, 4, V, TRUE, 0, 4},
        IoctlCase{"levels_input_not_used", kLevels, V, 12, V, 4, V, TRUE, 0, 4},
        IoctlCase{"levels_out_8", kLevels, N, 0, V, 8, V, FALSE, kInval, kUntouched},
        IoctlCase{"levels_out_2", kLevels, N, 0, V, 2, V, FALSE, kInval, kUntouched},
        IoctlCase{"notification_exact", kNotify, N, 0, V, 4, V, TRUE, 0, 4},
        IoctlCase{"notification_out_0", kNotify, N, 0, V, 0, V, FALSE, kInval, kUntouched},
        IoctlCase{"time_change_exact", kTime, V, 8, V, 4, V, TRUE, 0, kUntouched},
        IoctlCase{"time_change_no_bytes_returned", kTime, V, 8, V, 4, N, TRUE, 0, kUntouched},
        IoctlCase{"time_change_in_4", kTime, V, 4, V, 4, V, FALSE, kInval, kUntouched},
        IoctlCase{"time_change_in_16", kTime, V, 16, V, 4, V, FALSE, kInval, kUntouched},
        IoctlCase{"time_change_out_8", kTime, V, 8, V, 8, V, FALSE, kInval, kUntouched},
        IoctlCase{"time_change_out_0", kTime, V, 8, V, 0, V, FALSE, kInval, kUntouched},
        IoctlCase{"next_function_0x106", 0x00290418, V, 4, V, 56, V, FALSE, kNotSup, kUntouched},
        IoctlCase{"function_0xff", 0x002903FC, V, 4, V, 56, V, FALSE, kNotSup, kUntouched},
        IoctlCase{"other_method_bits", 0x00290405, V, 4, V, 56, V, FALSE, kNotSup, kUntouched},
        IoctlCase{"other_device_type", 0x00220404, V, 4, V, 56, V, FALSE, kNotSup, kUntouched},
        IoctlCase{"code_0", 0, V, 4, V, 56, V, FALSE, kNotSup, kUntouched}),
    CaseName);

INSTANTIATE_TEST_SUITE_P(
    UnalignedBuffers, IoctlArgumentTest,
    ::testing::Values(
        IoctlCase{"status_unaligned_buffers", kStatus, O, 4, O, 24, V, TRUE, 0, 24},
        IoctlCase{"ex2_unaligned_buffers", kEx2, O, 4, O, 56, V, TRUE, 0, 56},
        IoctlCase{"lifetime_unaligned_buffer", kLife, N, 0, O, 24, N, TRUE, 0, kUntouched},
        IoctlCase{"levels_unaligned_buffer", kLevels, N, 0, O, 4, V, TRUE, 0, 4},
        IoctlCase{"time_change_unaligned_buffers", kTime, O, 8, O, 4, N, TRUE, 0, kUntouched}),
    CaseName);

INSTANTIATE_TEST_SUITE_P(
    NullPointers, IoctlArgumentTest,
    ::testing::Values(
        IoctlCase{"status_in", kStatus, N, 4, V, 24, V, FALSE, kInval, kUntouched},
        IoctlCase{"status_out", kStatus, V, 4, N, 24, V, FALSE, kInval, kUntouched},
        IoctlCase{"status_bytes_returned", kStatus, V, 4, V, 24, N, FALSE, kInval, kUntouched},
        IoctlCase{"ex2_in", kEx2, N, 4, V, 56, V, FALSE, kInval, kUntouched},
        IoctlCase{"ex2_out", kEx2, V, 4, N, 56, V, FALSE, kInval, kUntouched},
        IoctlCase{"ex2_bytes_returned", kEx2, V, 4, V, 56, N, FALSE, kInval, kUntouched},
        IoctlCase{"lifetime_out", kLife, N, 0, N, 24, V, FALSE, kInval, kUntouched},
        IoctlCase{"levels_out", kLevels, N, 0, N, 4, V, FALSE, kInval, kUntouched},
        IoctlCase{"levels_bytes_returned", kLevels, N, 0, V, 4, N, FALSE, kInval, kUntouched},
        IoctlCase{"notification_out", kNotify, N, 0, N, 4, V, FALSE, kInval, kUntouched},
        IoctlCase{"notification_bytes_returned", kNotify, N, 0, V, 4, N, FALSE, kInval, kUntouched},
        IoctlCase{"time_change_in", kTime, N, 8, V, 4, V, FALSE, kInval, kUntouched},
        IoctlCase{"time_change_out", kTime, V, 8, N, 4, V, FALSE, kInval, kUntouched}),
    CaseName);

INSTANTIATE_TEST_SUITE_P(
    FaultingPointers, IoctlArgumentTest,
    ::testing::Values(
        IoctlCase{"status_update_flag", kStatus, X, 4, V, 24, V, FALSE, kInval, kUntouched},
        IoctlCase{"status_update_flag_read_only", kStatus, R, 4, V, 24, V, TRUE, 0, 24},
        IoctlCase{"status_record", kStatus, V, 4, X, 24, V, FALSE, kGen, 0},
        IoctlCase{"status_record_half_writable", kStatus, V, 4, S, 24, V, FALSE, kGen, 0},
        IoctlCase{"status_record_read_only", kStatus, V, 4, R, 24, V, FALSE, kGen, 0},
        IoctlCase{"status_bytes_returned", kStatus, V, 4, V, 24, X, FALSE, kInval, kUnchecked},
        IoctlCase{"ex2_update_flag", kEx2, X, 4, V, 56, V, FALSE, kInval, kUntouched},
        IoctlCase{"ex2_update_flag_half_readable", kEx2, S, 4, V, 56, V, FALSE, kInval, kUntouched},
        IoctlCase{"ex2_record", kEx2, V, 4, X, 56, V, FALSE, kGen, 0},
        IoctlCase{"ex2_record_half_writable", kEx2, V, 4, S, 56, V, FALSE, kGen, 0},
        IoctlCase{"ex2_bytes_returned", kEx2, V, 4, V, 56, X, FALSE, kInval, kUnchecked},
        // A record that faults and a count that cannot take the 0 after it:
        // the fault on the count is the caller's argument error.
        IoctlCase{"status_record_and_bytes_returned", kStatus, V, 4, X, 24, X, FALSE, kInval,
                  kUnchecked},
        IoctlCase{"ex2_record_and_bytes_returned", kEx2, V, 4, X, 56, X, FALSE, kInval, kUnchecked},
        IoctlCase{"lifetime_out", kLife, N, 0, X, 24, V, FALSE, kInval, kUntouched},
        IoctlCase{"lifetime_out_half_writable", kLife, N, 0, S, 24, V, FALSE, kInval, kUntouched},
        IoctlCase{"levels_out", kLevels, N, 0, X, 4, V, FALSE, kInval, kUntouched},
        IoctlCase{"levels_bytes_returned", kLevels, N, 0, V, 4, X, FALSE, kInval, kUnchecked},
        IoctlCase{"notification_out", kNotify, N, 0, R, 4, V, FALSE, kInval, kUntouched},
        IoctlCase{"notification_bytes_returned", kNotify, N, 0, V, 4, X, FALSE, kInval, kUnchecked},
        IoctlCase{"time_change_delta", kTime, X, 8, V, 4, V, FALSE, kInval, kUntouched},
        IoctlCase{"time_change_delta_half_readable", kTime, S, 8, V, 4, V, FALSE, kInval,
                  kUntouched},
        IoctlCase{"time_change_direction", kTime, V, 8, X, 4, V, FALSE, kInval, kUntouched},
        IoctlCase{"time_change_direction_read_only", kTime, V, 8, R, 4, V, TRUE, 0, kUntouched}),
    CaseName);

// ---- caller memory at every alignment -------------------------------------
// Each piece of caller memory the driver reads or writes, placed at offsets
// 0 to 3 from a 4-aligned address inside a patterned arena: the value must
// cross intact and no byte around it may change.  On the device's ARMv5 core a
// word access to an unaligned address reaches the aligned word around it; the
// ASan+UBSan build flags any such access at once.

enum class CallerArg {
  kStatusFlag,
  kStatusRecord,
  kStatusBytes,
  kEx2Flag,
  kEx2Record,
  kEx2Bytes,
  kLifetimeOut,
  kLevelsOut,
  kLevelsBytes,
  kNotifyOut,
  kNotifyBytes,
  kTimeDelta,
  kTimeDirection,
  kContext,
};

struct AlignmentCase {
  const char* name;
  CallerArg arg;
};

class CallerAlignmentTest
    : public FrameTest,
      public ::testing::WithParamInterface<std::tuple<AlignmentCase, unsigned>> {
 protected:
  static constexpr BYTE kFill = 0xA5;
  static constexpr std::size_t kAt = 64;  // 4-aligned start of the placed buffer

  BYTE* Placed() { return arena_ + kAt + std::get<1>(GetParam()); }

  // Every arena byte outside [placed, placed + size) still holds `fill`.
  void ExpectOnlyPlacedBytesWritten(std::size_t size, BYTE fill) {
    const std::size_t from = kAt + std::get<1>(GetParam());
    for (std::size_t i = 0; i < sizeof arena_; ++i) {
      if (i >= from && i < from + size) continue;
      ASSERT_EQ(arena_[i], fill) << "byte " << static_cast<long>(i) - static_cast<long>(from)
                                 << " relative to the buffer was changed";
    }
  }

  void Fill(BYTE fill) { std::memset(arena_, fill, sizeof arena_); }

  // A status call with every buffer aligned except the one under test.
  void StatusCall(DWORD code, DWORD size) {
    const CallerArg arg = std::get<0>(GetParam()).arg;
    const bool flagPlaced = arg == CallerArg::kStatusFlag || arg == CallerArg::kEx2Flag;
    const bool recordPlaced = arg == CallerArg::kStatusRecord || arg == CallerArg::kEx2Record;
    SYSTEM_POWER_STATUS_EX2 scripted = Record(AC_LINE_ONLINE);
    for (std::size_t i = 0; i < sizeof scripted; ++i) {
      reinterpret_cast<BYTE*>(&scripted)[i] = static_cast<BYTE>(i * 7 + 1);  // no two alike
    }
    Script(kFrameDoubleWrite, &scripted, 1, nullptr);

    alignas(4) BYTE alignedOut[56] = {};
    DWORD alignedFlag = 0x01000000;  // non-zero only in its last byte
    DWORD bytes = kSentinel;
    PBYTE flag = reinterpret_cast<PBYTE>(&alignedFlag);
    PBYTE out = alignedOut;
    PBYTE count = reinterpret_cast<PBYTE>(&bytes);
    BYTE fill = kFill;
    if (flagPlaced) {
      fill = 0;  // a flag read from the wrong bytes would then be 0
      Fill(fill);
      flag = Placed();
      std::memcpy(flag, &alignedFlag, 4);
    } else {
      Fill(fill);
      if (recordPlaced) out = Placed();
      if (!recordPlaced) count = Placed();
    }
    const unsigned evaluations = Counters().evaluate;
    SetLastError(kSentinel);
    ASSERT_TRUE(Ioctl(code, flag, 4, out, size, reinterpret_cast<PDWORD>(count)));
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(Counters().evaluate, evaluations + 1) << "the update flag was read wrongly";
    EXPECT_EQ(std::memcmp(out, &scripted, size), 0) << "the record crossed wrongly";
    DWORD written = 0;
    std::memcpy(&written, count, 4);
    EXPECT_EQ(written, size);
    std::size_t placedSize = flagPlaced ? 4 : recordPlaced ? size : 4;
    ExpectOnlyPlacedBytesWritten(placedSize, fill);

    if (flagPlaced) {
      // And a zero flag among non-zero bytes asks for no refresh.
      Fill(kFill);
      std::memset(Placed(), 0, 4);
      const unsigned before = Counters().evaluate;
      ASSERT_TRUE(Ioctl(code, Placed(), 4, alignedOut, size, &bytes));
      EXPECT_EQ(Counters().evaluate, before) << "a zero update flag read as non-zero";
    }
  }

  // GET_LEVELS or SUPPORTS_CHANGE_NOTIFICATION with one buffer placed.
  void ConstantCall(DWORD code, DWORD expected, bool outPlaced) {
    Fill(kFill);
    DWORD alignedValue = kSentinel, alignedBytes = kSentinel;
    PBYTE out = outPlaced ? Placed() : reinterpret_cast<PBYTE>(&alignedValue);
    PBYTE count = outPlaced ? reinterpret_cast<PBYTE>(&alignedBytes) : Placed();
    SetLastError(kSentinel);
    ASSERT_TRUE(Ioctl(code, nullptr, 0, out, 4, reinterpret_cast<PDWORD>(count)));
    EXPECT_EQ(GetLastError(), 0u);
    DWORD value = 0, written = 0;
    std::memcpy(&value, out, 4);
    std::memcpy(&written, count, 4);
    EXPECT_EQ(value, expected);
    EXPECT_EQ(written, 4u);
    ExpectOnlyPlacedBytesWritten(4, kFill);
  }

  alignas(8) BYTE arena_[192];
};

TEST_P(CallerAlignmentTest, CrossesIntactAndTouchesNothingAround) {
  const CallerArg arg = std::get<0>(GetParam()).arg;
  if (arg == CallerArg::kContext) {
    LoadRegistry(std::string(kActiveKeyText) +
                 "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n"
                 "\"ResumePriority256\"=dword:00000064\n");
    ASSERT_FALSE(HasFatalFailure());
    Fill(kFill);
    const std::vector<BYTE> key = DriverText(kActiveKey);
    std::memcpy(Placed(), key.data(), key.size());
    ASSERT_EQ(InitAt(Placed()), kDeviceContext);
    initialised_ = true;
    Resume();
    EXPECT_EQ(ceos::RecordedPriority(ResumeThreadHandle()), 100);
    ExpectOnlyPlacedBytesWritten(key.size(), kFill);
    return;
  }

  Start();
  switch (arg) {
    case CallerArg::kStatusFlag:
    case CallerArg::kStatusRecord:
    case CallerArg::kStatusBytes:
      StatusCall(kStatus, 24);
      break;
    case CallerArg::kEx2Flag:
    case CallerArg::kEx2Record:
    case CallerArg::kEx2Bytes:
      StatusCall(kEx2, 56);
      break;
    case CallerArg::kLifetimeOut: {
      ceos::Advance(0x01020304 * kMs / 0x10000);  // a usage count with distinct bytes
      Lifetime aligned = QueryLifetime();
      ASSERT_TRUE(aligned.ok);
      Fill(kFill);
      SetLastError(kSentinel);
      ASSERT_TRUE(Ioctl(kLife, nullptr, 0, Placed(), 24, nullptr));
      EXPECT_EQ(GetLastError(), 0u);
      EXPECT_EQ(std::memcmp(Placed(), &aligned.info, 24), 0);
      ExpectOnlyPlacedBytesWritten(24, kFill);
      break;
    }
    case CallerArg::kLevelsOut:
    case CallerArg::kLevelsBytes:
      ConstantCall(kLevels, 0x00030003, arg == CallerArg::kLevelsOut);
      break;
    case CallerArg::kNotifyOut:
    case CallerArg::kNotifyBytes:
      ConstantCall(kNotify, 0, arg == CallerArg::kNotifyOut);
      break;
    case CallerArg::kTimeDelta:
    case CallerArg::kTimeDirection: {
      const SYSTEMTIME before = QueryLifetime().info.stLastChange;
      FILETIME stamp{};
      ASSERT_TRUE(SystemTimeToFileTime(&before, &stamp));
      // 0x0000000A'0B0C0D0E units forward: distinct bytes, crosses no field.
      const DWORD delta[2] = {0x0B0C0D0E, 0x0000000A};
      const DWORD forward = 0x01000000;  // non-zero only in its last byte
      alignas(4) BYTE alignedDelta[8];
      alignas(4) BYTE alignedDirection[4];
      std::memcpy(alignedDelta, delta, 8);
      std::memcpy(alignedDirection, &forward, 4);
      Fill(0);  // a direction read from the wrong bytes would then be 0
      PBYTE in = alignedDelta, out = alignedDirection;
      if (arg == CallerArg::kTimeDelta) {
        in = Placed();
        std::memcpy(in, delta, 8);
      } else {
        out = Placed();
        std::memcpy(out, &forward, 4);
      }
      SetLastError(kSentinel);
      ASSERT_TRUE(Ioctl(kTime, in, 8, out, 4, nullptr));
      EXPECT_EQ(GetLastError(), 0u);
      const unsigned long long moved =
          (static_cast<unsigned long long>(stamp.dwHighDateTime) << 32 | stamp.dwLowDateTime) +
          0x0000000A0B0C0D0EULL;
      const SYSTEMTIME expected =
          ToSystemTime(static_cast<DWORD>(moved), static_cast<DWORD>(moved >> 32));
      EXPECT_TRUE(SameTime(QueryLifetime().info.stLastChange, expected));
      ExpectOnlyPlacedBytesWritten(arg == CallerArg::kTimeDelta ? 8 : 4, 0);
      break;
    }
    case CallerArg::kContext:
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, CallerAlignmentTest,
    ::testing::Combine(
        ::testing::Values(AlignmentCase{"status_update_flag", CallerArg::kStatusFlag},
                          AlignmentCase{"status_record", CallerArg::kStatusRecord},
                          AlignmentCase{"status_bytes_returned", CallerArg::kStatusBytes},
                          AlignmentCase{"ex2_update_flag", CallerArg::kEx2Flag},
                          AlignmentCase{"ex2_record", CallerArg::kEx2Record},
                          AlignmentCase{"ex2_bytes_returned", CallerArg::kEx2Bytes},
                          AlignmentCase{"lifetime_out", CallerArg::kLifetimeOut},
                          AlignmentCase{"levels_out", CallerArg::kLevelsOut},
                          AlignmentCase{"levels_bytes_returned", CallerArg::kLevelsBytes},
                          AlignmentCase{"notification_out", CallerArg::kNotifyOut},
                          AlignmentCase{"notification_bytes_returned", CallerArg::kNotifyBytes},
                          AlignmentCase{"time_change_delta", CallerArg::kTimeDelta},
                          AlignmentCase{"time_change_direction", CallerArg::kTimeDirection},
                          AlignmentCase{"init_context", CallerArg::kContext}),
        ::testing::Values(0u, 1u, 2u, 3u)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_at_" +
             std::to_string(std::get<1>(info.param));
    });

// ---- IOCTL answers ---------------------------------------------------------

struct ConstantCase {
  const char* name;
  DWORD code;
  DWORD value;
};

class ConstantAnswerTest : public FrameTest, public ::testing::WithParamInterface<ConstantCase> {};

TEST_P(ConstantAnswerTest, AnswersTheConstant) {
  Start();
  DWORD value = kSentinel, bytes = kSentinel;
  SetLastError(kSentinel);
  EXPECT_TRUE(Ioctl(GetParam().code, nullptr, 0, reinterpret_cast<PBYTE>(&value), 4, &bytes));
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(value, GetParam().value);
  EXPECT_EQ(bytes, 4u);
}

INSTANTIATE_TEST_SUITE_P(Codes, ConstantAnswerTest,
                         ::testing::Values(ConstantCase{"levels", kLevels, 0x00030003},
                                           ConstantCase{"change_notification", kNotify, 0}),
                         CaseName);

TEST_F(FrameTest, StatusAnswersAreZeroThroughoutTheWarmUp) {
  Start();  // Init's refresh is the first warm-up call
  Script(kFrameDoubleWarmUp, nullptr, 0, nullptr);
  const std::array<BYTE, 56> zeros{};
  for (int i = 0; i < 25; ++i) {
    std::array<BYTE, 56> ex2;
    ex2.fill(0xAA);
    DWORD update = TRUE, bytes = 0;
    ASSERT_TRUE(Ioctl(kEx2, reinterpret_cast<PBYTE>(&update), 4, ex2.data(), 56, &bytes));
    EXPECT_EQ(ex2, zeros) << "refresh " << i;

    std::array<BYTE, 24> ex;
    ex.fill(0xAA);
    ASSERT_TRUE(Ioctl(kStatus, reinterpret_cast<PBYTE>(&update), 4, ex.data(), 24, &bytes));
    EXPECT_EQ(std::memcmp(ex.data(), zeros.data(), ex.size()), 0) << "refresh " << i;
  }
  EXPECT_EQ(Counters().evaluate, 1u + 50u);
}

TEST_F(FrameTest, StatusCodesCopyTheRecordTheMeasurementLayerWrote) {
  Start();
  SYSTEM_POWER_STATUS_EX2 record = Record(AC_LINE_ONLINE);
  record.BatteryFlag = BATTERY_FLAG_CHARGING;
  record.BatteryLifePercent = 66;
  record.BackupBatteryLifePercent = 37;
  Script(kFrameDoubleWrite, &record, 1, nullptr);

  SYSTEM_POWER_STATUS_EX2 ex2{};
  DWORD bytes = 0;
  ASSERT_TRUE(QueryEx2(TRUE, &ex2, &bytes));
  EXPECT_EQ(BytesOf(ex2), BytesOf(record));

  // A query without update is a plain copy: the measurement layer is not asked.
  unsigned evaluations = Counters().evaluate;
  alignas(4) BYTE ex[24] = {};
  DWORD update = 0;
  ASSERT_TRUE(Ioctl(kStatus, reinterpret_cast<PBYTE>(&update), 4, ex, 24, &bytes));
  EXPECT_EQ(std::memcmp(ex, &record, 24), 0);
  EXPECT_EQ(bytes, 24u);
  EXPECT_EQ(Counters().evaluate, evaluations);
}

struct EvaluationFaultCase {
  const char* name;
  DWORD code;
  DWORD length;
};

class EvaluationFaultTest : public FrameTest,
                            public ::testing::WithParamInterface<EvaluationFaultCase> {};

TEST_P(EvaluationFaultTest, FaultInsideRefreshIsGenFailureAndKeepsWhatWasWritten) {
  Start();
  SYSTEM_POWER_STATUS_EX2 partial = Record(AC_LINE_OFFLINE);
  partial.BatteryLifePercent = 42;
  Script(kFrameDoubleFault, &partial, 1, pages_.none());

  alignas(4) BYTE out[56] = {};
  DWORD update = TRUE, bytes = kSentinel;
  SetLastError(kSentinel);
  EXPECT_FALSE(
      Ioctl(GetParam().code, reinterpret_cast<PBYTE>(&update), 4, out, GetParam().length, &bytes));
  EXPECT_EQ(GetLastError(), kGen);
  EXPECT_EQ(bytes, 0u);
  ExpectLockFree();

  // The record keeps the partly written evaluation.
  SYSTEM_POWER_STATUS_EX2 cached{};
  ASSERT_TRUE(QueryEx2(FALSE, &cached, &bytes));
  EXPECT_EQ(cached.BatteryLifePercent, 42);
}

INSTANTIATE_TEST_SUITE_P(Codes, EvaluationFaultTest,
                         ::testing::Values(EvaluationFaultCase{"status", kStatus, 24},
                                           EvaluationFaultCase{"status_ex2", kEx2, 56}),
                         CaseName);

TEST_F(FrameTest, LockIsFreeRightAfterAFaultingCopy) {
  Start();
  DWORD update = FALSE, bytes = kSentinel;
  EXPECT_FALSE(Ioctl(kEx2, reinterpret_cast<PBYTE>(&update), 4, pages_.none(), 56, &bytes));
  ExpectLockFree();
  // The faulting thread itself goes on normally too.
  SYSTEM_POWER_STATUS_EX2 out{};
  EXPECT_TRUE(QueryEx2(FALSE, &out, &bytes));
  EXPECT_EQ(GetLastError(), 0u);
}

// A status copy that runs into memory it cannot write leaves written exactly
// the bytes in front of the fault, as the device's word and byte stores do:
// the copy is neither widened nor reordered by the optimiser.
struct PartialCopyCase {
  const char* name;
  DWORD code;
  DWORD size;
  DWORD writable;  // bytes of the buffer in front of the no-access page
};

class PartialCopyTest : public FrameTest, public ::testing::WithParamInterface<PartialCopyCase> {};

TEST_P(PartialCopyTest, KeepsTheBytesBeforeTheFault) {
  const PartialCopyCase& c = GetParam();
  Start();
  SYSTEM_POWER_STATUS_EX2 record = Record(AC_LINE_ONLINE);
  record.BatteryLifePercent = 66;
  record.BatteryVoltage = 0x01020304;
  record.BatteryCurrent = 0x05060708;
  Script(kFrameDoubleWrite, &record, 1, nullptr);
  SYSTEM_POWER_STATUS_EX2 cached{};
  DWORD bytes = 0;
  ASSERT_TRUE(QueryEx2(TRUE, &cached, &bytes));

  BYTE* out = pages_.none() - c.writable;
  std::memset(out, 0xAA, c.writable);
  DWORD update = FALSE;
  bytes = kSentinel;
  SetLastError(kSentinel);
  EXPECT_FALSE(Ioctl(c.code, reinterpret_cast<PBYTE>(&update), 4, out, c.size, &bytes));
  EXPECT_EQ(GetLastError(), kGen);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(std::memcmp(out, &record, c.writable), 0) << "the bytes before the fault";
  ExpectLockFree();
}

INSTANTIATE_TEST_SUITE_P(
    Alignments, PartialCopyTest,
    ::testing::Values(PartialCopyCase{"ex2_8_aligned", kEx2, 56, 40},
                      PartialCopyCase{"ex2_last_word_across", kEx2, 56, 52},
                      PartialCopyCase{"ex2_word_aligned", kEx2, 56, 28},
                      PartialCopyCase{"ex2_odd", kEx2, 56, 27},
                      PartialCopyCase{"status_word_aligned", kStatus, 24, 12},
                      PartialCopyCase{"status_odd", kStatus, 24, 13}),
    CaseName);

// A record that ends right at a no-access page is copied whole: the copy
// into one page writes the record's bytes and nothing past them.
TEST_F(FrameTest, ARecordEndingAtAPageBoundaryIsCopiedWhole) {
  Start();
  SYSTEM_POWER_STATUS_EX2 record = Record(AC_LINE_ONLINE);
  record.BatteryVoltage = 0x01020304;
  Script(kFrameDoubleWrite, &record, 1, nullptr);
  SYSTEM_POWER_STATUS_EX2 cached{};
  DWORD bytes = 0;
  ASSERT_TRUE(QueryEx2(TRUE, &cached, &bytes));

  BYTE* out = pages_.none() - sizeof record;
  std::memset(out, 0xAA, sizeof record);
  DWORD update = FALSE;
  EXPECT_TRUE(Ioctl(kEx2, reinterpret_cast<PBYTE>(&update), 4, out, sizeof record, &bytes));
  EXPECT_EQ(bytes, sizeof record);
  EXPECT_EQ(std::memcmp(out, &record, sizeof record), 0);
  ExpectLockFree();
}

// A status copy waits for a refresh that another thread has half done: the
// lock covers the refresh and the copy, so no reader sees a torn record.
struct LockedCopyCase {
  const char* name;
  DWORD code;
  DWORD size;
};

class LockedCopyTest : public FrameTest, public ::testing::WithParamInterface<LockedCopyCase> {};

struct CachedQuery {
  const FrameTest* test;
  DWORD code;
  DWORD size;
  BYTE out[56] = {};
  std::atomic<bool> returned{false};
  static DWORD WINAPI Run(LPVOID parameter) {
    auto* q = static_cast<CachedQuery*>(parameter);
    DWORD update = FALSE, bytes = 0;
    q->test->Ioctl(q->code, reinterpret_cast<PBYTE>(&update), 4, q->out, q->size, &bytes);
    q->returned = true;
    return 0;
  }
};

TEST_P(LockedCopyTest, CachedQueryWaitsForTheRefreshInProgress) {
  Start();
  SYSTEM_POWER_STATUS_EX2 next = Record(AC_LINE_ONLINE);
  for (std::size_t i = 0; i < sizeof next; ++i) reinterpret_cast<BYTE*>(&next)[i] = BYTE(i + 1);
  HANDLE entered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HoldEvaluate(entered, gate);
  Script(kFrameDoubleSlowWrite, &next, 1, nullptr);

  struct Refresher {
    const FrameTest* test;
    static DWORD WINAPI Run(LPVOID parameter) {
      SYSTEM_POWER_STATUS_EX2 out{};
      DWORD update = TRUE, bytes = 0;
      return static_cast<Refresher*>(parameter)->test->Ioctl(
          BATTERY_IOCTL_GET_STATUS_EX2, reinterpret_cast<PBYTE>(&update), 4,
          reinterpret_cast<PBYTE>(&out), sizeof out, &bytes);
    }
  } refresher{this};
  HANDLE refreshing = CreateThread(nullptr, 0, &Refresher::Run, &refresher, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(entered, kWaitMs), WAIT_OBJECT_0);  // half the record written

  CachedQuery query;
  query.test = this;
  query.code = GetParam().code;
  query.size = GetParam().size;
  HANDLE querying = CreateThread(nullptr, 0, &CachedQuery::Run, &query, 0, nullptr);
  Sleep(100);
  EXPECT_FALSE(query.returned) << "the copy did not wait for DriverLock";
  ASSERT_TRUE(SetEvent(gate));
  ASSERT_EQ(WaitForSingleObject(querying, kWaitMs), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(refreshing, kWaitMs), WAIT_OBJECT_0);
  EXPECT_EQ(std::memcmp(query.out, &next, GetParam().size), 0) << "a torn record";
  HoldEvaluate(nullptr, nullptr);
  for (HANDLE h : {entered, gate, refreshing, querying}) CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(Codes, LockedCopyTest,
                         ::testing::Values(LockedCopyCase{"status", kStatus, 24},
                                           LockedCopyCase{"status_ex2", kEx2, 56}),
                         CaseName);

// ---- usage timer -----------------------------------------------------------

TEST_F(FrameTest, UsageAcrossATickWrap) {
  ceos::SetTickCount(0xFFFFFF00);
  Start();  // the first refresh starts the timer at 0xFFFFFF00
  ceos::Advance(512 * kMs);
  ASSERT_EQ(GetTickCount(), 0x100u);
  EXPECT_EQ(QueryLifetime().info.cmsUsage, 512u);

  Refresh(AC_LINE_ONLINE, 0);  // stops the timer at 0x100
  ceos::Advance(1000 * kMs);
  Lifetime lt = QueryLifetime();
  EXPECT_TRUE(lt.ok);
  EXPECT_EQ(lt.info.cmsUsage, 512u);
  EXPECT_EQ(lt.info.cmsPreviousUsage, 0u);
}

TEST_F(FrameTest, UsageResetAcrossATickWrap) {
  ceos::SetTickCount(0xFFFFFF00);
  Start();  // the first refresh starts the timer at 0xFFFFFF00
  ceos::Advance(512 * kMs);
  ASSERT_EQ(GetTickCount(), 0x100u);
  Refresh(AC_LINE_OFFLINE, 1);  // a change ends the period across the wrap
  Lifetime lt = QueryLifetime();
  EXPECT_EQ(lt.info.cmsPreviousUsage, 512u);
  EXPECT_EQ(lt.info.cmsUsage, 0u);
  ceos::Advance(3 * kMs);
  EXPECT_EQ(QueryLifetime().info.cmsUsage, 3u) << "the new period starts after the wrap";
}

struct Step {
  enum Kind { kAdvance, kRefresh, kWarmUp, kCachedQuery, kResume, kExpect } kind;
  DWORD ms = 0;
  BYTE acLine = 0;
  DWORD changed = 0;
  DWORD usage = 0;
  DWORD previous = 0;
};

Step Wait(DWORD ms) { return {Step::kAdvance, ms}; }
Step RefreshSees(BYTE acLine, DWORD changed) { return {Step::kRefresh, 0, acLine, changed}; }
Step WarmUp() { return {Step::kWarmUp}; }
Step CachedQuery() { return {Step::kCachedQuery}; }
Step Resumed() { return {Step::kResume}; }
Step Expect(DWORD usage, DWORD previous) { return {Step::kExpect, 0, 0, 0, usage, previous}; }

struct TimerCase {
  const char* name;
  std::vector<Step> steps;  // after Init, which starts the timer with both counts 0
};

class UsageTimerTest : public FrameTest, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(UsageTimerTest, LifetimeCounts) {
  Start();
  int index = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    switch (step.kind) {
      case Step::kAdvance:
        ceos::Advance(step.ms * kMs);
        break;
      case Step::kRefresh:
        Refresh(step.acLine, step.changed);
        break;
      case Step::kWarmUp:
        WarmUpRefresh();
        break;
      case Step::kCachedQuery: {
        // The measurement layer would report a change, but is not asked.
        SYSTEM_POWER_STATUS_EX2 record = Record(AC_LINE_ONLINE);
        Script(kFrameDoubleWrite, &record, 1, nullptr);
        SYSTEM_POWER_STATUS_EX2 out{};
        DWORD bytes = 0;
        ASSERT_TRUE(QueryEx2(FALSE, &out, &bytes));
        break;
      }
      case Step::kResume:
        Resume();
        break;
      case Step::kExpect: {
        Lifetime lt = QueryLifetime();
        ASSERT_TRUE(lt.ok);
        EXPECT_EQ(lt.info.cmsUsage, step.usage);
        EXPECT_EQ(lt.info.cmsPreviousUsage, step.previous);
        break;
      }
    }
    ASSERT_FALSE(HasFatalFailure());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, UsageTimerTest,
    ::testing::Values(
        TimerCase{"query_counts_running_stretch_without_stopping",
                  {Wait(7), Expect(7, 0), Wait(3), Expect(10, 0)}},
        TimerCase{"reset_of_5ms_period_sets_previous",
                  {Wait(5), RefreshSees(0, 1), Expect(0, 5), Wait(2), Expect(2, 5)}},
        TimerCase{"reset_of_empty_period_keeps_previous",
                  {Wait(5), RefreshSees(0, 1), RefreshSees(1, 0), RefreshSees(1, 1), Expect(0, 5),
                   Wait(4), Expect(0, 5)}},
        TimerCase{"power_appears_stops_timer",
                  {Wait(5), RefreshSees(1, 0), Wait(10), Expect(5, 0)}},
        TimerCase{"any_non_zero_ac_line_is_external_power",
                  {Wait(5), RefreshSees(2, 0), Wait(10), Expect(5, 0)}},
        TimerCase{"unknown_ac_line_is_external_power",
                  {Wait(5), RefreshSees(AC_LINE_UNKNOWN, 0), Wait(10), Expect(5, 0)}},
        TimerCase{"power_goes_away_starts_timer",
                  {RefreshSees(1, 0), Wait(10), RefreshSees(0, 0), Wait(4), Expect(4, 0)}},
        TimerCase{"power_appears_and_change_in_one_refresh",
                  {Wait(5), RefreshSees(1, 1), Expect(0, 5), Wait(10), Expect(0, 5)}},
        TimerCase{"start_on_running_timer_keeps_start_tick",
                  {RefreshSees(1, 0), Wait(10), Resumed(), Wait(7), RefreshSees(0, 0), Wait(3),
                   Expect(10, 0)}},
        TimerCase{"start_with_reset_on_running_timer_restarts_at_now",
                  {Wait(8), RefreshSees(0, 1), Wait(4), Expect(4, 8)}},
        TimerCase{
            "stop_with_reset_on_running_timer_adds_nothing",
            {RefreshSees(1, 0), Resumed(), Wait(6), RefreshSees(1, 1), Wait(9), Expect(0, 6)}},
        TimerCase{"resume_on_battery_keeps_counting", {Wait(4), Resumed(), Wait(2), Expect(6, 0)}},
        TimerCase{"resume_on_external_power_runs_timer_until_a_change",
                  {RefreshSees(1, 0), Wait(3), Resumed(), Wait(5), Expect(5, 0), RefreshSees(1, 0),
                   Wait(2), Expect(7, 0)}},
        TimerCase{"warm_up_refresh_records_nothing", {Wait(5), WarmUp(), Wait(1), Expect(6, 0)}},
        TimerCase{"query_without_update_records_nothing", {Wait(5), CachedQuery(), Expect(5, 0)}}),
    CaseName);

// ---- last change time ------------------------------------------------------

TEST_F(FrameTest, ReportedChangeStampsTheLocalTimeOfTheRefresh) {
  const SYSTEMTIME boot = ToSystemTime(0, 31203125);
  ceos::SetLocalTimeNow(boot);
  Start();
  EXPECT_TRUE(SameTime(QueryLifetime().info.stLastChange, boot));

  ceos::Advance(1500 * kMs);
  Refresh(AC_LINE_OFFLINE, 0);  // no change reported
  EXPECT_TRUE(SameTime(QueryLifetime().info.stLastChange, boot));

  Refresh(AC_LINE_OFFLINE, 1);
  SYSTEMTIME now{};
  GetLocalTime(&now);
  EXPECT_TRUE(SameTime(QueryLifetime().info.stLastChange, now));
  EXPECT_FALSE(SameTime(now, boot));
}

struct Adjustment {
  DWORD forward;
  DWORD low;
  DWORD high;
};

struct AdjustCase {
  const char* name;
  std::vector<Adjustment> adjustments;
  DWORD expectedLow;
  DWORD expectedHigh;
};

// A stamp whose low half is 0: a multiple of 2^28 ms since 1601, in 2026.
constexpr DWORD kStampHigh = 31203125;

class AdjustLastChangeTest : public FrameTest, public ::testing::WithParamInterface<AdjustCase> {};

TEST_P(AdjustLastChangeTest, ShiftsTheStoredTime) {
  ceos::SetLocalTimeNow(ToSystemTime(0, kStampHigh));
  Start();
  for (const Adjustment& a : GetParam().adjustments) {
    DWORD forward = a.forward;
    FILETIME delta{a.low, a.high};
    SetLastError(kSentinel);
    ASSERT_TRUE(Ioctl(kTime, reinterpret_cast<PBYTE>(&delta), 8, reinterpret_cast<PBYTE>(&forward),
                      4, nullptr));
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(forward, a.forward) << "the direction buffer is only read";
  }
  Lifetime lt = QueryLifetime();
  ASSERT_TRUE(lt.ok);
  EXPECT_TRUE(SameTime(lt.info.stLastChange,
                       ToSystemTime(GetParam().expectedLow, GetParam().expectedHigh)));
}

INSTANTIATE_TEST_SUITE_P(
    CarryAndBorrow, AdjustLastChangeTest,
    ::testing::Values(
        AdjustCase{"forward_high_half_only", {{1, 0, 1}}, 0, kStampHigh + 1},
        AdjustCase{
            "forward_carries_into_high_half", {{1, 0xFFFFFFFF, 0}, {1, 1, 0}}, 0, kStampHigh + 1},
        AdjustCase{"any_non_zero_direction_is_forward", {{0x80000000, 0, 2}}, 0, kStampHigh + 2},
        AdjustCase{"back_borrows_from_high_half", {{0, 1, 0}}, 0xFFFFFFFF, kStampHigh - 1},
        AdjustCase{"back_high_half_only", {{0, 0, 3}}, 0, kStampHigh - 3},
        AdjustCase{"forward_then_back_is_identity",
                   {{1, 0x89ABCDEF, 2}, {0, 0x89ABCDEF, 2}},
                   0,
                   kStampHigh},
        AdjustCase{"zero_delta_changes_nothing", {{1, 0, 0}, {0, 0, 0}}, 0, kStampHigh}),
    CaseName);

TEST_F(FrameTest, ChangeTimeMovedBackToZeroIsStampedAgainAtTheNextRefresh) {
  ceos::SetLocalTimeNow(ToSystemTime(0, kStampHigh));
  Start();
  ceos::Advance(5 * kMs);
  ASSERT_TRUE(NotifyTimeChange(FALSE, 0, kStampHigh));
  EXPECT_TRUE(SameTime(QueryLifetime().info.stLastChange, ToSystemTime(0, 0)));

  WarmUpRefresh();  // reports no change, but nothing is recorded
  SYSTEMTIME now{};
  GetLocalTime(&now);
  Lifetime lt = QueryLifetime();
  EXPECT_TRUE(SameTime(lt.info.stLastChange, now));
  EXPECT_EQ(lt.info.cmsUsage, 0u);
  EXPECT_EQ(lt.info.cmsPreviousUsage, 5u);
}

TEST_F(FrameTest, LifetimeFailsWithTheConversionsErrorButFillsTheBuffer) {
  Start();
  ceos::Advance(9 * kMs);
  ceos::FailNth("FileTimeToSystemTime", 1);
  Lifetime lt = QueryLifetime();
  EXPECT_FALSE(lt.ok);
  EXPECT_NE(lt.error, 0u);
  EXPECT_NE(lt.error, kSentinel);
  EXPECT_EQ(lt.info.cmsUsage, 9u);
  EXPECT_EQ(QueryLifetime().error, 0u) << "the next query succeeds again";
}

// ---- concurrency -----------------------------------------------------------

TEST_F(FrameTest, RefreshesQueriesAndResumesRunTogether) {
  Start();
  SYSTEM_POWER_STATUS_EX2 record = Record(AC_LINE_OFFLINE);
  Script(kFrameDoubleWrite, &record, 1, nullptr);
  constexpr int kThreads = 4;
  constexpr int kCalls = 200;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  std::array<int, kThreads> failures{};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &failures] {
      for (int i = 0; i < kCalls; ++i) {
        SYSTEM_POWER_STATUS_EX2 out{};
        DWORD bytes = 0;
        BATTERY_LIFETIME_INFO info{};
        if (!QueryEx2(i % 2, &out, &bytes) || bytes != 56) ++failures[t];
        if (!Ioctl(kLife, nullptr, 0, reinterpret_cast<PBYTE>(&info), 24, nullptr)) ++failures[t];
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    PowerUp();
    ceos::SignalResume();
    ASSERT_EQ(WaitForSingleObject(resumed_, INFINITE), WAIT_OBJECT_0);
  }
  {
    ceos::ExternalWait waiting;
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(failures, (std::array<int, kThreads>{}));
  EXPECT_EQ(Counters().resume, 20u);
}

// Table cases print as their names when a case fails.
#define FRAME_PRINTS_AS_NAME(Case) \
  [[maybe_unused]] void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
FRAME_PRINTS_AS_NAME(InitFailureCase)
FRAME_PRINTS_AS_NAME(PowerCase)
FRAME_PRINTS_AS_NAME(PriorityCase)
FRAME_PRINTS_AS_NAME(IoctlCase)
FRAME_PRINTS_AS_NAME(ConstantCase)
FRAME_PRINTS_AS_NAME(EvaluationFaultCase)
FRAME_PRINTS_AS_NAME(TimerCase)
FRAME_PRINTS_AS_NAME(AdjustCase)
FRAME_PRINTS_AS_NAME(AlignmentCase)
FRAME_PRINTS_AS_NAME(DeinitFaultCase)
FRAME_PRINTS_AS_NAME(LockedCopyCase)

}  // namespace
