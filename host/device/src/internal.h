// The device's parts as the implementation sees them: the device manager's
// record of a loaded driver, the registry helpers, and Device::Impl.
#pragma once

#include <device/device.h>
#include <drivers/aclink_client.h>
#include <drivers/driver_module.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace device {

// ---- registry helpers (registry.cpp) --------------------------------------
// The default registry of a new device.
std::string DefaultRegistryText(int resumePriority);
// Direct subkeys of HKLM\<parent>, by the names the registry keeps.
std::vector<std::string> SubkeysOf(std::string_view parent);
// Typed reads of HKLM\<key>; false when the key or value is absent or of
// another type.
bool ReadString(std::wstring_view key, std::wstring_view value, std::wstring* out);
bool ReadDword(std::wstring_view key, std::wstring_view value, DWORD* out);
// A REG_SZ value as one string, a REG_MULTI_SZ value as its strings; false
// when absent or of another type.
bool ReadStrings(std::wstring_view key, std::wstring_view value, std::vector<std::wstring>* out);
// True when one of `entries` (IClass strings: "{GUID}" or "{GUID}=name")
// names the interface class `guid`, letters compared without case.
bool AdvertisesClass(const std::vector<std::wstring>& entries, std::wstring_view guid);
bool WriteString(HKEY key, std::wstring_view value, std::wstring_view data);
// The registry as REGEDIT4 text without the volatile Drivers\Active tree,
// which belongs to one boot only.
std::string PersistentRegistryText();
std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);
std::wstring Lower(std::wstring text);  // ASCII letters only

// ---- the device manager's record of one driver (manager.cpp) --------------
enum class DriverKind {
  Stream,      // a DLL from \Windows with the stream entry points
  TouchPanel,  // the touch panel: AC-link client of type 2
  Backlight,   // the backlight's owner
  Modem,       // the modem driver: keeps the modem FIFO now and then
};

struct LoadedDriver {
  std::string key;      // subkey of Drivers\BuiltIn
  std::wstring prefix;  // "BAT"
  DWORD index = 1;
  DWORD order = 0;
  std::wstring dll;  // "voltmon.dll"
  DriverKind kind = DriverKind::Stream;
  std::wstring activeKey;                         // "Drivers\Active\01"
  std::unique_ptr<drivers::DriverModule> module;  // Stream: its file, loaded
  DWORD context = 0;                              // Init's result
  DWORD openContext = 0;                          // Open's result, for the battery API
  bool opened = false;
  std::string version;
  std::vector<std::wstring> interfaceClasses;     // its "IClass" entries
  std::unique_ptr<drivers::AcLinkClient> client;  // TouchPanel
};

struct Device::Impl {
  std::filesystem::path folder;
  Options options;

  bool running = false;
  bool suspended = false;
  unsigned activeSerial = 0;                           // last Drivers\Active\NN handed out
  std::vector<std::unique_ptr<LoadedDriver>> drivers;  // in load order

  // The battery API's view of the battery driver: its module, kept flat so
  // that a call costs the module's call plus the driver's own work.
  drivers::DriverModule* batteryModule = nullptr;
  DWORD batteryOpenContext = 0;
  LoadedDriver* battery = nullptr;
  HANDLE readyEvent = nullptr;  // "SYSTEM/BatteryAPIsReady", owned by the battery API
  bool readySeen = false;

  // Work that the platform does on its own threads, queued by the power
  // manager and the reboot handler and run by Step().
  std::atomic<bool> pending{false};
  std::atomic<bool> suspendQueued{false};
  std::atomic<bool> restartQueued{false};
  bool inPending = false;

  // The board's inputs, re-applied at power-on.
  bool externalPower = false;
  bool charging = false;
  unsigned levelCode = 7;
  bool suspendButton = false;

  // Other drivers.
  std::map<unsigned, std::unique_ptr<drivers::AcLinkClient>> clients;  // by type
  std::vector<std::unique_ptr<drivers::MutexHolder>> holders;          // oldest first
  std::uint8_t lastRestoreRequest = 0;
  std::uint64_t restores = 0;

  std::vector<Event> events;

  void Log(EventKind kind, std::string driver, std::string detail);
  void RunPending();
  void AfterUpdate();  // the backlight owner looks at the page

  // manager.cpp
  void LoadBuiltInDrivers();
  bool LoadDriver(const std::string& key);
  void UnloadDriver(LoadedDriver& driver);
  void UnloadAll();
  std::wstring NextActiveKey();
  bool BootTouchPanel(LoadedDriver& driver);

  void ApplyPins();
  void SavePage();

  // device.cpp: the life cycle as the platform runs it.
  void Boot();
  void Shutdown();
  void Restart();
  void Suspend(std::uint64_t ms);
  void Resume();
  void JoinHolders();
};

}  // namespace device
