// The chart of a run, drawn with cairo into SVG, PNG or PDF: the scenario's
// name as the title, battery and backup percentage as step lines over time,
// then one lane each for the AC line, charging, the backup flag and (when
// the samplings carry it) the raw ADC code, and one lane per kind of event,
// so that hundreds of samplings a day never cover a plug-in or a restart.
//
// A series keeps only its change points, so a day of 1 Hz samples whose
// values change a few hundred times costs a few hundred points.
#include "sim/plot.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <string_view>

#ifdef SIM_HAVE_CAIRO
#include <sys/stat.h>
#include <unistd.h>

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cstdlib>
#include <mutex>
#endif

namespace sim::plot {
namespace {

struct Rgb {
  double r, g, b;
};
constexpr Rgb Hex(unsigned v) {
  return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0};
}

struct KindStyle {
  EventKind kind;
  Rgb color;
  const char* label;
};

// Kinds drawn as event lanes, in lane order; the others (inputs, queries,
// notes, driver loads) stay in the table, where there is room for their text.
const KindStyle kKindStyles[] = {
    {EventKind::Boot, Hex(0x343a40), "boot"},
    {EventKind::Shutdown, Hex(0x868e96), "shutdown"},
    {EventKind::PlugIn, Hex(0x2a9d8f), "plug-in"},
    {EventKind::Unplug, Hex(0xe76f51), "unplug"},
    {EventKind::Backlight, Hex(0xf4a261), "backlight restore"},
    {EventKind::Sampling, Hex(0x6a994e), "sampling"},
    {EventKind::Suspend, Hex(0x6a4c93), "suspend"},
    {EventKind::Resume, Hex(0x1982c4), "resume"},
    {EventKind::Clock, Hex(0x6c757d), "clock change"},
    {EventKind::Install, Hex(0xff006e), "install"},
    {EventKind::Restart, Hex(0xd62828), "restart"},
    {EventKind::Error, Hex(0x000000), "error"},
};

const KindStyle* StyleOf(EventKind kind) {
  for (const auto& s : kKindStyles)
    if (s.kind == kind) return &s;
  return nullptr;
}

constexpr Rgb kBatteryColor = Hex(0x1d3557), kBackupColor = Hex(0xe9a820), kAcColor = Hex(0x457b9d),
              kChargingColor = Hex(0xf77f00), kAdcColor = Hex(0x7b2cbf);

// The percentage scale runs a little below 0 and above 101 (the backup
// cell's "full"), so that neither line lies on the frame.
constexpr double kPercentLow = -6, kPercentHigh = 110;

// Page geometry, in points (pixels for PNG).
constexpr double kWidth = 1200, kLeft = 140, kRight = 1170;
constexpr double kTitleY = 30, kLegendTop = 46, kLegendRow = 18;
constexpr double kPanelHeight = 280, kGap = 14;
constexpr double kBandHeight = 18, kAdcHeight = 48, kEventLane = 16;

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
  last_ = std::max(last_, s.at);
}

