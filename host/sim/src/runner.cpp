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

#ifdef SIM_HAVE_INSTALLER
#include <cli/actions.h>
#include <dialog/resources.h>
#include <dialog/runtime.h>

#include "resource.h"  // the installer's dialog and control ids
#endif

#include <set>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <unistd.h>

namespace sim {

// ---- the backup cell's ADC ----------------------------------------------------

std::string AdcShape::Describe() const {
  // A silent shape hides the other settings in this text, though they stay stored. A value of 800
  // with a spread of 3 and a glitch of 0 every 50 words gives "reads 800 +-3, every 50. word 0".
  // The result is also the old and new value in backup events, so a change in wording shows in the
  // outputs.
  if (silent) return "sends no conversions (silent)";
  std::string s = "reads " + std::to_string(value);
  if (spread) s += " +-" + std::to_string(spread);
  if (glitchEvery)
    s += ", every " + std::to_string(glitchEvery) + ". word " + std::to_string(glitchValue);
  if (untagged) s += ", " + std::to_string(untagged) + " untagged word(s) before each";
  return s;
}

namespace {

// A hash without state: the noise of a word depends on its number and the seed alone, so a run
// with the same seed repeats exactly. The additions and multiplications wrap modulo 2^64 by
// design, which unsigned arithmetic guarantees.
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

// Replaces the board's whole source with one made from a copy of `shape`. A later change to the
// caller's shape therefore has no effect until it is applied again, which is why the runner calls
// this after each change to adc_. Every call that installs a shaped source also starts a new word
// count at 0.
void ApplyAdcShape(const AdcShape& shape) {
  if (shape.silent) {
    board::SetAdcSource([](std::uint64_t) -> std::uint16_t { return 0; });
    return;
  }
  // A plain reading needs no per-word work, so it goes to the board as a constant. The shaped
  // source below is for readings whose words differ from one another.
  if (!shape.spread && !shape.glitchEvery && !shape.untagged) {
    board::SetAdcConstant(shape.value);
    return;
  }
  // Noise must differ from one sampling to the next although `frame` starts
  // again at each, so the words are numbered across the whole run.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The counter sits behind a shared pointer because the source may be copied as a function
  // object, while an atomic cannot be. All copies then number their words from the same count.
  board::SetAdcSource([shape, counter](std::uint64_t) -> std::uint16_t {
    std::uint64_t n = counter->fetch_add(1, std::memory_order_relaxed);
    std::uint64_t tagged = n;
    if (shape.untagged) {
      // With 2 untagged words the period is 3: words 0 and 1 go out without a tag and word 2 is
      // the real one, numbered 2 / 3 = 0. Word 5 becomes tagged word 1. Glitches and noise count
      // tagged words only, so untagged ones do not shift their pattern.
      if (n % (shape.untagged + 1) != shape.untagged)
        return static_cast<std::uint16_t>(shape.value & 0x0FFF);
      tagged = n / (shape.untagged + 1);
    }
    long v = static_cast<long>(shape.value);
    // The +1 puts the first glitch at the end of a period: with a glitch every 4 words, tagged
    // words 3, 7 and 11 carry it and the first three are ordinary. A glitch replaces the reading
    // outright and gets no noise.
    if (shape.glitchEvery && (tagged + 1) % shape.glitchEvery == 0) {
      v = static_cast<long>(shape.glitchValue);
    } else if (shape.spread) {
      // The seed fills the upper half and the word number the lower, so two seeds give different
      // sequences. A spread of 3 takes r modulo 7, which is 0 to 6, and shifts it to -3 to +3
      // around the value.
      std::uint64_t r = Mix(tagged ^ (static_cast<std::uint64_t>(shape.seed) << 32));
      v += static_cast<long>(r % (2 * shape.spread + 1)) - static_cast<long>(shape.spread);
    }
    // Noise can leave the 12-bit range at either end: 4094 + 3 would be 4097 and becomes 4095. The
    // arithmetic is signed so that a value below zero is clamped to 0 instead of wrapping to a
    // huge one.
    v = std::clamp(v, 0L, 4095L);
    return board::AdcWord(static_cast<unsigned>(v));
  });
}

// Gives the parser what it needs to reject bad names before a run starts. The service list comes
// straight from the fault injection. The installer check exists only in builds with the installer;
// otherwise installerAction keeps its default.
Vocabulary DeviceVocabulary() {
  Vocabulary v;
  v.services = ceos::FaultServices();
#ifdef SIM_HAVE_INSTALLER
  // The controls of the installer's dialog as its resources define them;
  // without the compiled resources (a program moved away from its build),
  // the control names still are checked, numbers are not.
  auto ids = std::make_shared<std::set<int>>();
  std::string ignored;
  // Each step that can fail simply leaves `ids` empty, and the check below treats an empty set as
  // "numbers unknown". The error text is dropped because missing resources are no error here.
  if (auto res = dlg::ReadResFile(SIM_QUILLON_RES, &ignored)) {
    if (const dlg::Resource* r =
            dlg::FindResource(*res, dlg::kRtDialog, dlg::ResId{std::uint16_t{IDD_PATCH_DIALOG}})) {
      if (auto t = dlg::ParseDialog(r->data, &ignored))
        for (const dlg::DialogItem& item : t->items) ids->insert(item.id);
    }
  }
  // The closure holds its own reference to the set, so it keeps working after this function has
  // returned. It is called once per action text and either returns true or leaves a message in
  // *error.
  v.installerAction = [ids](const std::string& text, std::string* error) {
    auto action = dlg::ParseAction(text, cli::InstallerControls(), error);
    if (!action) return false;
    const bool namesControl = action->kind == dlg::Action::Kind::Check ||
                              action->kind == dlg::Action::Kind::Uncheck ||
                              action->kind == dlg::Action::Kind::Click;
    // Only checking, unchecking and clicking carry a control id worth comparing; for other actions
    // the id is not looked at. If the dialog has controls 1 and 5, an action that clicks 9 is
    // refused with the list "1, 5", in ascending order because the set is sorted.
    if (namesControl && !ids->empty() && ids->count(action->id) == 0) {
      std::string list;
      for (int id : *ids) list += (list.empty() ? "" : ", ") + std::to_string(id);
      *error = "the installer's dialog has no control " + std::to_string(action->id) +
               " (its controls: " + list + "; by name: gps, battery, apply)";
      return false;
    }
    return true;
  };
#endif
  return v;
}

// Folds the device's finer kinds into those a scenario can name, so several device events share
// one kind and are told apart by their text and fields. The switch has no default, which lets the
// compiler warn about a kind left out; such a kind would show as a note.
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

// The reason an error event of the device carries.
const char* DeviceErrorReason(device::EventKind k) {
  // These strings are matched literally by `expect error REASON`, so renaming one breaks scenarios
  // that use it. The installer case is not reached through the error kinds: Translate asks for it
  // when the transcript shows an error box.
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

// A device event in words for the timeline.
std::string DeviceEventText(const device::Event& e) {
  using D = device::EventKind;
  // The fallbacks keep a sentence readable when the device leaves out the driver or the detail.
  // The detail brings its own ": " so that an empty one leaves no dangling colon.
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
    // The transcript passes through untouched. Translate looks for the error box at the very start
    // of a line and InstallStep recognises lines by their prefixes, so anything put in front here
    // would defeat both.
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
  // The time in milliseconds since the start of the run at which this is due. It may already lie
  // in the past when an earlier command took virtual time; the command then runs late, but still
  // in its turn.
  Millis at;
  std::uint64_t order;  // source order for items; after them for the runner's own
  std::uint32_t item;   // index into Scenario::items, or kSynthetic
  // For an item this is the repetition, or the row of a trace. For the runner's own commands it is
  // the index into synthetic_.
  std::uint64_t k;      // occurrence of the item
  // Reversed for the priority queue, whose top is then the earliest entry. Equal times fall back
  // to the source order: two items due at 5000 ms run as they stand in the file, and a wake-up
  // planned by the runner for 5000 ms follows both.
  bool operator>(const Due& o) const { return at != o.at ? at > o.at : order > o.order; }
};
constexpr std::uint32_t kSynthetic = 0xFFFFFFFF;

// One run of one scenario: Start, then Execute, then Finish, once each. Events collect in
// pending_, Flush puts them in time order, errors wait in held_ until their instant is over, and
// Deliver shows each to the open expectations before the outputs get it. The scenario, sinks,
// options and summary are held by reference and must outlive the object.
class Run {
 public:
  Run(const Scenario& sc, const std::vector<Sink*>& sinks, const RunOptions& opt, Summary* summary)
      : sc_(sc), sinks_(sinks), opt_(opt), sum_(*summary) {}

  // Opens the device and prepares everything Execute relies on. On failure it returns false with a
  // message; the destructor then removes a temporary folder that was already created.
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
      // Remembered before the device is opened, so that the folder is deleted even if opening
      // fails. A folder named in the options is never recorded here and so is never deleted.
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
    // Zero of the scenario's clock, taken once the device is open. Events the device logged while
    // opening carry earlier stamps, and Translate puts them at time 0.
    originNs_ = ceos::NowNs();
    seed_ = opt_.seed.value_or(1);
    // The run's seed is the default for noise; a noise line with its own seed overrides it. The
    // shape is applied at once so that the board has a source before the first command.
    adc_.seed = static_cast<std::uint32_t>(seed_);
    ApplyAdcShape(adc_);
    PrepareExpectations();
    // Refusals already in the board's list are counted as seen, so that this run reports only its
    // own.
    guestErrorsSeen_ = board::GuestErrors().size();
    return true;
  }

  // The main loop: takes the earliest occurrence, queues its successor, moves the clock, runs the
  // command and hands out what it caused. Repeated items are queued one occurrence at a time, so
  // the queue stays small however often they repeat.
  void Execute() {
    auto wallStart = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < sc_.items.size(); ++i)
      queue_.push(Due{sc_.items[i].start, i, i, 0});
    while (!queue_.empty()) {
      Due d = queue_.top();
      queue_.pop();
      const Command* c = nullptr;
      if (d.item == kSynthetic) {
        c = &synthetic_[d.k];
      } else {
        const Item& it = sc_.items[d.item];
        c = &sc_.commands[it.command];
        if (c->op == Op::Trace) {
          // A trace is one item whose rows come at their own times.
          const Trace& tr = sc_.traces[static_cast<std::size_t>(c->a)];
          // Rows keep their distances from the first one. For a trace started at 1000 ms with rows
          // stamped 500 and 700, row 0 runs at 1000 and row 1 at 1000 - 500 + 700 = 1200. The
          // order is kept, so ties with other items resolve the same way for every row.
          if (d.k + 1 < tr.at.size())
            queue_.push(Due{it.start - tr.at[0] + tr.at[d.k + 1], d.order, d.item, d.k + 1});
        } else if (d.k + 1 < it.count) {
          // The next time is counted from the planned time, not from when the command finished. A
          // poll every 10 s that takes 3 s therefore stays at 10, 20 and 30 s and does not drift.
          queue_.push(Due{d.at + it.period, d.order, d.item, d.k + 1});
        }
      }
      // Commands due at the same millisecond share one instant, which is what lets an expectation
      // later in the file refer to an error of a command before it. An occurrence that became due
      // in the past does not open a new instant.
      if (d.at > instant_) NextInstant(d.at);
      Flush();
      if (c->op == Op::Trace)
        TraceRow(*c, static_cast<std::size_t>(d.k));
      else
        Do(*c);
      CheckGuestErrors();
      Flush();
    }
    // The run may already be past its planned end if the last command took time, hence the
    // maximum. This closes the remaining windows and drops the `always` lines before the `at end`
    // lines are judged.
    NextInstant(std::max(sc_.end, instant_), true);
    FinalLifetime();
    sum_.virtualMs = NowMs();
    EndOfRun();
    sum_.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  }

