// The simulated device: power-on from its folder, boot and shutdown around the
// device manager, the battery API's six calls, the power manager, the board's
// inputs, the platform's other drivers and the event log.
//
// Modelled: what the deliverables see of the OS around them — the ready event,
// the device manager's calls and their order, the battery API's results, a
// forced suspend with PowerDown/PowerUp and the power-on events, a restart
// that keeps the registry, the files and the shared page.
// Not modelled: the platform's own power policy (idle timers, critical-battery
// shutdown), device notifications, and the other drivers' real hardware work.
//
// A restart restarts the OS side only: the board's models (and with them the
// running AC-link and whatever a test set on the board) stay as they are, as
// the page's AC-link bytes say.  A power-on (Open) starts the board afresh and
// clears those bytes, since the link is then in cold reset.
#include <board/board.h>
#include <ceos/backend.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "internal.h"

namespace device {

namespace {

constexpr wchar_t kReadyEventName[] = L"SYSTEM/BatteryAPIsReady";
constexpr std::uint32_t kPageSize = 4096;
constexpr std::uint32_t kAcLinkStartedMask = 0x500;
constexpr std::uint32_t kAcLinkClientMask = 0x501;
constexpr std::uint32_t kBacklightRestoreRequest = 0x316;
constexpr std::uint32_t kPowerSourceFlags = 0x317;
constexpr std::uint32_t kBacklightHoldFlags = 0x31D;
constexpr std::uint8_t kPsfRestoreOnBattery = 0x20;
constexpr std::uint8_t kPsfRestoreOnAc = 0x40;
constexpr std::uint8_t kPsfAcPlugged = 0x80;
constexpr std::uint8_t kBacklightHold = 0x10;

constexpr unsigned kPinExternalPower = 23;  // low: present
constexpr unsigned kPinLevel0 = 24;         // 24..26: level code, high adds weight
constexpr unsigned kPinSuspend = 44;        // low: suspend requested
constexpr unsigned kPinCharging = 65;       // low: charging (with external power)

// Holds that may run at once before the oldest is waited for.
constexpr std::size_t kMaxHolders = 16;

// The host OS and the board exist once per process.
std::atomic<bool> g_open{false};

std::string ReadFileText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool WriteFileBytes(const std::filesystem::path& file, const void* data, std::size_t size) {
  // Write beside the file, then rename, so that a failure keeps the old one.
  std::filesystem::path temporary = file;
  temporary += ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temporary, file, ec);
  return !ec;
}

// The last error survives work that the platform does after a call returned.
class KeepLastError {
 public:
  KeepLastError() : error_(GetLastError()) {}
  ~KeepLastError() { SetLastError(error_); }

 private:
  DWORD error_;
};

}  // namespace

std::string_view EventKindName(EventKind kind) {
  switch (kind) {
    case EventKind::Boot:
      return "boot";
    case EventKind::BootDone:
      return "boot-done";
    case EventKind::DriverLoaded:
      return "driver-loaded";
    case EventKind::DriverLoadFailed:
      return "driver-load-failed";
    case EventKind::DriverInit:
      return "driver-init";
    case EventKind::DriverInitFailed:
      return "driver-init-failed";
    case EventKind::DriverDeinit:
      return "driver-deinit";
    case EventKind::DriverUnloaded:
      return "driver-unloaded";
    case EventKind::Shutdown:
      return "shutdown";
    case EventKind::SuspendRequested:
      return "suspend-requested";
    case EventKind::Suspend:
      return "suspend";
    case EventKind::Resume:
      return "resume";
    case EventKind::RestartRequested:
      return "restart-requested";
    case EventKind::Restart:
      return "restart";
    case EventKind::BacklightRestore:
      return "backlight-restore";
    case EventKind::AcPluggedSeen:
      return "ac-plugged-seen";
    case EventKind::ClientAttach:
      return "client-attach";
    case EventKind::ClientDetach:
      return "client-detach";
    case EventKind::MutexHold:
      return "mutex-hold";
    case EventKind::Installer:
      return "installer";
    case EventKind::Error:
      return "error";
  }
  return "?";
}

