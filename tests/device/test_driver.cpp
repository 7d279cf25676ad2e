// A stream driver for the device manager's tests: it reports every entry
// point it is given to the recorder, and its Init fails when its device key
// (found through the active key it is given) holds "FailInit"=dword:1.
// Built twice: with plain entry names, and with the "TST_" prefix.
#include <ceseam/platform.h>

#include <cstdio>
#include <string>

#include "recorder.h"

#ifdef TEST_DRIVER_PREFIXED
#define ENTRY(name) TST_##name
#else
#define ENTRY(name) name
#endif
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

void Record(const std::string& call) { RecorderAdd(call.c_str()); }

}  // namespace

EXPORT BOOL WINAPI DllMain(HANDLE, DWORD reason, LPVOID) {
  Record("DllMain " + std::to_string(reason));
  return TRUE;
}

EXPORT DWORD ENTRY(Init)(LPCWSTR context) {
  std::string active = Narrow(context);
  DWORD fail = 0;
  HKEY key = OpenDeviceKey(context);
  if (key != nullptr) {
    DWORD type = 0, size = sizeof fail;
    if (RegQueryValueExW(key, L"FailInit", nullptr, &type, reinterpret_cast<BYTE*>(&fail), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD)
      fail = 0;
    RegCloseKey(key);
  }
  Record("Init " + active + (key != nullptr ? " key" : " nokey"));
  if (fail != 0) return 0;
  // Ready to answer, as a battery driver says it.
  HANDLE ready = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"SYSTEM/BatteryAPIsReady");
  if (ready != nullptr) {
    SetEvent(ready);
    CloseHandle(ready);
  }
  return 0x1234;
}

EXPORT BOOL ENTRY(Deinit)(DWORD context) {
  Record("Deinit " + std::to_string(context));
  return TRUE;
}

EXPORT DWORD ENTRY(Open)(DWORD context, DWORD, DWORD) {
  Record("Open " + std::to_string(context));
  return context + 1;
}

EXPORT BOOL ENTRY(Close)(DWORD open) {
  Record("Close " + std::to_string(open));
  return TRUE;
}

EXPORT BOOL ENTRY(IOControl)(DWORD open, DWORD code, PBYTE, DWORD, PBYTE out, DWORD outLength,
                             PDWORD returned) {
  char line[64];
  std::snprintf(line, sizeof line, "IOControl %u 0x%08X", static_cast<unsigned>(open),
                static_cast<unsigned>(code));
  Record(line);
  if (code == BATTERY_IOCTL_GET_LEVELS && out != nullptr && outLength == 4) {
    *reinterpret_cast<DWORD*>(out) = 0x00020001;
    if (returned != nullptr) *returned = 4;
    SetLastError(0);
    return TRUE;
  }
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

EXPORT void ENTRY(PowerUp)(DWORD context) { Record("PowerUp " + std::to_string(context)); }
EXPORT void ENTRY(PowerDown)(DWORD context) { Record("PowerDown " + std::to_string(context)); }