  // The order matters: the device writes its folder while it goes down, so the temporary folder
  // can only be removed afterwards. A second call does nothing new, which the destructor depends
  // on after a regular finish. Failure to delete is ignored.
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

  // Lets the device live through the time up to `t`. A time already passed is ignored, because
  // virtual time never runs backwards; a command due at 200 ms after one that ended at 3000 ms
  // simply runs at 3000.
  void MoveTo(Millis t) {
    Millis now = NowMs();
    if (t > now) dev_->Wait(t - now);
  }

  using Fields = std::vector<EventField>;
  void Emit(EventKind kind, std::string text, Millis at, Fields fields = {}) {
    // Events are only collected here. They reach the outputs at the next Flush, sorted by time, so
    // a caller may give a time earlier than now, as Poll does with the moment its call began.
    pending_.push_back(Event{at, kind, std::move(text), std::move(fields), false});
  }
  void Emit(EventKind kind, std::string text, Fields fields = {}) {
    Emit(kind, std::move(text), NowMs(), std::move(fields));
  }
  // Something the scenario did to the board or the other drivers: `input`
  // names it, `old` and `now` are its values before and after.
  void EmitInput(std::string text, const std::string& input, Fields more = {}) {
    Fields f{{"input", input}};
    for (EventField& m : more) f.push_back(std::move(m));
    Emit(EventKind::Input, std::move(text), std::move(f));
  }
  static EventField Old(std::variant<std::int64_t, double, bool, std::string> v) {
    return {"old", std::move(v)};
  }
  static EventField New(std::variant<std::int64_t, double, bool, std::string> v) {
    return {"new", std::move(v)};
  }
  static std::int64_t I(std::uint64_t v) { return static_cast<std::int64_t>(v); }

  // An error event: `reason` names what went wrong for `expect error REASON`
  // and the outputs; `line` is the scenario line that caused it (0: none).
  void EmitError(const char* reason, std::string text, int line, Millis at) {
    Event e{at, EventKind::Error, std::move(text), {{"reason", std::string(reason)}}, false};
    if (line > 0) e.fields.push_back({"line", static_cast<std::int64_t>(line)});
    pending_.push_back(std::move(e));
  }
  void EmitError(const char* reason, std::string text, int line) {
    EmitError(reason, std::move(text), line, NowMs());
  }

  // Only stores the event, under the lock. Translating it changes counters, the queue and
  // pending_, none of which are locked, so that work waits until Flush runs in the loop.
  void OnDeviceEvent(const device::Event& e) {
    std::lock_guard<std::mutex> lock(deviceEventsMutex_);
    deviceEvents_.push_back(e);
  }

  // Hands events to the outputs, the device's in with the runner's by time.
  void Flush() {
    // The list is swapped out so that the lock is held only briefly and not while events are
    // translated. Events the device logs in the meantime go to the next Flush.
    std::vector<device::Event> fromDevice;
    {
      std::lock_guard<std::mutex> lock(deviceEventsMutex_);
      fromDevice.swap(deviceEvents_);
    }
    for (const device::Event& e : fromDevice) Translate(e);
    // The sort must be stable: events of the same millisecond keep their order of arrival. The
    // runner's own come before those of the device, because the device's were appended after them.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const Event& a, const Event& b) { return a.at < b.at; });
    for (Event& e : pending_) {
      // An error of this instant waits for its end: an expectation later in
      // the file at the same time may still say that it was expected.
      if (e.kind == EventKind::Error && e.at >= instant_) {
        // Held errors are appended and never removed one at a time, so lastCallError_, an index
        // into this list, stays right until ReleaseHeld empties it.
        held_.push_back(std::move(e));
        continue;
      }
      // Outputs see events in time order: a later event of a command that
      // took time lets the errors before it go first.
      if (std::any_of(held_.begin(), held_.end(), [&](const Event& h) { return h.at < e.at; }))
        ReleaseHeld();
      Deliver(e);
    }
    pending_.clear();
  }

  // The only way to the outputs for events. Every error is settled as expected or not before any
  // sink sees it, since a sink cannot be told otherwise later.
  void Deliver(Event& e) {
    if (e.kind == EventKind::Error) {
      // The fault is looked up by the time of the error and not by the current time, as the error
      // may have waited while the fault was switched off.
      e.expected = e.expected || FaultInjectedAt(e.at);
      ++sum_.errors;
    }
    // The windows come first because a matching `expect error` marks the event as expected.
    // Counting before this loop would report foreseen errors as unexpected.
    for (Watch& w : watches_) Watching(w, e);
    if (e.kind == EventKind::Error && !e.expected) ++sum_.unexpectedErrors;
    for (Sink* s : sinks_) s->OnEvent(e);
    // Kept so that an expectation further down at the same time can still find it. An event older
    // than the current instant is of no use to such a line.
    if (e.at >= instant_) recent_.push_back(e);
  }

  // The current instant is over: its errors go out, and the windows that
  // ended before `next` are judged.
  void ReleaseHeld() {
    // Errors join the list in the order they were noticed, and a failed call carries the time at
    // which it began, so the list has to be sorted before it goes out.
    std::stable_sort(held_.begin(), held_.end(),
                     [](const Event& a, const Event& b) { return a.at < b.at; });
    std::vector<Event> released;
    released.swap(held_);
    // The index refers to the list just emptied. Without this reset, a later expectation could
    // mark some unrelated error as foreseen.
    lastCallError_ = kNone;
    for (Event& e : released) Deliver(e);
  }

  // Ends one instant and starts the next. The errors of the old one go out before the clock moves,
  // so that they precede whatever the device does on the way.
  void NextInstant(Millis next, bool last = false) {
    ReleaseHeld();
    MoveTo(next);
    // With the largest time as the instant, no event counts as belonging to it: errors handed out
    // after the end of the run are delivered at once instead of waiting for a next instant.
    instant_ = last ? std::numeric_limits<Millis>::max() : next;
    recent_.clear();
    Flush();  // what happened while the clock moved; errors at `next` wait
    // A window that ends exactly at `next` stays open, because events at that millisecond still
    // count: one open until 5000 closes at the first instant after 5000. Its result is stamped
    // with the end of the window, or with the current time if the window was open to the end of
    // the run.
    for (Watch& w : watches_)
      if (!w.done && (last || w.until < next)) Close(w, std::min(w.until, NowMs()));
    std::erase_if(watches_, [](const Watch& w) { return w.done; });
    std::erase_if(always_, [&](const Always& a) { return last || a.until < next; });
  }

