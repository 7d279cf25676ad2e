// The SVG chart of a run: battery and backup percentage as step lines over
// time, AC line and charging as bands below them, and the notable events as
// marked lines, with time labels in hours and a legend.
//
// A series keeps only its change points, so a day of 1 Hz samples whose
// values change a few hundred times costs a few hundred points.
#include "sim/timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace sim {
namespace {

constexpr double kWidth = 1100, kHeight = 560;
constexpr double kLeft = 70, kRight = 1080;
constexpr double kTop = 50, kPlotBottom = 330;
constexpr double kAcTop = 360, kChargeTop = 392, kBandHeight = 22;
constexpr double kEventTop = 432, kEventBottom = 452;

struct Step {
  Millis at;
  int value;  // -1: no value (the call failed or the device was off)
};

class Series {
 public:
  void Add(Millis at, int value) {
    if (!points_.empty() && points_.back().value == value) return;
    points_.push_back({at, value});
  }
  const std::vector<Step>& points() const { return points_; }

 private:
  std::vector<Step> points_;
};

struct Marker {
  Millis at;
  EventKind kind;
  std::string text;
};

std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // Control characters are not allowed in XML 1.0 text.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n') out += c;
    }
  }
  return out;
}

struct MarkerStyle {
  EventKind kind;
  const char* color;
  const char* label;
};

// Kinds drawn as event markers; the others (inputs, queries, notes) stay in the
// table, where there is room for their text.
constexpr MarkerStyle kMarkerStyles[] = {
    {EventKind::PlugIn, "#2a9d8f", "plug-in"},
    {EventKind::Unplug, "#e76f51", "unplug"},
    {EventKind::Backlight, "#f4a261", "backlight restore"},
    {EventKind::Sampling, "#8ab17d", "sampling"},
    {EventKind::Suspend, "#6a4c93", "suspend"},
    {EventKind::Resume, "#1982c4", "resume"},
    {EventKind::Clock, "#6c757d", "clock change"},
    {EventKind::Restart, "#d62828", "restart"},
    {EventKind::Install, "#ff006e", "install"},
    {EventKind::Error, "#000000", "error"},
};

const MarkerStyle* StyleOf(EventKind kind) {
  for (const auto& s : kMarkerStyles)
    if (s.kind == kind) return &s;
  return nullptr;
}

class PlotSink final : public Sink {
 public:
  PlotSink(std::string path, std::string* error) : path_(std::move(path)), error_(error) {}

  void OnSample(const Sample& s) override {
    bool ok = s.ok;
    battery_.Add(s.at, ok ? std::min<int>(s.status.BatteryLifePercent, 100) : -1);
    backup_.Add(s.at, ok ? std::min<int>(s.status.BackupBatteryLifePercent, 101) : -1);
    ac_.Add(s.at, ok ? (s.status.ACLineStatus ? 1 : 0) : -1);
    charging_.Add(s.at, ok ? (s.status.BatteryFlag == BATTERY_FLAG_CHARGING ? 1 : 0) : -1);
    last_ = std::max(last_, s.at);
  }

  void OnEvent(const Event& e) override {
    last_ = std::max(last_, e.at);
    if (StyleOf(e.kind)) markers_.push_back({e.at, e.kind, e.text});
  }

  void Finish(const Summary& m) override {
    end_ = std::max<Millis>({last_, m.virtualMs, 1});
    std::FILE* f = std::fopen(path_.c_str(), "w");
    if (!f) {
      if (error_) *error_ = "cannot write the plot " + path_;
      return;
    }
    Write(f, m);
    bool bad = std::ferror(f) != 0;
    if (std::fclose(f) != 0 || bad) {
      if (error_) *error_ = "cannot write the plot " + path_;
    }
  }

 private:
  double X(Millis t) const {
    return kLeft + (kRight - kLeft) * static_cast<double>(t) / static_cast<double>(end_);
  }
  static double YPercent(int v) { return kPlotBottom - (kPlotBottom - kTop) * v / 101.0; }

