// The scenario runner: a time-ordered merge of the scenario's items, run
// against device::Device in virtual time.
//
// Forced suspends are left to the runner (the device is told to stay
// suspended until resumed), so that the board's inputs and the other drivers
// keep their scenario times while the device sleeps, and the wake-up comes
// from the scenario: after the `wake after` time, at `resume`, or after the
// time of a `suspend for`.
#include "sim/runner.h"

#include <board/board.h>
#include <ceos/backend.h>
#include <device/device.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <queue>
#include <unistd.h>

namespace sim {

// ---- the backup cell's ADC ----------------------------------------------------

std::string AdcShape::Describe() const {
  if (silent) return "sends no conversions (silent)";
  std::string s = "reads " + std::to_string(value);
  if (spread) s += " +-" + std::to_string(spread);
  if (glitchEvery)
    s += ", every " + std::to_string(glitchEvery) + ". word " + std::to_string(glitchValue);
  if (untagged) s += ", " + std::to_string(untagged) + " untagged word(s) before each";
  return s;
}

namespace {

std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

void ApplyAdcShape(const AdcShape& shape) {
  if (shape.silent) {
    board::SetAdcSource([](std::uint64_t) -> std::uint16_t { return 0; });
    return;
  }
  if (!shape.spread && !shape.glitchEvery && !shape.untagged) {
    board::SetAdcConstant(shape.value);
    return;
  }
  // Noise must differ from one sampling to the next although `frame` starts
  // again at each, so the words are numbered across the whole run.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  board::SetAdcSource([shape, counter](std::uint64_t) -> std::uint16_t {
    std::uint64_t n = counter->fetch_add(1, std::memory_order_relaxed);
    std::uint64_t tagged = n;
    if (shape.untagged) {
      if (n % (shape.untagged + 1) != shape.untagged)
        return static_cast<std::uint16_t>(shape.value & 0x0FFF);
      tagged = n / (shape.untagged + 1);
    }
    long v = static_cast<long>(shape.value);
    if (shape.glitchEvery && (tagged + 1) % shape.glitchEvery == 0) {
      v = static_cast<long>(shape.glitchValue);
    } else if (shape.spread) {
      std::uint64_t r = Mix(tagged ^ (static_cast<std::uint64_t>(shape.seed) << 32));
      v += static_cast<long>(r % (2 * shape.spread + 1)) - static_cast<long>(shape.spread);
    }
    v = std::clamp(v, 0L, 4095L);
    return board::AdcWord(static_cast<unsigned>(v));
  });
}

EventKind MapKind(device::EventKind k) {
  using D = device::EventKind;
  switch (k) {
    case D::Boot:
    case D::BootDone:
      return EventKind::Boot;
    case D::DriverLoaded:
    case D::DriverInit:
    case D::DriverDeinit:
    case D::DriverUnloaded:
      return EventKind::Driver;
    case D::DriverLoadFailed:
    case D::DriverInitFailed:
    case D::Error:
      return EventKind::Error;
    case D::Shutdown:
      return EventKind::Shutdown;
    case D::SuspendRequested:
    case D::Suspend:
      return EventKind::Suspend;
    case D::Resume:
      return EventKind::Resume;
    case D::RestartRequested:
    case D::Restart:
      return EventKind::Restart;
    case D::BacklightRestore:
      return EventKind::Backlight;
    case D::AcPluggedSeen:
    case D::ClientAttach:
    case D::ClientDetach:
    case D::MutexHold:
      return EventKind::Input;
    case D::Installer:
      return EventKind::Install;
  }
  return EventKind::Note;
}