void Chart::OnEvent(const Event& e) {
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

Millis Chart::End(const Summary& m) const { return std::max<Millis>({last_, m.virtualMs, 1}); }

Chart::Layout Chart::Describe(const Summary& m) const {
  Layout l;
  l.title = (m.scenario.empty() ? std::string("scenario") : m.scenario) + ": " +
            FormatDuration(End(m)) + " of device life";
  l.legend = {"battery %", "backup battery %"};
  l.lanes = {"AC line", "charging"};
  const bool anyFlag = std::any_of(backupFlag_.begin(), backupFlag_.end(),
                                   [](const Step& s) { return s.value >= 0; });
  if (anyFlag) l.lanes.push_back("backup flag");
  if (!adc_.empty()) l.lanes.push_back("ADC code");
  for (const auto& s : kKindStyles) {
    if (std::any_of(markers_.begin(), markers_.end(),
                    [&](const Marker& mk) { return mk.kind == s.kind; }))
      l.lanes.push_back(s.label);
  }
  l.percentBottom = kPercentLow;
  l.percentTop = kPercentHigh;
  return l;
}

#ifdef SIM_HAVE_CAIRO

namespace {

struct FlagStyle {
  int flag;
  Rgb color;
  const char* label;
};
const FlagStyle kFlagStyles[] = {
    {0, Hex(0xdee2e6), "none"},  // the zeroed record of the warm-up
    {BATTERY_FLAG_HIGH, Hex(0x8ac926), "high"},
    {BATTERY_FLAG_LOW, Hex(0xffca3a), "low"},
    {BATTERY_FLAG_CRITICAL, Hex(0xff595e), "critical"},
    {BATTERY_FLAG_CHARGING, Hex(0x1982c4), "charging"},
    {BATTERY_FLAG_NO_BATTERY, Hex(0x495057), "no battery"},
    {BATTERY_FLAG_UNKNOWN, Hex(0xadb5bd), "unknown"},
};
const FlagStyle* FlagStyleOf(int flag) {
  for (const auto& s : kFlagStyles)
    if (s.flag == flag) return &s;
  return nullptr;
}

}  // namespace

// Lays the chart out and paints it on one cairo context.
class Painter {
 public:
  Painter(const Chart& chart, const Summary& m)
      : c_(chart), layout_(chart.Describe(m)), end_(chart.End(m)) {
    panelTop_ = kLegendTop + kLegendRow + 8;
    panelBottom_ = panelTop_ + kPanelHeight;
    double y = panelBottom_ + kGap;
    for (const std::string& lane : layout_.lanes) {
      const double h = LaneHeight(lane);
      laneTop_.push_back(y);
      laneHeight_.push_back(h);
      y += h + 4;
    }
    lanesBottom_ = y;
    height_ = lanesBottom_ + 52;
  }

  double height() const { return height_; }

  void Paint(cairo_t* cr) {
    cr_ = cr;
    Fill(0, 0, kWidth, height_, Hex(0xffffff));
    Text(kLeft, kTitleY, layout_.title, Hex(0x212529), 17, true, Align::Left);
    Legend();
    PercentPanel();
    for (std::size_t i = 0; i < layout_.lanes.size(); ++i) Lane(i);
    TimeAxis();
  }

 private:
  enum class Align { Left, Centre, Right };

  static double LaneHeight(const std::string& lane) {
    if (lane == "ADC code") return kAdcHeight;
    if (lane == "AC line" || lane == "charging" || lane == "backup flag") return kBandHeight;
    return kEventLane;
  }

  double X(Millis t) const {
    return kLeft +
           (kRight - kLeft) * static_cast<double>(std::min(t, end_)) / static_cast<double>(end_);
  }
  double YPercent(double v) const {
    return panelBottom_ -
           (panelBottom_ - panelTop_) * (v - kPercentLow) / (kPercentHigh - kPercentLow);
  }
  Millis Until(const std::vector<Chart::Step>& s, std::size_t i) const {
    return i + 1 < s.size() ? s[i + 1].at : end_;
  }

  void Set(Rgb c, double alpha = 1) { cairo_set_source_rgba(cr_, c.r, c.g, c.b, alpha); }
  void Fill(double x, double y, double w, double h, Rgb c, double alpha = 1) {
    Set(c, alpha);
    cairo_rectangle(cr_, x, y, w, h);
    cairo_fill(cr_);
  }
  void Line(double x1, double y1, double x2, double y2, Rgb c, double width, bool dashed = false) {
    Set(c);
    cairo_set_line_width(cr_, width);
    const double dash[] = {2, 3};
    cairo_set_dash(cr_, dash, dashed ? 2 : 0, 0);
    cairo_move_to(cr_, x1, y1);
    cairo_line_to(cr_, x2, y2);
    cairo_stroke(cr_);
    cairo_set_dash(cr_, dash, 0, 0);
  }
  // Text whose vertical centre is at y.
  double Text(double x, double y, const std::string& s, Rgb c, double size, bool bold,
              Align align) {
    cairo_select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr_, size);
    cairo_text_extents_t e;
    cairo_text_extents(cr_, s.c_str(), &e);
    double left = align == Align::Left     ? x
                  : align == Align::Centre ? x - e.x_advance / 2
                                           : x - e.x_advance;
    Set(c);
    cairo_move_to(cr_, left, y + size * 0.35);
    cairo_show_text(cr_, s.c_str());
    return e.x_advance;
  }

  void Legend() {
    double x = kLeft, y = kLegendTop + kLegendRow / 2;
    auto entry = [&](const std::string& label, Rgb c, bool line) {
      if (line) {
        Line(x, y, x + 18, y, c, 3);
      } else {
        Fill(x + 2, y - 5, 14, 10, c);
      }
      x += 24 + Text(x + 24, y, label, Hex(0x212529), 12, false, Align::Left) + 18;
    };
    entry(layout_.legend[0], kBatteryColor, true);
    entry(layout_.legend[1], kBackupColor, true);
  }

  void PercentPanel() {
    Fill(kLeft, panelTop_, kRight - kLeft, panelBottom_ - panelTop_, Hex(0xf8f9fa));
    for (int v = 0; v <= 100; v += 25) {
      double y = YPercent(v);
      Line(kLeft, y, kRight, y, Hex(v == 0 || v == 100 ? 0xadb5bd : 0xdee2e6), 1, v != 0);
      Text(kLeft - 8, y, std::to_string(v) + " %", Hex(0x495057), 11, false, Align::Right);
    }
    // The backup line is wider and under the battery's, so both show where
    // they meet.
    StepLine(c_.backup_, kBackupColor, 4.0);
    StepLine(c_.battery_, kBatteryColor, 2.0);
  }

  // A step line through the change points; a gap where there is no value.
  void StepLine(const std::vector<Chart::Step>& s, Rgb c, double width) {
    Set(c);
    cairo_set_line_width(cr_, width);
    cairo_set_line_join(cr_, CAIRO_LINE_JOIN_MITER);
    bool open = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i].value < 0) {
        open = false;
        continue;
      }
      double y = YPercent(s[i].value);
      if (open) {
        cairo_line_to(cr_, X(s[i].at), y);
      } else {
        cairo_move_to(cr_, X(s[i].at), y);
      }
      cairo_line_to(cr_, std::max(X(Until(s, i)), X(s[i].at) + 1), y);
      open = true;
    }
    cairo_stroke(cr_);
  }

  void Lane(std::size_t i) {
    const std::string& label = layout_.lanes[i];
    const double top = laneTop_[i], h = laneHeight_[i];
    Text(kLeft - 8, top + h / 2, label, Hex(0x343a40), 11, false, Align::Right);
    Fill(kLeft, top, kRight - kLeft, h, Hex(0xf1f3f5));
    if (label == "AC line") return Band(c_.ac_, kAcColor, top, h);
    if (label == "charging") return Band(c_.charging_, kChargingColor, top, h);
    if (label == "backup flag") return Flags(top, h);
    if (label == "ADC code") return Adc(top, h);
    for (const auto& s : kKindStyles) {
      if (label == s.label) return Events(s, top, h);
    }
  }

  void Band(const std::vector<Chart::Step>& s, Rgb c, double top, double h) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      double x = X(s[i].at), w = std::max(0.75, X(Until(s, i)) - x);
      if (s[i].value == 1) Fill(x, top, w, h, c);
      // A grey rule: no value, the call failed or the device was off.
      if (s[i].value < 0) Fill(x, top + h / 2 - 1, w, 2, Hex(0xadb5bd));
    }
  }

  void Flags(double top, double h) {
    for (std::size_t i = 0; i < c_.backupFlag_.size(); ++i) {
      const auto& st = c_.backupFlag_[i];
      if (st.value < 0) continue;
      const FlagStyle* fs = FlagStyleOf(st.value);
      double x = X(st.at), w = std::max(0.75, X(Until(c_.backupFlag_, i)) - x);
      Fill(x, top, w, h, fs ? fs->color : Hex(0x212529));
      std::string name = fs ? fs->label : "0x" + Hex2(st.value);
      if (w > 8.0 * static_cast<double>(name.size()) + 6)
        Text(x + 4, top + h / 2, name, Hex(0x212529), 10, false, Align::Left);
    }
  }
  static std::string Hex2(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(v) & 0xFF);
    return buf;
  }

  void Adc(double top, double h) {
    // Scaled to the readings seen, whose changes are what the lane is for.
    int low = c_.adc_.front().value, high = low;
    for (const auto& s : c_.adc_) {
      low = std::min(low, s.value);
      high = std::max(high, s.value);
    }
    if (high == low) ++high;
    auto y = [&](int v) { return top + h - 4 - (h - 8) * (v - low) / double(high - low); };
    Text(kRight + 4, y(high), std::to_string(high), Hex(0x495057), 9, false, Align::Left);
    Text(kRight + 4, y(low), std::to_string(low), Hex(0x495057), 9, false, Align::Left);
    Set(kAdcColor);
    cairo_set_line_width(cr_, 1.5);
    for (std::size_t i = 0; i < c_.adc_.size(); ++i) {
      const auto& s = c_.adc_[i];
      if (i == 0) {
        cairo_move_to(cr_, X(s.at), y(s.value));
      } else {
        cairo_line_to(cr_, X(s.at), y(s.value));
      }
      cairo_line_to(cr_, X(Until(c_.adc_, i)), y(s.value));
    }
    cairo_stroke(cr_);
  }

  void Events(const KindStyle& s, double top, double h) {
    const bool many = s.kind == EventKind::Sampling;
    for (const Chart::Marker& m : c_.markers_) {
      if (m.kind != s.kind) continue;
      const double x = X(m.at);
      if (many) {
        Line(x, top + 2, x, top + h - 2, s.color, 1);
      } else {
        // A guide through the percentages shows what the event did to them.
        Set(s.color, 0.35);
        cairo_set_line_width(cr_, 1);
        cairo_move_to(cr_, x, panelTop_);
        cairo_line_to(cr_, x, panelBottom_);
        cairo_stroke(cr_);
        Set(s.color);
        cairo_move_to(cr_, x, top + h - 1);
        cairo_line_to(cr_, x - 5, top + 1);
        cairo_line_to(cr_, x + 5, top + 1);
        cairo_close_path(cr_);
        cairo_fill(cr_);
      }
    }
  }

  void TimeAxis() {
    const TimeTicks ticks = ChooseTimeTicks(end_);
    for (Millis t = 0; t <= end_; t += ticks.step) {
      const double x = X(t);
      Line(x, panelTop_, x, lanesBottom_, Hex(0xced4da), 0.75, true);
      Text(x, lanesBottom_ + 10, TickLabel(t, ticks), Hex(0x495057), 11, false, Align::Centre);
      if (end_ - t < ticks.step) break;  // the next tick would overflow
    }
    Text((kLeft + kRight) / 2, lanesBottom_ + 32, "time since the start of the run", Hex(0x343a40),
         12, false, Align::Centre);
  }

  const Chart& c_;
  Chart::Layout layout_;
  Millis end_;
  cairo_t* cr_ = nullptr;
  double panelTop_ = 0, panelBottom_ = 0, lanesBottom_ = 0, height_ = 0;
  std::vector<double> laneTop_, laneHeight_;
};

