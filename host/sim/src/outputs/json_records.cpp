// The records of the JSON outputs (see json_records.h).
#include "outputs/json_records.h"

#include <type_traits>
#include <utility>
#include <variant>

namespace sim::json_records {

namespace {

json Unsigned(bool have, unsigned value) { return have ? json(value) : json(nullptr); }

// A record of something at a time: its type and its time, in milliseconds
// and as a clock.
json Timed(const char* type, Millis at) {
  json r = json::object();
  r["type"] = type;
  r["time_ms"] = at;
  r["time"] = FormatClock(at);
  return r;
}

}  // namespace

void FillSampleRecord(const Sample& s, json* record) {
  const auto& st = s.status;
  const bool ok = s.ok;
  const bool ex2 = s.ok && s.call == 2;
  json& r = *record;
  if (!r.is_object()) r = json::object();
  r["type"] = "sample";
  r["time_ms"] = s.at;
  r["time"] = FormatClock(s.at);
  r["call"] = s.call == 2 ? "ex2" : "ex";
  r["update"] = s.update;
  r["ok"] = s.ok;
  r["error"] = static_cast<unsigned>(s.error);
  r["ACLineStatus"] = Unsigned(ok, st.ACLineStatus);
  r["BatteryFlag"] = Unsigned(ok, st.BatteryFlag);
  r["BatteryLifePercent"] = Unsigned(ok, st.BatteryLifePercent);
  r["BatteryLifeTime"] = Unsigned(ok, static_cast<unsigned>(st.BatteryLifeTime));
  r["BatteryFullLifeTime"] = Unsigned(ok, static_cast<unsigned>(st.BatteryFullLifeTime));
  r["BackupBatteryFlag"] = Unsigned(ok, st.BackupBatteryFlag);
  r["BackupBatteryLifePercent"] = Unsigned(ok, st.BackupBatteryLifePercent);
  r["BackupBatteryLifeTime"] = Unsigned(ok, static_cast<unsigned>(st.BackupBatteryLifeTime));
  r["BackupBatteryFullLifeTime"] =
      Unsigned(ok, static_cast<unsigned>(st.BackupBatteryFullLifeTime));
  r["BatteryVoltage"] = Unsigned(ex2, static_cast<unsigned>(st.BatteryVoltage));
  r["BatteryCurrent"] = Unsigned(ex2, static_cast<unsigned>(st.BatteryCurrent));
  r["BatteryAverageCurrent"] = Unsigned(ex2, static_cast<unsigned>(st.BatteryAverageCurrent));
  r["BatteryAverageInterval"] = Unsigned(ex2, static_cast<unsigned>(st.BatteryAverageInterval));
  r["BatterymAHourConsumed"] = Unsigned(ex2, static_cast<unsigned>(st.BatterymAHourConsumed));
  r["BatteryTemperature"] = Unsigned(ex2, static_cast<unsigned>(st.BatteryTemperature));
  r["BackupBatteryVoltage"] = Unsigned(ex2, static_cast<unsigned>(st.BackupBatteryVoltage));
  r["BatteryChemistry"] = Unsigned(ex2, st.BatteryChemistry);
  r["LastChange"] = s.lifetimeOk ? json(FormatSystemTime(s.lastChange)) : json(nullptr);
  r["Usage"] = Unsigned(s.lifetimeOk, static_cast<unsigned>(s.usage));
  r["PreviousUsage"] = Unsigned(s.lifetimeOk, static_cast<unsigned>(s.previousUsage));
}

json EventRecord(const Event& e) {
  json fields = json::object();
  for (const EventField& f : e.fields) {
    std::visit(
        [&](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
            fields[f.name] = ValidUtf8(v);
          } else {
            fields[f.name] = v;
          }
        },
        f.value);
  }
  json r = Timed("event", e.at);
  r["kind"] = EventKindName(e.kind);
  r["text"] = ValidUtf8(e.text);
  r["fields"] = std::move(fields);
  r["expected"] = e.expected;
  return r;
}

json ExpectationRecord(const Expectation& x) {
  json r = Timed("expectation", x.at);
  r["line"] = x.line;
  r["text"] = ValidUtf8(x.text);
  r["expected"] = ValidUtf8(x.expected);
  r["actual"] = ValidUtf8(x.actual);
  r["passed"] = x.passed;
  r["checks"] = x.checks;
  r["failed_checks"] = x.failedChecks;
  return r;
}

json SummaryRecord(const Summary& m) {
  json r = json::object();
  r["type"] = "summary";
  r["scenario"] = ValidUtf8(m.scenario);
  // As a string: a JSON reader keeps numbers as doubles, exact only to 2^53.
  r["seed"] = std::to_string(m.seed);
  r["virtual_ms"] = m.virtualMs;
  r["wall_seconds"] = m.wallSeconds;
  r["samples"] = m.samples;
  r["refreshes"] = m.refreshes;
  r["failed_calls"] = m.failedCalls;
  r["samplings"] = m.samplings;
  r["suspends"] = m.suspends;
  r["resumes"] = m.resumes;
  r["restores"] = m.restores;
  r["plug_ins"] = m.plugIns;
  r["restarts"] = m.restarts;
  r["errors"] = m.errors;
  r["unexpected_errors"] = m.unexpectedErrors;
  r["expectations_passed"] = m.expectationsPassed;
  r["expectations_failed"] = m.expectationsFailed;
  r["expectation_checks"] = m.expectationChecks;
  r["expectation_checks_failed"] = m.expectationChecksFailed;
  r["exit_status"] = ExitStatus(m);
  r["LastChange"] = m.lifetimeOk ? json(FormatSystemTime(m.lastChange)) : json(nullptr);
  r["Usage"] = Unsigned(m.lifetimeOk, static_cast<unsigned>(m.usage));
  r["PreviousUsage"] = Unsigned(m.lifetimeOk, static_cast<unsigned>(m.previousUsage));
  return r;
}

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace sim::json_records