// A device event in words for the timeline.
std::string DeviceEventText(const device::Event& e) {
  using D = device::EventKind;
  const std::string who = e.driver.empty() ? "a driver" : e.driver;
  const std::string detail = e.detail.empty() ? "" : ": " + e.detail;
  switch (e.kind) {
    case D::Boot:
      return "booting" + detail;
    case D::BootDone:
      return "booted" + detail;
    case D::DriverLoaded:
      return who + " loaded" + detail;
    case D::DriverLoadFailed:
      return who + " failed to load" + detail;
    case D::DriverInit:
      return who + " started" + detail;
    case D::DriverInitFailed:
      return who + " failed to start" + detail;
    case D::DriverDeinit:
      return who + " stopped" + detail;
    case D::DriverUnloaded:
      return who + " unloaded" + detail;
    case D::Shutdown:
      return "shut down" + detail;
    case D::SuspendRequested:
      return "suspend requested" + detail;
    case D::Suspend:
      return "suspended" + detail;
    case D::Resume:
      return "resumed" + detail;
    case D::RestartRequested:
      return "restart requested" + detail;
    case D::Restart:
      return "restarting" + detail;
    case D::BacklightRestore:
      return "backlight restored" + detail;
    case D::AcPluggedSeen:
      return "the backlight's owner saw the plug-in" + detail;
    case D::ClientAttach:
      return who + " attached to the AC-link" + detail;
    case D::ClientDetach:
      return who + " detached from the AC-link" + detail;
    case D::MutexHold:
      return who + " holds" + (e.detail.empty() ? std::string(" a mutex") : " " + e.detail);
    case D::Installer:
      return e.detail;
    case D::Error:
      return (e.driver.empty() ? "" : e.driver + ": ") + e.detail;
  }
  return std::string(device::EventKindName(e.kind)) + detail;
}

namespace {

// One pending occurrence in the merge.
struct Due {
  Millis at;
  std::uint64_t order;  // source order for items; after them for the runner's own
  std::uint32_t item;   // index into Scenario::items, or kSynthetic
  std::uint64_t k;      // occurrence of the item
  bool operator>(const Due& o) const { return at != o.at ? at > o.at : order > o.order; }
};
constexpr std::uint32_t kSynthetic = 0xFFFFFFFF;

class Run {
 public:
  Run(const Scenario& sc, const std::vector<Sink*>& sinks, const RunOptions& opt, Summary* summary)
      : sc_(sc), sinks_(sinks), opt_(opt), sum_(*summary) {}

  bool Start(std::string* error) {
    std::filesystem::path folder = opt_.deviceFolder;
    if (folder.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "voltmon-sim-XXXXXX").string();
      if (!mkdtemp(tmpl.data())) {
        *error = "cannot create a temporary device folder in " +
                 std::filesystem::temp_directory_path().string();
        return false;
      }
      folder = tmpl;
      temporary_ = folder;
    }
    device::Options o;
    o.createIfMissing = true;
    o.suspendMs = 0;  // the runner wakes the device, see the file's head
    o.touchPanel = true;
    o.onEvent = [this](const device::Event& e) { OnDeviceEvent(e); };
    std::string why;
    dev_ = device::Device::Open(folder, o, &why);
    if (!dev_) {
      *error = why.empty() ? "cannot open the device folder " + folder.string() : why;
      return false;
    }
    originNs_ = ceos::NowNs();
    ApplyAdcShape(adc_);
    return true;
  }