// ---- Impl -------------------------------------------------------------------

void Device::Impl::Log(EventKind kind, std::string driver, std::string detail) {
  events.push_back(Event{ceos::NowNs(), kind, std::move(driver), std::move(detail)});
  if (options.onEvent) options.onEvent(events.back());
}

void Device::Impl::ApplyPins() {
  board::SetInputPin(kPinExternalPower, !externalPower);
  board::SetInputPin(kPinCharging, !charging);
  for (unsigned bit = 0; bit < 3; ++bit)
    board::SetInputPin(kPinLevel0 + bit, (levelCode >> bit) & 1);
  board::SetInputPin(kPinSuspend, !suspendButton);
}

void Device::Impl::SavePage() {
  std::vector<std::uint8_t> bytes(kPageSize + 2);
  for (std::uint32_t i = 0; i < kPageSize; ++i) bytes[i] = board::PageByte(i);
  std::uint16_t level = board::BacklightLevel();
  bytes[kPageSize] = static_cast<std::uint8_t>(level & 0xFF);
  bytes[kPageSize + 1] = static_cast<std::uint8_t>(level >> 8);
  if (!WriteFileBytes(folder / kPageFile, bytes.data(), bytes.size()))
    Log(EventKind::Error, {}, "cannot write " + (folder / kPageFile).string());
}

void Device::Impl::AfterUpdate() {
  // The backlight's owner watches the page: a request that went from set to
  // clear without it cancelling was the battery driver's restore.
  std::uint8_t request = board::PageByte(kBacklightRestoreRequest);
  if (lastRestoreRequest != 0 && request == 0) {
    ++restores;
    Log(EventKind::BacklightRestore, {}, "duty " + std::to_string(board::Pwm0().duty));
  }
  lastRestoreRequest = request;
  std::uint8_t flags = board::PageByte(kPowerSourceFlags);
  if ((flags & kPsfAcPlugged) != 0) {
    board::SetPageByte(kPowerSourceFlags, flags & static_cast<std::uint8_t>(~kPsfAcPlugged));
    Log(EventKind::AcPluggedSeen, {}, {});
  }
}

void Device::Impl::RunPending() {
  if (inPending) return;
  inPending = true;
  KeepLastError keep;
  while (pending.exchange(false)) {
    if (restartQueued.exchange(false)) {
      suspendQueued = false;  // a restart supersedes a suspend
      if (running) Restart();
    }
    if (suspendQueued.exchange(false) && running && !suspended) Suspend(options.suspendMs);
  }
  inPending = false;
}

// ---- power ------------------------------------------------------------------

void Device::Impl::Restart() {
  Log(EventKind::Restart, {}, {});
  Shutdown();
  Boot();
}

void Device::Impl::Resume() {
  Device::Impl& d = *this;
  if (!d.suspended) return;
  for (auto& driver : d.drivers)
    if (driver->kind == DriverKind::Stream) driver->module->PowerUp(driver->context);
  d.suspended = false;
  ceos::SignalResume();
  // A short sleep lets every thread that a power-on event woke run its pass
  // first: the clock moves on only once all of them wait again.
  Sleep(1);
  d.Log(EventKind::Resume, {}, {});
}

void Device::Impl::Suspend(std::uint64_t ms) {
  Device::Impl& d = *this;
  if (!d.running || d.suspended) return;
  // Drivers power down in the reverse of their load order, up in load order.
  for (auto it = d.drivers.rbegin(); it != d.drivers.rend(); ++it)
    if ((*it)->kind == DriverKind::Stream) (*it)->module->PowerDown((*it)->context);
  d.suspended = true;
  d.Log(EventKind::Suspend, {},
        ms == 0 ? std::string("until resumed") : std::to_string(ms) + " ms");
  if (ms == 0) return;
  std::uint64_t left = ms;
  while (left > 0) {
    DWORD step = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(left);
    Sleep(step);
    left -= step;
  }
  d.Resume();
}

