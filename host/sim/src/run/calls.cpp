// The device adapter's battery-API calls (see device.h): the status polls
// with the lifetime information read after each and the sampling they may
// make, the single queries, and the notice of a clock change.  Each call's
// outcome goes to the checks; a failed call is an error of its instant.
#include "run/device.h"

#include "run/run.h"

#include <board/board.h>
#include <ceos/backend.h>

#include <cstdio>
#include <cstring>

namespace sim::run {
namespace {

// While the device is off or suspended the battery API's callers do not
// run; a call while it is off is a slip of the scenario, said once.
bool CanCall(Run& run, const Command& c) {
  device::Device& dev = run.device();
  bool& offReported = run.state().offReported;
  if (!dev.running()) {
    if (!offReported) {
      run.EmitError(
          "scenario-error",
          "battery API not available: the device is off (line " + std::to_string(c.line) + ")", 0);
      offReported = true;
    }
    return false;
  }
  offReported = false;
  return !dev.suspended();
}

// The status call of `s` (s.call, s.update), its record and its error.
void StatusCall(device::Device& dev, Sample* s) {
  if (s->call == 2) {
    s->ok = dev.GetSystemPowerStatusEx2(&s->status, sizeof s->status, s->update ? TRUE : FALSE) ==
            sizeof s->status;
  } else {
    SYSTEM_POWER_STATUS_EX ex{};
    s->ok = dev.GetSystemPowerStatusEx(&ex, s->update ? TRUE : FALSE) != FALSE;
    static_assert(sizeof ex <= sizeof s->status);
    std::memcpy(&s->status, &ex, sizeof ex);
  }
  if (!s->ok) s->error = GetLastError();
}

// A sampling is the one refresh that talks to the codec (frames arrive) or,
// without a link, at least sleeps its settling time.
void SamplingEvent(Run& run, const Sample& s, std::uint64_t frames, std::uint64_t tookMs) {
  if (!s.update) return;
  if (frames == 0 && tookMs >= 3000 && s.at < run.state().modemHeldUntil) {
    run.Emit(EventKind::Sampling,
             "no sampling: the modem FIFO stayed busy (waited " + std::to_string(tookMs) + " ms)",
             s.at, {{"frames", I(frames)}, {"ms", I(tookMs)}, {"sampled", false}});
    return;
  }
  if (frames == 0 && tookMs < 10) return;
  ++run.summary().samplings;
  const inputs::AdcShape& adc = run.state().adc;
  std::string text =
      frames > 0 ? "codec " + adc.Describe() : "no conversions: the codec was not reachable";
  if (s.ok) {
    text += "; backup " + std::to_string(s.status.BackupBatteryLifePercent) + "% " +
            FlagName(s.status.BackupBatteryFlag);
    // Without a single conversion the driver stores nothing: the record
    // still holds the reading of an earlier sampling.
    if (frames == 0 || adc.silent) text += ", the earlier reading kept";
  }
  text += " (" + std::to_string(tookMs) + " ms)";
  Event e{s.at, EventKind::Sampling, std::move(text), {}, false};
  e.fields.push_back({"frames", static_cast<std::int64_t>(frames)});
  e.fields.push_back({"ms", static_cast<std::int64_t>(tookMs)});
  e.fields.push_back({"sampled", true});
  // The cell's conversion value as the codec sends it (the centre of any
  // noise; "reads N"): the chart's ADC lane.
  if (frames > 0 && !adc.silent) e.fields.push_back({"adc", I(adc.value)});
  if (s.ok) {
    e.fields.push_back({"percent", static_cast<std::int64_t>(s.status.BackupBatteryLifePercent)});
    e.fields.push_back({"flag", std::string(FlagName(s.status.BackupBatteryFlag))});
  }
  run.Emit(std::move(e));
}

// A call's outcome for the checks, with no answer yet.
checks::Answer CallOutcome(bool ok, DWORD error = 0) {
  checks::Answer a;
  a.ok = ok;
  a.error = error;
  return a;
}

// The fields every query's event carries about its call.
void CallFields(Fields* f, const char* name, bool ok, DWORD error) {
  f->push_back({"call", std::string(name)});
  f->push_back({"ok", ok});
  f->push_back({"error", I(error)});
}

std::string QueryLifetime(Run& run, const Command& c, Fields* f) {
  SYSTEMTIME t{};
  DWORD usage = 0, previous = 0;
  if (run.device().BatteryGetLifeTimeInfo(&t, &usage, &previous)) {
    CallFields(f, "BatteryGetLifeTimeInfo", true, 0);
    f->push_back({"last_change", FormatSystemTime(t)});
    f->push_back({"usage_ms", I(usage)});
    f->push_back({"previous_usage_ms", I(previous)});
    checks::Answer a = CallOutcome(true);
    a.lifetime = {usage, previous};
    run.checks().OnAnswer(a);
    return "lifetime: last change " + FormatSystemTime(t) + ", usage " + std::to_string(usage) +
           " ms, previous usage " + std::to_string(previous) + " ms";
  }
  DWORD error = GetLastError();
  CallFields(f, "BatteryGetLifeTimeInfo", false, error);
  run.checks().OnAnswer(CallOutcome(false, error));
  run.CallFailed("BatteryGetLifeTimeInfo failed with error " + std::to_string(error), c.line,
                 run.Now());
  return "lifetime: failed, error " + std::to_string(error);
}

std::string QueryLevels(Run& run, Fields* f) {
  LONG v = run.device().BatteryDrvrGetLevels();
  char buf[96];
  std::snprintf(buf, sizeof buf, "levels: 0x%08lX (main %ld, backup %ld)",
                static_cast<unsigned long>(v), static_cast<long>(v & 0xFFFF),
                static_cast<long>((static_cast<unsigned long>(v) >> 16) & 0xFFFF));
  CallFields(f, "BatteryDrvrGetLevels", true, 0);
  f->push_back({"levels", static_cast<std::int64_t>(v)});
  f->push_back({"main", static_cast<std::int64_t>(v & 0xFFFF)});
  f->push_back(
      {"backup", static_cast<std::int64_t>((static_cast<unsigned long>(v) >> 16) & 0xFFFF)});
  checks::Answer a = CallOutcome(true);
  a.levels = v;
  run.checks().OnAnswer(a);
  return buf;
}

std::string QueryNotification(Run& run, Fields* f) {
  BOOL v = run.device().BatteryDrvrSupportsChangeNotification();
  checks::Answer a = CallOutcome(true);
  a.notification = v ? 1 : 0;
  run.checks().OnAnswer(a);
  const DWORD error = v ? 0 : GetLastError();
  std::string text = std::string("change notification: ") + (v ? "supported" : "not supported");
  if (error != 0) text += ", error " + std::to_string(error);
  CallFields(f, "BatteryDrvrSupportsChangeNotification", true, error);
  f->push_back({"supported", v != FALSE});
  return text;
}

}  // namespace

void Poll(Run& run, const Command& c) {
  if (!CanCall(run, c)) return;
  device::Device& dev = run.device();
  Sample s;
  s.at = run.Now();
  s.call = static_cast<int>(c.a);
  s.update = c.b != 0;
  std::uint64_t framesBefore = board::AdcFramesPushed();
  std::uint64_t nsBefore = ceos::NowNs();
  StatusCall(dev, &s);
  std::uint64_t frames = board::AdcFramesPushed() - framesBefore;
  std::uint64_t tookMs = (ceos::NowNs() - nsBefore) / 1'000'000;
  if (dev.running() && !dev.suspended()) {
    s.lifetimeOk = dev.BatteryGetLifeTimeInfo(&s.lastChange, &s.usage, &s.previousUsage) != FALSE;
  }
  run.Sampled(s);
  Event* failure = nullptr;
  if (!s.ok) {
    failure = run.CallFailed(
        std::string(s.call == 2 ? "GetSystemPowerStatusEx2" : "GetSystemPowerStatusEx") +
            " failed with error " + std::to_string(s.error),
        c.line, s.at);
  }
  run.checks().OnSample(s, failure);
  SamplingEvent(run, s, frames, tookMs);
}

void Query(Run& run, const Command& c) {
  if (!CanCall(run, c)) return;
  Fields f;
  std::string text = c.op == Op::QueryLifetime ? QueryLifetime(run, c, &f)
                     : c.op == Op::QueryLevels ? QueryLevels(run, &f)
                                               : QueryNotification(run, &f);
  run.Emit(EventKind::Query, std::move(text), std::move(f));
}

void ShiftClock(Run& run, const Command& c) {
  std::int64_t units = c.a * 10'000;  // ms to 100-ns units
  ceos::ShiftLocalTime(units);
  std::string text = std::string("clock moved ") + (c.a < 0 ? "-" : "+") +
                     FormatDuration(static_cast<Millis>(c.a < 0 ? -c.a : c.a));
  Fields f{{"shift_ms", c.a}, {"notify", c.b != 0}};
  bool notified = false;
  DWORD failure = 0;
  if (c.b) {
    device::Device& dev = run.device();
    if (dev.running() && !dev.suspended()) {
      std::uint64_t amount = static_cast<std::uint64_t>(units < 0 ? -units : units);
      FILETIME delta{static_cast<DWORD>(amount & 0xFFFFFFFFu), static_cast<DWORD>(amount >> 32)};
      if (dev.BatteryNotifyOfTimeChange(c.a >= 0 ? TRUE : FALSE, &delta)) {
        text += ", driver notified";
        notified = true;
        run.checks().OnAnswer(CallOutcome(true));
      } else {
        DWORD error = GetLastError();
        failure = error;
        text += ", notifying the driver failed with error " + std::to_string(error);
        run.checks().OnAnswer(CallOutcome(false, error));
        run.CallFailed("BatteryNotifyOfTimeChange failed with error " + std::to_string(error),
                       c.line, run.Now());
      }
    } else {
      text += ", nobody to notify";
    }
  }
  f.push_back({"notified", notified});
  f.push_back({"error", I(failure)});
  run.Emit(EventKind::Clock, std::move(text), std::move(f));
}

}  // namespace sim::run
