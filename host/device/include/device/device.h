// The simulated device: a folder that holds a device's persistent state, and
// the OS parts around the two deliverables that run on it — the device
// manager, the battery API, the power manager, the platform's other drivers
// and the restart.
//
// A device folder:
//   <dev>/registry.reg   REGEDIT4 text: the device's registry
//   <dev>/fs/            the device's root, its RAM file store
//                        ("\Windows\x.dll" is <dev>/fs/Windows/x.dll)
//   <dev>/romfs/         the files that come with the ROM, laid out like fs/
//                        (optional; a device made by hand puts here whichever
//                        files its ROM holds).  A file in fs/ of the same name
//                        shadows a ROM file; ROM files cannot be renamed or
//                        deleted, and a restart keeps shadows (see
//                        ceos::SetRomFilesRoot).
//   <dev>/rom.bin        the ROM image seen at 0xA0000000
//   <dev>/page.bin       the shared driver-globals page kept across restarts:
//                        4096 bytes of the page, then BacklightLevel (2 bytes,
//                        little-endian)
//
// The host OS and the board are process-wide, so one Device is open per
// process at a time.  Everything runs on the caller's thread: the battery-API
// calls go straight to the driver's IOControl; work that the platform would do
// on its own threads (a suspend asked for inside IOControl, a restart asked for
// by the installer) is queued and run as soon as the call that asked for it
// has returned, or at the next Step().
#pragma once

#include <ceseam/platform.h>

#include "cli/install_report.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace device {

// Device flag: the driver exports its entry points without the prefix.
constexpr DWORD DEVFLAGS_NAKEDENTRIES = 0x00000008;

// The battery driver's interface class.  The battery API does not know the
// battery driver by its name or prefix: it uses the stream driver whose
// "IClass" registry value (REG_SZ or REG_MULTI_SZ) advertises this class.
constexpr std::wstring_view kBatteryDriverClass = L"{DD176277-CD34-4980-91EE-67DBEF3D8913}";

// A battery-API call that no driver can answer (the device is not booted or
// is suspended, there is no battery driver, or it has not signalled that it
// is ready) fails with ERROR_NOT_READY.

constexpr std::string_view kRegistryFile = "registry.reg";
constexpr std::string_view kRomFile = "rom.bin";
constexpr std::string_view kPageFile = "page.bin";
constexpr std::string_view kFsFolder = "fs";
constexpr std::string_view kRomFilesFolder = "romfs";

// ---- creating a device ----------------------------------------------------
struct CreateOptions {
  // Build of the battery driver installed as \Windows\voltmon.dll; empty:
  // the voltmon built with this tree.
  std::filesystem::path voltmonDll;
  // The battery and serial drivers come with the ROM (romfs/Windows), as on
  // the devices that need the fix; false: RAM files in fs/Windows.
  bool romDrivers = true;
  // Also stage a build as "\My Documents\voltmon.ex_" (and a serial-driver
  // stand-in as "\My Documents\uartdrv.ex_") for the installer; empty: none.
  std::filesystem::path stagedVoltmon;
  // ROM build tag written into rom.bin at romTagOffset (a multiple of 8);
  // empty: the installer's default tag.  "none" writes a ROM without a tag.
  std::string romTag;
  std::uint32_t romTagOffset = 0x40000;
  std::uint32_t romSize = 0x100000;
  // "ResumePriority256" in the battery driver's key; negative: no value.
  int resumePriority = -1;
};

// The installer's default ROM build tag and the built voltmon's path, as
// this tree was configured.
std::string DefaultRomTag();
std::filesystem::path BuiltVoltmon();
// A second build of voltmon with another version string, for install tests
// and scenarios ("Stage"); empty if the tree was built without it.
std::filesystem::path AlternateVoltmon();

// Whether CreateDevice can take its arguments, before anything is made:
// `folder` is named (not "") and is missing or an empty folder, the ROM tag
// is "none" or 8 printable ASCII characters (one byte each, as the ROM holds
// it), the tag fits in the ROM, and the driver builds named are files.
// False with a message otherwise; nothing is touched.
bool CheckCreate(const std::filesystem::path& folder, const CreateOptions& options,
                 std::string* error);