void Device::Impl::Boot() {
  Device::Impl& d = *this;
  d.Log(EventKind::Boot, {}, {});
  ceos::SetTickCount(0);
  // The battery API owns the ready event and makes it before any driver loads.
  d.readyEvent = CreateEventW(nullptr, TRUE, FALSE, kReadyEventName);
  if (d.readyEvent == nullptr)
    d.Log(EventKind::Error, {}, "cannot create the battery API's ready event");
  else if (GetLastError() == ERROR_ALREADY_EXISTS)
    ResetEvent(d.readyEvent);
  d.readySeen = false;
  d.running = true;
  d.lastRestoreRequest = board::PageByte(kBacklightRestoreRequest);
  d.LoadBuiltInDrivers();
  std::size_t count = d.drivers.size();
  d.Log(EventKind::BootDone, {}, std::to_string(count) + (count == 1 ? " driver" : " drivers"));
}

void Device::Impl::Shutdown() {
  Device::Impl& d = *this;
  if (!d.running) return;
  if (d.suspended) d.Resume();
  d.UnloadAll();
  for (auto& [type, client] : d.clients) {
    client->Detach();
    d.Log(EventKind::ClientDetach, {}, "type " + std::to_string(type));
  }
  d.clients.clear();
  d.JoinHolders();
  if (d.readyEvent != nullptr) CloseHandle(d.readyEvent);
  d.readyEvent = nullptr;
  d.readySeen = false;
  d.running = false;
  // Only the persistent registry survives: a restart starts from what was
  // saved, without the last boot's active keys.
  std::string text = PersistentRegistryText();
  std::string error;
  if (!WriteFileBytes(d.folder / kRegistryFile, text.data(), text.size()))
    d.Log(EventKind::Error, {}, "cannot write " + (d.folder / kRegistryFile).string());
  if (!ceos::LoadRegistryText(text, (d.folder / kRegistryFile).string(), &error))
    d.Log(EventKind::Error, {}, error);
  d.activeSerial = 0;
  d.SavePage();
  d.Log(EventKind::Shutdown, {}, {});
}

void Device::Impl::JoinHolders() {
  for (auto& holder : holders) holder->Join();
  holders.clear();
}

// ---- Device -----------------------------------------------------------------

Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Device::~Device() {
  Shutdown();
  ceos::SetPowerStateHandler(nullptr);
  ceos::SetRebootHandler(nullptr);
  g_open = false;
}

