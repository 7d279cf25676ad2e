// The device manager: at boot it loads every driver listed under
// HKLM\Drivers\BuiltIn, in ascending "Order", gives each an active key
// (Drivers\Active\NN with "Key" and "Name"), calls DllMain and Init with the
// active key's path, and opens the battery driver (the stream driver whose
// "IClass" advertises the battery interface class) for the battery API.  At
// shutdown it closes, deinitialises and unloads them in reverse.
//
// A stream driver is its DLL file in the device's \Windows, loaded afresh at
// every boot from a private in-memory copy: the loader would otherwise hand
// back the copy it already has for the same file, and a file that the
// installer replaced would not be what runs after the restart.  The drivers
// of the platform that lie outside this system ("touch.dll", "backlight.dll",
// "modem.dll") are host stand-ins that the device manager starts by name.
#include <ceos/backend.h>

#include <algorithm>
#include <cstdio>

#include "internal.h"

namespace device {

std::wstring Device::Impl::NextActiveKey() {
  ++activeSerial;
  wchar_t name[32];
  std::swprintf(name, 32, L"Drivers\\Active\\%02u", activeSerial);
  return name;
}

void Device::Impl::LoadBuiltInDrivers() {
  struct Listed {
    std::string key;
    DWORD order;
  };
  std::vector<Listed> listed;
  for (const std::string& key : SubkeysOf("Drivers\\BuiltIn")) {
    DWORD order = 0;
    ReadDword(L"Drivers\\BuiltIn\\" + Widen(key), L"Order", &order);
    listed.push_back({key, order});
  }
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    return a.order != b.order ? a.order < b.order : a.key < b.key;
  });
  for (const Listed& entry : listed) LoadDriver(entry.key);
}

bool Device::Impl::LoadDriver(const std::string& key) {
  auto driver = std::make_unique<LoadedDriver>();
  driver->key = key;
  const std::wstring builtIn = L"Drivers\\BuiltIn\\" + Widen(key);
  if (!ReadString(builtIn, L"Dll", &driver->dll) || driver->dll.empty()) {
    Log(EventKind::DriverLoadFailed, key, "no \"Dll\" value");
    return false;
  }
  ReadString(builtIn, L"Prefix", &driver->prefix);
  ReadDword(builtIn, L"Index", &driver->index);
  ReadDword(builtIn, L"Order", &driver->order);
  ReadStrings(builtIn, L"IClass", &driver->interfaceClasses);
  DWORD flags = 0;
  ReadDword(builtIn, L"Flags", &flags);
  const std::wstring dll = Lower(driver->dll);

  if (dll == L"touch.dll") {
    driver->kind = DriverKind::TouchPanel;
    if (!options.touchPanel) return false;
  } else if (dll == L"backlight.dll") {
    driver->kind = DriverKind::Backlight;
  } else if (dll == L"modem.dll") {
    driver->kind = DriverKind::Modem;
  } else {
    // A file name only: the device manager loads from \Windows and nowhere
    // else, so a registry value cannot point the loader at a host path.
    if (dll.find_first_of(L"\\/:") != std::wstring::npos || dll == L"." || dll == L"..") {
      Log(EventKind::DriverLoadFailed, key, "\"Dll\" is not a file name: " + Narrow(driver->dll));
      return false;
    }
    std::filesystem::path file = ceos::HostPath(L"\\Windows\\" + driver->dll);
    std::string error;
    driver->module = file.empty() ? nullptr : drivers::DriverModule::Load(file, &error);
    if (!driver->module) {
      Log(EventKind::DriverLoadFailed, key,
          file.empty() ? "no such file: \\Windows\\" + Narrow(driver->dll) : error);
      return false;
    }
    const bool naked = (flags & DEVFLAGS_NAKEDENTRIES) != 0;
    std::string missing;
    if (!driver->module->BindStreamEntries(Narrow(driver->prefix), naked, &missing)) {
      Log(EventKind::DriverLoadFailed, key,
          Narrow(driver->dll) + " has no " + missing + " entry points");
      driver->module.reset();
      return false;
    }
    driver->version = driver->module->Version();
  }

  // The active key exists before Init, which reads it.
  driver->activeKey = NextActiveKey();
  HKEY active = nullptr;
  DWORD disposition = 0;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, driver->activeKey.c_str(), 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &active,
                      &disposition) != ERROR_SUCCESS) {
    Log(EventKind::DriverLoadFailed, key, "cannot create " + Narrow(driver->activeKey));
    driver->module.reset();
    return false;
  }
  wchar_t name[32];
  std::swprintf(name, 32, L"%ls%u:", driver->prefix.c_str(), static_cast<unsigned>(driver->index));
  WriteString(active, L"Key", builtIn);
  WriteString(active, L"Name", name);
  RegCloseKey(active);

  std::string detail = Narrow(driver->dll);
  if (!driver->version.empty()) detail += " version " + driver->version;
  Log(EventKind::DriverLoaded, key, detail);

  bool started = true;
  switch (driver->kind) {
    case DriverKind::Stream:
      driver->module->DllMain(DLL_PROCESS_ATTACH);
      driver->context = driver->module->Init(driver->activeKey);
      started = driver->context != 0;
      break;
    case DriverKind::TouchPanel:
      started = BootTouchPanel(*driver);
      break;
    case DriverKind::Backlight:
    case DriverKind::Modem:
      driver->context = 1;
      break;
  }
  if (!started) {
    Log(EventKind::DriverInitFailed, key, Narrow(driver->activeKey));
    if (driver->kind == DriverKind::Stream) {
      driver->module->DllMain(DLL_PROCESS_DETACH);
      driver->module.reset();
    }
    driver->client.reset();
    Log(EventKind::DriverUnloaded, key, Narrow(driver->dll));
    return false;
  }
  Log(EventKind::DriverInit, key, Narrow(driver->activeKey));

  const bool batteryClass = AdvertisesClass(driver->interfaceClasses, kBatteryDriverClass);
  if (driver->kind == DriverKind::Stream && !batteryClass && Lower(driver->prefix) == L"bat") {
    // A registry written before the class was advertised: the battery API
    // cannot find this driver, so say why it is left alone.
    Log(EventKind::Error, key,
        "advertises no battery interface class (IClass " + Narrow(kBatteryDriverClass) +
            "): the battery API does not use it");
  }
  if (driver->kind == DriverKind::Stream && batteryClass && battery == nullptr &&
      driver->module->HasIoControl()) {
    // The battery API opens "BAT1:" once and keeps it for every call.
    driver->opened = driver->module->HasOpen();
    driver->openContext =
        driver->opened ? driver->module->Open(driver->context, GENERIC_READ | GENERIC_WRITE, 0)
                       : driver->context;
    battery = driver.get();
    batteryModule = driver->module.get();
    batteryOpenContext = driver->openContext;
  }
  drivers.push_back(std::move(driver));
  return true;
}

