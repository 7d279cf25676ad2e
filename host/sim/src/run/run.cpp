// One run of a scenario (see run.h): its start, the loop over the merge of
// items, the instants, the delivery of events, and RunScenario().
#include "run/run.h"

#include "run/device.h"
#include "run/dispatch.h"

#include <board/board.h>
#include <ceos/backend.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <unistd.h>

namespace sim::run {

Run::Run(const Scenario& scenario, const std::vector<Sink*>& sinks, const RunOptions& options,
         Summary* summary)
    : sc_(scenario),
      sinks_(sinks),
      opt_(options),
      sum_(*summary),
      merge_(scenario),
      stream_([this](Event& e) { Deliver(e); },
              [this](const Event& e) {
                for (Sink* k : sinks_) k->OnEvent(e);
              }),
      checks_(scenario, [this](const Expectation& x) { Report(x); }) {}

bool Run::Start(std::string* error) {
  std::filesystem::path folder = opt_.deviceFolder;
  if (folder.empty()) {
    folder = MakeTemporaryDeviceFolder(error);
    if (folder.empty()) return false;
    temporary_ = folder;
  }
  device::Options o;
  o.createIfMissing = true;
  o.suspendMs = 0;  // the runner wakes the device, see the file's head
  o.touchPanel = true;
  o.onEvent = [this](const device::Event& e) {
    std::lock_guard<std::mutex> lock(deviceEventsMutex_);
    deviceEvents_.push_back(e);
    deviceEventsWaiting_.store(true, std::memory_order_release);
  };
  std::string why;
  dev_ = device::Device::Open(folder, o, &why);
  if (!dev_) {
    *error = why.empty() ? "cannot open the device folder " + folder.string() : why;
    return false;
  }
  originNs_ = ceos::NowNs();
  seed_ = opt_.seed.value_or(1);
  state_.adc.seed = static_cast<std::uint32_t>(seed_);
  inputs::ApplyAdcShape(state_.adc);
  state_.guestErrorsSeen = board::GuestErrors().size();
  return true;
}

void Run::Execute() {
  auto wallStart = std::chrono::steady_clock::now();
  Merge::Turn turn;
  while (merge_.Next(&turn)) {
    if (turn.at > stream_.instant()) NextInstant(turn.at);
    Flush();
    if (turn.command->op == Op::Trace)
      TraceRow(*this, *turn.command, static_cast<std::size_t>(turn.row));
    else
      Dispatch(*this, *turn.command);
    CheckGuestErrors();
    Flush();
  }
  NextInstant(std::max(sc_.end, stream_.instant()), true);
  FinalLifetime();
  sum_.virtualMs = Now();
  checks_.OnEnd(Now(), sum_);
  stream_.End(Now());
  lines_.CountInto(&sum_);
  sum_.seed = seed_;
  sum_.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
}

void Run::Finish() {
  dev_.reset();  // shuts down and saves the folder
  if (!temporary_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temporary_, ec);
  }
}

Millis Run::Now() const { return (ceos::NowNs() - originNs_) / 1'000'000; }

Millis Run::FromDevice(std::uint64_t ns) const {
  return ns >= originNs_ ? (ns - originNs_) / 1'000'000 : 0;
}

void Run::EmitInput(std::string text, const std::string& input, Fields more) {
  Fields f{{"input", input}};
  for (EventField& m : more) f.push_back(std::move(m));
  Emit(EventKind::Input, std::move(text), std::move(f));
}

void Run::EmitError(const char* reason, std::string text, int line) {
  Event e{Now(), EventKind::Error, std::move(text), {{"reason", std::string(reason)}}, false};
  if (line > 0) e.fields.push_back({"line", static_cast<std::int64_t>(line)});
  Emit(std::move(e));
}

Event* Run::CallFailed(std::string text, int line, Millis at) {
  return stream_.HoldCallError(
      Event{at,
            EventKind::Error,
            std::move(text) + " (line " + std::to_string(line) + ")",
            {{"reason", std::string("call-failed")}, {"line", static_cast<std::int64_t>(line)}},
            false});
}

void Run::Sampled(const Sample& s) {
  ++sum_.samples;
  if (s.ok && s.update) ++sum_.refreshes;
  if (!s.ok) ++sum_.failedCalls;
  for (Sink* k : sinks_) k->OnSample(s);
}

void Run::Flush() {
  // A `next N` fault whose call was made is in force before the errors of
  // that call are judged.
  faults_.Spend(Now());
  std::vector<device::Event> fromDevice;
  if (deviceEventsWaiting_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(deviceEventsMutex_);
    fromDevice.swap(deviceEvents_);
    deviceEventsWaiting_.store(false, std::memory_order_relaxed);
  }
  for (const device::Event& e : fromDevice) Translate(*this, e);
  stream_.Flush();
}

// The current instant is over: its errors go out, the clock moves to
// `next`, and the windows that ended before it are judged.
void Run::NextInstant(Millis next, bool last) {
  stream_.ReleaseHeld();
  const Millis now = Now();
  if (next > now) dev_->Wait(next - now);
  stream_.Begin(last ? std::numeric_limits<Millis>::max() : next);
  Flush();  // what happened while the clock moved; errors at `next` wait
  checks_.OnInstant(next, Now(), last);
}

void Run::Deliver(Event& e) {
  if (e.kind == EventKind::Error) {
    e.expected = e.expected || faults_.Explains(e);
    ++sum_.errors;
  }
  checks_.OnEvent(e);
  if (e.kind == EventKind::Error && !e.expected) ++sum_.unexpectedErrors;
  // The outputs get it from the stream, which folds repeated errors.
}

void Run::Report(const Expectation& x) {
  lines_.Add(x);  // the summary counts lines and checks at the end
  for (Sink* s : sinks_) s->OnExpectation(x);
}

// Accesses the board refused: a fault nobody injected.
void Run::CheckGuestErrors() {
  std::vector<std::string> g = board::GuestErrors();
  if (g.size() < state_.guestErrorsSeen) state_.guestErrorsSeen = 0;  // the board was reset
  for (std::size_t i = state_.guestErrorsSeen; i < g.size(); ++i)
    EmitError("guest-error", "the board refused an access: " + g[i], 0);
  state_.guestErrorsSeen = g.size();
}

void Run::FinalLifetime() {
  if (dev_->running() && !dev_->suspended()) {
    sum_.lifetimeOk =
        dev_->BatteryGetLifeTimeInfo(&sum_.lastChange, &sum_.usage, &sum_.previousUsage) != FALSE;
  }
}

}  // namespace sim::run

namespace sim {

std::filesystem::path MakeTemporaryDeviceFolder(std::string* error) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) {
    *error = "cannot create a temporary device folder: no temporary folder (" + ec.message() + ")";
    return {};
  }
  std::string name = (dir / (std::string(kTemporaryDevicePrefix) + "XXXXXX")).string();
  if (!mkdtemp(name.data())) {
    *error = "cannot create a temporary device folder in " + dir.string();
    return {};
  }
  return name;
}

bool RunScenario(const Scenario& scenario, const std::vector<Sink*>& sinks,
                 const RunOptions& options, Summary* summary, std::string* error) {
  summary->scenario = scenario.file;
  run::Run run(scenario, sinks, options, summary);
  if (!run.Start(error)) return false;
  run.Execute();
  run.Finish();
  for (Sink* s : sinks) s->Finish(*summary);
  return true;
}

}  // namespace sim
