// The device adapter's reading of the device's log (see device.h): the
// kind and the words of each device event on the timeline (MapKind and
// DeviceEventText of sim/runner.h, which voltmon-device shows too), the
// values its text shows as fields by name, and what the run counts and
// remembers of it (suspends, resumes, restarts, backlight restores).
#include "run/device.h"

#include "run/run.h"

#include <cstdlib>
#include <string>

namespace sim {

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

namespace {

// The reason an error event of the device carries.
const char* DeviceErrorReason(device::EventKind k) {
  switch (k) {
    case device::EventKind::DriverLoadFailed:
      return "driver-load-failed";
    case device::EventKind::DriverInitFailed:
      return "driver-start-failed";
    case device::EventKind::Installer:
      return "installer-error";
    default:
      return "device-error";
  }
}

}  // namespace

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

namespace run {
namespace {

// The first number in `text` (0 without one).
std::int64_t FirstNumber(const std::string& text) {
  std::size_t i = text.find_first_of("0123456789");
  if (i == std::string::npos) return 0;
  return std::strtoll(text.c_str() + i, nullptr, 10);
}
// The text between the n-th pair of double quotes (0-based).
std::string Quoted(const std::string& text, int n) {
  std::size_t at = 0;
  for (int k = 0; k <= n; ++k) {
    std::size_t open = text.find('"', at);
    if (open == std::string::npos) return "";
    std::size_t close = text.find('"', open + 1);
    if (close == std::string::npos) return "";
    if (k == n) return text.substr(open + 1, close - open - 1);
    at = close + 1;
  }
  return "";
}

// One line of the installer's transcript, by name: what the user saw and
// did, and what the program wrote to the device.
void InstallStep(const std::string& line, Fields* f) {
  auto step = [&](const char* name) { f->push_back({"step", std::string(name)}); };
  auto starts = [&](const char* prefix) { return line.rfind(prefix, 0) == 0; };
  if (starts("dialog ")) {
    const bool shown = line.find("\" shown") != std::string::npos && line.size() >= 6 &&
                       line.compare(line.size() - 6, 6, " shown") == 0;
    step(shown ? "dialog_shown" : "dialog_ended");
    f->push_back({"caption", Quoted(line, 0)});
    if (!shown) f->push_back({"result", line.substr(line.rfind(' ') + 1)});
  } else if (starts("message box ")) {
    const bool closed = line.find("\" closed with ") != std::string::npos;
    step(closed ? "message_box_closed" : "message_box");
    f->push_back({"caption", Quoted(line, 0)});
    if (closed)
      f->push_back({"result", line.substr(line.rfind(' ') + 1)});
    else
      f->push_back({"message", Quoted(line, 1)});
  } else if (starts("clicked ")) {
    step("clicked");
    f->push_back({"control", FirstNumber(line)});
    f->push_back({"label", Quoted(line, 0)});
  } else if (starts("write: ")) {
    const std::string what = line.substr(7);
    const std::size_t space = what.find(' ');
    const std::string op = what.substr(0, space);
    const std::string target = space == std::string::npos ? "" : what.substr(space + 1);
    if (op == "restart") {
      step("restart");
    } else if (op == "set") {
      step("registry_write");
      f->push_back({"operation", op});
      f->push_back({"target", target});
    } else {
      step("file_write");
      f->push_back({"operation", op});
      const std::size_t arrow = target.find(" -> ");
      if (arrow != std::string::npos) {
        f->push_back({"source", target.substr(0, arrow)});
        f->push_back({"target", target.substr(arrow + 4)});
      } else {
        f->push_back({"target", target});
      }
    }
  } else if (starts("program ended at the call: ")) {
    step("program_ended");
  } else if (starts("ignored: ")) {
    step("ignored");
  } else if (starts("no more actions: ")) {
    step("script_ended");
  } else {
    step("other");
  }
}

// The values the event of a driver or of the boot shows.
void DriverFields(const device::Event& e, Fields* f) {
  using D = device::EventKind;
  switch (e.kind) {
    case D::Boot:
      f->push_back({"phase", std::string("started")});
      break;
    case D::BootDone:
      f->push_back({"phase", std::string("done")});
      f->push_back({"drivers", FirstNumber(e.detail)});
      break;
    case D::DriverLoaded: {
      f->push_back({"driver", e.driver});
      f->push_back({"action", std::string("loaded")});
      const std::string marker = " version ";
      std::size_t v = e.detail.find(marker);
      f->push_back({"file", e.detail.substr(0, v)});
      if (v != std::string::npos) f->push_back({"version", e.detail.substr(v + marker.size())});
      break;
    }
    case D::DriverInit:
    case D::DriverDeinit:
      f->push_back({"driver", e.driver});
      f->push_back({"action", std::string(e.kind == D::DriverInit ? "started" : "stopped")});
      f->push_back({"active_key", e.detail});
      break;
    case D::DriverUnloaded:
      f->push_back({"driver", e.driver});
      f->push_back({"action", std::string("unloaded")});
      f->push_back({"file", e.detail});
      break;
    default:
      break;
  }
}

// The values the event of a shutdown, restart, suspend or resume shows.
void PowerFields(const DeviceState& state, const device::Event& e, Millis at, Fields* f) {
  using D = device::EventKind;
  switch (e.kind) {
    case D::Shutdown:
      f->push_back({"restart", state.restarting});
      break;
    case D::RestartRequested:
      f->push_back({"phase", std::string("requested")});
      f->push_back({"cause", e.detail});
      break;
    case D::Restart:
      f->push_back({"phase", std::string("restarting")});
      break;
    case D::SuspendRequested:
      f->push_back({"phase", std::string("requested")});
      break;
    case D::Suspend:
      f->push_back({"phase", std::string("suspended")});
      // 0: until something resumes the device
      f->push_back({"for_ms", e.detail.rfind("until", 0) == 0 ? 0 : FirstNumber(e.detail)});
      break;
    case D::Resume:
      f->push_back({"phase", std::string("resumed")});
      f->push_back({"suspended_ms", I(at >= state.suspendedAt ? at - state.suspendedAt : 0)});
      break;
    default:
      break;
  }
}

// The values the event of another driver or of the backlight's owner shows.
void InputFields(const device::Event& e, Fields* f) {
  using D = device::EventKind;
  switch (e.kind) {
    case D::BacklightRestore:
      f->push_back({"level", FirstNumber(e.detail)});
      break;
    case D::AcPluggedSeen:
      f->push_back({"input", std::string("backlight_owner")});
      f->push_back(New(std::string("plug-in seen")));
      break;
    case D::ClientAttach:
    case D::ClientDetach:
      f->push_back({"input", std::string("aclink_client")});
      if (!e.driver.empty()) f->push_back({"driver", e.driver});
      f->push_back({"client_type", FirstNumber(e.detail)});
      f->push_back(Old(std::string(e.kind == D::ClientAttach ? "detached" : "attached")));
      f->push_back(New(std::string(e.kind == D::ClientAttach ? "attached" : "detached")));
      break;
    case D::MutexHold: {
      f->push_back({"input", std::string("mutex")});
      if (!e.driver.empty()) f->push_back({"driver", e.driver});
      std::size_t space = e.detail.find(' ');
      f->push_back({"mutex", e.detail.substr(0, space)});
      f->push_back(
          {"hold_ms", space == std::string::npos ? 0 : FirstNumber(e.detail.substr(space))});
      break;
    }
    default:
      break;
  }
}

// The values a device event's text shows, by name (`line`: the event's
// line of a transcript).
void DeviceFields(const DeviceState& state, const device::Event& e, const std::string& line,
                  Millis at, Fields* f) {
  DriverFields(e, f);
  PowerFields(state, e, at, f);
  InputFields(e, f);
  if (e.kind == device::EventKind::Installer) InstallStep(line, f);
}

// What the run counts and remembers of a device event, before it is shown.
void Remember(Run& run, const device::Event& e, Millis at) {
  DeviceState& state = run.state();
  Summary& sum = run.summary();
  switch (e.kind) {
    case device::EventKind::Suspend:
      ++sum.suspends;
      ++state.suspendSerial;
      state.suspendedAt = at;
      if (state.wakeAfterMs && !state.wakePlanned)
        PlanResume(run, at + state.wakeAfterMs, state.suspendSerial);
      state.wakePlanned = false;
      break;
    case device::EventKind::Resume:
      ++sum.resumes;
      break;
    case device::EventKind::Restart:
      ++sum.restarts;
      state.restarting = true;
      break;
    case device::EventKind::BacklightRestore:
      ++sum.restores;
      break;
    default:
      break;
  }
}

}  // namespace

void Translate(Run& run, const device::Event& e) {
  Millis at = run.FromDevice(e.atNs);
  std::string text = DeviceEventText(e);
  Remember(run, e, at);
  // A transcript has many lines; one event each keeps the table readable.
  std::size_t i = 0;
  do {
    std::size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    if (j > i || i == 0) {
      Event ev{at, MapKind(e.kind), text.substr(i, j - i), {}, false};
      // The installer told its user something failed: the box stays in
      // its place in the transcript, and the failure is an error too
      // (shown, as errors are, at the end of its instant).
      if (e.kind == device::EventKind::Installer &&
          ev.text.rfind("message box \"Error\":", 0) == 0) {
        run.Emit(Event{at,
                       EventKind::Error,
                       "the installer showed " + ev.text,
                       {{"reason", std::string(DeviceErrorReason(e.kind))}},
                       false});
      }
      if (ev.kind == EventKind::Error) {
        ev.fields.push_back({"reason", std::string(DeviceErrorReason(e.kind))});
        if (!e.driver.empty()) ev.fields.push_back({"driver", e.driver});
      } else {
        DeviceFields(run.state(), e, ev.text, at, &ev.fields);
      }
      run.Emit(std::move(ev));
    }
    i = j + 1;
  } while (i < text.size());
  if (e.kind == device::EventKind::Shutdown) run.state().restarting = false;
}

}  // namespace run
}  // namespace sim
