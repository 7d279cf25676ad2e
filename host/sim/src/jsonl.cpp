// The JSON outputs of a run: one document, or JSON Lines as the run goes.
// Both are built from the same records, so a sample, an event, an expectation
// or a summary has one shape wherever it appears.  Every key of a record is
// always there; a value the record does not have (the status of a failed
// call, the ex2-only fields of an ex call, the lifetime values when they
// could not be read) is null.  The JSON Schema of both is
// scenarios/schema/voltmon-sim.schema.json.
#include "sim/timeline.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace sim {
namespace {

// Keys in the order written here, "type" first, for people reading the lines.
using json = nlohmann::ordered_json;

json Unsigned(bool have, unsigned value) { return have ? json(value) : json(nullptr); }

// Fills *r, which may hold the previous sample: its keys are found again
// rather than made anew, which is most of the cost of a record when a week
// of 1 Hz polling writes 600 000 of them.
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
    std::visit([&](const auto& v) { fields[f.name] = v; }, f.value);
  }
  json r = json::object();
  r["type"] = "event";
  r["time_ms"] = e.at;
  r["time"] = FormatClock(e.at);
  r["kind"] = EventKindName(e.kind);
  r["text"] = e.text;
  r["fields"] = std::move(fields);
  r["expected"] = e.expected;
  return r;
}

json ExpectationRecord(const Expectation& x) {
  json r = json::object();
  r["type"] = "expectation";
  r["time_ms"] = x.at;
  r["time"] = FormatClock(x.at);
  r["line"] = x.line;
  r["text"] = x.text;
  r["expected"] = x.expected;
  r["actual"] = x.actual;
  r["passed"] = x.passed;
  return r;
}

json SummaryRecord(const Summary& m) {
  json r = json::object();
  r["type"] = "summary";
  r["scenario"] = m.scenario;
  r["seed"] = m.seed;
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
  r["exit_status"] = ExitStatus(m);
  r["LastChange"] = m.lifetimeOk ? json(FormatSystemTime(m.lastChange)) : json(nullptr);
  r["Usage"] = Unsigned(m.lifetimeOk, static_cast<unsigned>(m.usage));
  r["PreviousUsage"] = Unsigned(m.lifetimeOk, static_cast<unsigned>(m.previousUsage));
  return r;
}

// Text that is not valid UTF-8 (a scenario file name, a note) is written with
// replacement characters rather than making the whole output fail.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Records held back until the end of a run, in a temporary file so that a
// run with a failure every second for a week does not grow in memory (in
// memory only when no temporary file can be made).
class Spool {
 public:
  Spool() : file_(std::tmpfile()) {}
  ~Spool() {
    if (file_) std::fclose(file_);
  }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  void Add(const std::string& record) {
    if (file_) {
      std::fprintf(file_, "%s%s", count_ ? ",\n" : "\n", record.c_str());
    } else {
      memory_.push_back(record);
    }
    ++count_;
  }
  // Writes the records, comma-separated, and empties the spool.
  void WriteTo(std::FILE* out) {
    if (file_) {
      std::fflush(file_);
      std::rewind(file_);
      char buf[1 << 14];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;)
        std::fwrite(buf, 1, n, out);
      std::fclose(file_);
      file_ = std::tmpfile();
    }
    bool first = true;
    for (const std::string& r : memory_) {
      std::fprintf(out, "%s\n%s", first ? "" : ",", r.c_str());
      first = false;
    }
    memory_.clear();
    count_ = 0;
  }

 private:
  std::FILE* file_;
  std::vector<std::string> memory_;
  std::uint64_t count_ = 0;
};

// One document for the invocation.  Samples are written as they come; the
// events and expectations of a run wait for its end to follow them.
class JsonSink final : public Sink {
 public:
  JsonSink(std::FILE* out, std::string version) : out_(out), version_(std::move(version)) {}

  void OnRunStart(const RunStart& start) override {
    Open();
    std::fprintf(out_, "%s\n{\"scenario\":%s,\"samples\":[", runs_ ? "," : "",
                 Dump(json(start.scenario)).c_str());
    ++runs_;
    inRun_ = true;
    firstSample_ = true;
  }

  void OnSample(const Sample& s) override {
    if (!inRun_) OnRunStart(RunStart{});
    FillSampleRecord(s, &sample_);
    std::fprintf(out_, "%s\n%s", firstSample_ ? "" : ",", Dump(sample_).c_str());
    firstSample_ = false;
  }

  void OnEvent(const Event& e) override {
    if (!inRun_) OnRunStart(RunStart{});
    events_.Add(Dump(EventRecord(e)));
  }

  void OnExpectation(const Expectation& x) override {
    if (!inRun_) OnRunStart(RunStart{});
    expectations_.Add(Dump(ExpectationRecord(x)));
  }

  void Finish(const Summary& m) override {
    if (!inRun_) OnRunStart(RunStart{m.scenario, 0, 1});
    std::fputs("\n],\n\"events\":[", out_);
    events_.WriteTo(out_);
    std::fputs("\n],\n\"expectations\":[", out_);
    expectations_.WriteTo(out_);
    std::fprintf(out_, "\n],\n\"summary\":%s}", Dump(SummaryRecord(m)).c_str());
    inRun_ = false;
    std::fflush(out_);
  }

  void Close() override {
    Open();
    std::fputs("\n]}\n", out_);
    std::fflush(out_);
  }

 private:
  void Open() {
    if (opened_) return;
    opened_ = true;
    std::fprintf(out_, "{\"schema\":%d,\"program\":\"voltmon-sim\",\"version\":%s,\"runs\":[",
                 kJsonSchemaVersion, Dump(json(version_)).c_str());
  }

  std::FILE* out_;
  std::string version_;
  bool opened_ = false;
  bool inRun_ = false;
  bool firstSample_ = true;
  int runs_ = 0;
  Spool events_;
  Spool expectations_;
  json sample_;
};

class JsonlSink final : public Sink {
 public:
  JsonlSink(std::FILE* out, std::string version) : out_(out), version_(std::move(version)) {}

  void OnRunStart(const RunStart& start) override {
    json r = json::object();
    r["type"] = "run";
    r["schema"] = kJsonSchemaVersion;
    r["program"] = "voltmon-sim";
    r["version"] = version_;
    r["scenario"] = start.scenario;
    r["index"] = start.index;
    r["count"] = start.count;
    Line(r);
  }
  void OnSample(const Sample& s) override {
    FillSampleRecord(s, &sample_);
    Line(sample_);
  }
  void OnEvent(const Event& e) override {
    Line(EventRecord(e));
    std::fflush(out_);
  }
  void OnExpectation(const Expectation& x) override { Line(ExpectationRecord(x)); }
  void Finish(const Summary& m) override {
    Line(SummaryRecord(m));
    std::fflush(out_);
  }

 private:
  // A reader following the stream (tail -f, a pipe) gets the samples as
  // stdio's buffer fills, and each event and each run's end at once.
  void Line(const json& r) { std::fprintf(out_, "%s\n", Dump(r).c_str()); }

  std::FILE* out_;
  std::string version_;
  json sample_;
};

}  // namespace

std::unique_ptr<Sink> MakeJsonSink(std::FILE* out, std::string version) {
  return std::make_unique<JsonSink>(out, std::move(version));
}
std::unique_ptr<Sink> MakeJsonlSink(std::FILE* out, std::string version) {
  return std::make_unique<JsonlSink>(out, std::move(version));
}

}  // namespace sim