bool Device::Impl::BootTouchPanel(LoadedDriver& driver) {
  std::string error;
  driver.client = drivers::AcLinkClient::Create(2, &error);
  if (!driver.client) {
    Log(EventKind::Error, driver.key, error);
    return false;
  }
  if (driver.client->Start() == 0) {
    Log(EventKind::Error, driver.key, "the AC-link did not start");
    // The client stays attached: its codec bit is what the battery driver
    // checks, and the link may still come up for a later client.
  }
  Log(EventKind::ClientAttach, driver.key, "type 2");
  driver.context = 1;
  return true;
}

void Device::Impl::UnloadDriver(LoadedDriver& driver) {
  switch (driver.kind) {
    case DriverKind::Stream:
      if (&driver == battery) {
        batteryModule = nullptr;
        battery = nullptr;
      }
      if (driver.opened) driver.module->Close(driver.openContext);
      driver.module->Deinit(driver.context);
      Log(EventKind::DriverDeinit, driver.key, Narrow(driver.activeKey));
      driver.module->DllMain(DLL_PROCESS_DETACH);
      driver.module.reset();
      break;
    case DriverKind::TouchPanel:
      if (driver.client) {
        driver.client->Detach();
        Log(EventKind::ClientDetach, driver.key, "type 2");
      }
      driver.client.reset();
      Log(EventKind::DriverDeinit, driver.key, Narrow(driver.activeKey));
      break;
    case DriverKind::Modem:
      JoinHolders();
      Log(EventKind::DriverDeinit, driver.key, Narrow(driver.activeKey));
      break;
    case DriverKind::Backlight:
      Log(EventKind::DriverDeinit, driver.key, Narrow(driver.activeKey));
      break;
  }
  Log(EventKind::DriverUnloaded, driver.key, Narrow(driver.dll));
}

void Device::Impl::UnloadAll() {
  while (!drivers.empty()) {
    UnloadDriver(*drivers.back());
    drivers.pop_back();
  }
}

}  // namespace device
