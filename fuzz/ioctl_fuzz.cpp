// IOControl under hostile callers: every code, exact and wrong lengths, and
// pointers that are null, valid at any alignment, inside a no-access guard
// page, read-only, straddling into a guard page or out of a read-only one, or
// aliasing each other; interleaved with resumes, re-initialisations, GPIO
// changes and time passing.
//
// After every call the harness checks what the battery API relies on:
//  - result and last error are the ones the failure table gives for these
//    arguments (a model of the table below, from the memory the call may
//    touch);
//  - no byte outside the output buffer and the byte count changed, and what
//    changed holds the answer (the record a clean call returns, the constant,
//    the lifetime);
//  - DriverLock is free: another thread can make a call;
//  - the handle census is back at its baseline.
//
// One copy of the real driver is loaded for the whole run and never unloaded
// (libFuzzer keeps the coverage counters of every module it has seen), as the
// device manager loads a driver file (drivers::DriverModule): the native
// library this tree builds (harness ioctl) or, in a build where PE code runs,
// the device build's voltmon.dll (harness ioctl_pe).  The PE's own code has
// no coverage counters (the device build's compiler adds none); what guides
// the fuzzer there is the coverage of this harness's model of the answers
// and of the host OS calls the driver makes, and every call is checked as
// for the native build.
#include <board/board.h>
#include <ceos/backend.h>
#include <drivers/aclink_client.h>
#include <drivers/driver_module.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"

namespace {

constexpr std::uint64_t kMs = 1000000;
constexpr DWORD kContext = 1;
constexpr LPCWSTR kActiveKey = L"Drivers\\Active\\01";

// ---- caller memory -----------------------------------------------------------
// Seven pages: a guard, two read-write, a guard, a read-only one, a
// read-write one and another guard.  Pointers are made to land anywhere in
// and around them; the outer guards keep a pointer made near another one from
// reaching memory that is not the caller's.
constexpr std::size_t kPage = 4096;
constexpr std::size_t kPages = 7;
enum PageKind { kNone, kReadOnly, kReadWrite };
constexpr PageKind kPageKinds[kPages] = {kNone,     kReadWrite, kReadWrite, kNone,
                                         kReadOnly, kReadWrite, kNone};

struct Arena {
  std::uint8_t* base = nullptr;

