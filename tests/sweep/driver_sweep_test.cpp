// The driver under a failing OS, systematically: for each phase of its life
// (Init, the first complete evaluation with the measurement layer's lazy
// start-up, a backup sampling, Deinit with the unload) and each OS service
// the phase calls, the n-th call of that service fails, for every n the phase
// reaches.  Every such run must end in one of two outcomes:
//   F  a clean failure: the phase reports it (Init returns 0, IOControl
//      FALSE), and leaves nothing behind;
//   A  an absorbed fault: the phase succeeds;
//   E  the phase succeeds, and the resume thread has ended: a wait of its
//      own failed, which ends its loop (retrying would wake it without end);
//      the driver still answers, samples and stops cleanly, and only the
//      usage timer's restart at a resume is lost for the rest of the load;
// and in every case the handle census is back where a fault-free run has it,
// the named mutexes are free for the other drivers, and a retry (Init again)
// or the driver going on (the next sampling turn, a reload) works: the record
// is the one a fault-free run gives.
//
// The table below is the test's data: for each phase and service, the outcome
// of failing its 1st, 2nd, ... call.  A service a phase starts or stops
// calling, or a call count that changes, fails the test until the table says
// so; a new row means a new way for the driver to meet a failing OS.
#include <board/board.h>
#include <ceos/backend.h>
#include <drivers/aclink_client.h>
#include <drivers/driver_module.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../common/driver_under_test.h"

namespace {

// Every service of the host OS and board that can be told to fail, as the
// host lists them: a service that gains a fault hook is swept without a word
// here.  Taken once, so that every run of a phase counts the same services.
const std::vector<std::string>& Services() {
  static const std::vector<std::string> names = ceos::FaultServices();
  return names;
}

enum class Phase { Init, FirstEvaluation, Sampling, Deinit };
const char* Name(Phase p) {
  switch (p) {
    case Phase::Init:
      return "Init";
    case Phase::FirstEvaluation:
      return "first evaluation";
    case Phase::Sampling:
      return "sampling";
    case Phase::Deinit:
      return "Deinit and unload";
  }
  return "?";
}

constexpr DWORD kContext = 1;
constexpr LPCWSTR kActiveKey = L"Drivers\\Active\\01";
constexpr int kWarmUpRefreshes = 19;  // after Init's own, the first of 20
constexpr int kTurnsPerSampling = 101;

// A fresh copy of the driver on a fresh OS and board.
class Driver {
 public:
  Driver() {
    ceos::ResetForTest();
    board::Reset();
    ready_ = CreateEventW(nullptr, TRUE, FALSE, L"SYSTEM/BatteryAPIsReady");
    board::SetInputPin(23, true);  // on battery, not charging, full, no suspend
    board::SetInputPin(65, true);
    for (unsigned pin : {24u, 25u, 26u, 44u}) board::SetInputPin(pin, true);
    std::string error;
    touch_ = drivers::AcLinkClient::Create(2, &error);
    EXPECT_TRUE(touch_ && touch_->Start() == 1) << error;
    Load();
  }
  ~Driver() {
    if (initialised_) library_->Deinit(kContext);
    library_.reset();
    touch_.reset();
  }

  void Load() {
    std::string error;
    library_ =
        drivers::DriverModule::Load(voltmon_test::DriverUnderTest(VOLTMON_LIBRARY_FILE), &error);
    ASSERT_NE(library_, nullptr) << error;
    std::string missing;
    ASSERT_TRUE(library_->BindStreamEntries("BAT", true, &missing)) << missing;
    library_->DllMain(DLL_PROCESS_ATTACH);
    refreshes_ = 0;
  }
  void Unload() { library_.reset(); }
  // A copy that a thread still runs in stays loaded for the rest of the run.
  void Abandon() {
    initialised_ = false;
    (void)library_.release();
  }