  // Turns a device event into one or more runner events and updates what the runner keeps about
  // sleep and restarts. Planning a wake-up here, and not in the suspend command, also covers
  // suspends the scenario did not ask for directly.
  void Translate(const device::Event& e) {
    using D = device::EventKind;
    Millis at = e.atNs >= originNs_ ? (e.atNs - originNs_) / 1'000'000 : 0;
    std::string text = DeviceEventText(e);
    switch (e.kind) {
      case D::Suspend:
        ++sum_.suspends;
        // Incremented before a wake-up is planned, so that PlanResume records the number of this
        // very suspend.
        ++suspendSerial_;
        suspendedAt_ = at;
        // With the default of 5 s, a suspend at 10000 ms gets its wake-up at 15000. Nothing is
        // planned when the time is 0, or when a `suspend for` has already queued its own. The flag
        // is cleared right after, as it speaks for one suspend only.
        if (wakeAfterMs_ && !wakePlanned_) PlanResume(at + wakeAfterMs_);
        wakePlanned_ = false;
        break;
      case D::Resume:
        ++sum_.resumes;
        break;
      case D::Restart:
        ++sum_.restarts;
        restarting_ = true;
        break;
      case D::BacklightRestore:
        ++sum_.restores;
        break;
      default:
        break;
    }
    // A transcript has many lines; one event each keeps the table readable.
    std::size_t i = 0;
    // The body runs at least once, so an event with an empty text still appears. Blank lines after
    // the first are dropped: "a", an empty line and "b" make two events.
    do {
      std::size_t j = text.find('\n', i);
      if (j == std::string::npos) j = text.size();
      if (j > i || i == 0) {
        Event ev{at, MapKind(e.kind), text.substr(i, j - i), {}, false};
        // The installer told its user something failed: the box stays in
        // its place in the transcript, and the failure is an error too
        // (shown, as errors are, at the end of its instant).
        if (e.kind == D::Installer && ev.text.rfind("message box \"Error\":", 0) == 0) {
          // The test needs the caption to be exactly "Error" and the line to be the opening of the
          // box, so the later line that says how it was closed adds no second error.
          pending_.push_back(Event{at, EventKind::Error, "the installer showed " + ev.text,
                                   {{"reason", std::string(DeviceErrorReason(e.kind))}}, false});
        }
        if (ev.kind == EventKind::Error) {
          ev.fields.push_back({"reason", std::string(DeviceErrorReason(e.kind))});
          if (!e.driver.empty()) ev.fields.push_back({"driver", e.driver});
        } else {
          DeviceFields(e, ev.text, at, &ev.fields);
        }
        pending_.push_back(std::move(ev));
      }
      i = j + 1;
    } while (i < text.size());
    // Cleared only after the fields are built, since the shutdown event reports whether it belongs
    // to a restart. Cleared any earlier, each restart would look like a plain shutdown.
    if (e.kind == D::Shutdown) restarting_ = false;
  }

  // The first number in `text` (0 without one).
  static std::int64_t FirstNumber(const std::string& text) {
    // Looks for digits only, so a minus sign is ignored and "-5" gives 5. A number too large for
    // 64 bits comes back as the largest value, as strtoll defines it.
    std::size_t i = text.find_first_of("0123456789");
    if (i == std::string::npos) return 0;
    return std::strtoll(text.c_str() + i, nullptr, 10);
  }
  // The text between the n-th pair of double quotes (0-based).
  static std::string Quoted(const std::string& text, int n) {
    std::size_t at = 0;
    // In a line such as message box "A": "B", pair 0 is A and pair 1 is B. A missing or unclosed
    // pair gives an empty string. Quotes inside a caption are not recognised as such and would
    // shift the pairs after them.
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

  // The values a device event's text shows, by name.
  void DeviceFields(const device::Event& e, const std::string& line, Millis at, Fields* f) {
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
        // Without the marker `v` is npos, and the whole detail becomes the file name with no
        // version field.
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
      case D::Shutdown:
        f->push_back({"restart", restarting_});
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
        // Relies on Translate having stored the time of the suspend when that event passed. The
        // comparison guards the unsigned subtraction against a resume stamped before it.
        f->push_back({"suspended_ms", I(at >= suspendedAt_ ? at - suspendedAt_ : 0)});
        break;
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
        f->push_back({"hold_ms", space == std::string::npos ? 0 : FirstNumber(e.detail.substr(space))});
        break;
      }
      case D::Installer:
        InstallStep(line, f);
        break;
      default:
        break;
    }
  }

