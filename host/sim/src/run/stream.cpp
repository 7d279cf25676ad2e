// The events of a run in time order, and the folding of repeated errors
// (see stream.h).
#include "run/stream.h"

#include <algorithm>
#include <utility>
#include <variant>

namespace sim::run {
namespace {

std::string TextField(const Event& e, const char* name) {
  for (const EventField& f : e.fields)
    if (f.name == name)
      if (const auto* s = std::get_if<std::string>(&f.value)) return *s;
  return "";
}

// An error without a line yields 0, so such errors share one place per reason and expectedness.
std::int64_t IntField(const Event& e, const char* name) {
  for (const EventField& f : e.fields)
    if (f.name == name)
      if (const auto* v = std::get_if<std::int64_t>(&f.value)) return *v;
  return 0;
}

}  // namespace

// The key includes `expected`, so the judge must have settled that flag before an event comes
// here.
bool ErrorFold::Pass(const Event& e) {
  if (e.kind != EventKind::Error) return true;
  Place& p = places_[Key{e.expected, TextField(e, "reason"), IntField(e, "line")}];
  if (p.shown < results::kShownRepeats) {
    ++p.shown;
    return true;
  }
  // The old count is tested: only a place's first folded error takes a number, which fixes its
  // position in Rest.
  if (p.folded++ == 0) p.order = folds_++;
  p.last = e;
  return false;
}

// Places that never passed the limit add nothing; kShownRepeats + 5 like errors give one event
// with "repeats" 5.
std::vector<Event> ErrorFold::Rest(Millis at) const {
  std::vector<const Place*> folded;
  for (const auto& [key, p] : places_)
    if (p.folded) folded.push_back(&p);
  std::sort(folded.begin(), folded.end(),
            [](const Place* a, const Place* b) { return a->order < b->order; });
  std::vector<Event> out;
  for (const Place* p : folded) {
    const std::uint64_t n = p->folded;
    Event e;
    e.at = at;
    e.kind = EventKind::Error;
    e.expected = p->last.expected;
    e.text = std::to_string(n) + " more error" + (n == 1 ? "" : "s") + " like the " +
             std::to_string(p->shown) + " before, the last at " + FormatClock(p->last.at) +
             ": " + p->last.text;
    for (const EventField& f : p->last.fields)
      if (f.name != "repeats") e.fields.push_back(f);
    e.fields.push_back({"repeats", static_cast<std::int64_t>(n)});
    out.push_back(std::move(e));
  }
  return out;
}

// This skips `pending_`, so Current shows the failure before any flush. The pointer holds only
// until `held_` next grows or is released.
Event* EventStream::HoldCallError(Event e) {
  held_.push_back(std::move(e));
  lastCallError_ = held_.size() - 1;
  return &held_.back();
}

void EventStream::Flush() {
  std::stable_sort(pending_.begin(), pending_.end(),
                   [](const Event& a, const Event& b) { return a.at < b.at; });
  for (Event& e : pending_) {
    // Execute's last instant begins at the largest Millis, so later errors are no longer held
    // back.
    if (e.kind == EventKind::Error && e.at >= instant_) {
      held_.push_back(std::move(e));
      continue;
    }
    // With an error held at 1000, a note at 1200 releases it first; a note at 1000 does not.
    if (std::any_of(held_.begin(), held_.end(), [&](const Event& h) { return h.at < e.at; }))
      ReleaseHeld();
    Out(e);
  }
  pending_.clear();
}

void EventStream::ReleaseHeld() {
  std::stable_sort(held_.begin(), held_.end(),
                   [](const Event& a, const Event& b) { return a.at < b.at; });
  std::vector<Event> released;
  // The swap empties `held_` before judging starts, and the index into it is reset along with it.
  released.swap(held_);
  lastCallError_ = kNone;
  for (Event& e : released) Out(e);
}

// Judging comes first because it may set `expected`. Folded errors still enter `recent_`, so
// expectations at this instant can see them.
void EventStream::Out(Event& e) {
  judge_(e);
  if (fold_.Pass(e)) send_(e);
  if (e.at >= instant_) recent_.push_back(e);
}

// Held errors must reach the fold before Rest counts it. The closing events bypass the judge,
// which has already counted the errors they stand for.
void EventStream::End(Millis at) {
  ReleaseHeld();
  for (const Event& e : fold_.Rest(at)) send_(e);
}

}  // namespace sim::run