  // Init, then a barrier: virtual time moves only once every thread is
  // blocked, so after this Sleep the resume thread has made its start-up
  // calls and waits for a resume.  Its calls thus always count to Init.
  bool Init() {
    initialised_ = library_->Init(kActiveKey) == kContext;
    if (initialised_) refreshes_ = 1;
    Sleep(1);
    return initialised_;
  }
  BOOL Deinit() {
    initialised_ = false;
    return library_->Deinit(kContext);
  }
  // One status call with the update flag; the record, or nothing when it fails.
  bool Refresh(SYSTEM_POWER_STATUS_EX2* record) {
    BOOL flag = TRUE;
    DWORD returned = 0;
    ++refreshes_;
    return library_->IoControl(kContext, BATTERY_IOCTL_GET_STATUS_EX2,
                               reinterpret_cast<PBYTE>(&flag), sizeof flag,
                               reinterpret_cast<PBYTE>(record), sizeof *record, &returned) != FALSE;
  }
  // Refreshes until `count` have been made since Init (Init's own included).
  void RefreshUntil(int count) {
    SYSTEM_POWER_STATUS_EX2 record;
    while (refreshes_ < count) Refresh(&record);
  }
  int Refreshes() const { return refreshes_; }

 private:
  HANDLE ready_ = nullptr;
  std::unique_ptr<drivers::AcLinkClient> touch_;
  std::unique_ptr<drivers::DriverModule> library_;
  bool initialised_ = false;
  int refreshes_ = 0;
};

// The refresh that makes the first complete evaluation, and the one that
// makes the first sampling turn (counting Init's refresh as the first).
constexpr int kFirstEvaluation = 1 + kWarmUpRefreshes + 1;
constexpr int kFirstSampling = kFirstEvaluation + kTurnsPerSampling - 1;

// True when another driver can take both named mutexes right away.
bool MutexesFree() {
  bool free = true;
  drivers::BackgroundDriver other(0, [&free] {
    for (LPCWSTR name : {L"ACLINK_CONTROL", L"MODEMFIFO_CONTROL"}) {
      HANDLE m = CreateMutexW(nullptr, FALSE, name);
      if (m == nullptr) continue;  // nobody made it yet: free
      const DWORD wait = WaitForSingleObject(m, 0);
      if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED)
        ReleaseMutex(m);
      else
        free = false;
      CloseHandle(m);
    }
  });
  other.Join();
  return free;
}

