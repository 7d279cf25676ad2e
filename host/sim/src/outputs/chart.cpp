// The chart of a run (MakePlotSink), drawn with cairo into SVG, PNG or PDF
// (chart_drawing.cpp): the scenario's name as the title, battery and backup
// percentage as step lines over time, then one lane each for the AC line,
// charging, the backup flag and (when the samplings carry it) the raw ADC
// code, and one lane per kind of event, so that hundreds of samplings a day
// never cover a plug-in or a restart.
//
// A series keeps only its change points, so a day of 1 Hz samples whose
// values change a few hundred times costs a few hundred points.
//
// A failed expectation is marked with a cross in a lane of its own and a
// dashed line through the percentages; the legend is the key of every line
// drawn through them.  A run without samples gets a chart that says so.
//
// Here: what the chart is drawn from and what it shows (sim/plot.h), the
// time axis's ticks, the file formats, and the sink.  Calls the chart's
// style (chart_style.h), the records and the outputs' text escapes only.
#include "sim/plot.h"

#include "outputs/chart_style.h"
#include "sim/timeline.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string_view>
#include <variant>

namespace sim::plot {
namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i])
      return false;
  }
  return true;
}

}  // namespace

bool FormatOf(const std::string& path, Format* format) {
  static const struct {
    const char* ext;
    Format format;
  } kFormats[] = {{".svg", Format::Svg}, {".png", Format::Png}, {".pdf", Format::Pdf}};
  for (const auto& f : kFormats) {
    // A bare ".svg" names no file.
    if (path.size() > 4 && EndsWith(path, f.ext)) {
      if (format) *format = f.format;
      return true;
    }
  }
  return false;
}

bool Available() {
#ifdef SIM_HAVE_CAIRO
  return true;
#else
  return false;
#endif
}

namespace {

struct TimeUnit {
  Millis length;
  const char* name;
};
constexpr TimeUnit kTimeUnits[] = {
    {kDay, "d"}, {kHour, "h"}, {kMinute, "min"}, {kSecond, "s"}, {1, "ms"}};

}  // namespace

TimeTicks ChooseTimeTicks(Millis span) {
  // Steps that are round in their unit; the first that gives at most ten
  // steps over the span wins.
  // clang-format off
  static const Millis kSteps[] = {
      1, 2, 5, 10, 20, 50, 100, 200, 500,
      kSecond, 2 * kSecond, 5 * kSecond, 10 * kSecond, 15 * kSecond, 30 * kSecond,
      kMinute, 2 * kMinute, 5 * kMinute, 10 * kMinute, 15 * kMinute, 30 * kMinute,
      kHour, 2 * kHour, 3 * kHour, 6 * kHour, 12 * kHour,
      kDay, 2 * kDay, 7 * kDay, 14 * kDay, 30 * kDay, 60 * kDay, 90 * kDay, 180 * kDay,
      365 * kDay};
  // clang-format on
  span = std::max<Millis>(span, 1);
  TimeTicks t;
  t.step = kSteps[std::size(kSteps) - 1];
  for (Millis s : kSteps) {
    if (span / s <= 10) {
      t.step = s;
      break;
    }
  }
  while (span / t.step > 10) t.step *= 2;  // beyond ten years
  for (const TimeUnit& u : kTimeUnits) {
    if (t.step % u.length == 0) {
      t.unit = u.length;
      t.unitName = u.name;
      break;
    }
  }
  return t;
}

std::string TickLabel(Millis t, const TimeTicks& ticks) {
  if (t == 0) return std::string("0 ") + ticks.unitName;
  // The largest units first, down to the step's own: "1 h 30 min", "2 d".
  std::string out;
  for (const TimeUnit& u : kTimeUnits) {
    if (u.length < ticks.unit) break;
    if (t < u.length) continue;
    if (!out.empty()) out += ' ';
    out += std::to_string(t / u.length) + " " + u.name;
    t %= u.length;
    if (t == 0) break;
  }
  return out;
}

void Chart::Add(std::vector<Step>& series, Millis at, int value) {
  if (!series.empty() && series.back().value == value) return;
  series.push_back({at, value});
}

void Chart::OnSample(const Sample& s) {
  const bool ok = s.ok;
  Add(battery_, s.at, ok ? std::min<int>(s.status.BatteryLifePercent, 100) : -1);
  // Only the Ex2 record has the backup cell.
  const bool backup = ok && s.call == 2;
  Add(backup_, s.at, backup ? std::min<int>(s.status.BackupBatteryLifePercent, 101) : -1);
  Add(backupFlag_, s.at, backup ? s.status.BackupBatteryFlag : -1);
  Add(ac_, s.at, ok ? (s.status.ACLineStatus == AC_LINE_ONLINE ? 1 : 0) : -1);
  const bool charging = (s.status.BatteryFlag & BATTERY_FLAG_CHARGING) != 0 &&
                        s.status.BatteryFlag != BATTERY_FLAG_UNKNOWN;
  Add(charging_, s.at, ok ? (charging ? 1 : 0) : -1);
  ++samples_;
  last_ = std::max(last_, s.at);
}