// Creates a default device in `folder`, which must not exist or be empty.
// Touches nothing outside it.  False with a message on any failure (the
// checks of CheckCreate first); a half-made folder is removed again.
bool CreateDevice(const std::filesystem::path& folder, const CreateOptions& options,
                  std::string* error);
// True when `folder` holds a device (registry.reg, fs/ and rom.bin).
bool IsDevice(const std::filesystem::path& folder);

// ---- the event log --------------------------------------------------------
enum class EventKind {
  Boot,              // boot started
  BootDone,          // every driver was tried; detail: how many run
  DriverLoaded,      // driver: registry key name; detail: file and version
  DriverLoadFailed,  // detail: why (the loader's message)
  DriverInit,        // Init returned a context; detail: the active key
  DriverInitFailed,  // Init returned 0; the driver was unloaded
  DriverDeinit,
  DriverUnloaded,
  Shutdown,          // every driver is down
  SuspendRequested,  // SetSystemPowerState asked for it (queued)
  Suspend,           // drivers powered down; detail: how long
  Resume,            // drivers powered up, power-on events set
  RestartRequested,  // a reboot request arrived (queued)
  Restart,
  BacklightRestore,  // the driver restored the backlight; detail: the duty
  AcPluggedSeen,     // the backlight's owner consumed PSF_AC_PLUGGED
  ClientAttach,      // an AC-link client of another driver; detail: the type
  ClientDetach,
  MutexHold,  // another driver holds a named mutex; detail: name, ms
  Installer,  // the installer ran; detail: its transcript
  Error,      // something the device could not do; detail: what
};
std::string_view EventKindName(EventKind kind);

struct Event {
  std::uint64_t atNs = 0;  // virtual time
  EventKind kind = EventKind::Error;
  std::string driver;  // registry key of the driver, if any ("Battery")
  std::string detail;
};

// ---- running a device -----------------------------------------------------
struct Options {
  // Create a default device when the folder does not exist or is empty.
  bool createIfMissing = true;
  CreateOptions create;
  // How long a forced suspend lasts in virtual time before the device resumes
  // by itself; 0: stays suspended until Resume().
  std::uint64_t suspendMs = 5000;
  // Start the touch panel (AC-link client type 2) when the registry lists
  // it ("touch.dll"); false leaves it out of every boot.
  bool touchPanel = true;
  // Called for every event as it happens (after it is appended to the log).
  std::function<void(const Event&)> onEvent;
};

class Device {
 public:
  // Opens a device folder and powers the board on (the OS and the board start
  // fresh; ROM and page come from the folder).  Does not boot.  Null with a
  // message ("file:line: ...") for a folder that is not a device, a malformed
  // registry file, a bad ROM image or page file, or another Device already
  // open; nothing in the folder is changed then.
  static std::unique_ptr<Device> Open(const std::filesystem::path& folder, const Options& options,
                                      std::string* error);
  ~Device();  // shuts down if running and saves the registry and the page
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::filesystem::path& folder() const;

  // ---- life cycle ----
  // Loads the drivers under HKLM\Drivers\BuiltIn.  A driver that fails to
  // load or to initialise is logged and left out; the boot goes on.  False
  // only when the device is already running.
  bool Boot();
  // Deinit and unload every driver, stop the other drivers, save the registry
  // (registry.reg) and the page (page.bin).
  void Shutdown();
  // Shutdown, then Boot; the registry, the files and the page are kept.
  void Restart();
  bool running() const;
  bool suspended() const;
  // Runs queued work: a suspend or restart that was requested.
  void Step();
  // Lets `ms` of virtual time pass (the OS's Sleep on this thread, so the
  // other drivers' threads run meanwhile), then Step().
  void Wait(std::uint64_t ms);

