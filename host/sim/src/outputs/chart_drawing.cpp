// The drawing of a chart (Chart::Draw of sim/plot.h) with cairo: the layout
// of the title, the legend (the key of every line, in as many rows as it
// takes), the percentage panel, the lanes and the time axis on the page (or
// of the title and the notice of a run without samples), painted into SVG,
// PNG or PDF and written in place of the chart file only once it is whole,
// or into SVG in memory with where it put the lanes (for the HTML report's
// marks).  The cross build has no cairo and says so.
//
// Calls cairo, fontconfig, the chart's style (chart_style.h) and the C
// library only.
#include "sim/plot.h"

#include "outputs/chart_style.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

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
    // Text is measured on a scratch surface, since the layout (the rows of
    // the legend, the lines of a notice) is needed for the page's height
    // before the page exists.
    cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cr_ = cairo_create(scratch);
    if (!layout_.notice.empty()) {
      noticeLines_ = Wrap(layout_.notice, kNoticeSize, kRight - kLeft);
      height_ = kLegendTop + kNoticeRow * static_cast<double>(noticeLines_.size()) + 30;
    } else {
      LayOutLegend();
    }
    cairo_destroy(cr_);
    cairo_surface_destroy(scratch);
    cr_ = nullptr;
    if (!layout_.notice.empty()) return;
    panelTop_ = kLegendTop + kLegendRow * static_cast<double>(legendRows_) + 8;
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

  Chart::Frame frame() const {
    Chart::Frame f;
    f.width = kWidth;
    f.height = height_;
    f.left = kLeft;
    f.right = kRight;
    f.end = end_;
    f.panelTop = panelTop_;
    f.panelBottom = panelBottom_;
    for (std::size_t i = 0; i < laneTop_.size(); ++i)
      f.lanes.push_back({layout_.lanes[i], laneTop_[i], laneHeight_[i]});
    return f;
  }

  void Paint(cairo_t* cr) {
    cr_ = cr;
    Fill(0, 0, kWidth, height_, Hex(0xffffff));
    Text(kLeft, kTitleY, layout_.title, Hex(0x212529), 17, true, Align::Left);
    if (!layout_.notice.empty()) {
      for (std::size_t i = 0; i < noticeLines_.size(); ++i)
        Text(kLeft, kLegendTop + kNoticeRow * (static_cast<double>(i) + 0.5), noticeLines_[i],
             Hex(0x343a40), kNoticeSize, false, Align::Left);
      return;
    }
    Legend();
    PercentPanel();
    for (std::size_t i = 0; i < layout_.lanes.size(); ++i) Lane(i);
    TimeAxis();
  }

 private:
  enum class Align { Left, Centre, Right };

  static double LaneHeight(const std::string& lane) {
    if (lane == "ADC code") return kAdcHeight;
    if (lane == kFailureLabel) return kBandHeight;
    if (lane == "AC line" || lane == "charging" || lane == "backup flag") return kBandHeight;
    return kEventLane;
  }

  double X(Millis t) const { return Chart::Frame::XOf(t, end_, kLeft, kRight); }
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

  static constexpr double kLegendText = 12, kNoticeSize = 13, kNoticeRow = 20;

  double TextWidth(const std::string& s, double size, bool bold = false) {
    cairo_select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr_, size);
    cairo_text_extents_t e;
    cairo_text_extents(cr_, s.c_str(), &e);
    return e.x_advance;
  }

  // Words into lines no wider than `width`.
  std::vector<std::string> Wrap(const std::string& text, double size, double width) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find(' ', at);
      if (end == std::string::npos) end = text.size();
      const std::string word = text.substr(at, end - at);
      std::string longer = line;
      if (!longer.empty()) longer += ' ';
      longer += word;
      if (!line.empty() && TextWidth(longer, size) > width) {
        lines.push_back(line);
        line = word;
      } else {
        line = longer;
      }
      at = end + 1;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
  }

  // The legend's entries in rows across the page: where each one starts.
  void LayOutLegend() {
    double x = kLeft;
    int row = 0;
    for (const std::string& label : layout_.legend) {
      const double w = 24 + TextWidth(label, kLegendText) + 18;
      if (x > kLeft && x + w - 18 > kRight) {
        x = kLeft;
        ++row;
      }
      legendAt_.push_back({x, row});
      x += w;
    }
    legendRows_ = row + 1;
  }

  // The key of each line on the chart: the percentages' lines, the line
  // through them at each kind of event (with its lane's marker), and the
  // dashed one at a failed expectation (with its cross).
  void Legend() {
    for (std::size_t i = 0; i < layout_.legend.size(); ++i) {
      const std::string& label = layout_.legend[i];
      const double x = legendAt_[i].first;
      const double y = kLegendTop + kLegendRow * (legendAt_[i].second + 0.5);
      if (i == 0) {
        Line(x, y, x + 18, y, kBatteryColor, 3);
      } else if (i == 1) {
        Line(x, y, x + 18, y, kBackupColor, 3);
      } else if (label == kFailureLabel) {
        Line(x + 9, y - 7, x + 9, y + 7, kFailureColor, 1.5, true);
        Cross(x + 9, y, kFailureColor);
      } else {
        for (const auto& k : kKindStyles) {
          if (label != k.label) continue;
          Set(k.color, 0.6);
          cairo_set_line_width(cr_, 1.5);
          cairo_move_to(cr_, x + 9, y - 7);
          cairo_line_to(cr_, x + 9, y + 7);
          cairo_stroke(cr_);
          Triangle(x + 9, y - 6, 10, k.color);
        }
      }
      Text(x + 24, y, label, Hex(0x212529), kLegendText, false, Align::Left);
    }
  }

  // A marker pointing down at x, from `top`, `h` high.
  void Triangle(double x, double top, double h, Rgb c) {
    Set(c);
    cairo_move_to(cr_, x, top + h);
    cairo_line_to(cr_, x - 5, top);
    cairo_line_to(cr_, x + 5, top);
    cairo_close_path(cr_);
    cairo_fill(cr_);
  }
  void Cross(double x, double y, Rgb c) {
    Line(x - 5, y - 5, x + 5, y + 5, c, 2.5);
    Line(x - 5, y + 5, x + 5, y - 5, c, 2.5);
  }

  void Failures(double top, double h) {
    for (Millis at : c_.failures_) {
      const double x = X(at);
      Line(x, panelTop_, x, panelBottom_, kFailureColor, 1.25, true);
      Cross(x, top + h / 2, kFailureColor);
    }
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
    if (label == kFailureLabel) return Failures(top, h);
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
    double lastTick = -1;
    for (const Chart::Marker& m : c_.markers_) {
      if (m.kind != s.kind) continue;
      const double x = X(m.at);
      if (many) {
        // Ticks less than half a unit apart are one on the page: a year of
        // samplings draws a few thousand lines, not hundreds of thousands.
        if (lastTick >= 0 && x - lastTick < 0.5) continue;
        lastTick = x;
        Line(x, top + 2, x, top + h - 2, s.color, 1);
      } else {
        // A guide through the percentages shows what the event did to them.
        Set(s.color, 0.35);
        cairo_set_line_width(cr_, 1);
        cairo_move_to(cr_, x, panelTop_);
        cairo_line_to(cr_, x, panelBottom_);
        cairo_stroke(cr_);
        Triangle(x, top + 1, h - 2, s.color);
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
  std::vector<std::string> noticeLines_;
  std::vector<std::pair<double, int>> legendAt_;  // x and row of each legend entry
  int legendRows_ = 1;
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

void ReleaseFontCachesAtExit() {
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(ReleaseFontCaches); });
}

cairo_status_t WriteToFile(void* closure, const unsigned char* data, unsigned int length) {
  return std::fwrite(data, 1, length, static_cast<std::FILE*>(closure)) == length
             ? CAIRO_STATUS_SUCCESS
             : CAIRO_STATUS_WRITE_ERROR;
}

cairo_status_t AppendToString(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

bool Chart::DrawSvg(const Summary& m, std::string* svg, Frame* frame, std::string* error) const {
  ReleaseFontCachesAtExit();
  Painter painter(*this, m);
  svg->clear();
  cairo_surface_t* surface =
      cairo_svg_surface_create_for_stream(AppendToString, svg, kWidth, painter.height());
  cairo_t* cr = cairo_create(surface);
  painter.Paint(cr);
  cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    svg->clear();
    if (error) *error = std::string("cannot draw the chart: ") + cairo_status_to_string(status);
    return false;
  }
  if (frame) *frame = painter.frame();
  return true;
}

bool Chart::Draw(const Summary& m, const std::string& path, Format format,
                 std::string* error) const {
  ReleaseFontCachesAtExit();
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
                                           static_cast<int>(std::lround(painter.height())));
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

bool Chart::DrawSvg(const Summary&, std::string* svg, Frame*, std::string* error) const {
  svg->clear();
  if (error) *error = "this build has no chart support";
  return false;
}

#endif

}  // namespace sim::plot