void Chart::OnExpectation(const Expectation& x) {
  if (!x.passed) failures_.push_back(x.at);
}

void Chart::OnEvent(const Event& e) {
  ++events_;
  last_ = std::max(last_, e.at);
  if (StyleOf(e.kind)) markers_.push_back({e.at, e.kind});
  if (e.kind != EventKind::Sampling) return;
  // The codec's raw reading, when the sampling names it.
  for (const EventField& f : e.fields) {
    if (f.name == "adc" && std::holds_alternative<std::int64_t>(f.value)) {
      Add(adc_, e.at,
          static_cast<int>(std::clamp<std::int64_t>(std::get<std::int64_t>(f.value), 0, 0xFFFF)));
    }
  }
}

double Chart::Frame::XOf(Millis t, Millis end, double left, double right) {
  return left + (right - left) * static_cast<double>(std::min(t, end)) / static_cast<double>(end);
}

const Chart::Frame::Lane* Chart::Frame::LaneOf(const std::string& label) const {
  for (const Lane& l : lanes)
    if (l.label == label) return &l;
  return nullptr;
}

Millis Chart::End(const Summary& m) const { return std::max<Millis>({last_, m.virtualMs, 1}); }

Chart::Layout Chart::Describe(const Summary& m) const {
  Layout l;
  const std::string name = m.scenario.empty() ? std::string("scenario") : Printable(m.scenario);
  if (samples_ == 0) {
    // Nothing to draw over time; an empty panel over a made-up span would
    // look like a run in which nothing changed.
    l.title = name + ": no samples";
    l.notice = "The run made no battery status call (no poll), so there is nothing to chart: " +
               std::to_string(events_) + " event" + (events_ == 1 ? "" : "s") + " in " +
               FormatDuration(std::max(last_, m.virtualMs)) +
               " of device life, which the timeline table, --csv and --json list.";
    return l;
  }
  l.title = name + ": " + FormatDuration(std::max(last_, m.virtualMs)) + " of device life";
  l.legend = {"battery %", "backup battery %"};
  l.lanes = {"AC line", "charging"};
  const bool anyFlag = std::any_of(backupFlag_.begin(), backupFlag_.end(),
                                   [](const Step& s) { return s.value >= 0; });
  if (anyFlag) l.lanes.push_back("backup flag");
  if (!adc_.empty()) l.lanes.push_back("ADC code");
  for (const auto& s : kKindStyles) {
    if (std::none_of(markers_.begin(), markers_.end(),
                     [&](const Marker& mk) { return mk.kind == s.kind; }))
      continue;
    l.lanes.push_back(s.label);
    // Samplings are ticks in their lane only; the other kinds draw a line
    // through the percentages, which the legend names.
    if (s.kind != EventKind::Sampling) l.legend.push_back(s.label);
  }
  if (!failures_.empty()) {
    l.lanes.push_back(kFailureLabel);
    l.legend.push_back(kFailureLabel);
  }
  l.percentBottom = kPercentLow;
  l.percentTop = kPercentHigh;
  return l;
}

namespace {

class PlotSink final : public Sink {
 public:
  PlotSink(std::string path, std::string* error) : path_(std::move(path)), error_(error) {}
  void OnSample(const Sample& s) override { chart_.OnSample(s); }
  void OnEvent(const Event& e) override { chart_.OnEvent(e); }
  void OnExpectation(const Expectation& x) override { chart_.OnExpectation(x); }
  void Finish(const Summary& m) override {
    Format format = Format::Svg;
    std::string why;
    if (!PlotFormatSupported(path_, &why)) {
      if (error_) *error_ = why;
      return;
    }
    FormatOf(path_, &format);
    chart_.Draw(m, path_, format, error_);
  }

 private:
  std::string path_;
  std::string* error_;
  Chart chart_;
};

}  // namespace
}  // namespace sim::plot

namespace sim {

std::unique_ptr<Sink> MakePlotSink(std::string path, std::string* error) {
  return std::make_unique<plot::PlotSink>(std::move(path), error);
}

bool PlotFormatSupported(const std::string& path, std::string* error) {
  if (!plot::Available()) {
    if (error) *error = "cannot draw " + path + ": this build has no chart support (no cairo)";
    return false;
  }
  if (!plot::FormatOf(path, nullptr)) {
    if (error) *error = "cannot draw " + path + ": the chart formats are .svg, .png and .pdf";
    return false;
  }
  return true;
}

}  // namespace sim
