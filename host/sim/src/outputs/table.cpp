// The timeline table for people (MakeTableSink): a row when something a user
// of the battery API would see changes, and a row for every event, written
// as samples arrive.
//
// Calls the records' words (sim/records.h), the outputs' text escapes (an
// event's text is Printable: nothing from a scenario reaches the terminal as
// a control sequence) and the progress bar only.
#include "sim/timeline.h"

#include <cstdio>
#include <string>

namespace sim {
namespace {

class TableSink final : public Sink {
 public:
  TableSink(std::FILE* out, Progress* progress) : out_(out), progress_(progress) {
    Row();
    std::fprintf(out_, "%-15s  %-3s  %-4s  %3s  %1s  %-4s  %4s  %-19s  %9s  %9s\n", "time", "AC",
                 "batt", "pct", "V", "bkp", "bkp%", "last change", "usage", "previous");
  }

  void OnSample(const Sample& s) override {
    if (havePrevious_ && !Visible(previous_, s)) {
      previous_ = s;
      return;
    }
    previous_ = s;
    havePrevious_ = true;
    Row();
    std::string t = FormatClock(s.at);
    if (!s.ok) {
      std::fprintf(out_, "%-15s  %s failed, error %u\n", t.c_str(), s.call == 2 ? "ex2" : "ex",
                   static_cast<unsigned>(s.error));
      return;
    }
    const auto& st = s.status;
    char volts[8] = "";
    if (s.call == 2)
      std::snprintf(volts, sizeof volts, "%u", static_cast<unsigned>(st.BatteryVoltage));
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
      if (e.text == lastSampling_) return;
      lastSampling_ = e.text;
    }
    Row();
    std::fprintf(out_, "%-15s  * %s: %s%s\n", FormatClock(e.at).c_str(), EventKindName(e.kind),
                 Printable(e.text).c_str(),
                 e.kind == EventKind::Error && e.expected ? " (expected)" : "");
  }

  void Finish(const Summary&) override { std::fflush(out_); }

 private:
  // Before each row: the progress bar on the same terminal leaves the line.
  void Row() {
    if (progress_) {
      std::fflush(out_);
      progress_->Clear();
    }
  }

  std::string lastSampling_;

  static bool Visible(const Sample& a, const Sample& b) {
    if (a.ok != b.ok || a.call != b.call) return true;
    if (!b.ok) return a.error != b.error;
    const auto &x = a.status, &y = b.status;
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

}  // namespace

std::unique_ptr<Sink> MakeTableSink(std::FILE* out, Progress* progress) {
  return std::make_unique<TableSink>(out, progress);
}

}  // namespace sim
