// Power and HAL services: power-on events, system power-state requests, the
// HAL's control call (restart) and the DLL entry helper.
//
// The OS only records what was asked; the simulated device's power manager
// and restart logic act on it through the handlers it installs.  Handlers run
// on the caller's thread, outside every OS lock.
#include "internal.h"

namespace ceos::detail {
namespace {

struct Power {
  std::mutex m;
  std::vector<std::shared_ptr<Object>> powerOnEvents;  // set at the next resume
  std::vector<ceos::PowerRequest> requests;
  std::function<DWORD(const ceos::PowerRequest&)> powerHandler;
  unsigned reboots = 0;
  std::function<void()> rebootHandler;
};

Power& P() {
  static Power* p = new Power;
  return *p;
}

}  // namespace

void ResetPower() {
  Power& p = P();
  std::vector<std::shared_ptr<Object>> events;
  std::function<DWORD(const ceos::PowerRequest&)> power;
  std::function<void()> reboot;
  {
    std::lock_guard<std::mutex> lock(p.m);
    events.swap(p.powerOnEvents);
    p.requests.clear();
    power.swap(p.powerHandler);
    p.reboots = 0;
    reboot.swap(p.rebootHandler);
  }
}

}  // namespace ceos::detail

using namespace ceos::detail;

extern "C" BOOL WINAPI CeSetPowerOnEvent(HANDLE event) {
  Self();
  if (CEOS_SHOULD_FAIL("CeSetPowerOnEvent")) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::shared_ptr<Object> object = Lookup(event);
  if (!object || object->kind != Kind::Event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(P().m);
  for (const auto& pending : P().powerOnEvents) {
    if (pending == object) return TRUE;  // one setting per resume, however often it is asked
  }
  P().powerOnEvents.push_back(std::move(object));
  return TRUE;
}

extern "C" DWORD WINAPI SetSystemPowerState(LPCWSTR state, DWORD stateFlags, DWORD options) {
  Self();
  if (CEOS_SHOULD_FAIL("SetSystemPowerState")) return ERROR_GEN_FAILURE;
  ceos::PowerRequest request{state != nullptr ? std::wstring(state) : std::wstring(), stateFlags,
                             options, ceos::NowNs()};
  std::function<DWORD(const ceos::PowerRequest&)> handler;
  {
    std::lock_guard<std::mutex> lock(P().m);
    P().requests.push_back(request);
    handler = P().powerHandler;
  }
  return handler ? handler(request) : ERROR_SUCCESS;
}

extern "C" BOOL WINAPI KernelIoControl(DWORD code, LPVOID, DWORD, LPVOID, DWORD,
                                       LPDWORD bytesReturned) {
  Self();
  if (CEOS_SHOULD_FAIL("KernelIoControl")) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  if (code != IOCTL_HAL_REBOOT) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(P().m);
    ++P().reboots;
    handler = P().rebootHandler;
  }
  if (bytesReturned != nullptr) *bytesReturned = 0;
  TraceWrite("restart");
  if (handler) handler();
  // The device restarts here: a program's run does not go on past the call.
  EndProgramIfRunning("restart");
  return TRUE;
}

extern "C" BOOL WINAPI DisableThreadLibraryCalls(HMODULE module) {
  Self();
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;  // the host's loader sends no thread notifications anyway
}

namespace ceos {

std::vector<PowerRequest> PowerRequests() {
  std::lock_guard<std::mutex> lock(P().m);
  return P().requests;
}

void ClearPowerRequests() {
  std::lock_guard<std::mutex> lock(P().m);
  P().requests.clear();
}

void SetPowerStateHandler(std::function<DWORD(const PowerRequest&)> handler) {
  std::lock_guard<std::mutex> lock(P().m);
  P().powerHandler = std::move(handler);
}

void SignalResume() {
  std::vector<std::shared_ptr<detail::Object>> events;
  {
    std::lock_guard<std::mutex> lock(P().m);
    events.swap(P().powerOnEvents);
  }
  std::lock_guard<std::mutex> lock(detail::Big());
  for (const auto& event : events) detail::SetEventObject(event.get());
}

std::size_t PendingPowerOnEvents() {
  std::lock_guard<std::mutex> lock(P().m);
  return P().powerOnEvents.size();
}

unsigned RebootRequests() {
  std::lock_guard<std::mutex> lock(P().m);
  return P().reboots;
}

void ClearRebootRequests() {
  std::lock_guard<std::mutex> lock(P().m);
  P().reboots = 0;
}

void SetRebootHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(P().m);
  P().rebootHandler = std::move(handler);
}

}  // namespace ceos