std::unique_ptr<Device> Device::Open(const std::filesystem::path& folder, const Options& options,
                                     std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  bool expected = false;
  if (!g_open.compare_exchange_strong(expected, true)) {
    *error = folder.string() + ": another device is open in this process";
    return nullptr;
  }
  struct Release {
    bool armed = true;
    ~Release() {
      if (armed) g_open = false;
    }
  } release;

  std::error_code ec;
  const bool absent = !std::filesystem::exists(folder, ec);
  const bool empty =
      !absent && std::filesystem::is_directory(folder, ec) && std::filesystem::is_empty(folder, ec);
  if ((absent || empty) && options.createIfMissing) {
    if (!CreateDevice(folder, options.create, error)) return nullptr;
  }
  if (!IsDevice(folder)) {
    *error = folder.string() + ": not a device folder (it needs registry.reg, rom.bin and fs/)";
    return nullptr;
  }
  const std::filesystem::path pageFile = folder / kPageFile;
  std::vector<std::uint8_t> page;
  if (std::filesystem::is_directory(pageFile, ec)) {
    *error = pageFile.string() + ": a folder, not a page file";
    return nullptr;
  }
  if (std::filesystem::exists(pageFile, ec)) {
    std::string bytes = ReadFileText(pageFile);
    if (bytes.size() != kPageSize && bytes.size() != kPageSize + 2) {
      *error = pageFile.string() + ":1: a page file holds 4096 or 4098 bytes, not " +
               std::to_string(bytes.size());
      return nullptr;
    }
    page.assign(bytes.begin(), bytes.end());
  }

  // Power-on: the OS and the board start afresh.
  ceos::ResetForTest();
  board::Reset();
  if (!ceos::LoadRegistryFile(folder / kRegistryFile, error)) return nullptr;
  if (!board::LoadRomFile(folder / kRomFile, error)) {
    ceos::ClearRegistry();
    return nullptr;
  }
  ceos::SetDeviceRoot(std::filesystem::absolute(folder / kFsFolder));
  ceos::SetRomFilesRoot(std::filesystem::is_directory(folder / kRomFilesFolder, ec)
                            ? std::filesystem::absolute(folder / kRomFilesFolder)
                            : std::filesystem::path());

  auto impl = std::make_unique<Impl>();
  impl->folder = folder;
  impl->options = options;
  for (std::size_t i = 0; i < page.size() && i < kPageSize; ++i)
    board::SetPageByte(static_cast<std::uint32_t>(i), page[i]);
  if (page.size() == kPageSize + 2)
    board::SetBacklightLevel(
        static_cast<std::uint16_t>(page[kPageSize] | (page[kPageSize + 1] << 8)));
  // The AC-link is in cold reset after power-on: nobody has started it and no
  // client is attached, whatever the page held before.
  board::SetPageByte(kAcLinkStartedMask, 0);
  board::SetPageByte(kAcLinkClientMask, 0);
  impl->ApplyPins();

  Impl* raw = impl.get();
  ceos::SetPowerStateHandler([raw](const ceos::PowerRequest& request) -> DWORD {
    const bool suspend =
        (request.flags & POWER_STATE_SUSPEND) != 0 || Lower(request.state) == L"suspend";
    const bool reset = (request.flags & POWER_STATE_RESET) != 0 || Lower(request.state) == L"reset";
    if (suspend) {
      // The request arrives inside the driver's IOControl, under its lock;
      // the power manager acts once that call has returned.
      raw->Log(EventKind::SuspendRequested, {}, {});
      raw->suspendQueued = true;
      raw->pending = true;
      return ERROR_SUCCESS;
    }
    if (reset) {
      raw->Log(EventKind::RestartRequested, {}, "power state reset");
      raw->restartQueued = true;
      raw->pending = true;
      return ERROR_SUCCESS;
    }
    if ((request.flags & POWER_STATE_ON) != 0) return ERROR_SUCCESS;
    return ERROR_NOT_SUPPORTED;
  });
  ceos::SetRebootHandler([raw] {
    // The installer asks from inside its button handler; the restart runs
    // once that has returned.
    raw->Log(EventKind::RestartRequested, {}, "IOCTL_HAL_REBOOT");
    raw->restartQueued = true;
    raw->pending = true;
  });
  release.armed = false;
  return std::unique_ptr<Device>(new Device(std::move(impl)));
}

const std::filesystem::path& Device::folder() const { return impl_->folder; }

bool Device::Boot() {
  if (impl_->running) return false;
  impl_->Boot();
  return true;
}

void Device::Shutdown() { impl_->Shutdown(); }

void Device::Restart() {
  if (!impl_->running) {
    Boot();
    return;
  }
  impl_->Restart();
}

bool Device::running() const { return impl_->running; }
bool Device::suspended() const { return impl_->suspended; }

void Device::Step() {
  if (impl_->pending.load(std::memory_order_relaxed)) impl_->RunPending();
}

void Device::Wait(std::uint64_t ms) {
  {
    KeepLastError keep;
    std::uint64_t left = ms;
    while (left > 0) {
      DWORD step = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(left);
      Sleep(step);
      left -= step;
    }
  }
  Step();
}

bool Device::batteryDriverRunning() const { return impl_->battery != nullptr; }
std::string Device::batteryDriverVersion() const {
  return impl_->battery != nullptr ? impl_->battery->version : std::string();
}
std::wstring Device::batteryActiveKey() const {
  return impl_->battery != nullptr ? impl_->battery->activeKey : std::wstring();
}

