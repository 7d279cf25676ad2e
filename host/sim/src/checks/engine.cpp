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

}  // namespace

Engine::Engine(const Scenario& scenario, Report report)
    : sc_(scenario), tally_(scenario, std::move(report)) {}

void Engine::OnLine(const Command& c, Millis now, const Instant& instant) {
  auto index = static_cast<std::size_t>(c.a);
  const ExpectLine& e = sc_.expectations[index];
  Millis until = e.toEnd ? std::numeric_limits<Millis>::max() : now + e.window;
  switch (e.kind) {
    case ExpectLine::Kind::Value:
    case ExpectLine::Kind::CallOk:
    case ExpectLine::Kind::CallFailed:
    case ExpectLine::Kind::CallError:
      if (e.always)
        always_.push_back(Always{{&e, index, now, until}});
      else
        SampleCheck(index, e, now, instant);
      break;
    case ExpectLine::Kind::Event:
    case ExpectLine::Kind::NoEvent:
    case ExpectLine::Kind::Error: {
      watches_.push_back(Watch{{&e, index, now, until}});
      Watch& w = watches_.back();
      // What already happened at this instant counts.
      for (const Event& ev : instant.out) Watching(w, ev);
      for (Event& ev : instant.held) Watching(w, ev);
      break;
    }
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

void Engine::OnSample(const Sample& s, Event* failure) {
  latest_.Sampled(s);
  for (Always& a : always_) AlwaysSee(a, s, failure);
}

void Engine::AlwaysSee(Always& a, const Sample& s, Event* failure) {
  if (s.at < a.from || s.at > a.until) return;
  const ExpectLine& e = *a.line;
  std::string why;
  if (e.hasWhen) {
    std::int64_t w = 0;
    if (!latest_.Value(e.when.field, &s, &w, &why) || !e.when.Holds(w, 0)) {
      a.previousValid = false;  // `before` counts within one stretch only
      return;
    }
  }
  std::int64_t v = 0;
  bool haveValue = e.kind == ExpectLine::Kind::Value && latest_.Value(e.check.field, &s, &v, &why);
  if (e.check.before && e.kind == ExpectLine::Kind::Value) {
    if (!haveValue) {
      a.previousValid = false;
      return;
    }
    if (!a.previousValid) {
      a.previousValid = true;
      a.previous = v;
      return;  // the first sample of a stretch has nothing to compare with
    }
  }
  std::string actual;
  bool passed = latest_.Check(e, &s, &actual, a.previousValid ? &a.previous : nullptr);
  if (passed && !s.ok && failure) failure->expected = true;  // the line foresaw this failure
  tally_.Check(a.index, s.at, passed, actual);
  if (haveValue) a.previous = v;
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

void Engine::OnEvent(Event& e) {
  for (Watch& w : watches_) Watching(w, e);
}

// An event seen by an open window (const for those already handed out).
void Engine::Watching(Watch& w, const Event& ev) {
  if (w.done || ev.at < w.from || ev.at > w.until || !Matches(*w.line, ev)) return;
  std::string what = FormatClock(ev.at) + " " + EventKindName(ev.kind) + ": " + ev.text;
  switch (w.line->kind) {
    case ExpectLine::Kind::Event:
      tally_.Check(w.index, ev.at, true, what);
      w.done = true;
      break;
    case ExpectLine::Kind::NoEvent:
      tally_.Check(w.index, ev.at, false, what);
      w.done = true;
      break;
    default:
      if (w.seen++ == 0) tally_.Check(w.index, ev.at, true, what);
      break;
  }
}

void Engine::Watching(Watch& w, Event& ev) {
  bool expects = w.line->kind == ExpectLine::Kind::Error && !w.done && ev.at >= w.from &&
                 ev.at <= w.until && Matches(*w.line, ev);
  Watching(w, static_cast<const Event&>(ev));
  if (expects) ev.expected = true;
}

void Engine::Close(Watch& w, Millis at) {
  w.done = true;
  switch (w.line->kind) {
    case ExpectLine::Kind::Event:
      tally_.Check(w.index, at, false, "none");
      break;
    case ExpectLine::Kind::NoEvent:
      tally_.Check(w.index, at, true, "none");
      break;
    default:
      if (w.seen == 0) tally_.Check(w.index, at, false, "no such error");
      break;
  }
}

void Engine::OnInstant(Millis next, Millis now, bool last) {
  for (Watch& w : watches_)
    if (!w.done && (last || w.until < next)) Close(w, std::min(w.until, now));
  std::erase_if(watches_, [](const Watch& w) { return w.done; });
  std::erase_if(always_, [&](const Always& a) { return last || a.until < next; });
}

void Engine::OnEnd(Millis now, const Summary& counts) {
  for (std::uint32_t i : sc_.atEnd) {
    const Command& c = sc_.commands[i];
    auto index = static_cast<std::size_t>(c.a);
    const ExpectLine& e = sc_.expectations[index];
    if (e.kind != ExpectLine::Kind::Count) {
      OnLine(c, now, Instant{});
      continue;
    }
    std::int64_t v = static_cast<std::int64_t>(CounterValue(e.counter, counts));
    tally_.Check(index, now, e.check.Holds(v, 0), std::to_string(v));
  }
  // Windows opened by `at end` lines close at once.
  for (Watch& w : watches_)
    if (!w.done) Close(w, now);
  watches_.clear();
  tally_.Fold(now);
}

}  // namespace sim::checks