  bool Init() {
    void* p =
        mmap(nullptr, kPages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    base = static_cast<std::uint8_t*>(p);
    for (std::size_t i = 0; i < kPages * kPage; ++i) base[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t page = 0; page < kPages; ++page) {
      int prot = kPageKinds[page] == kReadWrite  ? PROT_READ | PROT_WRITE
                 : kPageKinds[page] == kReadOnly ? PROT_READ
                                                 : PROT_NONE;
      if (mprotect(base + page * kPage, kPage, prot) != 0) return false;
    }
    return true;
  }
  PageKind KindAt(std::uintptr_t address) const {
    const auto start = reinterpret_cast<std::uintptr_t>(base);
    if (address < start || address >= start + kPages * kPage) return kNone;
    return kPageKinds[(address - start) / kPage];
  }
  bool Readable(const void* p, std::size_t n) const {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    for (std::size_t i = 0; i < n; ++i)
      if (KindAt(a + i) == kNone) return false;
    return true;
  }
  // Bytes from p on that a byte-by-byte writer gets through before it faults.
  std::size_t WritablePrefix(const void* p, std::size_t n) const {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    std::size_t i = 0;
    while (i < n && KindAt(a + i) == kReadWrite) ++i;
    return i;
  }
  bool Writable(const void* p, std::size_t n) const { return WritablePrefix(p, n) == n; }
  // Index into a snapshot of the whole arena, or -1 outside it.
  long Index(const void* p) const {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    const auto start = reinterpret_cast<std::uintptr_t>(base);
    return a >= start && a < start + kPages * kPage ? static_cast<long>(a - start) : -1;
  }
  // The accessible bytes (unreadable ones read as 0 in the copy).
  std::vector<std::uint8_t> Snapshot() const {
    std::vector<std::uint8_t> bytes(kPages * kPage, 0);
    for (std::size_t page = 0; page < kPages; ++page)
      if (kPageKinds[page] != kNone)
        std::memcpy(bytes.data() + page * kPage, base + page * kPage, kPage);
    return bytes;
  }
};

// ---- the input ----------------------------------------------------------------
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  bool Empty() const { return n_ == 0; }
  std::uint8_t U8() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  std::uint16_t U16() { return static_cast<std::uint16_t>(U8() | (U8() << 8)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(U16() | (std::uint32_t{U16()} << 16)); }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

// ---- the driver and its surroundings -------------------------------------------
struct Rig {
  Arena arena;
  std::unique_ptr<drivers::DriverModule> library;
  std::unique_ptr<drivers::AcLinkClient> touch;
  HANDLE ready = nullptr;
  // The other battery-API thread: makes one clean cached status call when
  // asked, which both proves DriverLock free and gives the record to compare.
  HANDLE go = nullptr;
  HANDLE done = nullptr;
  HANDLE worker = nullptr;
  BYTE record[sizeof(SYSTEM_POWER_STATUS_EX2)] = {};
  BOOL workerResult = FALSE;
  std::size_t baselineHandles = 0;
};

Rig* gRig = nullptr;

DWORD WINAPI WorkerProc(LPVOID) {
  for (;;) {
    if (WaitForSingleObject(gRig->go, INFINITE) != WAIT_OBJECT_0) return 1;
    BOOL flag = FALSE;
    DWORD returned = 0;
    gRig->workerResult = gRig->library->IoControl(kContext, BATTERY_IOCTL_GET_STATUS_EX2,
                                                  reinterpret_cast<PBYTE>(&flag), sizeof flag,
                                                  gRig->record, sizeof gRig->record, &returned) &&
                         returned == sizeof gRig->record;
    SetEvent(gRig->done);
  }
}

// A clean call from the other thread; fails the run if it cannot get in
// (DriverLock left held) within a generous stretch of virtual time.
const BYTE* CleanRecord() {
  SetEvent(gRig->go);
  const DWORD wait = WaitForSingleObject(gRig->done, 10000);
  FUZZ_CHECK(wait == WAIT_OBJECT_0, "another thread could not make a call: DriverLock held");
  FUZZ_CHECK(gRig->workerResult, "a clean cached status call failed");
  return gRig->record;
}

void SetPins(std::uint8_t bits) {
  board::SetInputPin(23, (bits & 1) == 0);  // external power when low
  board::SetInputPin(65, (bits & 2) == 0);  // charging when low
  board::SetInputPin(24, (bits & 4) != 0);
  board::SetInputPin(25, (bits & 8) != 0);
  board::SetInputPin(26, (bits & 16) != 0);
  board::SetInputPin(44, (bits & 0x60) != 0x60);  // suspend request, rarely
}

DWORD Refresh(bool update) {
  BOOL flag = update ? TRUE : FALSE;
  BYTE record[sizeof(SYSTEM_POWER_STATUS_EX2)];
  DWORD returned = 0;
  gRig->library->IoControl(kContext, BATTERY_IOCTL_GET_STATUS_EX2, reinterpret_cast<PBYTE>(&flag),
                           sizeof flag, record, sizeof record, &returned);
  return returned;
}

void Setup() {
  gRig = new Rig;  // lives as long as the process: the driver stays loaded
  Rig& r = *gRig;
  FUZZ_CHECK(r.arena.Init(), "cannot map the caller memory");
  ceos::ResetForTest();
  board::Reset();
  r.ready = CreateEventW(nullptr, TRUE, FALSE, L"SYSTEM/BatteryAPIsReady");
  FUZZ_CHECK(r.ready != nullptr, "no ready event");
  SetPins(0x1C);  // on battery, not charging, full
  std::string error;
  r.touch = drivers::AcLinkClient::Create(2, &error);
  FUZZ_CHECK(r.touch != nullptr && r.touch->Start() == 1, "touch panel: %s", error.c_str());
  r.library = drivers::DriverModule::Load(VOLTMON_LIBRARY_FILE, &error);
  FUZZ_CHECK(r.library != nullptr, "%s", error.c_str());
  std::string missing;
  FUZZ_CHECK(r.library->BindStreamEntries("BAT", true, &missing), "no %s", missing.c_str());
  FUZZ_CHECK(r.library->HasDllMain() && r.library->HasIoControl() && r.library->HasPowerHandlers(),
             "an export is missing");
  r.library->DllMain(DLL_PROCESS_ATTACH);
  FUZZ_CHECK(r.library->Init(kActiveKey) == kContext, "Init failed");
  // Past the warm-up and through the first backup sampling, so that the
  // measurement layer's lazy start-up (views, AC-link, mutex) is behind us.
  for (int i = 0; i < 19 + 101; ++i)
    FUZZ_CHECK(Refresh(true) == sizeof(SYSTEM_POWER_STATUS_EX2), "warm-up refresh %d failed", i);
  r.go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  r.done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  r.worker = CreateThread(nullptr, 0, WorkerProc, nullptr, 0, nullptr);
  FUZZ_CHECK(r.go && r.done && r.worker, "cannot start the second caller");
  CleanRecord();
  r.baselineHandles = ceos::OpenHandleCount();
}

void CheckCensus(const char* after) {
  const std::size_t now = ceos::OpenHandleCount();
  FUZZ_CHECK(now == gRig->baselineHandles, "%zu handles open after %s, %zu at the start", now,
             after, gRig->baselineHandles);
}

// ---- one call ---------------------------------------------------------------------
constexpr DWORD kCodes[] = {
    BATTERY_IOCTL_GET_STATUS,
    BATTERY_IOCTL_GET_STATUS_EX2,
    BATTERY_IOCTL_GET_LIFETIME_INFO,
    BATTERY_IOCTL_GET_LEVELS,
    BATTERY_IOCTL_SUPPORTS_CHANGE_NOTIFICATION,
    BATTERY_IOCTL_NOTIFY_TIME_CHANGE,
};

struct Layout {  // the one length each buffer must have, 0: not used
  DWORD in;
  DWORD out;
  bool bytesReturned;
};
Layout LayoutOf(DWORD code) {
  switch (code) {
    case BATTERY_IOCTL_GET_STATUS:
      return {4, 24, true};
    case BATTERY_IOCTL_GET_STATUS_EX2:
      return {4, 56, true};
    case BATTERY_IOCTL_GET_LIFETIME_INFO:
      return {0, 24, false};
    case BATTERY_IOCTL_GET_LEVELS:
    case BATTERY_IOCTL_SUPPORTS_CHANGE_NOTIFICATION:
      return {0, 4, true};
    case BATTERY_IOCTL_NOTIFY_TIME_CHANGE:
      return {8, 4, false};
    default:
      return {0, 0, false};
  }
}

DWORD PickCode(Input& in) {
  const std::uint8_t c = in.U8();
  if (c < 216) return kCodes[c % 6];
  if (c < 236) return BATTERY_IOCTL_GET_STATUS + 0x18;  // the next function number, 0x106
  return in.U32();
}

DWORD PickLength(Input& in, DWORD right) {
  const std::uint8_t c = in.U8();
  if (c < 200) return right;
  static constexpr DWORD kWrong[] = {0, 1, 3, 4, 8, 23, 24, 25, 55, 56, 57, 60, 0xFFFFFFFFu};
  if (c < 250) return kWrong[c % (sizeof kWrong / sizeof kWrong[0])];
  return in.U32();
}

std::uint8_t* PickPointer(Input& in, std::uint8_t* previous) {
  std::uint8_t* base = gRig->arena.base + kPage;  // the first read-write page
  switch (in.U8() % 10) {
    case 0:
      return nullptr;
    case 1:
    case 2:
    case 3:
      return base + in.U16() % (2 * kPage);  // read-write, any alignment
    case 4:
      return base + 2 * kPage - 1 - in.U8() % 64;  // into the guard page
    case 5:
      return base + 2 * kPage + in.U8();  // inside the guard page
    case 6:
      return base + 3 * kPage + in.U16() % kPage;  // read-only
    case 7:
      return base + 4 * kPage - 1 - in.U8() % 64;  // read-only into read-write
    case 8:
      return base + 5 * kPage - 1 - in.U8() % 64;  // read-write into the last guard
    default:  // near the other pointer (aliasing it), or just above null
      return reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(previous) +
                                             in.U8() % 64 - 32);
  }
}

void Fill(void* p, std::size_t n, Input& in) {
  auto* bytes = static_cast<std::uint8_t*>(p);
  for (std::size_t i = 0;
       i < n && gRig->arena.KindAt(reinterpret_cast<std::uintptr_t>(bytes + i)) == kReadWrite; ++i)
    bytes[i] = in.U8();
}

void PutDword(std::vector<std::uint8_t>& image, const Arena& arena, const void* p, DWORD value,
              std::size_t bytes) {
  const long at = arena.Index(p);
  for (std::size_t i = 0; i < bytes; ++i)
    image[static_cast<std::size_t>(at) + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void Call(Input& in) {
  Rig& r = *gRig;
  const Arena& arena = r.arena;
  const DWORD code = PickCode(in);
  const Layout layout = LayoutOf(code);
  std::uint8_t* inBuffer = PickPointer(in, nullptr);
  std::uint8_t* outBuffer = PickPointer(in, inBuffer);
  auto* bytesReturned = reinterpret_cast<PDWORD>(PickPointer(in, outBuffer));
  const DWORD inLength = PickLength(in, layout.in != 0 ? layout.in : in.U8() % 64);
  const DWORD outLength = PickLength(in, layout.out != 0 ? layout.out : in.U8() % 64);
  // Input values: the update flag, or the delta and direction.
  if (in.U8() & 1) Fill(inBuffer, 8, in);
  if (code == BATTERY_IOCTL_NOTIFY_TIME_CHANGE && (in.U8() & 1)) Fill(outBuffer, 4, in);

  // The outcome the failure table gives.
  const bool known = layout.out != 0;
  const bool argsOk = known && outBuffer != nullptr && outLength == layout.out &&
                      (layout.in == 0 || (inBuffer != nullptr && inLength == layout.in)) &&
                      (!layout.bytesReturned || bytesReturned != nullptr);
  const bool isStatus = code == BATTERY_IOCTL_GET_STATUS || code == BATTERY_IOCTL_GET_STATUS_EX2;
  const bool isConstant =
      code == BATTERY_IOCTL_GET_LEVELS || code == BATTERY_IOCTL_SUPPORTS_CHANGE_NOTIFICATION;
  const bool isNotify = code == BATTERY_IOCTL_NOTIFY_TIME_CHANGE;
  const bool isLifetime = code == BATTERY_IOCTL_GET_LIFETIME_INFO;

  const std::vector<std::uint8_t> before = arena.Snapshot();
  SetLastError(0xDEADBEEF);
  const BOOL result =
      r.library->IoControl(kContext, code, inBuffer, inLength, outBuffer, outLength, bytesReturned);
  const DWORD error = GetLastError();
  const std::vector<std::uint8_t> after = arena.Snapshot();

  const BYTE* record = CleanRecord();
  std::vector<std::uint8_t> expected = before;
  // Bytes whose value may be either the old or the new one: a byte count that
  // straddles into memory it cannot write may or may not have its first bytes
  // stored before the fault.
  std::vector<bool> either(before.size(), false);
  DWORD status = ERROR_INVALID_PARAMETER;
  if (!known) {
    status = ERROR_NOT_SUPPORTED;
  } else if (!argsOk) {
    status = ERROR_INVALID_PARAMETER;
  } else if (isStatus) {
    if (arena.Readable(inBuffer, 4)) {
      const std::size_t written = arena.WritablePrefix(outBuffer, layout.out);
      for (std::size_t i = 0; i < written; ++i)
        expected[static_cast<std::size_t>(arena.Index(outBuffer)) + i] = record[i];
      const bool copied = written == layout.out;
      if (arena.Writable(bytesReturned, 4)) {
        PutDword(expected, arena, bytesReturned, copied ? layout.out : 0, 4);
        status = copied ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
      } else {
        const std::size_t prefix = arena.WritablePrefix(bytesReturned, 4);
        for (std::size_t i = 0; i < prefix; ++i)
          either[static_cast<std::size_t>(arena.Index(bytesReturned)) + i] = true;
        status = ERROR_INVALID_PARAMETER;
      }
    }
  } else if (isConstant) {
    const DWORD value = code == BATTERY_IOCTL_GET_LEVELS ? DWORD{0x00030003} : DWORD{0};
    const std::size_t written = arena.WritablePrefix(outBuffer, 4);
    if (written > 0) PutDword(expected, arena, outBuffer, value, written);
    if (written == 4) {
      if (arena.Writable(bytesReturned, 4)) {
        PutDword(expected, arena, bytesReturned, 4, 4);
        status = ERROR_SUCCESS;
      } else {
        const std::size_t prefix = arena.WritablePrefix(bytesReturned, 4);
        for (std::size_t i = 0; i < prefix; ++i)
          either[static_cast<std::size_t>(arena.Index(bytesReturned)) + i] = true;
      }
    }
  } else if (isNotify) {
    if (arena.Readable(inBuffer, 8) && arena.Readable(outBuffer, 4)) status = ERROR_SUCCESS;
  } else if (isLifetime) {
    BYTE info[24] = {};
    SetLastError(0);
    const BOOL ok = r.library->IoControl(kContext, code, nullptr, 0, info, sizeof info, nullptr);
    const DWORD infoStatus = ok ? ERROR_SUCCESS : GetLastError();
    const std::size_t written = arena.WritablePrefix(outBuffer, 24);
    const long at = arena.Index(outBuffer);
    for (std::size_t i = 0; i < written; ++i) {
      // The usage count runs on (it includes the stretch since the timer
      // started), so it may have moved between the two calls.
      if (i >= 16 && i < 20)
        either[static_cast<std::size_t>(at) + i] = true;
      else
        expected[static_cast<std::size_t>(at) + i] = info[i];
    }
    status = written == 24 ? infoStatus : ERROR_INVALID_PARAMETER;
  }

  FUZZ_CHECK(error == status && (result != FALSE) == (status == ERROR_SUCCESS),
             "code 0x%08X in %p/%u out %p/%u count %p: returned %d with error %u, expected %u",
             code, static_cast<void*>(inBuffer), inLength, static_cast<void*>(outBuffer), outLength,
             static_cast<void*>(bytesReturned), result, error, status);
  // The byte loop only when something differs: it is the hot spot otherwise.
  const bool differs = std::memcmp(after.data(), expected.data(), after.size()) != 0;
  for (std::size_t i = 0; differs && i < after.size(); ++i) {
    if (after[i] == expected[i]) continue;
    FUZZ_CHECK(either[i],
               "code 0x%08X in %p out %p count %p: byte at arena offset %zu is 0x%02X, expected "
               "0x%02X (was 0x%02X)",
               code, static_cast<void*>(inBuffer), static_cast<void*>(outBuffer),
               static_cast<void*>(bytesReturned), i, after[i], expected[i], before[i]);
  }
  CheckCensus("a call");
}

// ---- the other things that happen to a driver ----------------------------------------
void Resume() {
  gRig->library->PowerDown(kContext);
  gRig->library->PowerUp(kContext);
  ceos::SignalResume();
}

void Reinitialise() {
  Rig& r = *gRig;
  FUZZ_CHECK(r.library->Deinit(kContext), "Deinit failed");
  FUZZ_CHECK(r.library->Init(kActiveKey) == kContext, "Init after Deinit failed");
  CheckCensus("Deinit and Init");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // libFuzzer's own SIGSEGV handler would take the faults the driver's guards
  // are there to catch; the sanitizer still reports a fault outside a guard.
  static std::vector<char*> args;
  static char noSegv[] = "-handle_segv=0";
  static char noBus[] = "-handle_bus=0";
  // No leak check between inputs: a re-initialisation ends a resume thread
  // whose last frees (its start record) may come after the input has
  // returned, and the thousands of resume threads of a run make the kernel's
  // thread ids wrap, by which LeakSanitizer finds a thread.  The driver
  // allocates nothing, what it holds the handle census checks after every
  // step, and the check at exit stays on.
  static char noLeaks[] = "-detect_leaks=0";
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, {noSegv, noBus, noLeaks});
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size() - 1);
  *argv = args.data();
  Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  SetPins(0x1C);
  ceos::ClearPowerRequests();
  for (int step = 0; step < 64 && !in.Empty(); ++step) {
    const std::uint8_t op = in.U8();
    if (op < 200) {
      Call(in);
    } else if (op < 215) {
      Resume();
    } else if (op < 235) {
      SetPins(in.U8());
    } else if (op < 245) {
      ceos::Advance(in.U8() * 10 * kMs);
    } else {
      Reinitialise();
    }
  }
  return 0;
}
