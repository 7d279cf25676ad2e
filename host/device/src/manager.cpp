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
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "internal.h"

namespace device {

namespace {

// dlopen of an anonymous copy of `file`: nothing is written to any folder,
// and every load is a library of its own.  The loader knows a library by the
// name it was opened with, so the copy's descriptor (and with it its
// /proc/PID/fd name) stays open while the library is loaded: a second copy
// can never be taken for the first.
void* LoadPrivateCopy(const std::filesystem::path& file, int* keptFd, std::string* error) {
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) {
    *error = "cannot read " + file.string() + ": a folder, not a driver file";
    return nullptr;
  }
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  if (size < 0) {
    *error = "cannot read " + file.string();
    return nullptr;
  }
  std::vector<char> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    *error = "cannot read " + file.string();
    return nullptr;
  }
  int fd = memfd_create("driver", MFD_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot make a private copy: ") + std::strerror(errno);
    return nullptr;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = std::string("cannot make a private copy: ") + std::strerror(errno);
      close(fd);
      return nullptr;
    }
    done += static_cast<std::size_t>(n);
  }
  // Named through this process's id, not /proc/self: a debugger reads the
  // loaded libraries by the names the loader keeps, and in its own process
  // /proc/self/fd/N is one of its own descriptors (a pipe it then blocks on).
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/fd/%d", static_cast<long>(getpid()), fd);
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    std::string message = why != nullptr ? why : "unknown loader error";
    // The loader names the copy; name the device's file instead.
    std::size_t at = message.find(path);
    if (at != std::string::npos) message.replace(at, std::strlen(path), file.string());
    *error = message;
    close(fd);
  } else {
    *keptFd = fd;
  }
  return handle;
}

void Unload(LoadedDriver& driver) {
  if (driver.library != nullptr) dlclose(driver.library);
  if (driver.libraryFd >= 0) close(driver.libraryFd);
  driver.library = nullptr;
  driver.libraryFd = -1;
}

template <typename T>
T Entry(void* library, const std::wstring& prefix, bool naked, const char* name) {
  std::string symbol = naked ? std::string(name) : Narrow(prefix) + "_" + name;
  return reinterpret_cast<T>(dlsym(library, symbol.c_str()));
}

}  // namespace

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
    driver->library = file.empty() ? nullptr : LoadPrivateCopy(file, &driver->libraryFd, &error);
    if (driver->library == nullptr) {
      Log(EventKind::DriverLoadFailed, key,
          file.empty() ? "no such file: \\Windows\\" + Narrow(driver->dll) : error);
      return false;
    }
    const bool naked = (flags & DEVFLAGS_NAKEDENTRIES) != 0;
    void* lib = driver->library;
    StreamEntries& e = driver->entries;
    e.dllMain = reinterpret_cast<decltype(e.dllMain)>(dlsym(lib, "DllMain"));
    e.init = Entry<decltype(e.init)>(lib, driver->prefix, naked, "Init");
    e.deinit = Entry<decltype(e.deinit)>(lib, driver->prefix, naked, "Deinit");
    e.open = Entry<decltype(e.open)>(lib, driver->prefix, naked, "Open");
    e.close = Entry<decltype(e.close)>(lib, driver->prefix, naked, "Close");
    e.ioControl = Entry<decltype(e.ioControl)>(lib, driver->prefix, naked, "IOControl");
    e.powerUp = Entry<decltype(e.powerUp)>(lib, driver->prefix, naked, "PowerUp");
    e.powerDown = Entry<decltype(e.powerDown)>(lib, driver->prefix, naked, "PowerDown");
    e.version = reinterpret_cast<decltype(e.version)>(dlsym(lib, "VoltmonVersion"));
    if (e.init == nullptr || e.deinit == nullptr) {
      Log(EventKind::DriverLoadFailed, key,
          Narrow(driver->dll) + " has no " + (naked ? "" : Narrow(driver->prefix) + "_") +
              "Init/Deinit entry points");
      Unload(*driver);
      return false;
    }
    if (e.version != nullptr) driver->version = e.version();
  }

  // The active key exists before Init, which reads it.
  driver->activeKey = NextActiveKey();
  HKEY active = nullptr;
  DWORD disposition = 0;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, driver->activeKey.c_str(), 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &active,
                      &disposition) != ERROR_SUCCESS) {
    Log(EventKind::DriverLoadFailed, key, "cannot create " + Narrow(driver->activeKey));
    Unload(*driver);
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
      if (driver->entries.dllMain != nullptr)
        driver->entries.dllMain(static_cast<HANDLE>(driver->library), DLL_PROCESS_ATTACH, nullptr);
      driver->context = driver->entries.init(driver->activeKey.c_str());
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
      if (driver->entries.dllMain != nullptr)
        driver->entries.dllMain(static_cast<HANDLE>(driver->library), DLL_PROCESS_DETACH, nullptr);
      Unload(*driver);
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
      driver->entries.ioControl != nullptr) {
    // The battery API opens "BAT1:" once and keeps it for every call.
    driver->openContext =
        driver->entries.open != nullptr
            ? driver->entries.open(driver->context, GENERIC_READ | GENERIC_WRITE, 0)
            : driver->context;
    driver->opened = driver->entries.open != nullptr;
    battery = driver.get();
    batteryIoControl = driver->entries.ioControl;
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
        batteryIoControl = nullptr;
        battery = nullptr;
      }
      if (driver.opened && driver.entries.close != nullptr)
        driver.entries.close(driver.openContext);
      driver.entries.deinit(driver.context);
      Log(EventKind::DriverDeinit, driver.key, Narrow(driver.activeKey));
      if (driver.entries.dllMain != nullptr)
        driver.entries.dllMain(static_cast<HANDLE>(driver.library), DLL_PROCESS_DETACH, nullptr);
      Unload(driver);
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
