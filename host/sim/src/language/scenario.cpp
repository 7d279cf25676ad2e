// The parsed scenario's own words (sim/scenario.h): the fields' names and
// kinds, how values, durations and clock times are written, what a
// condition holds, the counters' names, and how often a command runs.
//
// Calls the value names shared with the expectation grammar (names.h) only.
#include "sim/scenario.h"

#include "language/names.h"

#include <cstdio>
#include <iterator>
#include <string>
#include <utility>

namespace sim {

using language::kAcLineNames;
using language::kChemistryNames;
using language::kCmps;
using language::Named;

// Turns the parsed scenario's values into text for messages and answers questions about it.
// `Describe` gives each field its names and value kind; `Condition::Text` passes that kind to
// `FormatValue`, which hands durations on to `FormatDuration`. `Condition::Holds` does the
// comparing that `Text` puts into words, so a new comparison needs both. Nothing here changes the
// scenario or keeps state between calls.
std::uint64_t Scenario::Count(Op op) const {
  std::uint64_t n = 0;
  for (const Item& it : items) {
    // An item refers to its command by index and carries its own number of runs, so one command
    // listed in several items adds up.
    if (commands[it.command].op == op) n += it.count;
  }
  return n;
}

// The enum value is the row index and the `Field` in each row is not compared, so the rows must
// stay in the order of the enum. A field inserted in the enum needs its row at the same place, or
// the later fields get the wrong names and kinds.
const FieldInfo& Describe(Field field) {
  static const FieldInfo kFields[] = {
      {Field::ACLineStatus, "ACLineStatus", "AC", ValueKind::AcLine},
      {Field::BatteryFlag, "BatteryFlag", "batt", ValueKind::Flag},
      {Field::BatteryLifePercent, "BatteryLifePercent", "pct", ValueKind::Number},
      {Field::BatteryLifeTime, "BatteryLifeTime", "BatteryLifeTime", ValueKind::Number},
      {Field::BatteryFullLifeTime, "BatteryFullLifeTime", "BatteryFullLifeTime", ValueKind::Number},
      {Field::BackupBatteryFlag, "BackupBatteryFlag", "bkp", ValueKind::Flag},
      {Field::BackupBatteryLifePercent, "BackupBatteryLifePercent", "bkp%", ValueKind::Number},
      {Field::BackupBatteryLifeTime, "BackupBatteryLifeTime", "BackupBatteryLifeTime",
       ValueKind::Number},
      {Field::BackupBatteryFullLifeTime, "BackupBatteryFullLifeTime", "BackupBatteryFullLifeTime",
       ValueKind::Number},
      {Field::BatteryVoltage, "BatteryVoltage", "V", ValueKind::Number},
      {Field::BatteryCurrent, "BatteryCurrent", "BatteryCurrent", ValueKind::Number},
      {Field::BatteryAverageCurrent, "BatteryAverageCurrent", "BatteryAverageCurrent",
       ValueKind::Number},
      {Field::BatteryAverageInterval, "BatteryAverageInterval", "BatteryAverageInterval",
       ValueKind::Number},
      {Field::BatterymAHourConsumed, "BatterymAHourConsumed", "BatterymAHourConsumed",
       ValueKind::Number},
      {Field::BatteryTemperature, "BatteryTemperature", "BatteryTemperature", ValueKind::Number},
      {Field::BackupBatteryVoltage, "BackupBatteryVoltage", "BackupBatteryVoltage",
       ValueKind::Number},
      {Field::BatteryChemistry, "BatteryChemistry", "BatteryChemistry", ValueKind::Chemistry},
      {Field::Usage, "Usage", "usage", ValueKind::Duration},
      {Field::PreviousUsage, "PreviousUsage", "previous", ValueKind::Duration},
      {Field::Levels, "levels", "levels", ValueKind::Number},
      {Field::Notification, "notification", "notification", ValueKind::Supported},
  };
  return kFields[static_cast<std::size_t>(field)];
}

std::string FormatValue(ValueKind kind, std::int64_t v) {
  auto named = [&](const Named* b, const Named* e) -> std::string {
    for (const Named* n = b; n != e; ++n)
      if (n->value == v) return std::string(n->name) + " (" + std::to_string(v) + ")";
    // A value with no name in the table is still shown, as its bare number.
    return std::to_string(v);
  };
  switch (kind) {
    case ValueKind::AcLine:
      return named(std::begin(kAcLineNames), std::end(kAcLineNames));
    case ValueKind::Chemistry:
      return named(std::begin(kChemistryNames), std::end(kChemistryNames));
    case ValueKind::Supported:
      return v ? "supported" : "not-supported";
    case ValueKind::Duration:
      // A negative value is no length of time, so it stays a plain number.
      return v < 0 ? std::to_string(v) : FormatDuration(static_cast<Millis>(v));
    case ValueKind::Flag: {
      // Zero sets no bit and would leave the name empty before " (0)"; 255 has bits without a name
      // and would come out as a bare number. Both are answered before the bits are looked at.
      if (v == 0) return "none (0)";
      if (v == 0xFF) return "unknown (255)";
      std::string out;
      const Named bits[] = {
          {"high", 1}, {"low", 2}, {"critical", 4}, {"charging", 8}, {"no-battery", 0x80}};
      // Holds the bits not yet named. For 9, "high" and "charging" clear it, giving "high+charging
      // (9)". For 17, bit 16 is left over, so the result is "17" and not a partly named value.
      std::int64_t rest = v;
      for (const Named& b : bits) {
        if (v & b.value) {
          if (!out.empty()) out += '+';
          out += b.name;
          rest &= ~b.value;
        }
      }
      if (rest) return std::to_string(v);
      return out + " (" + std::to_string(v) + ")";
    }
    case ValueKind::Number:
      break;
  }
  return std::to_string(v);
}

bool Condition::Holds(std::int64_t value, std::int64_t previous) const {
  // With `before` set, the value is compared with the previous one instead of the fixed `lo`. The
  // range test below uses `lo` and `hi` regardless.
  std::int64_t rhs = before ? previous : lo;
  switch (cmp) {
    case Cmp::Eq:
      return value == rhs;
    case Cmp::Ne:
      return value != rhs;
    case Cmp::Lt:
      return value < rhs;
    case Cmp::Le:
      return value <= rhs;
    case Cmp::Gt:
      return value > rhs;
    case Cmp::Ge:
      return value >= rhs;
    case Cmp::In:
      // Both ends belong to the range: 3..5 holds for 3 and 5 but not for 6.
      return value >= lo && value <= hi;
  }
  return false;
}

std::string Condition::Text() const {
  // A plain condition is not about a field's kind, so its numbers are shown bare and `field` is
  // not looked up.
  ValueKind kind = plain ? ValueKind::Number : Describe(field).kind;
  auto show = [&](std::int64_t v) {
    // Names read better than numbers in a message: "== online (1)".
    return kind == ValueKind::Number ? std::to_string(v) : FormatValue(kind, v);
  };
  // Handled first because a range has two bounds and no use for `before`.
  if (cmp == Cmp::In) return "in " + show(lo) + ".." + show(hi);
  const char* op = "==";
  // `data()` is read as a C string, so the words in `kCmps` must end in a NUL, as string literals
  // do.
  for (auto [word, c] : kCmps)
    if (c == cmp) op = word.data();
  return std::string(op) + " " + (before ? std::string("before") : show(lo));
}

const char* CounterName(Counter counter) {
  switch (counter) {
    case Counter::Samples:
      return "samples";
    case Counter::Refreshes:
      return "refreshes";
    case Counter::FailedCalls:
      return "failed-calls";
    case Counter::Samplings:
      return "samplings";
    case Counter::Suspends:
      return "suspends";
    case Counter::Resumes:
      return "resumes";
    case Counter::Restores:
      return "restores";
    case Counter::PlugIns:
      return "plug-ins";
    case Counter::Restarts:
      return "restarts";
    case Counter::Errors:
      return "errors";
    case Counter::UnexpectedErrors:
      return "unexpected-errors";
  }
  // Reached only by a value that is none of the counters above.
  return "?";
}

// Writes the units that are not zero, largest first: 90000 ms gives "1m30s" and 3600500 ms gives
// "1h500ms". Zero would match no unit and give an empty string, so it is answered on its own.
std::string FormatDuration(Millis ms) {
  if (ms == 0) return "0s";
  std::string out;
  const std::pair<Millis, const char*> units[] = {
      {kDay, "d"}, {kHour, "h"}, {kMinute, "m"}, {kSecond, "s"}, {1, "ms"}};
  // The order matters: each unit takes its whole part and leaves a remainder smaller than itself
  // for the next. The last unit, 1 ms, takes what is left, so nothing is rounded away.
  for (auto [unit, name] : units) {
    if (ms >= unit) {
      out += std::to_string(ms / unit) + name;
      ms %= unit;
    }
  }
  return out;
}

std::string FormatClock(Millis ms) {
  char buf[48];
  Millis days = ms / kDay;
  // Whole days come off first, which keeps the hours below 24: 90061001 ms becomes "1d
  // 01:01:01.001". Under one day the day part is left out.
  ms %= kDay;
  unsigned h = static_cast<unsigned>(ms / kHour), m = static_cast<unsigned>(ms / kMinute % 60),
           s = static_cast<unsigned>(ms / kSecond % 60), milli = static_cast<unsigned>(ms % 1000);
  if (days) {
    std::snprintf(buf, sizeof buf, "%llud %02u:%02u:%02u.%03u",
                  static_cast<unsigned long long>(days), h, m, s, milli);
  } else {
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%03u", h, m, s, milli);
  }
  return buf;
}

}  // namespace sim