namespace {

// Text loads fonts through fontconfig, and cairo caches the faces for the
// life of the process.  Both are given back at exit, once the last chart is
// drawn, so that a leak checker sees only the program's own allocations.
void ReleaseFontCaches() {
  cairo_debug_reset_static_data();
  FcFini();
}

cairo_status_t WriteToFile(void* closure, const unsigned char* data, unsigned int length) {
  return std::fwrite(data, 1, length, static_cast<std::FILE*>(closure)) == length
             ? CAIRO_STATUS_SUCCESS
             : CAIRO_STATUS_WRITE_ERROR;
}

}  // namespace

bool Chart::Draw(const Summary& m, const std::string& path, Format format,
                 std::string* error) const {
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(ReleaseFontCaches); });
  Painter painter(*this, m);
  // Drawn into a temporary file beside the chart and renamed over it at the
  // end, so a failed drawing never leaves a truncated chart behind (nor
  // destroys the one from an earlier run).
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  std::FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) {
      close(fd);
      std::remove(temp.c_str());
    }
    if (error) *error = "cannot write the plot " + path;
    return false;
  }
  cairo_surface_t* surface = nullptr;
  switch (format) {
    case Format::Svg:
      surface = cairo_svg_surface_create_for_stream(WriteToFile, f, kWidth, painter.height());
      break;
    case Format::Pdf:
      surface = cairo_pdf_surface_create_for_stream(WriteToFile, f, kWidth, painter.height());
      cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, Describe(m).title.c_str());
      break;
    case Format::Png:
      surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(kWidth),
                                           static_cast<int>(painter.height() + 0.5));
      break;
  }
  cairo_t* cr = cairo_create(surface);
  painter.Paint(cr);
  cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  if (status == CAIRO_STATUS_SUCCESS && format == Format::Png)
    status = cairo_surface_write_to_png_stream(surface, WriteToFile, f);
  cairo_surface_finish(surface);
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  const bool bad = std::ferror(f) != 0;
  // mkstemp makes the file private to its owner; a chart is as readable as
  // any other file the user writes.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fileno(f), 0666 & ~mask);
  if (std::fclose(f) != 0 || bad || status != CAIRO_STATUS_SUCCESS ||
      std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    if (error) {
      *error = "cannot write the plot " + path;
      if (status != CAIRO_STATUS_SUCCESS)
        *error += std::string(": ") + cairo_status_to_string(status);
    }
    return false;
  }
  return true;
}

#else  // no cairo: the cross build

bool Chart::Draw(const Summary&, const std::string& path, Format, std::string* error) const {
  if (error) *error = "cannot draw the plot " + path + ": this build has no chart support";
  return false;
}

#endif

namespace {

class PlotSink final : public Sink {
 public:
  PlotSink(std::string path, std::string* error) : path_(std::move(path)), error_(error) {}
  void OnSample(const Sample& s) override { chart_.OnSample(s); }
  void OnEvent(const Event& e) override { chart_.OnEvent(e); }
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