// ---- the battery API ----------------------------------------------------------
// Each call is one IOControl on the handle the battery API opened at boot,
// after the driver has signalled readiness; the driver checks the buffers.

namespace {

// The battery driver, if one can answer now.
inline bool Answering(Device::Impl& d) {
  if (d.batteryModule == nullptr || d.suspended) return false;
  if (!d.readySeen) {
    // Manual-reset and never reset while the driver runs: once seen set, it
    // need not be asked again.
    if (d.readyEvent == nullptr || WaitForSingleObject(d.readyEvent, 0) != WAIT_OBJECT_0)
      return false;
    d.readySeen = true;
  }
  return true;
}

}  // namespace

BOOL Device::GetSystemPowerStatusEx(PSYSTEM_POWER_STATUS_EX status, BOOL update) {
  Impl& d = *impl_;
  if (!Answering(d)) {
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  DWORD flag = update ? 1 : 0;
  DWORD returned = 0;
  BOOL ok = d.batteryModule->IoControl(
      d.batteryOpenContext, BATTERY_IOCTL_GET_STATUS, reinterpret_cast<PBYTE>(&flag), sizeof flag,
      reinterpret_cast<PBYTE>(status), sizeof(SYSTEM_POWER_STATUS_EX), &returned);
  if (update) d.AfterUpdate();
  Step();
  return ok;
}

DWORD Device::GetSystemPowerStatusEx2(PSYSTEM_POWER_STATUS_EX2 status, DWORD length, BOOL update) {
  Impl& d = *impl_;
  if (status == nullptr || length == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!Answering(d)) {
    SetLastError(ERROR_NOT_READY);
    return 0;
  }
  DWORD flag = update ? 1 : 0;
  DWORD returned = 0;
  // A caller with the whole record gets it straight from the driver; a
  // shorter buffer (an older, shorter record) gets its prefix.
  SYSTEM_POWER_STATUS_EX2 local;
  const bool whole = length >= sizeof(SYSTEM_POWER_STATUS_EX2);
  BOOL ok = d.batteryModule->IoControl(d.batteryOpenContext, BATTERY_IOCTL_GET_STATUS_EX2,
                                       reinterpret_cast<PBYTE>(&flag), sizeof flag,
                                       reinterpret_cast<PBYTE>(whole ? status : &local),
                                       sizeof(SYSTEM_POWER_STATUS_EX2), &returned);
  DWORD result = ok ? returned : 0;
  if (ok && !whole) {
    volatile DWORD copied = 0;
    GUARD_TRY
    std::memcpy(status, &local, length);
    copied = length;
    GUARD_EXCEPT
    SetLastError(ERROR_INVALID_PARAMETER);
    GUARD_END
    result = copied;
  }
  if (update) d.AfterUpdate();
  Step();
  return result;
}

BOOL Device::BatteryGetLifeTimeInfo(LPSYSTEMTIME lastChange, DWORD* usage, DWORD* previousUsage) {
  Impl& d = *impl_;
  if (lastChange == nullptr || usage == nullptr || previousUsage == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!Answering(d)) {
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  BATTERY_LIFETIME_INFO info;
  std::memset(&info, 0, sizeof info);
  BOOL ok =
      d.batteryModule->IoControl(d.batteryOpenContext, BATTERY_IOCTL_GET_LIFETIME_INFO, nullptr, 0,
                                 reinterpret_cast<PBYTE>(&info), sizeof info, nullptr);
  if (ok) {
    volatile BOOL copied = FALSE;
    GUARD_TRY
    *lastChange = info.stLastChange;
    *usage = info.cmsUsage;
    *previousUsage = info.cmsPreviousUsage;
    copied = TRUE;
    GUARD_EXCEPT
    SetLastError(ERROR_INVALID_PARAMETER);
    GUARD_END
    ok = copied;
  }
  Step();
  return ok;
}

BOOL Device::BatteryNotifyOfTimeChange(BOOL forward, FILETIME* delta) {
  Impl& d = *impl_;
  if (!Answering(d)) {
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  DWORD direction = forward ? 1 : 0;
  BOOL ok = d.batteryModule->IoControl(
      d.batteryOpenContext, BATTERY_IOCTL_NOTIFY_TIME_CHANGE, reinterpret_cast<PBYTE>(delta),
      sizeof(FILETIME), reinterpret_cast<PBYTE>(&direction), sizeof direction, nullptr);
  Step();
  return ok;
}

LONG Device::BatteryDrvrGetLevels() {
  Impl& d = *impl_;
  if (!Answering(d)) {
    SetLastError(ERROR_NOT_READY);
    return 0;
  }
  DWORD levels = 0;
  DWORD returned = 0;
  BOOL ok = d.batteryModule->IoControl(d.batteryOpenContext, BATTERY_IOCTL_GET_LEVELS, nullptr, 0,
                                       reinterpret_cast<PBYTE>(&levels), sizeof levels, &returned);
  Step();
  return ok ? static_cast<LONG>(levels) : 0;
}

BOOL Device::BatteryDrvrSupportsChangeNotification() {
  Impl& d = *impl_;
  if (!Answering(d)) {
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  DWORD supports = 0;
  DWORD returned = 0;
  BOOL ok = d.batteryModule->IoControl(
      d.batteryOpenContext, BATTERY_IOCTL_SUPPORTS_CHANGE_NOTIFICATION, nullptr, 0,
      reinterpret_cast<PBYTE>(&supports), sizeof supports, &returned);
  Step();
  return ok && supports != 0 ? TRUE : FALSE;
}

// ---- power ------------------------------------------------------------------

void Device::Suspend(std::uint64_t ms) {
  KeepLastError keep;
  impl_->Suspend(ms);
}

void Device::Resume() {
  KeepLastError keep;
  impl_->Resume();
}

void Device::SetSuspendMs(std::uint64_t ms) { impl_->options.suspendMs = ms; }

// ---- the board's inputs -------------------------------------------------------

void Device::SetExternalPower(bool present) {
  impl_->externalPower = present;
  board::SetInputPin(kPinExternalPower, !present);
}
void Device::SetCharging(bool charging) {
  impl_->charging = charging;
  board::SetInputPin(kPinCharging, !charging);
}
void Device::SetMainLevelCode(unsigned code) {
  impl_->levelCode = code & 7;
  for (unsigned bit = 0; bit < 3; ++bit)
    board::SetInputPin(kPinLevel0 + bit, (impl_->levelCode >> bit) & 1);
}
void Device::SetSuspendButton(bool pressed) {
  impl_->suspendButton = pressed;
  board::SetInputPin(kPinSuspend, !pressed);
}
bool Device::externalPower() const { return impl_->externalPower; }
bool Device::charging() const { return impl_->charging; }
unsigned Device::mainLevelCode() const { return impl_->levelCode; }
bool Device::suspendButton() const { return impl_->suspendButton; }

// ---- the platform's other drivers ---------------------------------------------

namespace {

drivers::AcLinkClient* TouchPanelClient(Device::Impl& d) {
  for (auto& driver : d.drivers)
    if (driver->kind == DriverKind::TouchPanel && driver->client) return driver->client.get();
  return nullptr;
}

std::uint8_t ClientBit(unsigned type) { return type == 2 ? 0x01 : type == 1 ? 0x02 : 0; }

}  // namespace

bool Device::AttachClient(unsigned type) {
  Impl& d = *impl_;
  if ((type != 1 && type != 2) || !d.running) return false;
  KeepLastError keep;
  if (type == 2) {
    if (auto* touch = TouchPanelClient(d)) {
      if (clientAttached(2)) return false;
      touch->Attach();
      d.Log(EventKind::ClientAttach, "Touch", "type 2");
      return true;
    }
  }
  if (d.clients.count(type) != 0) return false;
  std::string error;
  auto client = drivers::AcLinkClient::Create(type, &error);
  if (!client) {
    d.Log(EventKind::Error, {}, error);
    return false;
  }
  client->Start();
  d.clients[type] = std::move(client);
  d.Log(EventKind::ClientAttach, {}, "type " + std::to_string(type));
  return true;
}

bool Device::DetachClient(unsigned type) {
  Impl& d = *impl_;
  KeepLastError keep;
  if (auto it = d.clients.find(type); it != d.clients.end()) {
    it->second->Detach();
    d.clients.erase(it);
    d.Log(EventKind::ClientDetach, {}, "type " + std::to_string(type));
    return true;
  }
  if (type == 2) {
    if (auto* touch = TouchPanelClient(d); touch != nullptr && clientAttached(2)) {
      touch->Detach();
      d.Log(EventKind::ClientDetach, "Touch", "type 2");
      return true;
    }
  }
  return false;
}

bool Device::clientAttached(unsigned type) const {
  std::uint8_t bit = ClientBit(type);
  return bit != 0 && (board::PageByte(kAcLinkClientMask) & bit) != 0;
}

bool Device::HoldMutex(std::string_view name, std::uint64_t ms) {
  Impl& d = *impl_;
  if (!d.running || ms > 0xFFFFFFFFull) return false;
  std::wstring wide = Widen(name);
  if (wide != L"MODEMFIFO_CONTROL" && wide != L"ACLINK_CONTROL") return false;
  KeepLastError keep;
  // Each hold is a holder of its own, so that a second hold waits for the
  // mutex as another driver would; finished ones are reaped oldest first.
  if (d.holders.size() >= kMaxHolders) {
    d.holders.front()->Join();
    d.holders.erase(d.holders.begin());
  }
  auto holder = std::make_unique<drivers::MutexHolder>(wide);
  if (!holder->Start(static_cast<std::uint32_t>(ms))) return false;
  d.holders.push_back(std::move(holder));
  d.Log(EventKind::MutexHold, wide == L"MODEMFIFO_CONTROL" ? "Modem" : std::string(),
        std::string(name) + " " + std::to_string(ms) + " ms");
  return true;
}

void Device::BacklightRequest(int level) {
  if (level >= 0) board::SetBacklightLevel(static_cast<std::uint16_t>(level));
  board::SetPageByte(kBacklightRestoreRequest, 1);
  impl_->lastRestoreRequest = 1;
}

void Device::BacklightCancel() {
  board::SetPageByte(kBacklightRestoreRequest, 0);
  impl_->lastRestoreRequest = 0;
}

void Device::SetBacklightLevel(std::uint16_t level) { board::SetBacklightLevel(level); }

void Device::SetBacklightPolicy(bool onAc, bool allow) {
  std::uint8_t bit = onAc ? kPsfRestoreOnAc : kPsfRestoreOnBattery;
  std::uint8_t flags = board::PageByte(kPowerSourceFlags);
  board::SetPageByte(kPowerSourceFlags,
                     allow ? flags | bit : flags & static_cast<std::uint8_t>(~bit));
}

void Device::SetBacklightHold(bool hold) {
  std::uint8_t flags = board::PageByte(kBacklightHoldFlags);
  board::SetPageByte(kBacklightHoldFlags, hold
                                              ? flags | kBacklightHold
                                              : flags & static_cast<std::uint8_t>(~kBacklightHold));
}

std::uint64_t Device::backlightRestores() const { return impl_->restores; }

// ---- files ------------------------------------------------------------------

std::filesystem::path Device::HostPath(std::wstring_view devicePath) const {
  return ceos::HostPath(devicePath);
}

// ---- the log ------------------------------------------------------------------

const std::vector<Event>& Device::events() const { return impl_->events; }

std::size_t Device::Count(EventKind kind) const {
  std::size_t n = 0;
  for (const Event& e : impl_->events)
    if (e.kind == kind) ++n;
  return n;
}

void Device::ClearEvents() { impl_->events.clear(); }

}  // namespace device
