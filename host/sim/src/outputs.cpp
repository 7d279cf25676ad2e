// The text outputs of a run for people and spreadsheets: the timeline table,
// CSV, the thinning of samples, and the summary.  Each writes as samples
// arrive.
#include "sim/timeline.h"

#include <cinttypes>
#include <cstring>

namespace sim {

// The names go into the table and into the kind column of the CSV, so renaming one changes the
// output for whoever reads it. The switch has no default, which lets a compiler warn when a new
// EventKind lacks a case; a value without a case falls through to "?".
const char* EventKindName(EventKind kind) {
  switch (kind) {
    case EventKind::Boot:
      return "boot";
    case EventKind::Shutdown:
      return "shutdown";
    case EventKind::Restart:
      return "restart";
    case EventKind::Driver:
      return "driver";
    case EventKind::PlugIn:
      return "plug-in";
    case EventKind::Unplug:
      return "unplug";
    case EventKind::Sampling:
      return "sampling";
    case EventKind::Suspend:
      return "suspend";
    case EventKind::Resume:
      return "resume";
    case EventKind::Backlight:
      return "backlight";
    case EventKind::Clock:
      return "clock";
    case EventKind::Install:
      return "install";
    case EventKind::Query:
      return "query";
    case EventKind::Input:
      return "input";
    case EventKind::Note:
      return "note";
    case EventKind::Error:
      return "error";
  }
  return "?";
}

std::string FormatSystemTime(const SYSTEMTIME& t) {
  // Each field is a 16-bit WORD of at most five digits, so six fields, five separators and the
  // terminator need at most 36 bytes. Milliseconds are dropped.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond);
  return buf;
}

std::string FormatUsage(DWORD ms) {
  char buf[32];
  // Hours are not wrapped into days: 90,061,000 ms gives 25 hours, 1501 % 60 = 1 minute and 90061
  // % 60 = 1 second, printed as "25:01:01". Fractions of a second are cut off, not rounded.
  std::snprintf(buf, sizeof buf, "%u:%02u:%02u", static_cast<unsigned>(ms / 3600000u),
                static_cast<unsigned>(ms / 60000u % 60), static_cast<unsigned>(ms / 1000u % 60));
  return buf;
}

const char* FlagName(unsigned flag) {
  // Compares the whole value, not single bits, so a combination of flags prints "?", as does the
  // unknown flag. The names stay within the four characters of their table column.
  switch (flag) {
    case BATTERY_FLAG_HIGH:
      return "high";
    case BATTERY_FLAG_LOW:
      return "low";
    case BATTERY_FLAG_CRITICAL:
      return "crit";
    case BATTERY_FLAG_CHARGING:
      return "chrg";
    case 0:
      return "-";
    default:
      return "?";
  }
}

namespace {

std::string CsvQuote(std::string_view s) {
  // Text without a comma, quote or line break goes out unchanged. Otherwise it is wrapped in
  // quotes and inner quotes are doubled: a "b", c becomes "a ""b"", c".
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// ---- table -------------------------------------------------------------------

class TableSink final : public Sink {
 public:
  // The heading is written during construction, so out must already be open. The sink closes
  // neither pointer, and progress may be null when no bar is shown.
  TableSink(std::FILE* out, Progress* progress) : out_(out), progress_(progress) {
    Row();
    std::fprintf(out_, "%-15s  %-3s  %-4s  %3s  %1s  %-4s  %4s  %-19s  %9s  %9s\n", "time", "AC",
                 "batt", "pct", "V", "bkp", "bkp%", "last change", "usage", "previous");
  }

  void OnSample(const Sample& s) override {
    // Drops a sample whose row would show nothing new. The last change and usage columns do not
    // take part in the comparison, so a usage counter that merely advances adds no row; those
    // columns hold the values of the sample that was printed.
    if (havePrevious_ && !Visible(previous_, s)) {
      previous_ = s;
      return;
    }
    previous_ = s;
    havePrevious_ = true;
    Row();
    std::string t = FormatClock(s.at);
    // A failed call has no status worth printing, so the row ends after the error code.
    if (!s.ok) {
      std::fprintf(out_, "%-15s  %s failed, error %u\n", t.c_str(), s.call == 2 ? "ex2" : "ex",
                   static_cast<unsigned>(s.error));
      return;
    }
    const auto& st = s.status;
    // Stays blank for the plain call, because the voltage belongs to the Ex2 record.
    char volts[8] = "";
    if (s.call == 2)
      std::snprintf(volts, sizeof volts, "%u", static_cast<unsigned>(st.BatteryVoltage));
    // The strings made in the arguments live until the end of this statement, so their c_str()
    // pointers are valid for the call. The widths match the heading in the constructor; change
    // both together.
    std::fprintf(out_, "%-15s  %-3s  %-4s  %3u  %1s  %-4s  %4u  %-19s  %9s  %9s\n", t.c_str(),
                 st.ACLineStatus ? "on" : "off", FlagName(st.BatteryFlag), st.BatteryLifePercent,
                 volts, FlagName(st.BackupBatteryFlag), st.BackupBatteryLifePercent,
                 s.lifetimeOk ? FormatSystemTime(s.lastChange).c_str() : "?",
                 s.lifetimeOk ? FormatUsage(s.usage).c_str() : "?",
                 s.lifetimeOk ? FormatUsage(s.previousUsage).c_str() : "?");
  }

  void OnEvent(const Event& e) override {
    // A sampling every 101 refreshes would fill the table; one that tells
    // nothing new is left to CSV and JSON.
    if (e.kind == EventKind::Sampling) {
      // Compares with the last sampling printed, even if other events came between. Only the text
      // counts, not the time.
      if (e.text == lastSampling_) return;
      lastSampling_ = e.text;
    }
    Row();
    std::fprintf(out_, "%-15s  * %s: %s%s\n", FormatClock(e.at).c_str(), EventKindName(e.kind),
                 e.text.c_str(), e.kind == EventKind::Error && e.expected ? " (expected)" : "");
  }

  void Finish(const Summary&) override { std::fflush(out_); }

 private:
  // Before each row: the progress bar on the same terminal leaves the line.
  void Row() {
    if (progress_) {
      // Pushes out buffered rows before the bar is cleared, so that the two streams keep their
      // order on a shared terminal.
      std::fflush(out_);
      progress_->Clear();
    }
  }

  std::string lastSampling_;

  static bool Visible(const Sample& a, const Sample& b) {
    // Tells whether b needs a row of its own after a. A change between success and failure, or
    // between the two calls, always does; two failures differ only by error code, since their
    // status is not printed.
    if (a.ok != b.ok || a.call != b.call) return true;
    if (!b.ok) return a.error != b.error;
    const auto &x = a.status, &y = b.status;
    // Lists the status columns of the table, so a column added there needs a test here. Voltage
    // counts only for Ex2, as its column is blank otherwise.
    return x.ACLineStatus != y.ACLineStatus || x.BatteryFlag != y.BatteryFlag ||
           x.BatteryLifePercent != y.BatteryLifePercent ||
           x.BackupBatteryFlag != y.BackupBatteryFlag ||
           x.BackupBatteryLifePercent != y.BackupBatteryLifePercent ||
           (b.call == 2 && x.BatteryVoltage != y.BatteryVoltage);
  }

  std::FILE* out_;
  Progress* progress_;
  Sample previous_;
  bool havePrevious_ = false;
};

// ---- CSV ---------------------------------------------------------------------

constexpr const char* kCsvHeader =
    "time_ms,time,kind,call,update,ok,error,ACLineStatus,BatteryFlag,BatteryLifePercent,"
    "BatteryLifeTime,BatteryFullLifeTime,BackupBatteryFlag,BackupBatteryLifePercent,"
    "BackupBatteryLifeTime,BackupBatteryFullLifeTime,BatteryVoltage,BatteryCurrent,"
    "BatteryAverageCurrent,BatteryAverageInterval,BatterymAHourConsumed,BatteryTemperature,"
    "BackupBatteryVoltage,BatteryChemistry,LastChange,Usage,PreviousUsage,event,scenario";

class CsvSink final : public Sink {
 public:
  explicit CsvSink(std::FILE* out) : out_(out) { std::fprintf(out_, "%s\n", kCsvHeader); }

  // Quoted once per run and then appended to each row as the last column, so the run's start must
  // arrive before its samples and events.
  void OnRunStart(const RunStart& start) override { scenario_ = CsvQuote(start.scenario); }

  void OnSample(const Sample& s) override {
    const auto& st = s.status;
    // Every row must fill the 29 columns of kCsvHeader. This part writes columns 1 to 7, each with
    // a trailing comma, and the branches below continue from column 8.
    std::fprintf(out_, "%" PRIu64 ",%s,sample,%s,%d,%d,%u,", s.at, FormatClock(s.at).c_str(),
                 s.call == 2 ? "ex2" : "ex", s.update ? 1 : 0, s.ok ? 1 : 0,
                 static_cast<unsigned>(s.error));
    // Columns 8 to 24 hold the status: nine fields that both calls supply, then eight that only
    // Ex2 has.
    if (s.ok) {
      std::fprintf(out_, "%u,%u,%u,%u,%u,%u,%u,%u,%u,", st.ACLineStatus, st.BatteryFlag,
                   st.BatteryLifePercent, static_cast<unsigned>(st.BatteryLifeTime),
                   static_cast<unsigned>(st.BatteryFullLifeTime), st.BackupBatteryFlag,
                   st.BackupBatteryLifePercent, static_cast<unsigned>(st.BackupBatteryLifeTime),
                   static_cast<unsigned>(st.BackupBatteryFullLifeTime));
      if (s.call == 2) {
        std::fprintf(out_, "%u,%u,%u,%u,%u,%u,%u,%u,", static_cast<unsigned>(st.BatteryVoltage),
                     static_cast<unsigned>(st.BatteryCurrent),
                     static_cast<unsigned>(st.BatteryAverageCurrent),
                     static_cast<unsigned>(st.BatteryAverageInterval),
                     static_cast<unsigned>(st.BatterymAHourConsumed),
                     static_cast<unsigned>(st.BatteryTemperature),
                     static_cast<unsigned>(st.BackupBatteryVoltage), st.BatteryChemistry);
      } else {
        // Eight empty fields keep columns 17 to 24 in place for the plain call.
        std::fputs(",,,,,,,,", out_);
      }
    } else {
      // A failed call leaves all 17 status columns (9 + 8) empty instead of printing stale or zero
      // values.
      std::fputs(",,,,,,,,,,,,,,,,,", out_);
    }
    // Independent of s.ok, so a failed status call can still carry lifetime values. The doubled
    // comma leaves the event column empty, because this row is a sample.
    if (s.lifetimeOk) {
      std::fprintf(out_, "%s,%u,%u,,%s\n", FormatSystemTime(s.lastChange).c_str(),
                   static_cast<unsigned>(s.usage), static_cast<unsigned>(s.previousUsage),
                   scenario_.c_str());
    } else {
      std::fprintf(out_, ",,,,%s\n", scenario_.c_str());
    }
  }

  void OnEvent(const Event& e) override {
    // The run of 25 commas leads from kind, column 3, to event, column 28, leaving everything
    // between empty. A column added to the header needs one more comma here and in the sample
    // rows.
    std::fprintf(out_, "%" PRIu64 ",%s,%s,,,,,,,,,,,,,,,,,,,,,,,,,%s,%s\n", e.at,
                 FormatClock(e.at).c_str(), EventKindName(e.kind), CsvQuote(e.text).c_str(),
                 scenario_.c_str());
  }

  void Finish(const Summary&) override { std::fflush(out_); }

 private:
  std::FILE* out_;
  std::string scenario_;
};

// ---- thinning ----------------------------------------------------------------

class ThinningSink final : public Sink {
 public:
  // An interval of 0 becomes 1 so that the division in OnSample is always defined. The inner sink
  // is borrowed and must outlive this one.
  ThinningSink(Sink* inner, Millis every) : inner_(inner), every_(every ? every : 1) {}

  void OnRunStart(const RunStart& start) override {
    // A new run may start again in a window number that the previous run already used; without the
    // reset its first sample could be dropped.
    haveKept_ = false;
    inner_->OnRunStart(start);
  }
  void OnSample(const Sample& s) override {
    // A failed call is rare and is what a reader of thinned data looks for.
    const Millis window = s.at / every_;
    if (s.ok && haveKept_ && window == keptWindow_) return;
    // A failed call does not use up its window, so the first good sample after it is still
    // written.
    if (s.ok) {
      keptWindow_ = window;
      haveKept_ = true;
    }
    inner_->OnSample(s);
  }
  // Events and expectations are not thinned; they pass straight through, as do the end of the run
  // and the close.
  void OnEvent(const Event& e) override { inner_->OnEvent(e); }
  void OnExpectation(const Expectation& x) override { inner_->OnExpectation(x); }
  void Finish(const Summary& m) override { inner_->Finish(m); }
  void Close() override { inner_->Close(); }

 private:
  Sink* inner_;
  Millis every_;
  Millis keptWindow_ = 0;
  bool haveKept_ = false;
};

}  // namespace

std::unique_ptr<Sink> MakeTableSink(std::FILE* out, Progress* progress) {
  return std::make_unique<TableSink>(out, progress);
}
std::unique_ptr<Sink> MakeCsvSink(std::FILE* out) { return std::make_unique<CsvSink>(out); }
std::unique_ptr<Sink> MakeThinningSink(Sink* inner, Millis every) {
  return std::make_unique<ThinningSink>(inner, every);
}

void PrintSummary(std::FILE* out, const Summary& m) {
  std::fprintf(out, "\nsummary of %s\n", m.scenario.c_str());
  std::fprintf(out, "  virtual time      %s\n", FormatDuration(m.virtualMs).c_str());
  std::fprintf(out, "  status calls      %" PRIu64 " (%" PRIu64 " refreshes, %" PRIu64 " failed)\n",
               m.samples, m.refreshes, m.failedCalls);
  std::fprintf(out, "  samplings         %" PRIu64 "\n", m.samplings);
  std::fprintf(out, "  suspends          %" PRIu64 " (%" PRIu64 " resumes)\n", m.suspends,
               m.resumes);
  std::fprintf(out, "  plug-ins          %" PRIu64 " (%" PRIu64 " backlight restores)\n", m.plugIns,
               m.restores);
  std::fprintf(out, "  restarts          %" PRIu64 "\n", m.restarts);
  std::fprintf(out, "  errors            %" PRIu64 " (%" PRIu64 " not expected)\n", m.errors,
               m.unexpectedErrors);
  std::fprintf(out, "  expectations      %" PRIu64 " passed, %" PRIu64 " failed\n",
               m.expectationsPassed, m.expectationsFailed);
  std::fprintf(out, "  seed              %" PRIu64 "\n", m.seed);
  if (m.lifetimeOk) {
    std::fprintf(out, "  lifetime          last change %s, usage %s, previous usage %s\n",
                 FormatSystemTime(m.lastChange).c_str(), FormatUsage(m.usage).c_str(),
                 FormatUsage(m.previousUsage).c_str());
  } else {
    std::fprintf(out, "  lifetime          not available\n");
  }
  // Without a measured wall time there is no meaningful ratio, so the line is left out.
  if (m.wallSeconds > 0) {
    std::fprintf(out,
                 "  speed             %.3f s of wall time, %.0f times faster than the device\n",
                 m.wallSeconds, m.Ratio());
  }
}

// The one-line result of a scenario. The verdict comes from ExitStatus, so it agrees with the exit
// code that function gives for the same summary, and "ok" is padded to the width of "FAIL" to keep
// the names aligned.
void PrintRunLine(std::FILE* out, const Summary& m) {
  std::fprintf(out,
               "%-4s  %s  (expectations %" PRIu64 " passed, %" PRIu64 " failed; errors %" PRIu64
               ", %" PRIu64 " not expected; %s virtual in %.2f s)\n",
               ExitStatus(m) == 0 ? "ok" : "FAIL", m.scenario.c_str(), m.expectationsPassed,
               m.expectationsFailed, m.errors, m.unexpectedErrors,
               FormatDuration(m.virtualMs).c_str(), m.wallSeconds);
}

}  // namespace sim