  // A step line through the change points; a gap where there is no value.
  void WriteLine(std::FILE* f, const char* id, const char* color, const Series& s,
                 double width) const {
    std::string d;
    char buf[64];
    const auto& p = s.points();
    bool open = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      Millis until = i + 1 < p.size() ? p[i + 1].at : end_;
      if (p[i].value < 0) {
        open = false;
        continue;
      }
      double y = YPercent(p[i].value);
      if (open) {
        std::snprintf(buf, sizeof buf, " V%.1f H%.1f", y, X(until));
      } else {
        std::snprintf(buf, sizeof buf, "%sM%.1f %.1f H%.1f", d.empty() ? "" : " ", X(p[i].at), y,
                      X(until));
      }
      d += buf;
      open = true;
    }
    std::fprintf(f,
                 "<path id=\"%s\" class=\"series\" d=\"%s\" fill=\"none\" stroke=\"%s\" "
                 "stroke-width=\"%.1f\"/>\n",
                 id, d.c_str(), color, width);
  }

  // A band that is filled while the value is 1.
  void WriteBand(std::FILE* f, const char* id, const char* label, const char* color,
                 const Series& s, double top) const {
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" class=\"label\">%s</text>\n",
                 kLeft - 6, top + 15, label);
    std::fprintf(f,
                 "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#f1f3f5\"/>\n",
                 kLeft, top, kRight - kLeft, kBandHeight);
    std::fprintf(f, "<g id=\"%s\" class=\"series\" fill=\"%s\">\n", id, color);
    const auto& p = s.points();
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i].value != 1) continue;
      Millis until = i + 1 < p.size() ? p[i + 1].at : end_;
      std::fprintf(f, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\"/>\n", X(p[i].at),
                   top, std::max(0.5, X(until) - X(p[i].at)), kBandHeight);
    }
    std::fputs("</g>\n", f);
  }

  void WriteAxes(std::FILE* f) const {
    std::fputs("<g id=\"axes\" stroke=\"#adb5bd\" stroke-width=\"1\">\n", f);
    for (int v = 0; v <= 100; v += 25) {
      double y = YPercent(v);
      std::fprintf(
          f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke-dasharray=\"%s\"/>\n",
          kLeft, y, kRight, y, v == 0 ? "none" : "2,4");
      std::fprintf(f,
                   "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" stroke=\"none\" "
                   "class=\"label\">%d %%</text>\n",
                   kLeft - 6, y + 4, v);
    }
    // Time ticks: a step that gives at most a dozen labels, in whole hours once
    // the run is long enough.
    static const Millis steps[] = {kSecond,      10 * kSecond, kMinute,      5 * kMinute,
                                   10 * kMinute, 15 * kMinute, 30 * kMinute, kHour,
                                   2 * kHour,    3 * kHour,    6 * kHour,    12 * kHour,
                                   kDay,         2 * kDay,     7 * kDay,     30 * kDay};
    Millis step = steps[std::size(steps) - 1];
    for (Millis s : steps) {
      if (end_ / s <= 12) {
        step = s;
        break;
      }
    }
    for (Millis t = 0; t <= end_; t += step) {
      double x = X(t);
      std::fprintf(
          f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke-dasharray=\"2,4\"/>\n",
          x, kTop, x, kEventBottom);
      std::fprintf(f,
                   "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" stroke=\"none\" "
                   "class=\"tick\">%s</text>\n",
                   x, kEventBottom + 18, HourLabel(t).c_str());
    }
    std::fputs("</g>\n", f);
    std::fprintf(f,
                 "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" class=\"label\">time since "
                 "boot (hours)</text>\n",
                 (kLeft + kRight) / 2, kEventBottom + 40);
  }

  static std::string HourLabel(Millis t) {
    char buf[32];
    if (t % kHour == 0) {
      std::snprintf(buf, sizeof buf, "%lluh", static_cast<unsigned long long>(t / kHour));
    } else if (t % kMinute == 0) {
      std::snprintf(buf, sizeof buf, "%llu:%02uh", static_cast<unsigned long long>(t / kHour),
                    static_cast<unsigned>(t / kMinute % 60));
    } else {
      std::snprintf(buf, sizeof buf, "%llu:%02u:%02uh", static_cast<unsigned long long>(t / kHour),
                    static_cast<unsigned>(t / kMinute % 60),
                    static_cast<unsigned>(t / kSecond % 60));
    }
    return buf;
  }

  void WriteMarkers(std::FILE* f) const {
    std::fprintf(f,
                 "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" class=\"label\">events</text>\n",
                 kLeft - 6, kEventTop + 15);
    std::fputs("<g id=\"events\">\n", f);
    for (const Marker& m : markers_) {
      const MarkerStyle* s = StyleOf(m.kind);
      double x = X(m.at);
      bool faint = m.kind == EventKind::Sampling;  // hundreds a day: keep them in the background
      std::fprintf(f, "<g class=\"event\" data-kind=\"%s\"><title>%s %s: %s</title>",
                   EventKindName(m.kind), FormatClock(m.at).c_str(), s->label,
                   XmlEscape(m.text).c_str());
      if (!faint) {
        std::fprintf(f,
                     "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                     "stroke-width=\"1\" "
                     "stroke-opacity=\"0.6\"/>",
                     x, kTop, x, kEventTop, s->color);
      }
      std::fprintf(f, "<path d=\"M%.1f %.1f l-5 %.1f h10 z\" fill=\"%s\"%s/></g>\n", x, kEventTop,
                   faint ? 10.0 : 16.0, s->color, faint ? " fill-opacity=\"0.5\"" : "");
    }
    std::fputs("</g>\n", f);
  }

  void WriteLegend(std::FILE* f) const {
    struct Entry {
      const char* color;
      const char* label;
      bool band;
    };
    std::vector<Entry> entries = {{"#264653", "battery %", false},
                                  {"#e9c46a", "backup battery %", false},
                                  {"#457b9d", "AC line on", true},
                                  {"#f77f00", "charging", true}};
    std::map<EventKind, bool> seen;
    for (const Marker& m : markers_) seen[m.kind] = true;
    for (const auto& s : kMarkerStyles)
      if (seen.count(s.kind)) entries.push_back({s.color, s.label, true});
    std::fputs("<g id=\"legend\">\n", f);
    double x = kLeft, y = 22;
    for (const Entry& e : entries) {
      double w = 28 + 7.0 * std::string_view(e.label).size();
      if (x + w > kRight) {
        x = kLeft;
        y += 18;
      }
      if (e.band) {
        std::fprintf(f, "<rect x=\"%.1f\" y=\"%.1f\" width=\"14\" height=\"10\" fill=\"%s\"/>", x,
                     y - 9, e.color);
      } else {
        std::fprintf(f,
                     "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                     "stroke-width=\"3\"/>",
                     x, y - 4, x + 14, y - 4, e.color);
      }
      std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" class=\"legend\">%s</text>\n", x + 19, y,
                   e.label);
      x += w;
    }
    std::fputs("</g>\n", f);
  }

  void Write(std::FILE* f, const Summary& m) const {
    std::fprintf(f,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                 "viewBox=\"0 0 %.0f %.0f\" "
                 "font-family=\"sans-serif\" font-size=\"12\">\n",
                 kWidth, kHeight, kWidth, kHeight);
    std::fprintf(f, "<title>%s: %s of device life</title>\n", XmlEscape(m.scenario).c_str(),
                 FormatDuration(end_).c_str());
    std::fputs(
        "<style>.label{fill:#343a40}.tick{fill:#495057;font-size:11px}.legend{fill:#212529}</"
        "style>\n",
        f);
    std::fprintf(f, "<rect width=\"%.0f\" height=\"%.0f\" fill=\"white\"/>\n", kWidth, kHeight);
    WriteLegend(f);
    WriteAxes(f);
    WriteBand(f, "series-ac", "AC line", "#457b9d", ac_, kAcTop);
    WriteBand(f, "series-charging", "charging", "#f77f00", charging_, kChargeTop);
    WriteMarkers(f);
    WriteLine(f, "series-backup", "#e9c46a", backup_, 2.5);
    WriteLine(f, "series-battery", "#264653", battery_, 2.5);
    std::fputs("</svg>\n", f);
  }

  std::string path_;
  std::string* error_;
  Series battery_, backup_, ac_, charging_;
  std::vector<Marker> markers_;
  Millis last_ = 0;
  Millis end_ = 1;
};

}  // namespace

std::unique_ptr<Sink> MakePlotSink(std::string path, std::string* error) {
  return std::make_unique<PlotSink>(std::move(path), error);
}

}  // namespace sim

namespace sim {
bool PlotFormatSupported(const std::string& path, std::string* error) {
  const bool ok = path.size() > 4 && path.compare(path.size() - 4, 4, ".svg") == 0;
  if (!ok && error) *error = "cannot draw " + path + ": the chart formats are .svg";
  return ok;
}
}  // namespace sim
