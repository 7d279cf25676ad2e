// The device adapter's commands for device::Device itself (see device.h):
// power and restarts, the level, charging and button lines, suspend and
// resume, the other drivers' clients and mutexes, the backlight's owner.
#include "run/device.h"

#include "run/run.h"

#include <algorithm>

namespace sim::run {

// On success nothing is emitted here: the boot reaches the timeline through the device's own log,
// which Translate turns into events.
void Boot(Run& run, const Command& c) {
  if (!run.device().Boot())
    run.EmitError("scenario-error", "boot: the device is already running" + LineNote(c), 0);
}

void Shutdown(Run& run, const Command&) { run.device().Shutdown(); }

void Restart(Run& run, const Command& c) {
  if (!run.device().running()) {
    run.EmitError("scenario-error", "restart: the device is off" + LineNote(c), 0);
  } else {
    run.device().Restart();
  }
}

// DeviceLines::SetPower calls this too, so plug-ins played from a trace enter the summary's count
// like those of the scenario. The present state is not looked at: each call counts and shows an
// event.
void PlugIn(Run& run, const Command&) {
  run.device().SetExternalPower(true);
  ++run.summary().plugIns;
  run.Emit(EventKind::PlugIn, "external power connected", {{"ac_line", I(AC_LINE_ONLINE)}});
}

void Unplug(Run& run, const Command&) {
  run.device().SetExternalPower(false);
  run.Emit(EventKind::Unplug, "external power removed", {{"ac_line", I(AC_LINE_OFFLINE)}});
}

// The old code is read before the new one is set, since the event shows both; SetCharging and
// SetButton keep the same order.
void SetLevel(Run& run, unsigned code) {
  const std::int64_t old = run.device().mainLevelCode();
  run.device().SetMainLevelCode(code);
  run.EmitInput("main level code " + std::to_string(code), "level", {Old(old), New(I(code))});
}

void SetCharging(Run& run, bool on) {
  const bool old = run.device().charging();
  run.device().SetCharging(on);
  run.EmitInput(on ? "charging line on" : "charging line off", "charging", {Old(old), New(on)});
}

void SetButton(Run& run, bool pressed) {
  const bool old = run.device().suspendButton();
  run.device().SetSuspendButton(pressed);
  run.EmitInput(pressed ? "suspend button pressed" : "suspend button released", "button",
                {Old(old), New(pressed)});
}

void Charging(Run& run, const Command& c) { SetCharging(run, c.a != 0); }

void Level(Run& run, const Command& c) { SetLevel(run, static_cast<unsigned>(c.a)); }

void LevelStep(Run& run, const Command& c) {
  // Signed arithmetic lets a step below zero show as negative: code 0 with step -1 gives -1, where
  // unsigned would wrap to a huge code.
  long next = static_cast<long>(run.device().mainLevelCode()) + static_cast<long>(c.a);
  // A step that leaves 0..7 is dropped whole, not cut to the limit: 6 with step +3 gives 9, so the
  // code stays 6 and the event shows 6 as both old and new.
  if (next < 0 || next > 7) {
    const std::int64_t code = run.device().mainLevelCode();
    run.EmitInput("main level code stays " + std::to_string(code) + LineNote(c), "level",
                  {Old(code), New(code)});
  } else {
    SetLevel(run, static_cast<unsigned>(next));
  }
}

// With a positive c.a the release is queued that many ms ahead and carries the line of the press;
// with 0 the button stays down until a release comes from elsewhere.
void ButtonPress(Run& run, const Command& c) {
  SetButton(run, true);
  if (c.a > 0) {
    Command release;
    release.op = Op::ButtonRelease;
    release.line = c.line;
    run.Later(run.Now() + static_cast<Millis>(c.a), release);
  }
}

void ButtonRelease(Run& run, const Command&) { SetButton(run, false); }

// The serial travels in c.a and the mark in c.b, where Resume reads them back. Suspend plans
// through here before the device sleeps, Remember once a suspend without its own wake-up has
// begun.
void PlanResume(Run& run, Millis at, std::uint64_t serial) {
  Command c;
  c.op = Op::Resume;
  c.a = static_cast<std::int64_t>(serial);
  c.b = 1;  // the runner's own wake-up: only for the suspend it was planned for
  run.Later(at, std::move(c));
}

void Suspend(Run& run, const Command& c) {
  device::Device& dev = run.device();
  if (!dev.running() || dev.suspended()) {
    run.EmitError("scenario-error", "suspend: the device is off or asleep" + LineNote(c), 0);
    return;
  }
  DeviceState& state = run.state();
  // Set before dev.Suspend, because Remember reads it at the Suspend event: true keeps it from
  // adding a second wake-up after wakeAfterMs. Remember then clears it for the next suspend.
  state.wakePlanned = c.a > 0;
  // The suspend that is about to start gets the next serial number.
  if (c.a > 0) PlanResume(run, run.Now() + static_cast<Millis>(c.a), state.suspendSerial + 1);
  dev.Suspend(0);
}

// A wake-up planned for suspend 3 does nothing if the device was resumed early and now sleeps in
// suspend 4. One that finds the device already awake passes silently; only a resume without the
// mark is then an error.
void Resume(Run& run, const Command& c) {
  // The runner's own wake-up applies to the suspend it was planned for.
  if (c.b == 1 && static_cast<std::uint64_t>(c.a) != run.state().suspendSerial) return;
  if (run.device().suspended())
    run.device().Resume();
  else if (c.b != 1)
    run.EmitError("scenario-error", "resume: the device is not suspended" + LineNote(c), 0);
}

void WakeAfter(Run& run, const Command& c) {
  Millis& wakeAfter = run.state().wakeAfterMs;
  // Copied first, as wakeAfter refers to the state itself and is overwritten next. Remember uses
  // the new value at later Suspend events; a wake-up already queued keeps its time.
  const std::int64_t old = I(wakeAfter);
  wakeAfter = static_cast<Millis>(c.a);
  // 0: until the scenario resumes the device
  run.EmitInput(c.a ? "forced suspends last " + FormatDuration(wakeAfter)
                    : "forced suspends last until resumed",
                "wake_after_ms", {Old(old), New(I(wakeAfter))});
}

void ClientAttach(Run& run, const Command& c) {
  if (!run.device().AttachClient(static_cast<unsigned>(c.a)))
    run.EmitError("scenario-error",
                  "client " + std::to_string(c.a) + " cannot attach" + LineNote(c), 0);
}

void ClientDetach(Run& run, const Command& c) {
  if (!run.device().DetachClient(static_cast<unsigned>(c.a)))
    run.EmitError("scenario-error",
                  "client " + std::to_string(c.a) + " cannot detach" + LineNote(c), 0);
}

// Any text other than "modemfifo" takes the ACLINK_CONTROL mutex.
void Hold(Run& run, const Command& c) {
  if (c.text == "modemfifo") {
    Millis& until = run.state().modemHeldUntil;
    // A shorter hold must not cut a longer one: at 1000 ms, a hold of 500 leaves an end of 4000 as
    // it is. SamplingEvent compares a poll's start with this end to explain a long wait without
    // frames.
    until = std::max(until, run.Now() + static_cast<Millis>(c.a));
  }
  if (!run.device().HoldMutex(c.text == "modemfifo" ? "MODEMFIFO_CONTROL" : "ACLINK_CONTROL",
                              static_cast<std::uint64_t>(c.a)))
    run.EmitError("scenario-error", "cannot hold " + c.text + LineNote(c), 0);
}

// This shows the request only; a restore that takes place comes from the device's log and is
// counted in Remember.
void BacklightRequest(Run& run, const Command& c) {
  run.device().BacklightRequest(static_cast<int>(c.a));
  // new: the level asked for, -1 for the stored one
  run.EmitInput(c.a < 0 ? "backlight restore requested"
                        : "backlight restore requested at level " + std::to_string(c.a),
                "backlight_request", {New(c.a)});
}

void BacklightCancel(Run& run, const Command&) {
  run.device().BacklightCancel();
  run.EmitInput("backlight restore request cancelled", "backlight_request", {New("cancelled")});
}

void BacklightLevel(Run& run, const Command& c) {
  run.device().SetBacklightLevel(static_cast<std::uint16_t>(c.a));
  run.EmitInput("backlight level " + std::to_string(c.a), "backlight_level", {New(c.a)});
}

// A c.a of 0 picks the policy on AC, other values the one on battery. The two have separate input
// names, so a change of one does not read as a change of the other.
void BacklightPolicy(Run& run, const Command& c) {
  run.device().SetBacklightPolicy(c.a == 0, c.b != 0);
  run.EmitInput(std::string("backlight restore on ") + (c.a == 0 ? "AC" : "battery") +
                    (c.b ? " allowed" : " refused"),
                c.a == 0 ? "backlight_policy_ac" : "backlight_policy_battery", {New(c.b != 0)});
}

void BacklightHold(Run& run, const Command& c) {
  run.device().SetBacklightHold(c.a != 0);
  run.EmitInput(c.a ? "backlight held" : "backlight hold released", "backlight_hold",
                {New(c.a != 0)});
}

}  // namespace sim::run