bool SameRecord(const SYSTEM_POWER_STATUS_EX2& a, const SYSTEM_POWER_STATUS_EX2& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// What one run observed.
struct Outcome {
  char outcome = '?';
  std::vector<std::string> faults;             // broken invariants
  std::map<std::string, std::uint64_t> calls;  // calls of each service in the phase
};

struct StopCall {
  Driver* driver;
  BOOL result;
};
DWORD WINAPI StopProc(LPVOID parameter) {
  auto* stop = static_cast<StopCall*>(parameter);
  Sleep(1);  // the watch has set the fault by now: it runs until it sleeps
  stop->result = stop->driver->Deinit();
  return 0;
}

// Where the phase starts: the driver brought to just before it.
void BringTo(Driver& d, Phase phase) {
  if (phase == Phase::Init) return;
  ASSERT_TRUE(d.Init());
  if (phase == Phase::FirstEvaluation) return d.RefreshUntil(kFirstEvaluation - 1);
  if (phase == Phase::Sampling) return d.RefreshUntil(kFirstSampling - 1);
  d.RefreshUntil(kFirstSampling);
}

// The fault-free run: the records and census that every faulted run must
// come back to.
struct Reference {
  SYSTEM_POWER_STATUS_EX2 sampled{};  // the record of a sampling turn
  std::size_t handlesLoaded = 0;      // census with the driver started and sampled
  std::size_t handlesAfter = 0;       // census after Deinit and the unload
  std::size_t sectionsAfter = 0;
};

// True when the driver's resume thread still runs (it is the only thread of
// the driver; it ends in Deinit, or at a failed wait of its own).
bool ResumeThreadRuns() {
  for (const auto& h : ceos::OpenHandles()) {
    DWORD code = 0;
    if (h.kind == "thread" && GetExitCodeThread(h.handle, &code) && code == STILL_ACTIVE)
      return true;
  }
  return false;
}

// Goes on after the phase as the device would: runs to the next sampling
// turn, compares, stops the driver and unloads it.
void Finish(Driver& d, int nextSampling, const Reference& ref, Outcome* run) {
  if (!ResumeThreadRuns()) {
    if (run->outcome == 'A')
      run->outcome = 'E';
    else
      run->faults.push_back("the resume thread has ended");
  }
  SYSTEM_POWER_STATUS_EX2 record{};
  while (d.Refreshes() < nextSampling - 1) d.Refresh(&record);
  if (!d.Refresh(&record)) run->faults.push_back("the sampling turn after the fault fails");
  if (!SameRecord(record, ref.sampled))
    run->faults.push_back("the next sampling turn does not give the fault-free record");
  if (!MutexesFree()) run->faults.push_back("a named mutex is left owned");
  if (ceos::OpenHandleCount() != ref.handlesLoaded)
    run->faults.push_back("handle census " + std::to_string(ceos::OpenHandleCount()) +
                          " instead of " + std::to_string(ref.handlesLoaded));
  if (!d.Deinit()) run->faults.push_back("Deinit failed after the fault");
  d.Unload();
  if (ceos::OpenHandleCount() != ref.handlesAfter)
    run->faults.push_back("after the unload, handle census " +
                          std::to_string(ceos::OpenHandleCount()) + " instead of " +
                          std::to_string(ref.handlesAfter));
}

Reference MakeReference() {
  Reference ref;
  Driver d;
  EXPECT_TRUE(d.Init());
  d.RefreshUntil(kFirstSampling - 1);
  EXPECT_TRUE(d.Refresh(&ref.sampled));
  ref.handlesLoaded = ceos::OpenHandleCount();
  EXPECT_TRUE(d.Deinit());
  d.Unload();
  ref.handlesAfter = ceos::OpenHandleCount();
  ref.sectionsAfter = ceos::LiveCriticalSectionCount();
  return ref;
}

// Which calls fail: the n-th alone, or (a transient fault that lasts) the
// first k.  Neither: no fault, which counts the calls instead.
struct Fault {
  unsigned nth = 0;
  unsigned firstK = 0;
};
void Arm(const std::string& service, Fault fault) {
  if (fault.firstK != 0)
    ceos::FailNext(service, fault.firstK);
  else if (fault.nth != 0)
    ceos::FailNth(service, fault.nth);
}

// One run: the phase with `service` failing as `fault` says.
Outcome RunPhase(Phase phase, const std::string& service, Fault fault, const Reference& ref) {
  Outcome run;
  Driver d;
  BringTo(d, phase);
  std::map<std::string, std::uint64_t> before;
  for (const std::string& s : Services()) before[s] = ceos::CallCount(s);
  const std::size_t handlesBefore = ceos::OpenHandleCount();
  const std::size_t sectionsBefore = ceos::LiveCriticalSectionCount();
  if (phase != Phase::Deinit) Arm(service, fault);

  SYSTEM_POWER_STATUS_EX2 record{};
  switch (phase) {
    case Phase::Init: {
      const bool ok = d.Init();
      run.outcome = ok ? 'A' : 'F';
      ceos::ClearFaults();
      for (const std::string& s : Services()) run.calls[s] = ceos::CallCount(s) - before[s];
      if (!ok) {
        if (ceos::OpenHandleCount() != handlesBefore)
          run.faults.push_back("a failed Init leaves handles open");
        if (ceos::LiveCriticalSectionCount() != sectionsBefore)
          run.faults.push_back("a failed Init leaves DriverLock initialised");
        if (!d.Init()) run.faults.push_back("Init again after the failure fails");
      }
      Finish(d, kFirstSampling, ref, &run);
      break;
    }
    case Phase::FirstEvaluation:
    case Phase::Sampling: {
      const bool ok = d.Refresh(&record);
      run.outcome = ok ? 'A' : 'F';
      ceos::ClearFaults();
      for (const std::string& s : Services()) run.calls[s] = ceos::CallCount(s) - before[s];
      // A failed lazy start-up is retried at the next sampling turn at the
      // latest, and a failed sampling is taken again one round later.
      Finish(d, phase == Phase::Sampling ? kFirstSampling + kTurnsPerSampling : kFirstSampling, ref,
             &run);
      break;
    }
    case Phase::Deinit: {
      // Deinit on a thread of its own, so that one that never returns is seen
      // as such instead of hanging the test.  The watch uses only calls that
      // cannot be made to fail (Sleep, GetExitCodeThread), so the counts are
      // the driver's own; a minute of virtual time passes only while every
      // other thread is blocked.
      StopCall stop{&d, FALSE};
      HANDLE thread = CreateThread(nullptr, 0, StopProc, &stop, 0, nullptr);
      if (thread == nullptr) {
        run.faults.push_back("cannot start the thread that stops the driver");
        return run;
      }
      for (const std::string& s : Services()) before[s] = ceos::CallCount(s);
      Arm(service, fault);
      DWORD code = STILL_ACTIVE;
      for (int i = 0; i < 6000 && GetExitCodeThread(thread, &code) && code == STILL_ACTIVE; ++i)
        Sleep(10);
      if (code == STILL_ACTIVE) {
        run.outcome = 'H';
        run.faults.push_back("Deinit never returns");
        ceos::ClearFaults();
        d.Abandon();  // its threads are still in it: never unload it
        return run;
      }
      CloseHandle(thread);
      const BOOL result = stop.result;
      run.outcome = result ? 'A' : 'F';
      ceos::ClearFaults();
      for (const std::string& s : Services()) run.calls[s] = ceos::CallCount(s) - before[s];
      bool threadLeft = false;
      for (const auto& h : ceos::OpenHandles()) threadLeft |= h.kind == "thread";
      if (threadLeft) run.faults.push_back("a thread of the driver is still open after Deinit");
      if (ceos::LiveCriticalSectionCount() != ref.sectionsAfter)
        run.faults.push_back("DriverLock is not deleted");
      d.Unload();
      if (ceos::OpenHandleCount() != ref.handlesAfter)
        run.faults.push_back("after the unload, handle census " +
                             std::to_string(ceos::OpenHandleCount()) + " instead of " +
                             std::to_string(ref.handlesAfter));
      // The device manager loads the driver again: it must start and work.
      d.Load();
      if (!d.Init()) {
        run.faults.push_back("Init of a reloaded copy fails");
        break;
      }
      d.RefreshUntil(kFirstSampling - 1);
      if (!d.Refresh(&record) || !SameRecord(record, ref.sampled))
        run.faults.push_back("a reloaded copy does not give the fault-free record");
      break;
    }
  }
  return run;
}

struct Row {
  Phase phase;
  const char* service;
  const char* outcomes;  // the n-th call alone failing, for n = 1, 2, ...
  const char* runs;      // the first k calls failing, for k = 2 ... count + 2
  // Non-empty: a driver fault that this row shows and that is being mended;
  // its broken invariants are reported, not failed.
  const char* known = "";
};

// clang-format off
const Row kTable[] = {
    // Init: the ready event, DriverLock, ResumeEvent, the resume thread and
    // its priority from the active key, then the first refresh, which starts
    // the measurement layer (GPIO and AC97 views, the AC-link and its timer
    // view, "ACLINK_CONTROL" and "MODEMFIFO_CONTROL"; what fails there is
    // retried at the next sampling turn) and stamps the change time.
    {Phase::Init, "CeSetThreadPriority", "A", "AA"},
    {Phase::Init, "CreateEventW", "F", "FF"},
    {Phase::Init, "CreateMutexW", "AA", "AAA"},
    {Phase::Init, "CreateThread", "F", "FF"},
    {Phase::Init, "OpenDeviceKey", "A", "AA"},
    {Phase::Init, "OpenEventW", "F", "FF"},
    {Phase::Init, "SetEvent", "A", "AA"},
    {Phase::Init, "SystemTimeToFileTime", "A", "AA"},
    {Phase::Init, "VirtualAlloc", "AAAA", "AAAAA"},
    {Phase::Init, "VirtualCopy", "AAAA", "AAAAA"},
    // The resume thread's first wait: its failure ends the thread.
    {Phase::Init, "WaitForSingleObject", "E", "EE"},
    // The first complete evaluation: only the change time is stamped.
    {Phase::FirstEvaluation, "SystemTimeToFileTime", "A", "AA"},
    // A sampling turn: "MODEMFIFO_CONTROL" around it, "ACLINK_CONTROL" around
    // each codec access (a failed release is retried), the delay's timer
    // view mapped at its first use.
    {Phase::Sampling, "ReleaseMutex", "AAAA", "AAAAA"},
    {Phase::Sampling, "SystemTimeToFileTime", "A", "AA"},
    {Phase::Sampling, "VirtualAlloc", "A", "AA"},
    {Phase::Sampling, "VirtualCopy", "A", "AA"},
    {Phase::Sampling, "WaitForSingleObject", "AAAA", "AAAAA"},
    // Deinit: the resume thread told to stop and waited for, each retried
    // until it works.
    {Phase::Deinit, "SetEvent", "A", "AA"},
    {Phase::Deinit, "WaitForSingleObject", "A", "AA"},
};
// clang-format on

class DriverSweep : public ::testing::TestWithParam<Phase> {};

TEST_P(DriverSweep, EveryFailingCallEndsCleanOrAbsorbed) {
  const Phase phase = GetParam();
  const Reference ref = MakeReference();
  ASSERT_GT(ref.handlesLoaded, 0u);

  // The calls the phase makes without a fault.
  const Outcome counting = RunPhase(phase, "", Fault{}, ref);
  for (const auto& f : counting.faults) ADD_FAILURE() << Name(phase) << " without a fault: " << f;

  std::map<std::string, const Row*> rows;
  for (const Row& row : kTable)
    if (row.phase == phase) rows[row.service] = &row;
  // A row whose service the host does not list would never be swept.
  for (const auto& [service, row] : rows) {
    EXPECT_NE(std::find(Services().begin(), Services().end(), service), Services().end())
        << Name(phase) << ": the table lists " << service << ", which the host cannot fail";
  }

  std::ostringstream table;  // the observed table, to paste when it changes
  for (const std::string& service : Services()) {
    const std::uint64_t calls = counting.calls.at(service);
    const auto row = rows.find(service);
    if (calls == 0) {
      EXPECT_EQ(row, rows.end()) << Name(phase) << " no longer calls " << service;
      continue;
    }
    std::string observed;
    std::string observedRuns;
    std::vector<std::string> problems;
    for (unsigned n = 1; n <= calls; ++n) {
      const Outcome run = RunPhase(phase, service, Fault{n, 0}, ref);
      observed += run.outcome;
      for (const auto& f : run.faults) problems.push_back("call " + std::to_string(n) + ": " + f);
    }
    // Two runs longer than the phase's own calls: a retry loop meets them.
    for (unsigned k = 2; k <= calls + 2; ++k) {
      const Outcome run = RunPhase(phase, service, Fault{0, k}, ref);
      observedRuns += run.outcome;
      for (const auto& f : run.faults)
        problems.push_back("calls 1 to " + std::to_string(k) + ": " + f);
    }
    table << "    {Phase::"
          << (phase == Phase::Init              ? "Init"
              : phase == Phase::FirstEvaluation ? "FirstEvaluation"
              : phase == Phase::Sampling        ? "Sampling"
                                                : "Deinit")
          << ", \"" << service << "\", \"" << observed << "\", \"" << observedRuns << "\"},\n";
    if (row == rows.end())
      ADD_FAILURE() << Name(phase) << " calls " << service << " " << calls
                    << " times, which the table does not list (outcomes " << observed << ")";
    else
      EXPECT_EQ(observed + " / " + observedRuns,
                std::string(row->second->outcomes) + " / " + row->second->runs)
          << Name(phase) << ", " << service << " (n-th call alone / first k calls)";
    const bool known = row != rows.end() && row->second->known[0] != 0;
    if (known && problems.empty())
      std::printf("%s, %s: the known fault (%s) no longer shows; drop the mark\n", Name(phase),
                  service.c_str(), row->second->known);
    for (const auto& p : problems) {
      if (known)
        std::printf("known (%s): %s, %s %s\n", row->second->known, Name(phase), service.c_str(),
                    p.c_str());
      else
        ADD_FAILURE() << Name(phase) << ", " << service << " " << p;
    }
  }
  std::printf("observed outcomes of %s:\n%s", Name(phase), table.str().c_str());
}

INSTANTIATE_TEST_SUITE_P(Phases, DriverSweep,
                         ::testing::Values(Phase::Init, Phase::FirstEvaluation, Phase::Sampling,
                                           Phase::Deinit),
                         [](const auto& info) {
                           switch (info.param) {
                             case Phase::Init:
                               return std::string("Init");
                             case Phase::FirstEvaluation:
                               return std::string("FirstEvaluation");
                             case Phase::Sampling:
                               return std::string("Sampling");
                             case Phase::Deinit:
                               return std::string("Deinit");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
