// CSV for spreadsheets (MakeCsvSink): one row per sample and per event, in
// one set of columns, written as they arrive.
//
// Calls the records' words (sim/records.h) and the outputs' text escapes
// only.
#include "sim/timeline.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>

namespace sim {
namespace {

// A field: valid UTF-8 (ValidUtf8: a byte that is not UTF-8 is written as
// "\xNN"), quoted when it holds a comma, a quote or a line break.
std::string CsvQuote(std::string_view raw) {
  // Escapes go in before the test for quotes, so the test sees the text as it will be written.
  std::string s = ValidUtf8(raw);
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) return s;
  // RFC 4180 quoting doubles each inner quote: the text a "b", c becomes "a ""b"", c".
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// 29 columns, whose order the format strings and comma runs below repeat by position. A column
// added here needs its place in both branches of each test in OnSample, and in OnEvent, or later
// values shift under the wrong heading.
constexpr const char* kCsvHeader =
    "time_ms,time,kind,call,update,ok,error,ACLineStatus,BatteryFlag,BatteryLifePercent,"
    "BatteryLifeTime,BatteryFullLifeTime,BackupBatteryFlag,BackupBatteryLifePercent,"
    "BackupBatteryLifeTime,BackupBatteryFullLifeTime,BatteryVoltage,BatteryCurrent,"
    "BatteryAverageCurrent,BatteryAverageInterval,BatterymAHourConsumed,BatteryTemperature,"
    "BackupBatteryVoltage,BatteryChemistry,LastChange,Usage,PreviousUsage,event,scenario";

// The header is written once, at construction, so several runs can share one table and the last
// column tells them apart. The stream is flushed but not closed here, and must outlive the sink.
class CsvSink final : public Sink {
 public:
  explicit CsvSink(std::FILE* out) : out_(out) { std::fprintf(out_, "%s\n", kCsvHeader); }

  // Quoted once and reused by each row of the run; rows that come before a run start leave the
  // column empty.
  void OnRunStart(const RunStart& start) override { scenario_ = CsvQuote(start.scenario); }

  void OnSample(const Sample& s) override {
    const auto& st = s.status;
    std::fprintf(out_, "%" PRIu64 ",%s,sample,%s,%d,%d,%u,", s.at, FormatClock(s.at).c_str(),
                 s.call == 2 ? "ex2" : "ex", s.update ? 1 : 0, s.ok ? 1 : 0,
                 static_cast<unsigned>(s.error));
    if (s.ok) {
      std::fprintf(out_, "%u,%u,%u,%u,%u,%u,%u,%u,%u,", st.ACLineStatus, st.BatteryFlag,
                   st.BatteryLifePercent, static_cast<unsigned>(st.BatteryLifeTime),
                   static_cast<unsigned>(st.BatteryFullLifeTime), st.BackupBatteryFlag,
                   st.BackupBatteryLifePercent, static_cast<unsigned>(st.BackupBatteryLifeTime),
                   static_cast<unsigned>(st.BackupBatteryFullLifeTime));
      // The eight columns from BatteryVoltage to BatteryChemistry are filled for call 2 alone;
      // another call leaves them blank rather than 0, which would read as a measurement.
      if (s.call == 2) {
        std::fprintf(out_, "%u,%u,%u,%u,%u,%u,%u,%u,", static_cast<unsigned>(st.BatteryVoltage),
                     static_cast<unsigned>(st.BatteryCurrent),
                     static_cast<unsigned>(st.BatteryAverageCurrent),
                     static_cast<unsigned>(st.BatteryAverageInterval),
                     static_cast<unsigned>(st.BatterymAHourConsumed),
                     static_cast<unsigned>(st.BatteryTemperature),
                     static_cast<unsigned>(st.BackupBatteryVoltage), st.BatteryChemistry);
      } else {
        std::fputs(",,,,,,,,", out_);
      }
    } else {
      // A failed call leaves blank both the nine common columns and the eight of ex2.
      std::fputs(",,,,,,,,,,,,,,,,,", out_);
    }
    // Tested apart from ok, so a row can lack the status and still carry the last change and
    // usage. The empty field before the scenario is the event column.
    if (s.lifetimeOk) {
      std::fprintf(out_, "%s,%u,%u,,%s\n", FormatSystemTime(s.lastChange).c_str(),
                   static_cast<unsigned>(s.usage), static_cast<unsigned>(s.previousUsage),
                   scenario_.c_str());
    } else {
      std::fprintf(out_, ",,,,%s\n", scenario_.c_str());
    }
  }

  void OnEvent(const Event& e) override {
    // The comma run skips from call to PreviousUsage, so the text lands under event.
    std::fprintf(out_, "%" PRIu64 ",%s,%s,,,,,,,,,,,,,,,,,,,,,,,,,%s,%s\n", e.at,
                 FormatClock(e.at).c_str(), EventKindName(e.kind), CsvQuote(e.text).c_str(),
                 scenario_.c_str());
  }

  void Finish(const Summary&) override { std::fflush(out_); }

 private:
  std::FILE* out_;
  std::string scenario_;
};

}  // namespace

std::unique_ptr<Sink> MakeCsvSink(std::FILE* out) { return std::make_unique<CsvSink>(out); }

}  // namespace sim