  // ---- the battery driver as loaded ----
  bool batteryDriverRunning() const;
  // VoltmonVersion() of the loaded battery driver, empty if none.
  std::string batteryDriverVersion() const;
  // The battery driver's active key path ("Drivers\Active\01"), empty if none.
  std::wstring batteryActiveKey() const;

  // ---- the battery API (same contract as the platform's) ----
  BOOL GetSystemPowerStatusEx(PSYSTEM_POWER_STATUS_EX status, BOOL update);
  DWORD GetSystemPowerStatusEx2(PSYSTEM_POWER_STATUS_EX2 status, DWORD length, BOOL update);
  BOOL BatteryGetLifeTimeInfo(LPSYSTEMTIME lastChange, DWORD* usage, DWORD* previousUsage);
  BOOL BatteryNotifyOfTimeChange(BOOL forward, FILETIME* delta);
  LONG BatteryDrvrGetLevels();
  BOOL BatteryDrvrSupportsChangeNotification();

  // ---- power ----
  // What SetSystemPowerState(NULL, POWER_STATE_SUSPEND, POWER_FORCE) does:
  // PowerDown on the drivers, `ms` of virtual time (0: until Resume()), then
  // Resume().  Ignored while suspended or not running.
  void Suspend(std::uint64_t ms);
  // PowerUp on the drivers, the power-on events set; returns once the
  // drivers' threads have handled the resume.
  void Resume();
  void SetSuspendMs(std::uint64_t ms);

  // ---- the board's inputs (kept across restarts) ----
  void SetExternalPower(bool present);   // GPIO23
  void SetCharging(bool charging);       // GPIO65
  void SetMainLevelCode(unsigned code);  // GPIO24-26, 0..7
  void SetSuspendButton(bool pressed);   // GPIO44 (pressed drives it low)
  bool externalPower() const;
  bool charging() const;
  unsigned mainLevelCode() const;
  bool suspendButton() const;

  // ---- the platform's other drivers ----
  // AC-link clients of type 1 or 2 (the touch panel is type 2).
  bool AttachClient(unsigned type);
  bool DetachClient(unsigned type);
  bool clientAttached(unsigned type) const;
  // Another driver holds "MODEMFIFO_CONTROL" (the modem) or "ACLINK_CONTROL"
  // for `ms` of virtual time, on a thread of its own.
  bool HoldMutex(std::string_view name, std::uint64_t ms);
  // The backlight's owner: a restore request (level < 0 keeps BacklightLevel),
  // its cancellation, the level, the policy bits and the hold flag.
  void BacklightRequest(int level);
  void BacklightCancel();
  void SetBacklightLevel(std::uint16_t level);
  void SetBacklightPolicy(bool onAc, bool allow);
  void SetBacklightHold(bool hold);
  // Counts of restores and plug-ins the owner has seen.
  std::uint64_t backlightRestores() const;

  // ---- files and the installer ----
  // Host path of the file a device path names: under fs/, or under romfs/
  // for a ROM file without a shadow.
  std::filesystem::path HostPath(std::wstring_view devicePath) const;
  // Copies a build of voltmon to "\My Documents\voltmon.ex_" and a serial
  // driver stand-in to "\My Documents\uartdrv.ex_".
  bool StageDriverBuild(const std::filesystem::path& voltmonDll, std::string* error);
  // Runs the installer on the running device with a list of user actions in
  // the dialog framework's words ("check IDC_PATCH_BATTERY_SERIAL", "click
  // IDC_APPLY", "dismiss"; "gps", "battery" and "apply" name the controls
  // too); a restart it asks for runs afterwards, before this returns.
  // Returns the installer's transcript; false with a message if it could not
  // run.  `run`, when given, gets what a report of the run needs
  // (cli::InstallReport).
  using InstallerRun = cli::InstallerRun;
  bool RunInstaller(const std::vector<std::string>& actions, std::string* transcript,
                    InstallerRun* run = nullptr);

  // ---- the log ----
  const std::vector<Event>& events() const;
  std::size_t Count(EventKind kind) const;
  void ClearEvents();

  struct Impl;

 private:
  explicit Device(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace device
