// The expectation engine (see engine.h): the lines' turns, their event and
// `always` windows, and the counts of the end.
#include "checks/engine.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <variant>

namespace sim::checks {
namespace {

constexpr Millis kForever = std::numeric_limits<Millis>::max();
constexpr std::size_t kNoGroup = static_cast<std::size_t>(-1);

std::string Reason(const Event& ev) {
  for (const EventField& f : ev.fields)
    if (f.name == "reason")
      if (auto* s = std::get_if<std::string>(&f.value)) return *s;
  return "";
}

std::uint64_t CounterValue(Counter c, const Summary& sum) {
  // clang-format off
  switch (c) {
    case Counter::Samples: return sum.samples;
    case Counter::Refreshes: return sum.refreshes;
    case Counter::FailedCalls: return sum.failedCalls;
    case Counter::Samplings: return sum.samplings;
    case Counter::Suspends: return sum.suspends;
    case Counter::Resumes: return sum.resumes;
    case Counter::Restores: return sum.restores;
    case Counter::PlugIns: return sum.plugIns;
    case Counter::Restarts: return sum.restarts;
    case Counter::Errors: return sum.errors;
    case Counter::UnexpectedErrors: return sum.unexpectedErrors;
  }
  // clang-format on
  return 0;
}

bool IsWatch(const ExpectLine& e) {
  return e.kind == ExpectLine::Kind::Event || e.kind == ExpectLine::Kind::NoEvent ||
         e.kind == ExpectLine::Kind::Error;
}

bool ById(const std::pair<std::uint64_t, std::size_t>& a,
          const std::pair<std::uint64_t, std::size_t>& b) {
  return a.first < b.first;
}

}  // namespace

Engine::Engine(const Scenario& scenario, Report report)
    : sc_(scenario),
      tally_(scenario, std::move(report)),
      groupOfLine_(scenario.expectations.size(), kNoGroup) {
  for (const ExpectLine& e : sc_.expectations) keepSamples_ = keepSamples_ || e.always;
  // The end's event and `always` lines look at the whole run.
  for (std::uint32_t i : sc_.atEnd) {
    const auto index = static_cast<std::size_t>(sc_.commands[i].a);
    const ExpectLine& e = sc_.expectations[index];
    if (IsWatch(e))
      OpenWatch(index, 0, kForever, Instant{});
    else if (e.always)
      OpenAlways(index, 0, kForever, Instant{});
  }
}

void Engine::OnLine(const Command& c, Millis now, const Instant& instant) {
  auto index = static_cast<std::size_t>(c.a);
  const ExpectLine& e = sc_.expectations[index];
  Millis until = e.toEnd ? kForever : now + e.window;
  switch (e.kind) {
    case ExpectLine::Kind::Value:
    case ExpectLine::Kind::CallOk:
    case ExpectLine::Kind::CallFailed:
    case ExpectLine::Kind::CallError:
      if (e.always)
        OpenAlways(index, now, until, instant);
      else
        SampleCheck(index, e, now, instant);
      break;
    case ExpectLine::Kind::Event:
    case ExpectLine::Kind::NoEvent:
    case ExpectLine::Kind::Error:
      OpenWatch(index, now, until, instant);
      break;
    case ExpectLine::Kind::Count:
      break;  // at the end
  }
}

void Engine::SampleCheck(std::size_t index, const ExpectLine& e, Millis now,
                         const Instant& instant) {
  std::string actual;
  bool passed = latest_.Check(e, nullptr, &actual);
  // A failure the line foresaw is not an unexpected error.
  if (passed && e.kind != ExpectLine::Kind::CallOk && e.kind != ExpectLine::Kind::Value &&
      instant.lastCallError)
    instant.lastCallError->expected = true;
  tally_.Check(index, now, passed, actual);
}

// ---- event windows ------------------------------------------------------------

std::size_t Engine::GroupOf(std::size_t index) {
  if (groupOfLine_[index] != kNoGroup) return groupOfLine_[index];
  const ExpectLine& e = sc_.expectations[index];
  const bool errors = e.kind == ExpectLine::Kind::Error;
  auto key = std::make_tuple(errors, errors ? e.reason : e.event, e.match);
  auto [it, added] = groupByKey_.emplace(std::move(key), groups_.size());
  if (added) {
    Group g;
    g.errors = errors;
    g.reason = e.reason;
    g.match = e.match;
    groups_.push_back(std::move(g));
    // The kind of event the group waits for: errors, or the line's kind.
    std::size_t kind = static_cast<std::size_t>(EventKind::Error);
    if (!errors) {
      for (std::size_t k = 0; k < kKinds; ++k)
        if (e.event == EventKindName(static_cast<EventKind>(k))) kind = k;
    }
    groupsOfKind_[kind].push_back(it->second);
  }
  groupOfLine_[index] = it->second;
  return it->second;
}

bool Engine::Matches(const ExpectLine& e, const Event& ev) const {
  if (e.kind == ExpectLine::Kind::Error) {
    if (ev.kind != EventKind::Error) return false;
    if (!e.reason.empty() && Reason(ev) != e.reason) return false;
  } else if (e.event != EventKindName(ev.kind)) {
    return false;
  }
  return e.match.empty() || ev.text.find(e.match) != std::string::npos;
}

void Engine::OpenWatch(std::size_t index, Millis from, Millis until, const Instant& instant) {
  Watch w;
  w.line = &sc_.expectations[index];
  w.index = index;
  w.from = from;
  w.until = until;
  w.id = nextId_++;
  w.group = GroupOf(index);
  const bool errors = w.line->kind == ExpectLine::Kind::Error;
  // What already happened at this instant counts: a window of an event
  // decides at the first, an `expect error` window makes all of them
  // expected that are still held.
  bool decided = false;
  auto sees = [&](const Event& ev) {
    return !decided && ev.at >= from && ev.at <= until && Matches(*w.line, ev);
  };
  for (const Event& ev : instant.out) {
    if (!sees(ev)) continue;
    Decide(w, ev);
    decided = true;
  }
  for (Event& ev : instant.held) {
    if (errors && decided) {
      if (ev.at >= from && ev.at <= until && Matches(*w.line, ev)) ev.expected = true;
      continue;
    }
    if (!sees(ev)) continue;
    Decide(w, ev);
    decided = true;
    if (errors) ev.expected = true;
  }
  Group& g = groups_[w.group];
  if (decided) {
    // An error window that has seen its error goes on making the later ones
    // expected until it ends.
    if (errors) {
      g.expects = true;
      g.expectsUntil = std::max(g.expectsUntil, until);
    }
    return;
  }
  std::size_t slot;
  if (freeSlots_.empty()) {
    slot = watches_.size();
    watches_.push_back(w);
  } else {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
    watches_[slot] = w;
  }
  g.pending.emplace_back(w.id, slot);
  if (until != kForever) watchEnds_.push(End{until, w.id, slot});
}

void Engine::Decide(const Watch& w, const Event& ev) {
  std::string what = FormatClock(ev.at) + " " + EventKindName(ev.kind) + ": " + ev.text;
  // `expect KIND` and `expect error` pass at their first event, `expect no
  // KIND` fails at it.
  tally_.Check(w.index, ev.at, w.line->kind != ExpectLine::Kind::NoEvent, what);
}

void Engine::Close(const Watch& w, Millis at) {
  switch (w.line->kind) {
    case ExpectLine::Kind::Event:
      tally_.Check(w.index, at, false, "none");
      break;
    case ExpectLine::Kind::NoEvent:
      tally_.Check(w.index, at, true, "none");
      break;
    default:
      tally_.Check(w.index, at, false, "no such error");
      break;
  }
}

void Engine::ReleaseWatch(std::size_t slot) {
  watches_[slot].done = true;
  freeSlots_.push_back(slot);
}

void Engine::OnEvent(Event& ev) {
  const std::vector<std::size_t>& groups = groupsOfKind_[static_cast<std::size_t>(ev.kind)];
  if (groups.empty()) return;
  const std::string reason = ev.kind == EventKind::Error ? Reason(ev) : std::string();
  bool expected = false;
  std::vector<std::pair<std::uint64_t, std::size_t>> decided;
  for (std::size_t gi : groups) {
    Group& g = groups_[gi];
    if (g.errors && !g.reason.empty() && reason != g.reason) continue;
    if (!g.match.empty() && ev.text.find(g.match) == std::string::npos) continue;
    if (g.expects && ev.at <= g.expectsUntil) expected = true;
    // The group's waiting windows that hold this event are decided by it;
    // one that ended before it stays until its end is judged.
    std::size_t keep = 0;
    for (const auto& p : g.pending) {
      const Watch& w = watches_[p.second];
      if (w.id != p.first || w.done) continue;  // decided or closed already
      if (ev.at < w.from || ev.at > w.until) {
        g.pending[keep++] = p;
        continue;
      }
      decided.push_back(p);
      if (g.errors) {
        expected = true;
        g.expects = true;
        g.expectsUntil = std::max(g.expectsUntil, w.until);
      }
    }
    g.pending.resize(keep);
    g.stale = 0;
  }
  if (expected) ev.expected = true;
  // Reported in the order the windows opened, whatever their groups.
  std::sort(decided.begin(), decided.end(), ById);
  for (const auto& [id, slot] : decided) {
    Decide(watches_[slot], ev);
    ReleaseWatch(slot);
  }
}

// ---- `always` windows ---------------------------------------------------------

void Engine::OpenAlways(std::size_t index, Millis from, Millis until, const Instant& instant) {
  Always a;
  a.line = &sc_.expectations[index];
  a.index = index;
  a.from = from;
  a.until = until;
  a.id = nextId_++;
  // The samples of this instant before the line's turn count, as events do.
  for (const RecentSample& r : recent_) {
    if (!AlwaysSee(a, r.sample) || r.failure.empty()) continue;
    // The line foresaw that call's failure: its error, still held, is expected.
    for (Event& ev : instant.held) {
      if (ev.kind == EventKind::Error && !ev.expected && ev.at == r.sample.at &&
          ev.text == r.failure) {
        ev.expected = true;
        break;
      }
    }
  }
  always_.push_back(a);
  if (until != kForever) alwaysEnds_.push(End{until, a.id, 0});
}

void Engine::OnSample(const Sample& s, Event* failure) {
  latest_.Sampled(s);
  for (Always& a : always_)
    if (!a.closed && AlwaysSee(a, s) && failure) failure->expected = true;
  if (keepSamples_) recent_.push_back(RecentSample{s, failure ? failure->text : std::string()});
}

bool Engine::AlwaysSee(Always& a, const Sample& s) {
  if (s.at < a.from || s.at > a.until) return false;
  const ExpectLine& e = *a.line;
  std::string why;
  if (e.hasWhen) {
    std::int64_t w = 0;
    if (!latest_.Value(e.when.field, &s, &w, &why) || !e.when.Holds(w, 0)) {
      a.previousValid = false;  // `before` counts within one stretch only
      return false;
    }
  }
  std::int64_t v = 0;
  bool haveValue = e.kind == ExpectLine::Kind::Value && latest_.Value(e.check.field, &s, &v, &why);
  if (e.check.before && e.kind == ExpectLine::Kind::Value) {
    if (!haveValue) {
      a.previousValid = false;
      return false;
    }
    if (!a.previousValid) {
      a.previousValid = true;
      a.previous = v;
      return false;  // the first sample of a stretch has nothing to compare with
    }
  }
  // An `always` line folds its passes: only a failure needs its words.
  const std::int64_t* before = a.previousValid ? &a.previous : nullptr;
  std::string actual;
  bool passed = latest_.Check(e, &s, nullptr, before);
  if (!passed) latest_.Check(e, &s, &actual, before);
  tally_.Check(a.index, s.at, passed, actual);
  if (haveValue) a.previous = v;
  return passed && !s.ok;  // the line foresaw this failure
}

// ---- time moving on, and the end ------------------------------------------------

void Engine::CloseWindows(Millis next, Millis now, bool last) {
  // Event windows that ended before `next`, judged in the order they opened.
  std::vector<std::pair<std::uint64_t, std::size_t>> closing;
  while (!watchEnds_.empty() && (last || watchEnds_.top().until < next)) {
    const End end = watchEnds_.top();
    watchEnds_.pop();
    const Watch& w = watches_[end.slot];
    if (w.id == end.id && !w.done) closing.emplace_back(end.id, end.slot);
  }
  if (last) {
    // Those that last to the end of the run.
    for (Group& g : groups_) {
      for (const auto& p : g.pending) {
        const Watch& w = watches_[p.second];
        if (w.id == p.first && !w.done && w.until == kForever) closing.push_back(p);
      }
      g.pending.clear();
      g.stale = 0;
    }
  }
  std::sort(closing.begin(), closing.end(), ById);
  for (const auto& [id, slot] : closing) {
    const Watch& w = watches_[slot];
    Close(w, std::min(w.until, now));
    Group& g = groups_[w.group];
    ReleaseWatch(slot);
    // A group whose waiting list is mostly closed windows is swept.
    if (!last && ++g.stale * 2 > g.pending.size()) {
      std::erase_if(g.pending, [&](const std::pair<std::uint64_t, std::size_t>& p) {
        return watches_[p.second].id != p.first || watches_[p.second].done;
      });
      g.stale = 0;
    }
  }

  // `always` windows: a line that held is reported when its window closed.
  auto closeAlways = [&](Always& a) {
    a.closed = true;
    ++closedAlways_;
    tally_.Closes(a.index, std::min(a.until, now));
  };
  while (!alwaysEnds_.empty() && (last || alwaysEnds_.top().until < next)) {
    const End end = alwaysEnds_.top();
    alwaysEnds_.pop();
    auto it = std::lower_bound(always_.begin(), always_.end(), end.id,
                               [](const Always& a, std::uint64_t id) { return a.id < id; });
    if (it != always_.end() && it->id == end.id && !it->closed) closeAlways(*it);
  }
  if (last)
    for (Always& a : always_)
      if (!a.closed) closeAlways(a);
  if (closedAlways_ * 2 > always_.size()) {
    std::erase_if(always_, [](const Always& a) { return a.closed; });
    closedAlways_ = 0;
  }
}

void Engine::OnInstant(Millis next, Millis now, bool last) {
  recent_.clear();  // a new instant: the samples before are no longer its own
  CloseWindows(next, now, last);
}

void Engine::OnEnd(Millis now, const Summary& counts) {
  for (std::uint32_t i : sc_.atEnd) {
    const Command& c = sc_.commands[i];
    auto index = static_cast<std::size_t>(c.a);
    const ExpectLine& e = sc_.expectations[index];
    if (e.kind == ExpectLine::Kind::Count) {
      std::int64_t v = static_cast<std::int64_t>(CounterValue(e.counter, counts));
      tally_.Check(index, now, e.check.Holds(v, 0), std::to_string(v));
    } else if (!IsWatch(e) && !e.always) {
      SampleCheck(index, e, now, Instant{});  // on what the run left
    }
  }
  CloseWindows(kForever, now, true);  // none is left open by a finished run
  tally_.Fold(now);
}

}  // namespace sim::checks