  void Execute() {
    auto wallStart = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < sc_.items.size(); ++i)
      queue_.push(Due{sc_.items[i].start, i, i, 0});
    std::uint64_t done = 0;
    while (!queue_.empty()) {
      Due d = queue_.top();
      queue_.pop();
      const Command* c = nullptr;
      if (d.item == kSynthetic) {
        c = &synthetic_[d.k];
      } else {
        const Item& it = sc_.items[d.item];
        c = &sc_.commands[it.command];
        if (d.k + 1 < it.count) queue_.push(Due{d.at + it.period, d.order, d.item, d.k + 1});
      }
      MoveTo(d.at);
      Flush();
      Do(*c);
      Flush();
      if ((++done & 1023) == 0) Progress(d.at, false);
    }
    MoveTo(sc_.end);
    Flush();
    Progress(sc_.end, true);
    FinalLifetime();
    sum_.virtualMs = NowMs();
    sum_.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  }

  void Finish() {
    dev_.reset();  // shuts down and saves the folder
    if (!temporary_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(temporary_, ec);
    }
  }

  ~Run() { Finish(); }

 private:
  Millis NowMs() const { return (ceos::NowNs() - originNs_) / 1'000'000; }

  void MoveTo(Millis t) {
    Millis now = NowMs();
    if (t > now) dev_->Wait(t - now);
  }

  void Emit(EventKind kind, std::string text, Millis at) {
    pending_.push_back(Event{at, kind, std::move(text)});
  }
  void Emit(EventKind kind, std::string text) { Emit(kind, std::move(text), NowMs()); }

  void OnDeviceEvent(const device::Event& e) {
    std::lock_guard<std::mutex> lock(deviceEventsMutex_);
    deviceEvents_.push_back(e);
  }

  // Hands events to the outputs, the device's in with the runner's by time.
  void Flush() {
    std::vector<device::Event> fromDevice;
    {
      std::lock_guard<std::mutex> lock(deviceEventsMutex_);
      fromDevice.swap(deviceEvents_);
    }
    for (const device::Event& e : fromDevice) Translate(e);
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const Event& a, const Event& b) { return a.at < b.at; });
    for (const Event& e : pending_) {
      if (e.kind == EventKind::Error) ++sum_.errors;
      for (Sink* s : sinks_) s->OnEvent(e);
    }
    pending_.clear();
  }

  void Translate(const device::Event& e) {
    using D = device::EventKind;
    Millis at = e.atNs >= originNs_ ? (e.atNs - originNs_) / 1'000'000 : 0;
    std::string text = DeviceEventText(e);
    switch (e.kind) {
      case D::Suspend:
        ++sum_.suspends;
        ++suspendSerial_;
        if (wakeAfterMs_ && !wakePlanned_) PlanResume(at + wakeAfterMs_);
        wakePlanned_ = false;
        break;
      case D::Resume:
        ++sum_.resumes;
        break;
      case D::Restart:
        ++sum_.restarts;
        break;
      case D::BacklightRestore:
        ++sum_.restores;
        break;
      default:
        break;
    }
    // A transcript has many lines; one event each keeps the table readable.
    std::size_t i = 0;
    do {
      std::size_t j = text.find('\n', i);
      if (j == std::string::npos) j = text.size();
      if (j > i || i == 0) pending_.push_back(Event{at, MapKind(e.kind), text.substr(i, j - i)});
      i = j + 1;
    } while (i < text.size());
  }

  void PlanResume(Millis at) {
    Command c;
    c.op = Op::Resume;
    c.a = static_cast<std::int64_t>(suspendSerial_);
    c.b = 1;  // the runner's own wake-up: only for the suspend it was planned for
    Synthetic(at, std::move(c));
  }

  void Synthetic(Millis at, Command c) {
    synthetic_.push_back(std::move(c));
    queue_.push(Due{at, std::numeric_limits<std::uint64_t>::max() / 2 + synthetic_.size(),
                    kSynthetic, synthetic_.size() - 1});
  }

  bool CanCall(const Command& c) {
    if (!dev_->running()) {
      if (!offReported_) {
        Emit(EventKind::Error,
             "battery API not available: the device is off (line " + std::to_string(c.line) + ")");
        offReported_ = true;
      }
      return false;
    }
    offReported_ = false;
    return !dev_->suspended();
  }

  void Poll(const Command& c) {
    if (!CanCall(c)) return;
    Sample s;
    s.at = NowMs();
    s.call = static_cast<int>(c.a);
    s.update = c.b != 0;
    std::uint64_t framesBefore = board::AdcFramesPushed();
    std::uint64_t nsBefore = ceos::NowNs();
    if (s.call == 2) {
      s.ok = dev_->GetSystemPowerStatusEx2(&s.status, sizeof s.status, s.update ? TRUE : FALSE) ==
             sizeof s.status;
    } else {
      SYSTEM_POWER_STATUS_EX ex{};
      s.ok = dev_->GetSystemPowerStatusEx(&ex, s.update ? TRUE : FALSE) != FALSE;
      static_assert(sizeof ex <= sizeof s.status);
      std::memcpy(&s.status, &ex, sizeof ex);
    }
    if (!s.ok) s.error = GetLastError();
    std::uint64_t frames = board::AdcFramesPushed() - framesBefore;
    std::uint64_t tookMs = (ceos::NowNs() - nsBefore) / 1'000'000;
    if (dev_->running() && !dev_->suspended()) {
      s.lifetimeOk =
          dev_->BatteryGetLifeTimeInfo(&s.lastChange, &s.usage, &s.previousUsage) != FALSE;
    }
    ++sum_.samples;
    if (s.ok && s.update) ++sum_.refreshes;
    if (!s.ok) ++sum_.failedCalls;
    for (Sink* k : sinks_) k->OnSample(s);
    // A sampling is the one refresh that talks to the codec (frames arrive) or,
    // without a link, at least sleeps its settling time.
    if (s.update && frames == 0 && tookMs >= 3000 && s.at < modemHeldUntil_) {
      Emit(EventKind::Sampling,
           "no sampling: the modem FIFO stayed busy (waited " + std::to_string(tookMs) + " ms)",
           s.at);
    } else if (s.update && (frames > 0 || tookMs >= 10)) {
      ++sum_.samplings;
      std::string text =
          frames > 0 ? "codec " + adc_.Describe() : "no conversions: the codec was not reachable";
      if (s.ok) {
        text += "; backup " + std::to_string(s.status.BackupBatteryLifePercent) + "% " +
                FlagName(s.status.BackupBatteryFlag);
      }
      text += " (" + std::to_string(tookMs) + " ms)";
      Emit(EventKind::Sampling, std::move(text), s.at);
    }
  }

  void Query(const Command& c) {
    if (!CanCall(c)) return;
    std::string text;
    if (c.op == Op::QueryLifetime) {
      SYSTEMTIME t{};
      DWORD usage = 0, previous = 0;
      if (dev_->BatteryGetLifeTimeInfo(&t, &usage, &previous)) {
        text = "lifetime: last change " + FormatSystemTime(t) + ", usage " + std::to_string(usage) +
               " ms, previous usage " + std::to_string(previous) + " ms";
      } else {
        text = "lifetime: failed, error " + std::to_string(GetLastError());
      }
    } else if (c.op == Op::QueryLevels) {
      LONG v = dev_->BatteryDrvrGetLevels();
      char buf[96];
      std::snprintf(buf, sizeof buf, "levels: 0x%08lX (main %ld, backup %ld)",
                    static_cast<unsigned long>(v), static_cast<long>(v & 0xFFFF),
                    static_cast<long>((static_cast<unsigned long>(v) >> 16) & 0xFFFF));
      text = buf;
    } else {
      BOOL v = dev_->BatteryDrvrSupportsChangeNotification();
      text = std::string("change notification: ") + (v ? "supported" : "not supported");
      if (!v && GetLastError() != 0) text += ", error " + std::to_string(GetLastError());
    }
    Emit(EventKind::Query, std::move(text));
  }

  void Do(const Command& c) {
    std::string line = " (line " + std::to_string(c.line) + ")";
    switch (c.op) {
      case Op::Boot:
        if (!dev_->Boot()) Emit(EventKind::Error, "boot: the device is already running" + line);
        break;
      case Op::Shutdown:
        dev_->Shutdown();
        break;
      case Op::Restart:
        if (!dev_->running()) {
          Emit(EventKind::Error, "restart: the device is off" + line);
        } else {
          dev_->Restart();
        }
        break;
      case Op::PlugIn:
        dev_->SetExternalPower(true);
        ++sum_.plugIns;
        Emit(EventKind::PlugIn, "external power connected");
        break;
      case Op::Unplug:
        dev_->SetExternalPower(false);
        Emit(EventKind::Unplug, "external power removed");
        break;
      case Op::Charging:
        dev_->SetCharging(c.a != 0);
        Emit(EventKind::Input, c.a ? "charging line on" : "charging line off");
        break;
      case Op::Level:
        SetLevel(static_cast<unsigned>(c.a));
        break;
      case Op::LevelStep: {
        long next = static_cast<long>(dev_->mainLevelCode()) + static_cast<long>(c.a);
        if (next < 0 || next > 7) {
          Emit(EventKind::Input,
               "main level code stays " + std::to_string(dev_->mainLevelCode()) + line);
        } else {
          SetLevel(static_cast<unsigned>(next));
        }
        break;
      }
      case Op::BackupValue:
        adc_.value = static_cast<unsigned>(c.a);
        adc_.silent = false;
        Backup();
        break;
      case Op::BackupNoise:
        adc_.spread = static_cast<unsigned>(c.a);
        adc_.seed = static_cast<std::uint32_t>(c.b);
        Backup();
        break;
      case Op::BackupGlitch:
        adc_.glitchValue = static_cast<unsigned>(c.a);
        adc_.glitchEvery = static_cast<unsigned>(c.b);
        Backup();
        break;
      case Op::BackupUntagged:
        adc_.untagged = static_cast<unsigned>(c.a);
        Backup();
        break;
      case Op::BackupSilent:
        adc_.silent = true;
        Backup();
        break;
      case Op::BackupClean:
        adc_ = AdcShape{.value = adc_.value};
        Backup();
        break;
      case Op::ButtonPress:
        dev_->SetSuspendButton(true);
        Emit(EventKind::Input, "suspend button pressed");
        if (c.a > 0) {
          Command release;
          release.op = Op::ButtonRelease;
          release.line = c.line;
          Synthetic(NowMs() + static_cast<Millis>(c.a), release);
        }
        break;
      case Op::ButtonRelease:
        dev_->SetSuspendButton(false);
        Emit(EventKind::Input, "suspend button released");
        break;
      case Op::Suspend:
        if (!dev_->running() || dev_->suspended()) {
          Emit(EventKind::Error, "suspend: the device is off or asleep" + line);
          break;
        }
        wakePlanned_ = c.a > 0;
        if (c.a > 0) PlanResumeAfter(static_cast<Millis>(c.a));
        dev_->Suspend(0);
        break;
      case Op::Resume:
        // The runner's own wake-up applies to the suspend it was planned for.
        if (c.b == 1 && static_cast<std::uint64_t>(c.a) != suspendSerial_) break;
        if (dev_->suspended())
          dev_->Resume();
        else if (c.b != 1)
          Emit(EventKind::Error, "resume: the device is not suspended" + line);
        break;
      case Op::WakeAfter:
        wakeAfterMs_ = static_cast<Millis>(c.a);
        Emit(EventKind::Input, c.a ? "forced suspends last " + FormatDuration(wakeAfterMs_)
                                   : "forced suspends last until resumed");
        break;
      case Op::Clock:
        Clock(c);
        break;
      case Op::Poll:
        Poll(c);
        break;
      case Op::QueryLifetime:
      case Op::QueryLevels:
      case Op::QueryNotification:
        Query(c);
        break;
      case Op::Install:
        Install(InstallActions(static_cast<unsigned>(c.a)), line);
        break;
      case Op::Quillon:
        Install({c.text}, line);
        break;
      case Op::Stage:
        Stage(c.text, line);
        break;
      case Op::ClientAttach:
        if (!dev_->AttachClient(static_cast<unsigned>(c.a)))
          Emit(EventKind::Error, "client " + std::to_string(c.a) + " cannot attach" + line);
        break;
      case Op::ClientDetach:
        if (!dev_->DetachClient(static_cast<unsigned>(c.a)))
          Emit(EventKind::Error, "client " + std::to_string(c.a) + " cannot detach" + line);
        break;
      case Op::Hold:
        if (c.text == "modemfifo")
          modemHeldUntil_ = std::max(modemHeldUntil_, NowMs() + static_cast<Millis>(c.a));
        if (!dev_->HoldMutex(c.text == "modemfifo" ? "MODEMFIFO_CONTROL" : "ACLINK_CONTROL",
                             static_cast<std::uint64_t>(c.a)))
          Emit(EventKind::Error, "cannot hold " + c.text + line);
        break;
      case Op::BacklightRequest:
        dev_->BacklightRequest(static_cast<int>(c.a));
        Emit(EventKind::Input, c.a < 0
                                   ? "backlight restore requested"
                                   : "backlight restore requested at level " + std::to_string(c.a));
        break;
      case Op::BacklightCancel:
        dev_->BacklightCancel();
        Emit(EventKind::Input, "backlight restore request cancelled");
        break;
      case Op::BacklightLevel:
        dev_->SetBacklightLevel(static_cast<std::uint16_t>(c.a));
        Emit(EventKind::Input, "backlight level " + std::to_string(c.a));
        break;
      case Op::BacklightPolicy:
        dev_->SetBacklightPolicy(c.a == 0, c.b != 0);
        Emit(EventKind::Input, std::string("backlight restore on ") +
                                   (c.a == 0 ? "AC" : "battery") + (c.b ? " allowed" : " refused"));
        break;
      case Op::BacklightHold:
        dev_->SetBacklightHold(c.a != 0);
        Emit(EventKind::Input, c.a ? "backlight held" : "backlight hold released");
        break;
      case Op::PageByte: {
        board::SetPageByte(static_cast<std::uint32_t>(c.a), static_cast<std::uint8_t>(c.b));
        char buf[64];
        std::snprintf(buf, sizeof buf, "page byte +0x%03X = 0x%02X", static_cast<unsigned>(c.a),
                      static_cast<unsigned>(c.b));
        Emit(EventKind::Input, buf);
        break;
      }
      case Op::Ac97Fault: {
        for (std::size_t i = 0; i < std::size(kAc97FaultNames); ++i) {
          if (kAc97FaultNames[i] == c.text)
            board::SetAc97Fault(static_cast<board::Ac97Fault>(i), c.a != 0);
        }
        Emit(EventKind::Input, "AC97 fault " + c.text + (c.a ? " on" : " off"));
        break;
      }
      case Op::ServiceFault:
        if (c.a == 0)
          ceos::FailNever(c.text);
        else if (c.a == 1)
          ceos::FailAlways(c.text);
        else
          ceos::FailNth(c.text, static_cast<unsigned>(c.b));
        Emit(EventKind::Input,
             c.text + (c.a == 0   ? " works again"
                       : c.a == 1 ? " fails from now on"
                                  : " fails at call " + std::to_string(c.b) + " from now"));
        break;
      case Op::Say:
        Emit(EventKind::Note, c.text);
        break;
      case Op::End:
        break;
    }
  }

  void PlanResumeAfter(Millis ms) {
    // The suspend that is about to start gets the next serial number.
    Command c;
    c.op = Op::Resume;
    c.a = static_cast<std::int64_t>(suspendSerial_ + 1);
    c.b = 1;
    Synthetic(NowMs() + ms, std::move(c));
  }

  void SetLevel(unsigned code) {
    dev_->SetMainLevelCode(code);
    Emit(EventKind::Input, "main level code " + std::to_string(code));
  }

  void Backup() {
    ApplyAdcShape(adc_);
    Emit(EventKind::Input, "backup cell " + adc_.Describe());
  }

  void Clock(const Command& c) {
    std::int64_t units = c.a * 10'000;  // ms to 100-ns units
    ceos::ShiftLocalTime(units);
    std::string text = std::string("clock moved ") + (c.a < 0 ? "-" : "+") +
                       FormatDuration(static_cast<Millis>(c.a < 0 ? -c.a : c.a));
    if (c.b) {
      if (dev_->running() && !dev_->suspended()) {
        std::uint64_t amount = static_cast<std::uint64_t>(units < 0 ? -units : units);
        FILETIME delta{static_cast<DWORD>(amount & 0xFFFFFFFFu), static_cast<DWORD>(amount >> 32)};
        if (dev_->BatteryNotifyOfTimeChange(c.a >= 0 ? TRUE : FALSE, &delta)) {
          text += ", driver notified";
        } else {
          text += ", notifying the driver failed with error " + std::to_string(GetLastError());
        }
      } else {
        text += ", nobody to notify";
      }
    }
    Emit(EventKind::Clock, std::move(text));
  }

  // The user ticks the fixes, presses the dialog's OK button, dismisses the
  // message that follows (if any) and closes the dialog from its title bar.
  static std::vector<std::string> InstallActions(unsigned fixes) {
    std::vector<std::string> a;
    if (fixes & 1) a.push_back("check gps");
    if (fixes & 2) a.push_back("check battery");
    a.push_back("click apply");
    if (fixes) a.push_back("dismiss");
    a.push_back("title-ok");
    return a;
  }

  void Install(const std::vector<std::string>& actions, const std::string& line) {
    if (!dev_->running() || dev_->suspended()) {
      Emit(EventKind::Error, "install: the device is off or asleep" + line);
      return;
    }
    // The device logs the installer's transcript and the restart it asked for.
    std::string transcript;
    if (!dev_->RunInstaller(actions, &transcript))
      Emit(EventKind::Error, "install: " + transcript + line);
  }

  void Stage(const std::string& which, const std::string& line) {
    std::filesystem::path build;
    if (which == "alternate")
      build = device::AlternateVoltmon();
    else if (which == "built")
      build = device::BuiltVoltmon();
    if (build.empty()) {
      Emit(EventKind::Error, "stage: no " + which + " build of voltmon in this tree" + line);
      return;
    }
    std::string why;
    if (!dev_->StageDriverBuild(build, &why)) {
      Emit(EventKind::Error, "stage: " + why + line);
    } else {
      Emit(EventKind::Input, "staged the " + which + " build in \\My Documents for the installer");
    }
  }

  void FinalLifetime() {
    if (dev_->running() && !dev_->suspended()) {
      sum_.lifetimeOk =
          dev_->BatteryGetLifeTimeInfo(&sum_.lastChange, &sum_.usage, &sum_.previousUsage) != FALSE;
    }
  }

  void Progress(Millis at, bool last) {
    if (!opt_.progress) return;
    auto now = std::chrono::steady_clock::now();
    if (!last && now - lastProgress_ < std::chrono::milliseconds(100)) return;
    lastProgress_ = now;
    double f =
        sc_.end ? std::min(1.0, static_cast<double>(at) / static_cast<double>(sc_.end)) : 1.0;
    int filled = static_cast<int>(f * 40);
    std::fprintf(opt_.progress, "\r[%.*s%*s] %3d%%  %s", filled,
                 "########################################", 40 - filled, "",
                 static_cast<int>(f * 100), FormatClock(at).c_str());
    if (last) std::fputs("\r\033[K", opt_.progress);
    std::fflush(opt_.progress);
  }

  const Scenario& sc_;
  const std::vector<Sink*>& sinks_;
  const RunOptions& opt_;
  Summary& sum_;
  std::unique_ptr<device::Device> dev_;
  std::filesystem::path temporary_;
  std::uint64_t originNs_ = 0;
  AdcShape adc_;
  Millis wakeAfterMs_ = 5 * kSecond;
  Millis modemHeldUntil_ = 0;
  bool wakePlanned_ = false;
  std::uint64_t suspendSerial_ = 0;
  bool offReported_ = false;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> queue_;
  std::vector<Command> synthetic_;
  std::vector<Event> pending_;
  std::mutex deviceEventsMutex_;
  std::vector<device::Event> deviceEvents_;
  std::chrono::steady_clock::time_point lastProgress_{};
};

}  // namespace

bool RunScenario(const Scenario& scenario, const std::vector<Sink*>& sinks,
                 const RunOptions& options, Summary* summary, std::string* error) {
  summary->scenario = scenario.file;
  Run run(scenario, sinks, options, summary);
  if (!run.Start(error)) return false;
  run.Execute();
  run.Finish();
  for (Sink* s : sinks) s->Finish(*summary);
  return true;
}

}  // namespace sim