  // One line of the installer's transcript, by name: what the user saw and
  // did, and what the program wrote to the device.
  static void InstallStep(const std::string& line, Fields* f) {
    // Each branch depends on the exact wording of the installer's transcript; a line that fits
    // none is still shown, with the step "other". The steps are names the outputs can rely on when
    // the wording is not convenient to parse.
    auto step = [&](const char* name) { f->push_back({"step", std::string(name)}); };
    auto starts = [&](const char* prefix) { return line.rfind(prefix, 0) == 0; };
    if (starts("dialog ")) {
      // The word must follow the closing quote and also end the line, so a caption or result that
      // merely contains "shown" does not count. For a dialog that ended, the last word of the line
      // is its result.
      const bool shown = line.find("\" shown") != std::string::npos &&
                         line.size() >= 6 && line.compare(line.size() - 6, 6, " shown") == 0;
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
      // Drops the "write: " prefix and splits at the first space. "write: set X" becomes a
      // registry write of X, and "write: copy a -> b" a file write with source a and target b. An
      // operation without an arrow has a target only.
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


  // ---- expectations ------------------------------------------------------------

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Failures of one repeated line shown one by one; the rest are folded into
  // a last report, so that a check that fails all day prints a screenful.
  static constexpr std::uint64_t kShownFailures = 10;

  struct LineStats {
    // True when the line can be checked more than once. Its passes are then not reported one by
    // one but summed up at the end.
    bool repeated = false;
    std::uint64_t checks = 0;
    std::uint64_t failures = 0;
    std::uint64_t shown = 0;
    Millis lastAt = 0;
    std::string lastActual;
  };

  // An event window of an expectation line: open from `from` to `until`.
  struct Watch {
    const ExpectLine* line;
    std::size_t index;
    // Both ends belong to the window. A line without a length of time has from equal to until and
    // covers just its own instant.
    Millis from, until;
    bool done = false;
    std::uint64_t seen = 0;
  };

  // An `expect always` line: checked at every sample in its window.
  struct Always {
    const ExpectLine* line;
    std::size_t index;
    Millis from, until;
    // Whether `previous` holds a value of the current unbroken stretch of samples. It stays false
    // for lines that do not compare with the value before.
    bool previousValid = false;
    std::int64_t previous = 0;
  };

  // Fills stats_ and lines_, which run parallel to the scenario's expectations, so one index
  // serves all three. It must run before the first command, since Report reads both without a
  // check.
  void PrepareExpectations() {
    stats_.resize(sc_.expectations.size());
    std::vector<std::uint64_t> runs(sc_.commands.size(), 0);
    // One command can belong to several items, so their counts are added up. Lines of the `at end`
    // section belong to no item, get 0 here and are reported singly.
    for (const Item& it : sc_.items) runs[it.command] += it.count;
    for (std::size_t i = 0; i < sc_.commands.size(); ++i) {
      const Command& c = sc_.commands[i];
      if (c.op != Op::Expect) continue;
      auto k = static_cast<std::size_t>(c.a);
      stats_[k].repeated = runs[i] > 1 || sc_.expectations[k].always;
      lines_.resize(sc_.expectations.size());
      lines_[k] = &c;
    }
  }

  // Every check passes through here. A line that runs once is recorded at once; a repeated one
  // records its first ten failures, and the rest is left for FoldRepeated.
  void Report(std::size_t index, Millis at, bool passed, const std::string& actual) {
    LineStats& st = stats_[index];
    ++st.checks;
    if (!st.repeated) {
      Record(index, at, passed, actual);
      return;
    }
    if (passed) return;
    ++st.failures;
    if (st.shown < kShownFailures) {
      ++st.shown;
      Record(index, at, false, actual);
    } else {
      // Beyond the limit only the latest failure is kept, which is what the closing line quotes.
      st.lastAt = at;
      st.lastActual = actual;
    }
  }

  void Record(std::size_t index, Millis at, bool passed, const std::string& actual) {
    const Command& c = *lines_[index];
    Expectation x{at, c.line, c.text, sc_.expectations[index].expected, actual, passed};
    ++(passed ? sum_.expectationsPassed : sum_.expectationsFailed);
    for (Sink* s : sinks_) s->OnExpectation(x);
  }

  // The outcome of every repeated line, once the run is over.
  void FoldRepeated() {
    for (std::size_t i = 0; i < stats_.size(); ++i) {
      const LineStats& st = stats_[i];
      // A line with up to ten failures has had each of them shown and needs no more. With 25
      // failures in 100 checks, ten stand in the report already and this adds one reading "15 more
      // failures (25 of 100 checks)", so the summary counts 11 failed results for it.
      if (!st.repeated || !lines_[i]) continue;
      // A repeated line that was never checked fails, so that a wrong window or a condition that
      // never holds does not pass unnoticed.
      if (st.checks == 0) {
        Record(i, NowMs(), false, "never checked: no sample in its window matched");
      } else if (st.failures == 0) {
        Record(i, NowMs(), true, "held at " + std::to_string(st.checks) + " checks");
      } else if (st.failures > st.shown) {
        Record(i, st.lastAt, false,
               std::to_string(st.failures - st.shown) + " more failures (" +
                   std::to_string(st.failures) + " of " + std::to_string(st.checks) +
                   " checks), the last at " + FormatClock(st.lastAt) + ": " + st.lastActual);
      }
    }
  }

  // An `expect` line's turn.
  void Expect(const Command& c) {
    auto index = static_cast<std::size_t>(c.a);
    const ExpectLine& e = sc_.expectations[index];
    Millis now = NowMs();
    // A window that reaches to the end of the run gets the largest time. Adding a length to the
    // current time could not express it, since the run may last longer than planned.
    Millis until = e.toEnd ? std::numeric_limits<Millis>::max() : now + e.window;
    switch (e.kind) {
      case ExpectLine::Kind::Value:
      case ExpectLine::Kind::CallOk:
      case ExpectLine::Kind::CallFailed:
      case ExpectLine::Kind::CallError:
        // An `always` line checks nothing now. It is registered, and every later Poll in its
        // window judges it through AlwaysSee.
        if (e.always) {
          always_.push_back(Always{&e, index, now, until});
        } else {
          std::string actual;
          // A passed check for a failing call also clears that call's error, but only while the
          // error is still held. If the call failed at an earlier instant, its error has gone out
          // as unexpected and lastCallError_ is empty.
          bool passed = SampleCheck(e, nullptr, &actual);
          // A failure the line foresaw is not an unexpected error.
          if (passed && e.kind != ExpectLine::Kind::CallOk && e.kind != ExpectLine::Kind::Value &&
              lastCallError_ != kNone && lastCallError_ < held_.size())
            held_[lastCallError_].expected = true;
          Report(index, now, passed, actual);
        }
        break;
      case ExpectLine::Kind::Event:
      case ExpectLine::Kind::NoEvent:
      case ExpectLine::Kind::Error: {
        // The window is added first and then shown what has already happened, so the order of
        // lines within one instant makes no difference. An event line may be satisfied and done
        // before this returns.
        watches_.push_back(Watch{&e, index, now, until});
        Watch& w = watches_.back();
        // What already happened at this instant counts.
        for (const Event& ev : recent_) Watching(w, ev);
        // These errors are not out yet, so they are passed as changeable and can still be marked
        // as expected. Those in recent_ are const because the outputs have them already.
        for (Event& ev : held_) Watching(w, ev);
        break;
      }
      case ExpectLine::Kind::Count:
        break;  // at the end
    }
  }

  // An `expect error` line compares the reason exactly, an event line compares the kind by name.
  // An empty match text accepts any event; otherwise it may stand anywhere in the text.
  bool Matches(const ExpectLine& e, const Event& ev) const {
    if (e.kind == ExpectLine::Kind::Error) {
      if (ev.kind != EventKind::Error) return false;
      if (!e.reason.empty() && Reason(ev) != e.reason) return false;
    } else if (e.event != EventKindName(ev.kind)) {
      return false;
    }
    return e.match.empty() || ev.text.find(e.match) != std::string::npos;
  }

  // Searches by name because the position of the field is not fixed. An event without a reason
  // gives an empty string, which no line that asks for a reason matches.
  static std::string Reason(const Event& ev) {
    for (const EventField& f : ev.fields)
      if (f.name == "reason")
        if (auto* s = std::get_if<std::string>(&f.value)) return *s;
    return "";
  }

  // An event seen by an open window (const for those already handed out).
  void Watching(Watch& w, const Event& ev) {
    if (w.done || ev.at < w.from || ev.at > w.until || !Matches(*w.line, ev)) return;
    std::string what = FormatClock(ev.at) + " " + EventKindName(ev.kind) + ": " + ev.text;
    // An event line is settled by its first match, and a `no event` line fails at its first. An
    // error line stays open to the end of its window, so that later matching errors are recognised
    // too, but it reports only the first.
    switch (w.line->kind) {
      case ExpectLine::Kind::Event:
        Report(w.index, ev.at, true, what);
        w.done = true;
        break;
      case ExpectLine::Kind::NoEvent:
        Report(w.index, ev.at, false, what);
        w.done = true;
        break;
      default:
        if (w.seen++ == 0) Report(w.index, ev.at, true, what);
        break;
    }
  }
  void Watching(Watch& w, Event& ev) {
    // The same test as in the const version, repeated because that one does not tell whether it
    // matched. Every matching error in the window is marked, not just the one reported.
    bool expects = w.line->kind == ExpectLine::Kind::Error && !w.done && ev.at >= w.from &&
                   ev.at <= w.until && Matches(*w.line, ev);
    Watching(w, static_cast<const Event&>(ev));
    if (expects) ev.expected = true;
  }

  // The window ended without being settled: a missing event is a failure, a missing unwanted event
  // a success. An error line that saw at least one match has already reported and says nothing
  // more.
  void Close(Watch& w, Millis at) {
    w.done = true;
    switch (w.line->kind) {
      case ExpectLine::Kind::Event:
        Report(w.index, at, false, "none");
        break;
      case ExpectLine::Kind::NoEvent:
        Report(w.index, at, true, "none");
        break;
      default:
        if (w.seen == 0) Report(w.index, at, false, "no such error");
        break;
    }
  }

  // A field of `s` (or, for answers that are not part of a sample, of the
  // latest answer); false with the reason when there is no such value.
  bool FieldOf(Field f, const Sample* s, std::int64_t* v, std::string* why) const {
    // Levels and notification are never part of a sample, so even an `always` line reads the
    // latest answer to a query. The lifetime values come from the sample when there is one. They
    // are handled before the status check below, because they are valid even if the status call
    // failed.
    switch (f) {
      case Field::Levels:
        if (!levels_) return *why = "no levels answer yet (query levels)", false;
        *v = *levels_;
        return true;
      case Field::Notification:
        if (!notification_) return *why = "no notification answer yet (query notification)", false;
        *v = *notification_;
        return true;
      case Field::Usage:
      case Field::PreviousUsage:
        if (s) {
          if (!s->lifetimeOk) return *why = "the lifetime call failed", false;
          *v = f == Field::Usage ? s->usage : s->previousUsage;
          return true;
        }
        if (!lifetime_) return *why = "no lifetime answer yet", false;
        *v = f == Field::Usage ? lifetime_->first : lifetime_->second;
        return true;
      default:
        break;
    }
    if (!s) {
      if (!last_) return *why = "no sample yet", false;
      s = &*last_;
    }
    if (!s->ok) return *why = "the status call failed with error " + std::to_string(s->error), false;
    const SYSTEM_POWER_STATUS_EX2& st = s->status;
    // The short call fills only the first part of the record, so these fields would hold nothing
    // it returned. The comparison needs the battery and backup fields from BatteryVoltage to
    // BatteryChemistry to stay next to each other in the enumeration.
    if (s->call == 1 && f >= Field::BatteryVoltage && f <= Field::BatteryChemistry)
      return *why = "not in the short record of the ex call", false;
    switch (f) {
      case Field::ACLineStatus: *v = st.ACLineStatus; break;
      case Field::BatteryFlag: *v = st.BatteryFlag; break;
      case Field::BatteryLifePercent: *v = st.BatteryLifePercent; break;
      case Field::BatteryLifeTime: *v = st.BatteryLifeTime; break;
      case Field::BatteryFullLifeTime: *v = st.BatteryFullLifeTime; break;
      case Field::BackupBatteryFlag: *v = st.BackupBatteryFlag; break;
      case Field::BackupBatteryLifePercent: *v = st.BackupBatteryLifePercent; break;
      case Field::BackupBatteryLifeTime: *v = st.BackupBatteryLifeTime; break;
      case Field::BackupBatteryFullLifeTime: *v = st.BackupBatteryFullLifeTime; break;
      case Field::BatteryVoltage: *v = st.BatteryVoltage; break;
      case Field::BatteryCurrent: *v = st.BatteryCurrent; break;
      case Field::BatteryAverageCurrent: *v = st.BatteryAverageCurrent; break;
      case Field::BatteryAverageInterval: *v = st.BatteryAverageInterval; break;
      case Field::BatterymAHourConsumed: *v = st.BatterymAHourConsumed; break;
      case Field::BatteryTemperature: *v = st.BatteryTemperature; break;
      case Field::BackupBatteryVoltage: *v = st.BackupBatteryVoltage; break;
      case Field::BatteryChemistry: *v = st.BatteryChemistry; break;
      default: return *why = "no such value", false;
    }
    return true;
  }

  // A check of the last call or of a value: on `s` for an `always` line,
  // else on the latest sample and answers.
  bool SampleCheck(const ExpectLine& e, const Sample* s, std::string* actual,
                   const std::int64_t* previous = nullptr) const {
    // Without a sample the last call of any kind is judged, which may also be a query or a clock
    // notification. With no call made yet, both "call ok" and "call failed" fail.
    bool haveCall = s ? true : lastCall_.has_value();
    bool ok = s ? s->ok : haveCall && lastCall_->first;
    DWORD error = s ? s->error : haveCall ? lastCall_->second : 0;
    auto callText = [&] {
      return !haveCall ? std::string("no call yet")
             : ok      ? std::string("call ok")
                       : "call failed with error " + std::to_string(error);
    };
    switch (e.kind) {
      case ExpectLine::Kind::CallOk:
        *actual = callText();
        return haveCall && ok;
      case ExpectLine::Kind::CallFailed:
        *actual = callText();
        return haveCall && !ok;
      case ExpectLine::Kind::CallError:
        *actual = callText();
        return haveCall && !ok && error == e.error;
      default:
        break;
    }
    std::int64_t v = 0;
    if (!FieldOf(e.check.field, s, &v, actual)) return false;
    ValueKind kind = Describe(e.check.field).kind;
    *actual = FormatValue(kind, v);
    if (e.check.before) *actual += previous ? ", before " + FormatValue(kind, *previous) : "";
    return e.check.Holds(v, previous ? *previous : 0);
  }

  // Every open `always` line sees a sample.
  void AlwaysSee(const Sample& s) {
    // Called once per Poll, after the sample has been stored. A line without a condition also
    // judges samples of failed calls: a value check then fails with the reason as its actual
    // value.
    for (Always& a : always_) {
      if (s.at < a.from || s.at > a.until) continue;
      const ExpectLine& e = *a.line;
      std::string why;
      // A condition that is false, or whose value is missing, skips the sample and breaks the
      // stretch. Values from before and after such a gap are never compared.
      if (e.hasWhen) {
        std::int64_t w = 0;
        if (!FieldOf(e.when.field, &s, &w, &why) || !e.when.Holds(w, 0)) {
          a.previousValid = false;  // `before` counts within one stretch only
          continue;
        }
      }
      std::int64_t v = 0;
      bool haveValue = e.kind == ExpectLine::Kind::Value && FieldOf(e.check.field, &s, &v, &why);
      // With the samples 80, 79 and 81 and a check for no increase, 80 is only stored, 79 passes
      // against 80, and 81 fails against 79. A failed call is skipped and starts a new stretch, so
      // the value after it is stored and not judged.
      if (e.check.before && e.kind == ExpectLine::Kind::Value) {
        if (!haveValue) {
          a.previousValid = false;
          continue;
        }
        if (!a.previousValid) {
          a.previousValid = true;
          a.previous = v;
          continue;  // the first sample of a stretch has nothing to compare with
        }
      }
      std::string actual;
      bool passed = SampleCheck(e, &s, &actual, a.previousValid ? &a.previous : nullptr);
      if (passed && !s.ok && lastCallError_ != kNone && lastCallError_ < held_.size())
        held_[lastCallError_].expected = true;  // the line foresaw this failure
      Report(a.index, s.at, passed, actual);
      // Updated after a failure as well, so one jump is reported once and not again at each sample
      // that follows.
      if (haveValue) a.previous = v;
    }
  }

  void EndOfRun() {
    // Counters can only be judged here, when nothing will change them any more. The other kinds
    // take the same way as during the run, on the latest sample and answers.
    for (std::uint32_t i : sc_.atEnd) {
      const Command& c = sc_.commands[i];
      auto index = static_cast<std::size_t>(c.a);
      const ExpectLine& e = sc_.expectations[index];
      if (e.kind != ExpectLine::Kind::Count) {
        Expect(c);
        continue;
      }
      std::int64_t v = static_cast<std::int64_t>(CounterValue(e.counter));
      Report(index, NowMs(), e.check.Holds(v, 0), std::to_string(v));
    }
    // Windows opened by `at end` lines close at once.
    for (Watch& w : watches_)
      if (!w.done) Close(w, NowMs());
    watches_.clear();
    // Comes last, as the lines above may still have added checks.
    FoldRepeated();
    sum_.seed = seed_;
  }

  std::uint64_t CounterValue(Counter c) const {
    switch (c) {
      case Counter::Samples: return sum_.samples;
      case Counter::Refreshes: return sum_.refreshes;
      case Counter::FailedCalls: return sum_.failedCalls;
      case Counter::Samplings: return sum_.samplings;
      case Counter::Suspends: return sum_.suspends;
      case Counter::Resumes: return sum_.resumes;
      case Counter::Restores: return sum_.restores;
      case Counter::PlugIns: return sum_.plugIns;
      case Counter::Restarts: return sum_.restarts;
      case Counter::Errors: return sum_.errors;
      case Counter::UnexpectedErrors: return sum_.unexpectedErrors;
    }
    return 0;
  }

  // ---- faults the scenario injected ----------------------------------------------

  // A span of time in which a fault the scenario injected was in force;
  // errors then are part of its design.
  struct FaultSpan {
    std::string name;  // the service, or "ac97 NAME"
    Millis from;
    Millis until = std::numeric_limits<Millis>::max();
    std::uint64_t spentAtCall = 0;  // `next N`: the call count that fires it (0: always)
  };

  // Closes an open span of the same name first, so that each name has at most one open span.
  // Finished spans stay in the list, because an error can be delivered some time after it
  // happened.
  void FaultStarts(const std::string& name, std::uint64_t spentAtCall) {
    FaultEnds(name);
    faults_.push_back(FaultSpan{name, NowMs(), std::numeric_limits<Millis>::max(), spentAtCall});
  }
  void FaultEnds(const std::string& name) {
    for (FaultSpan& f : faults_)
      if (f.name == name && f.until == std::numeric_limits<Millis>::max()) f.until = NowMs();
  }
  // A `next N` fault ends once the call it fails has been made.
  void SpendFaults() {
    // If a service has been called 7 times and is set to fail at the second call from now, the
    // span ends once the count reaches 9. Spans with 0 here last until the scenario ends them.
    for (FaultSpan& f : faults_) {
      if (f.spentAtCall && f.until == std::numeric_limits<Millis>::max() &&
          ceos::CallCount(f.name) >= f.spentAtCall)
        f.until = NowMs();
    }
  }
  bool FaultInjectedAt(Millis at) const {
    // Any fault in force excuses every error at that time, whatever its source. Both ends are
    // included, so an error in the millisecond in which the fault ended still counts as injected.
    for (const FaultSpan& f : faults_)
      if (at >= f.from && at <= f.until) return true;
    return false;
  }

  // Accesses the board refused: a fault nobody injected.
  // A battery-API call failed: an error of this instant, which an expectation
  // of that failure at the same time makes expected.
  void CallFailed(std::string text, int line, Millis at) {
    Event e{at, EventKind::Error, std::move(text) + " (line " + std::to_string(line) + ")",
            {{"reason", std::string("call-failed")}, {"line", static_cast<std::int64_t>(line)}},
            false};
    // Goes straight to the held errors and not to pending_, since an expectation may be checked
    // before the next Flush. The last element is this error, and its index lets that expectation
    // mark it.
    held_.push_back(std::move(e));
    lastCallError_ = held_.size() - 1;
  }

  void CheckGuestErrors() {
    // Runs after every command, which makes this the place to close the faults that the command
    // used up.
    SpendFaults();
    std::vector<std::string> g = board::GuestErrors();
    // The board's list grows, and only entries past the count seen are new. If it is shorter than
    // before, it was cleared and everything in it is new.
    if (g.size() < guestErrorsSeen_) guestErrorsSeen_ = 0;  // the board was reset
    for (std::size_t i = guestErrorsSeen_; i < g.size(); ++i)
      EmitError("guest-error", "the board refused an access: " + g[i], 0);
    guestErrorsSeen_ = g.size();
  }

  // ---- recorded inputs --------------------------------------------------------------

  void TraceRow(const Command& c, std::size_t k) {
    const Trace& t = sc_.traces[static_cast<std::size_t>(c.a)];
    if (k == 0) {
      EmitInput("replaying " + c.text + ": " + std::to_string(t.at.size()) + " rows over " +
                    FormatDuration(t.at.back() - t.at.front()) + " (line " +
                    std::to_string(c.line) + ")",
                "trace", {{"file", c.text}, {"rows", I(t.at.size())},
                          {"span_ms", I(t.at.back() - t.at.front())},
                          {"line", I(static_cast<std::uint64_t>(c.line))}});
    }
    const auto& v = t.values[k];
    // A negative value leaves the input as it is. Level, power, charging and button are touched
    // only when they differ from the device's present state, so a trace with thousands of equal
    // rows makes no events.
    if (v[Trace::Level] >= 0 && static_cast<unsigned>(v[Trace::Level]) != dev_->mainLevelCode())
      SetLevel(static_cast<unsigned>(v[Trace::Level]));
    if (v[Trace::Backup] >= 0) {
      // Rows of a logged curve change the reading often: no event each.
      adc_.value = static_cast<unsigned>(v[Trace::Backup]);
      adc_.silent = false;
      ApplyAdcShape(adc_);
    }
    if (v[Trace::Power] >= 0 && (v[Trace::Power] != 0) != dev_->externalPower()) {
      // Goes through Do and not directly to the device, so that a plug-in from a trace is counted
      // and reported like one from a scenario line. The line number is that of the trace command.
      Command p;
      p.op = v[Trace::Power] ? Op::PlugIn : Op::Unplug;
      p.line = c.line;
      Do(p);
    }
    if (v[Trace::Charging] >= 0 && (v[Trace::Charging] != 0) != dev_->charging())
      SetCharging(v[Trace::Charging] != 0);
    if (v[Trace::Button] >= 0 && (v[Trace::Button] != 0) != dev_->suspendButton())
      SetButton(v[Trace::Button] != 0);
  }

  void PlanResume(Millis at) {
    // The wake-up carries the number of its suspend. If suspend 3 is due to wake at 15 s, but the
    // scenario resumes at 12 s and suspends again at 14 s, the device is in suspend 4 at 15 s and
    // the old wake-up is dropped.
    Command c;
    c.op = Op::Resume;
    c.a = static_cast<std::int64_t>(suspendSerial_);
    c.b = 1;  // the runner's own wake-up: only for the suspend it was planned for
    Synthetic(at, std::move(c));
  }

  void Synthetic(Millis at, Command c) {
    synthetic_.push_back(std::move(c));
    // Half of the largest number lies far above any item's index, so these commands run after the
    // scenario's lines of the same time. The growing size keeps them in the order in which they
    // were planned.
    queue_.push(Due{at, std::numeric_limits<std::uint64_t>::max() / 2 + synthetic_.size(),
                    kSynthetic, synthetic_.size() - 1});
  }

  // Decides whether an application on the device could make a call now. While the device is off,
  // repeated polls report one error, and the next comes only after it has been seen running again.
  // While it sleeps, polls are skipped without a word.
  bool CanCall(const Command& c) {
    if (!dev_->running()) {
      if (!offReported_) {
        EmitError("scenario-error", "battery API not available: the device is off (line " + std::to_string(c.line) + ")", 0);
        offReported_ = true;
      }
      return false;
    }
    offReported_ = false;
    return !dev_->suspended();
  }

  // One battery-API call as an application makes it, followed by the lifetime values, the
  // counters, the checks and the sampling event. The time of the sample is the moment before the
  // call, which itself may take seconds of virtual time.
  void Poll(const Command& c) {
    if (!CanCall(c)) return;
    Sample s;
    s.at = NowMs();
    s.call = static_cast<int>(c.a);
    s.update = c.b != 0;
    // Both readings are taken just before the call, and the differences right after it. The
    // lifetime call that follows is therefore not counted as part of the refresh.
    std::uint64_t framesBefore = board::AdcFramesPushed();
    std::uint64_t nsBefore = ceos::NowNs();
    if (s.call == 2) {
      s.ok = dev_->GetSystemPowerStatusEx2(&s.status, sizeof s.status, s.update ? TRUE : FALSE) ==
             sizeof s.status;
    } else {
      SYSTEM_POWER_STATUS_EX ex{};
      s.ok = dev_->GetSystemPowerStatusEx(&ex, s.update ? TRUE : FALSE) != FALSE;
      static_assert(sizeof ex <= sizeof s.status);
      // The short record has the layout of the beginning of the long one, so it can be copied over
      // its start. From here on both calls share one record, and `call` tells which fields are
      // filled.
      std::memcpy(&s.status, &ex, sizeof ex);
    }
    // Read at once, because the next API call may overwrite the last error.
    if (!s.ok) s.error = GetLastError();
    std::uint64_t frames = board::AdcFramesPushed() - framesBefore;
    std::uint64_t tookMs = (ceos::NowNs() - nsBefore) / 1'000'000;
    // Checked again although CanCall has passed: the call may have let time go by, and the device
    // can have gone off or to sleep in it.
    if (dev_->running() && !dev_->suspended()) {
      s.lifetimeOk =
          dev_->BatteryGetLifeTimeInfo(&s.lastChange, &s.usage, &s.previousUsage) != FALSE;
    }
    ++sum_.samples;
    if (s.ok && s.update) ++sum_.refreshes;
    if (!s.ok) ++sum_.failedCalls;
    for (Sink* k : sinks_) k->OnSample(s);
    last_ = s;
    lastCall_ = {s.ok, s.error};
    if (s.lifetimeOk) lifetime_ = {s.usage, s.previousUsage};
    // The error has to be recorded before AlwaysSee runs, so that a line that foresaw the failure
    // finds it through lastCallError_.
    if (!s.ok) {
      CallFailed(std::string(s.call == 2 ? "GetSystemPowerStatusEx2" : "GetSystemPowerStatusEx") +
                     " failed with error " + std::to_string(s.error),
                 c.line, s.at);
    }
    AlwaysSee(s);
    // A sampling is the one refresh that talks to the codec (frames arrive) or,
    // without a link, at least sleeps its settling time.
    if (s.update && frames == 0 && tookMs >= 3000 && s.at < modemHeldUntil_) {
      // Reported but not counted as a sampling. It needs all three signs together: no frames, a
      // long wait, and a start while the scenario held the modem mutex.
      Emit(EventKind::Sampling,
           "no sampling: the modem FIFO stayed busy (waited " + std::to_string(tookMs) + " ms)",
           s.at, {{"frames", I(frames)}, {"ms", I(tookMs)}, {"sampled", false}});
    } else if (s.update && (frames > 0 || tookMs >= 10)) {
      // A refresh with frames always counts. Without frames it needs at least 10 ms: one that took
      // 20 ms is reported as a codec out of reach, while one that took 2 ms gives no event at all.
      ++sum_.samplings;
      std::string text =
          frames > 0 ? "codec " + adc_.Describe() : "no conversions: the codec was not reachable";
      if (s.ok) {
        text += "; backup " + std::to_string(s.status.BackupBatteryLifePercent) + "% " +
                FlagName(s.status.BackupBatteryFlag);
        // Without a single conversion the driver stores nothing: the record
        // still holds the reading of an earlier sampling.
        if (frames == 0 || adc_.silent) text += ", the earlier reading kept";
      }
      text += " (" + std::to_string(tookMs) + " ms)";
      Event e{s.at, EventKind::Sampling, std::move(text), {}, false};
      e.fields.push_back({"frames", static_cast<std::int64_t>(frames)});
      e.fields.push_back({"ms", static_cast<std::int64_t>(tookMs)});
      e.fields.push_back({"sampled", true});
      // The cell's conversion value as the codec sends it (the centre of any
      // noise; "reads N"): the chart's ADC lane.
      if (frames > 0 && !adc_.silent) e.fields.push_back({"adc", I(adc_.value)});
      if (s.ok) {
        e.fields.push_back({"percent", static_cast<std::int64_t>(s.status.BackupBatteryLifePercent)});
        e.fields.push_back({"flag", std::string(FlagName(s.status.BackupBatteryFlag))});
      }
      pending_.push_back(std::move(e));
    }
  }

  // Each query leaves its answer for later `expect` lines and updates lastCall_. Like Poll, it
  // does nothing while the device sleeps.
  void Query(const Command& c) {
    if (!CanCall(c)) return;
    std::string text;
    Fields f;
    auto call = [&](const char* name, bool ok, DWORD error) {
      f.push_back({"call", std::string(name)});
      f.push_back({"ok", ok});
      f.push_back({"error", I(error)});
    };
    if (c.op == Op::QueryLifetime) {
      SYSTEMTIME t{};
      DWORD usage = 0, previous = 0;
      if (dev_->BatteryGetLifeTimeInfo(&t, &usage, &previous)) {
        text = "lifetime: last change " + FormatSystemTime(t) + ", usage " + std::to_string(usage) +
               " ms, previous usage " + std::to_string(previous) + " ms";
        call("BatteryGetLifeTimeInfo", true, 0);
        f.push_back({"last_change", FormatSystemTime(t)});
        f.push_back({"usage_ms", I(usage)});
        f.push_back({"previous_usage_ms", I(previous)});
        lastCall_ = {true, 0};
        lifetime_ = {usage, previous};
      } else {
        DWORD error = GetLastError();
        call("BatteryGetLifeTimeInfo", false, error);
        text = "lifetime: failed, error " + std::to_string(error);
        lastCall_ = {false, error};
        CallFailed("BatteryGetLifeTimeInfo failed with error " + std::to_string(error), c.line,
                   NowMs());
      }
    } else if (c.op == Op::QueryLevels) {
      LONG v = dev_->BatteryDrvrGetLevels();
      char buf[96];
      // The main level is in the low 16 bits and the backup level in the next 16: 0x00030005 is
      // main 5, backup 3. The cast to unsigned before the shift keeps a set top bit from spreading
      // into the result.
      std::snprintf(buf, sizeof buf, "levels: 0x%08lX (main %ld, backup %ld)",
                    static_cast<unsigned long>(v), static_cast<long>(v & 0xFFFF),
                    static_cast<long>((static_cast<unsigned long>(v) >> 16) & 0xFFFF));
      text = buf;
      call("BatteryDrvrGetLevels", true, 0);
      f.push_back({"levels", static_cast<std::int64_t>(v)});
      f.push_back({"main", static_cast<std::int64_t>(v & 0xFFFF)});
      f.push_back({"backup", static_cast<std::int64_t>((static_cast<unsigned long>(v) >> 16) & 0xFFFF)});
      levels_ = v;
      lastCall_ = {true, 0};
    } else {
      BOOL v = dev_->BatteryDrvrSupportsChangeNotification();
      notification_ = v ? 1 : 0;
      // "Not supported" is a valid answer, so the call counts as successful either way. The error
      // code is read only after a negative answer and is shown as extra information.
      lastCall_ = {true, 0};
      const DWORD error = v ? 0 : GetLastError();
      text = std::string("change notification: ") + (v ? "supported" : "not supported");
      if (error != 0) text += ", error " + std::to_string(error);
      call("BatteryDrvrSupportsChangeNotification", true, error);
      f.push_back({"supported", v != FALSE});
    }
    Emit(EventKind::Query, std::move(text), std::move(f));
  }

  // Runs one command now. Commands that do not fit the device's state, such as a resume while it
  // is awake, become scenario errors and the run goes on; the outcome of device actions arrives as
  // device events at the following Flush.
  void Do(const Command& c) {
    std::string line = " (line " + std::to_string(c.line) + ")";
    std::string before;  // the backup cell's shape before a change
    switch (c.op) {
      case Op::Boot:
        if (!dev_->Boot()) EmitError("scenario-error", "boot: the device is already running" + line, 0);
        break;
      case Op::Shutdown:
        dev_->Shutdown();
        break;
      case Op::Restart:
        if (!dev_->running()) {
          EmitError("scenario-error", "restart: the device is off" + line, 0);
        } else {
          dev_->Restart();
        }
        break;
      case Op::PlugIn:
        dev_->SetExternalPower(true);
        ++sum_.plugIns;
        Emit(EventKind::PlugIn, "external power connected", {{"ac_line", I(AC_LINE_ONLINE)}});
        break;
      case Op::Unplug:
        dev_->SetExternalPower(false);
        Emit(EventKind::Unplug, "external power removed", {{"ac_line", I(AC_LINE_OFFLINE)}});
        break;
      case Op::Charging:
        SetCharging(c.a != 0);
        break;
      case Op::Level:
        SetLevel(static_cast<unsigned>(c.a));
        break;
      case Op::LevelStep: {
        // Computed as a signed number, so that a step down from 0 gives -1 and is refused instead
        // of wrapping. Level 7 with a step of +1 gives 8 and stays at 7, with an event in which
        // old and new are equal.
        long next = static_cast<long>(dev_->mainLevelCode()) + static_cast<long>(c.a);
        if (next < 0 || next > 7) {
          const std::int64_t code = dev_->mainLevelCode();
          EmitInput("main level code stays " + std::to_string(code) + line, "level",
                    {Old(code), New(code)});
        } else {
          SetLevel(static_cast<unsigned>(next));
        }
        break;
      }
      case Op::BackupValue:
        before = adc_.Describe();
        adc_.value = static_cast<unsigned>(c.a);
        // A new value brings a silent cell back to life, while noise, glitches and untagged words
        // set earlier go on. Only the clean command resets them.
        adc_.silent = false;
        Backup(before);
        break;
      case Op::BackupNoise:
        before = adc_.Describe();
        adc_.spread = static_cast<unsigned>(c.a);
        adc_.seed = static_cast<std::uint32_t>(c.b < 0 ? seed_ : static_cast<std::uint64_t>(c.b));
        Backup(before);
        break;
      case Op::BackupGlitch:
        before = adc_.Describe();
        adc_.glitchValue = static_cast<unsigned>(c.a);
        adc_.glitchEvery = static_cast<unsigned>(c.b);
        Backup(before);
        break;
      case Op::BackupUntagged:
        before = adc_.Describe();
        adc_.untagged = static_cast<unsigned>(c.a);
        Backup(before);
        break;
      case Op::BackupSilent:
        before = adc_.Describe();
        adc_.silent = true;
        Backup(before);
        break;
      case Op::BackupClean:
        before = adc_.Describe();
        // Keeps the reading and returns every other setting to its default, silence included.
        adc_ = AdcShape{.value = adc_.value};
        Backup(before);
        break;
      case Op::ButtonPress:
        SetButton(true);
        // With a duration, the release is queued as a command of the runner's own. With 0 the
        // button stays down until the scenario releases it.
        if (c.a > 0) {
          Command release;
          release.op = Op::ButtonRelease;
          release.line = c.line;
          Synthetic(NowMs() + static_cast<Millis>(c.a), release);
        }
        break;
      case Op::ButtonRelease:
        SetButton(false);
        break;
      case Op::Suspend:
        if (!dev_->running() || dev_->suspended()) {
          EmitError("scenario-error", "suspend: the device is off or asleep" + line, 0);
          break;
        }
        // Tells Translate that this suspend has its own wake-up, so that the general wake time
        // adds no second one. With no duration the flag is false and the general time applies.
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
          EmitError("scenario-error", "resume: the device is not suspended" + line, 0);
        break;
      case Op::WakeAfter: {
        const std::int64_t old = I(wakeAfterMs_);
        wakeAfterMs_ = static_cast<Millis>(c.a);
        // 0: until the scenario resumes the device
        EmitInput(c.a ? "forced suspends last " + FormatDuration(wakeAfterMs_)
                      : "forced suspends last until resumed",
                  "wake_after_ms", {Old(old), New(I(wakeAfterMs_))});
        break;
      }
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
          EmitError("scenario-error", "client " + std::to_string(c.a) + " cannot attach" + line, 0);
        break;
      case Op::ClientDetach:
        if (!dev_->DetachClient(static_cast<unsigned>(c.a)))
          EmitError("scenario-error", "client " + std::to_string(c.a) + " cannot detach" + line, 0);
        break;
      case Op::Hold:
        // Overlapping holds reach to the latest end: one of 10 s begun at 0 and one of 2 s begun
        // at 5 s keep the limit at 10 s. Poll uses this to explain a refresh that brought no
        // frames.
        if (c.text == "modemfifo")
          modemHeldUntil_ = std::max(modemHeldUntil_, NowMs() + static_cast<Millis>(c.a));
        if (!dev_->HoldMutex(c.text == "modemfifo" ? "MODEMFIFO_CONTROL" : "ACLINK_CONTROL",
                             static_cast<std::uint64_t>(c.a)))
          EmitError("scenario-error", "cannot hold " + c.text + line, 0);
        break;
      case Op::BacklightRequest:
        dev_->BacklightRequest(static_cast<int>(c.a));
        // new: the level asked for, -1 for the stored one
        EmitInput(c.a < 0 ? "backlight restore requested"
                          : "backlight restore requested at level " + std::to_string(c.a),
                  "backlight_request", {New(c.a)});
        break;
      case Op::BacklightCancel:
        dev_->BacklightCancel();
        EmitInput("backlight restore request cancelled", "backlight_request", {New("cancelled")});
        break;
      case Op::BacklightLevel:
        dev_->SetBacklightLevel(static_cast<std::uint16_t>(c.a));
        EmitInput("backlight level " + std::to_string(c.a), "backlight_level", {New(c.a)});
        break;
      case Op::BacklightPolicy:
        dev_->SetBacklightPolicy(c.a == 0, c.b != 0);
        EmitInput(std::string("backlight restore on ") + (c.a == 0 ? "AC" : "battery") +
                      (c.b ? " allowed" : " refused"),
                  c.a == 0 ? "backlight_policy_ac" : "backlight_policy_battery", {New(c.b != 0)});
        break;
      case Op::BacklightHold:
        dev_->SetBacklightHold(c.a != 0);
        EmitInput(c.a ? "backlight held" : "backlight hold released", "backlight_hold",
                  {New(c.a != 0)});
        break;
      case Op::PageByte: {
        board::SetPageByte(static_cast<std::uint32_t>(c.a), static_cast<std::uint8_t>(c.b));
        char buf[64];
        std::snprintf(buf, sizeof buf, "page byte +0x%03X = 0x%02X", static_cast<unsigned>(c.a),
                      static_cast<unsigned>(c.b));
        EmitInput(buf, "page_byte", {{"offset", c.a}, New(c.b)});
        break;
      }
      case Op::Ac97Fault: {
        // The position in the name table is used as the value of the board's enumeration, so the
        // two must list the faults in the same order.
        for (std::size_t i = 0; i < std::size(kAc97FaultNames); ++i) {
          if (kAc97FaultNames[i] == c.text)
            board::SetAc97Fault(static_cast<board::Ac97Fault>(i), c.a != 0);
        }
        // The prefix keeps these names apart from services of the same name. There is no call
        // count for them, so the span lasts until the scenario turns the fault off.
        if (c.a)
          FaultStarts("ac97 " + c.text, 0);
        else
          FaultEnds("ac97 " + c.text);
        EmitInput("AC97 fault " + c.text + (c.a ? " on" : " off"), "fault",
                  {{"target", std::string("ac97")}, {"fault", c.text},
                   New(std::string(c.a ? "on" : "off"))});
        break;
      }
      case Op::ServiceFault:
        if (c.a == 0) {
          ceos::FailNever(c.text);
          FaultEnds(c.text);
        } else if (c.a == 1) {
          ceos::FailAlways(c.text);
          FaultStarts(c.text, 0);
        } else {
          ceos::FailNth(c.text, static_cast<unsigned>(c.b));
          FaultStarts(c.text, ceos::CallCount(c.text) + static_cast<std::uint64_t>(c.b));
        }
        EmitInput(c.text + (c.a == 0   ? " works again"
                            : c.a == 1 ? " fails from now on"
                                       : " fails at call " + std::to_string(c.b) + " from now"),
                  "fault",
                  {{"target", std::string("service")}, {"fault", c.text},
                   New(std::string(c.a == 0   ? "never"
                                   : c.a == 1 ? "always"
                                              : "next " + std::to_string(c.b)))});
        break;
      case Op::Say:
        Emit(EventKind::Note, c.text, {{"line", I(static_cast<std::uint64_t>(c.line))}});
        break;
      case Op::End:
      case Op::Trace:  // its rows run in TraceRow
        break;
      case Op::Expect:
        Expect(c);
        break;
    }
  }

  void PlanResumeAfter(Millis ms) {
    // The suspend that is about to start gets the next serial number.
    Command c;
    // The number is one ahead because suspendSerial_ rises only when Translate sees the suspend
    // event. That works because the loop flushes before each command, leaving no earlier suspend
    // uncounted.
    c.op = Op::Resume;
    c.a = static_cast<std::int64_t>(suspendSerial_ + 1);
    c.b = 1;
    Synthetic(NowMs() + ms, std::move(c));
  }

  void SetLevel(unsigned code) {
    const std::int64_t old = dev_->mainLevelCode();
    dev_->SetMainLevelCode(code);
    EmitInput("main level code " + std::to_string(code), "level", {Old(old), New(I(code))});
  }

  void SetCharging(bool on) {
    const bool old = dev_->charging();
    dev_->SetCharging(on);
    EmitInput(on ? "charging line on" : "charging line off", "charging", {Old(old), New(on)});
  }

  void SetButton(bool pressed) {
    const bool old = dev_->suspendButton();
    dev_->SetSuspendButton(pressed);
    EmitInput(pressed ? "suspend button pressed" : "suspend button released", "button",
              {Old(old), New(pressed)});
  }

  // The backup cell's shape changed from `before`.
  void Backup(const std::string& before) {
    ApplyAdcShape(adc_);
    EmitInput("backup cell " + adc_.Describe(), "backup",
              {Old(before), New(adc_.Describe()), {"value", I(adc_.value)}});
  }

  void Clock(const Command& c) {
    // Moving back by 2 s gives -2000 ms, or -20,000,000 units. The driver receives the amount
    // without its sign, split into two 32-bit halves, and the direction as a separate flag.
    std::int64_t units = c.a * 10'000;  // ms to 100-ns units
    ceos::ShiftLocalTime(units);
    std::string text = std::string("clock moved ") + (c.a < 0 ? "-" : "+") +
                       FormatDuration(static_cast<Millis>(c.a < 0 ? -c.a : c.a));
    Fields f{{"shift_ms", c.a}, {"notify", c.b != 0}};
    bool notified = false;
    DWORD failure = 0;
    if (c.b) {
      // The local clock has moved by now in every case. Whether the driver hears of it is a
      // separate matter, and a failed notification counts as a failed call that an expectation can
      // foresee.
      if (dev_->running() && !dev_->suspended()) {
        std::uint64_t amount = static_cast<std::uint64_t>(units < 0 ? -units : units);
        FILETIME delta{static_cast<DWORD>(amount & 0xFFFFFFFFu), static_cast<DWORD>(amount >> 32)};
        if (dev_->BatteryNotifyOfTimeChange(c.a >= 0 ? TRUE : FALSE, &delta)) {
          text += ", driver notified";
          notified = true;
          lastCall_ = {true, 0};
        } else {
          DWORD error = GetLastError();
          failure = error;
          text += ", notifying the driver failed with error " + std::to_string(error);
          lastCall_ = {false, error};
          CallFailed("BatteryNotifyOfTimeChange failed with error " + std::to_string(error), c.line,
                     NowMs());
        }
      } else {
        text += ", nobody to notify";
      }
    }
    f.push_back({"notified", notified});
    f.push_back({"error", I(failure)});
    Emit(EventKind::Clock, std::move(text), std::move(f));
  }

  // The user ticks the fixes, presses the dialog's OK button, dismisses the
  // message that follows (if any) and closes the dialog from its title bar.
  static std::vector<std::string> InstallActions(unsigned fixes) {
    // Bit 0 of `fixes` stands for the gps box and bit 1 for battery, so 3 ticks both. With 0
    // nothing is ticked and no dismiss is added, leaving just the click on apply and the close.
    std::vector<std::string> a;
    if (fixes & 1) a.push_back("check gps");
    if (fixes & 2) a.push_back("check battery");
    a.push_back("click apply");
    if (fixes) a.push_back("dismiss");
    a.push_back("title-ok");
    return a;
  }

  void Install(const std::vector<std::string>& actions, const std::string& line) {
    // Runs the installer on the device and sums up its transcript in one outcome event. The Flush
    // after it is needed because events of the same millisecond keep their order of arrival:
    // without it the outcome would stand before the lines it sums up.
    if (!dev_->running() || dev_->suspended()) {
      EmitError("scenario-error", "install: the device is off or asleep" + line, 0);
      return;
    }
    // The device logs the installer's transcript and the restart it asked for.
    std::string transcript;
    if (!dev_->RunInstaller(actions, &transcript)) {
      EmitError("installer-error", "install: " + transcript + line, 0);
      return;
    }
    // The transcript's lines are events already (the device logged them, in
    // the order they happened); the outcome follows them.
    Flush();
    std::int64_t boxes = 0, registryWrites = 0, fileWrites = 0;
    bool restart = false;
    std::string applied;
    auto add = [&](const char* what) {
      // Each kind is named once however many writes there were. A registry write followed by two
      // copied files gives "the registry fix and driver files".
      if (applied.find(what) == std::string::npos)
        applied += std::string(applied.empty() ? "" : " and ") + what;
    };
    for (std::size_t i = 0; i < transcript.size();) {
      std::size_t j = transcript.find('\n', i);
      if (j == std::string::npos) j = transcript.size();
      const std::string l = transcript.substr(i, j - i);
      i = j + 1;
      if (l.rfind("message box ", 0) == 0 && l.find("\" closed with ") == std::string::npos)
        ++boxes;
      if (l == "write: restart") {
        restart = true;
      } else if (l.rfind("write: set ", 0) == 0) {
        ++registryWrites;
        add("the registry fix");
      } else if (l.rfind("write: ", 0) == 0) {
        // Counts every write that is neither a registry value nor the restart, backups among them.
        // Only a copy or move whose line does not end in ".bak" also makes the outcome say that
        // driver files were applied.
        ++fileWrites;
        // A file put in place, not the backup of the one it replaces.
        const bool placed = l.rfind("write: copy ", 0) == 0 || l.rfind("write: move ", 0) == 0;
        if (placed && (l.size() < 4 || l.compare(l.size() - 4, 4, ".bak") != 0)) add("driver files");
      }
    }
    std::string text = "outcome: " + (applied.empty() ? std::string("nothing") : applied) +
                       " applied; " + (restart ? "the device restarted" : "no restart");
    Emit(EventKind::Install, std::move(text),
         {{"step", std::string("outcome")},
          {"applied", applied.empty() ? std::string("nothing") : applied},
          {"registry_writes", registryWrites},
          {"file_writes", fileWrites},
          {"message_boxes", boxes},
          {"restart", restart}});
  }

  void Stage(const std::string& which, const std::string& line) {
    // Stays empty both for an unknown name and when the tree has no such build, so the two cases
    // share the error below.
    std::filesystem::path build;
    if (which == "alternate")
      build = device::AlternateVoltmon();
    else if (which == "built")
      build = device::BuiltVoltmon();
    if (build.empty()) {
      EmitError("scenario-error", "stage: no " + which + " build of voltmon in this tree" + line, 0);
      return;
    }
    std::string why;
    if (!dev_->StageDriverBuild(build, &why)) {
      EmitError("scenario-error", "stage: " + why + line, 0);
    } else {
      EmitInput("staged the " + which + " build in \\My Documents for the installer", "stage",
                {New(which)});
    }
  }

  void FinalLifetime() {
    // A device that is off or asleep at the end cannot answer, and the summary then keeps the
    // values it had.
    if (dev_->running() && !dev_->suspended()) {
      sum_.lifetimeOk =
          dev_->BatteryGetLifeTimeInfo(&sum_.lastChange, &sum_.usage, &sum_.previousUsage) != FALSE;
    }
  }

  const Scenario& sc_;
  const std::vector<Sink*>& sinks_;
  const RunOptions& opt_;
  Summary& sum_;
  // Must be released in Finish and not left to the destruction of members: those declared below
  // it, the event list and its mutex among them, go first, and the device still reports events
  // while it shuts down.
  std::unique_ptr<device::Device> dev_;
  std::filesystem::path temporary_;
  std::uint64_t originNs_ = 0;
  AdcShape adc_;
  Millis wakeAfterMs_ = 5 * kSecond;
  Millis modemHeldUntil_ = 0;
  bool wakePlanned_ = false;
  bool restarting_ = false;  // between a restart's start and its shutdown
  Millis suspendedAt_ = 0;
  std::uint64_t suspendSerial_ = 0;
  bool offReported_ = false;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> queue_;
  std::vector<Command> synthetic_;
  std::vector<Event> pending_;
  std::mutex deviceEventsMutex_;
  std::vector<device::Event> deviceEvents_;

  std::uint64_t seed_ = 1;
  // The scenario time being worked on, which the clock can overtake when a command takes time.
  // Errors at or after it wait, and recent events are kept relative to it.
  Millis instant_ = 0;
  std::vector<Event> held_;    // errors of the current instant
  std::vector<Event> recent_;  // events handed out at the current instant
  std::vector<LineStats> stats_;
  std::vector<const Command*> lines_;
  std::vector<Watch> watches_;
  std::vector<Always> always_;
  std::vector<FaultSpan> faults_;
  std::size_t guestErrorsSeen_ = 0;
  std::optional<Sample> last_;
  std::optional<std::pair<bool, DWORD>> lastCall_;  // ok, error
  std::size_t lastCallError_ = kNone;                // its error event in held_
  std::optional<std::pair<std::int64_t, std::int64_t>> lifetime_;  // usage, previous
  std::optional<std::int64_t> levels_;
  std::optional<std::int64_t> notification_;
};

}  // namespace

bool RunScenario(const Scenario& scenario, const std::vector<Sink*>& sinks,
                 const RunOptions& options, Summary* summary, std::string* error) {
  // The summary is filled while the scenario runs, since Run writes through the pointer. If this
  // returns false, it holds little more than the file name and *error says why.
  summary->scenario = scenario.file;
  Run run(scenario, sinks, options, summary);
  // After a failed start the sinks are not finished, so an output must cope with never being
  // closed. The temporary folder is removed when `run` goes out of scope.
  if (!run.Start(error)) return false;
  run.Execute();
  // Brings the device down and saves its folder before the outputs are completed, so a sink that
  // finishes can already find the saved state when the folder was given by the caller.
  run.Finish();
  for (Sink* s : sinks) s->Finish(*summary);
  return true;
}

}  // namespace sim
