// The chart of a run: the format follows the file's extension and the file
// really is one (its magic bytes, and SVG parses as XML); the time axis is
// labelled in a unit that suits the span; every kind of event drawn gets a
// lane of its own; every line drawn through the percentages has a key and
// every failed expectation a mark; a run without samples says so; and both
// percentage lines stay visible at 0 and 101 %.
#include "sim/plot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <unistd.h>

#if VOLTMON_HAVE_LIBXML2
#include <libxml/parser.h>
#endif
#if VOLTMON_HAVE_CAIRO
#include <cairo.h>
#endif

namespace sim::plot {
namespace {

Sample MakeSample(Millis at, BYTE ac, BYTE flag, BYTE percent, BYTE backup, int call = 2) {
  Sample s;
  s.at = at;
  s.call = call;
  s.ok = true;
  s.status.ACLineStatus = ac;
  s.status.BatteryFlag = flag;
  s.status.BatteryLifePercent = percent;
  s.status.BackupBatteryFlag = backup > 50 ? BATTERY_FLAG_HIGH : BATTERY_FLAG_LOW;
  s.status.BackupBatteryLifePercent = backup;
  return s;
}

Event MakeEvent(Millis at, EventKind kind, std::vector<EventField> fields = {}) {
  Event e;
  e.at = at;
  e.kind = kind;
  e.text = EventKindName(kind);
  e.fields = std::move(fields);
  return e;
}

// ---- formats ------------------------------------------------------------------

struct FormatCase {
  const char* name;
  const char* path;
  bool supported;
  Format format;
};
const FormatCase kFormatCases[] = {
    {"Svg", "day.svg", true, Format::Svg},
    {"Png", "out/day.png", true, Format::Png},
    {"Pdf", "day.pdf", true, Format::Pdf},
    {"UpperCase", "DAY.PNG", true, Format::Png},
    {"MixedCase", "day.Pdf", true, Format::Pdf},
    {"OnlyAnExtension", ".svg", false, Format::Svg},
    {"NoExtension", "day", false, Format::Svg},
    {"OtherImageFormat", "day.jpg", false, Format::Svg},
    {"LongerExtension", "day.svgz", false, Format::Svg},
    {"ExtensionOfTheFolder", "day.png/chart", false, Format::Svg},
    {"Empty", "", false, Format::Svg},
};

class FormatByExtension : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatByExtension, FollowsTheFileName) {
  const FormatCase& c = GetParam();
  Format f = Format::Svg;
  EXPECT_EQ(FormatOf(c.path, &f), c.supported);
  if (c.supported) {
    EXPECT_EQ(f, c.format);
  }
  if (!Available()) return;
  std::string error;
  EXPECT_EQ(PlotFormatSupported(c.path, &error), c.supported);
  if (!c.supported) {
    EXPECT_EQ(error,
              std::string("cannot draw ") + c.path + ": the chart formats are .svg, .png and .pdf");
  }
}
INSTANTIATE_TEST_SUITE_P(Plot, FormatByExtension, ::testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the time axis --------------------------------------------------------------

struct TickCase {
  const char* name;
  Millis span;
  Millis step;
  const char* firstLabels;  // the labels of the first ticks, joined by "|"
};
const TickCase kTickCases[] = {
    {"HalfASecond", 500, 50, "0 ms|50 ms|100 ms"},
    {"TenSeconds", 10 * kSecond, kSecond, "0 s|1 s|2 s"},
    {"TwoMinutes", 2 * kMinute, 15 * kSecond, "0 s|15 s|30 s|45 s|1 min|1 min 15 s|1 min 30 s"},
    {"JustOverThreeMinutes", 3 * kMinute + 1, 30 * kSecond, "0 s|30 s|1 min|1 min 30 s|2 min"},
    {"HalfAnHour", 30 * kMinute, 5 * kMinute, "0 min|5 min|10 min"},
    {"NinetyMinutes", 90 * kMinute, 10 * kMinute, "0 min|10 min|20 min"},
    {"TwoHours", 2 * kHour, 15 * kMinute, "0 min|15 min|30 min|45 min|1 h|1 h 15 min"},
    {"ThreeHours", 3 * kHour, 30 * kMinute, "0 min|30 min|1 h|1 h 30 min|2 h|2 h 30 min|3 h"},
    {"ADay", kDay, 3 * kHour, "0 h|3 h|6 h|9 h|12 h|15 h|18 h|21 h|1 d"},
    {"TwoDays", 2 * kDay, 6 * kHour, "0 h|6 h|12 h|18 h|1 d|1 d 6 h"},
    {"AWeek", 7 * kDay, kDay, "0 d|1 d|2 d|3 d|4 d|5 d|6 d|7 d"},
    {"AMonth", 30 * kDay, 7 * kDay, "0 d|7 d|14 d"},
    {"TheLongestScenario", kMaxScenarioSpan, 60 * kDay, "0 d|60 d|120 d"},
};

class TimeAxis : public ::testing::TestWithParam<TickCase> {};

TEST_P(TimeAxis, SuitsTheSpan) {
  const TickCase& c = GetParam();
  const TimeTicks t = ChooseTimeTicks(c.span);
  EXPECT_EQ(t.step, c.step);
  std::string labels;
  int count = 0;
  for (Millis at = 0; at <= c.span; at += t.step, ++count) {
    const std::string label = TickLabel(at, t);
    // Whole numbers of one unit: no clock notation, no fractions.
    EXPECT_EQ(label.find_first_of(":."), std::string::npos) << label;
    labels += (labels.empty() ? "" : "|") + label;
  }
  EXPECT_EQ(labels.rfind(c.firstLabels, 0), 0u) << labels;
  EXPECT_GE(count, 3) << "too few ticks to read the span by";
  EXPECT_LE(count, 11) << "the labels would crowd";
}
INSTANTIATE_TEST_SUITE_P(Plot, TimeAxis, ::testing::ValuesIn(kTickCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what the chart shows ------------------------------------------------------

TEST(ChartLayout, TitledByTheScenarioWithALanePerKindOfEventDrawn) {
  Chart chart;
  for (Millis t = 0; t < 2 * kHour; t += kMinute)
    chart.OnSample(MakeSample(t, t >= kHour, t >= kHour ? 8 : 1, 90, 101));
  // Many samplings around one plug-in: the plug-in keeps a lane of its own.
  for (Millis t = 0; t < 2 * kHour; t += 101 * kSecond)
    chart.OnEvent(MakeEvent(t, EventKind::Sampling));
  chart.OnEvent(MakeEvent(kHour, EventKind::PlugIn));
  chart.OnEvent(MakeEvent(kHour + 1, EventKind::Backlight));
  chart.OnEvent(MakeEvent(kHour + 2, EventKind::Restart));
  chart.OnEvent(MakeEvent(kHour + 3, EventKind::Input));  // table only
  chart.OnEvent(MakeEvent(kHour + 4, EventKind::Note));   // table only
  Summary m;
  m.scenario = "plot & co.scn";
  m.virtualMs = 2 * kHour;
  const Chart::Layout l = chart.Describe(m);
  EXPECT_EQ(l.title, "plot & co.scn: 2h of device life");
  EXPECT_EQ(l.lanes, (std::vector<std::string>{"AC line", "charging", "backup flag", "plug-in",
                                               "backlight restore", "sampling", "restart"}));
  // The key of every line: the percentages, and the line each kind of event
  // but the samplings (ticks in their lane only) draws through them.
  EXPECT_EQ(l.legend, (std::vector<std::string>{"battery %", "backup battery %", "plug-in",
                                                "backlight restore", "restart"}));
  EXPECT_EQ(l.notice, "");
  // Room above the backup cell's 101 % and below 0 %.
  EXPECT_GT(l.percentTop, 101);
  EXPECT_LT(l.percentBottom, 0);
}

TEST(ChartLayout, OptionalLanesOnlyWithTheirData) {
  Summary m;
  m.scenario = "t.scn";
  m.virtualMs = kMinute;
  {  // Only Ex calls: no backup cell, so no backup flag lane.
    Chart chart;
    chart.OnSample(MakeSample(0, 0, 1, 50, 0, /*call=*/1));
    EXPECT_EQ(chart.Describe(m).lanes, (std::vector<std::string>{"AC line", "charging"}));
  }
  {  // A sampling that names the codec's raw reading adds the ADC lane.
    Chart chart;
    chart.OnSample(MakeSample(0, 0, 1, 50, 40));
    chart.OnEvent(MakeEvent(kSecond, EventKind::Sampling, {{"adc", std::int64_t{300}}}));
    EXPECT_EQ(
        chart.Describe(m).lanes,
        (std::vector<std::string>{"AC line", "charging", "backup flag", "ADC code", "sampling"}));
  }
}

// What the chart marks and names, by what the run had.
struct MarkCase {
  const char* name;
  bool samples;
  std::vector<Event> events;
  std::vector<Expectation> expectations;
  std::vector<std::string> lanes;   // after "AC line", "charging", "backup flag"
  std::vector<std::string> legend;  // after the two percentages
};
void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

class ChartMarks : public ::testing::TestWithParam<MarkCase> {};

TEST_P(ChartMarks, EveryLineHasAKeyAndEveryFailureAMark) {
  const MarkCase& c = GetParam();
  Chart chart;
  if (c.samples)
    for (Millis t = 0; t <= kHour; t += kMinute) chart.OnSample(MakeSample(t, 1, 1, 80, 101));
  for (const Event& e : c.events) chart.OnEvent(e);
  for (const Expectation& x : c.expectations) chart.OnExpectation(x);
  Summary m;
  m.scenario = "t.scn";
  m.virtualMs = kHour;
  const Chart::Layout l = chart.Describe(m);
  std::vector<std::string> lanes = {"AC line", "charging", "backup flag"};
  lanes.insert(lanes.end(), c.lanes.begin(), c.lanes.end());
  std::vector<std::string> legend = {"battery %", "backup battery %"};
  legend.insert(legend.end(), c.legend.begin(), c.legend.end());
  EXPECT_EQ(l.lanes, lanes);
  EXPECT_EQ(l.legend, legend);
}

const Expectation kFailed{20 * kMinute, 7, "expect pct == 50", "== 50", "80", false};
const Expectation kHeld{30 * kMinute, 8, "expect pct == 80", "== 80", "80", true};

INSTANTIATE_TEST_SUITE_P(
    Plot, ChartMarks,
    ::testing::Values(
        MarkCase{"NothingButSamples", true, {}, {}, {}, {}},
        MarkCase{"APassingExpectationIsNotMarked", true, {}, {kHeld}, {}, {}},
        MarkCase{"AFailedExpectation",
                 true,
                 {},
                 {kHeld, kFailed},
                 {"failed expectation"},
                 {"failed expectation"}},
        MarkCase{"SamplingsHaveALaneButNoLine",
                 true,
                 {MakeEvent(kMinute, EventKind::Sampling)},
                 {},
                 {"sampling"},
                 {}},
        MarkCase{"EventsAndAFailureInLaneOrder",
                 true,
                 {MakeEvent(kMinute, EventKind::Error), MakeEvent(2 * kMinute, EventKind::Boot),
                  MakeEvent(3 * kMinute, EventKind::Suspend)},
                 {kFailed},
                 {"boot", "suspend", "error", "failed expectation"},
                 {"boot", "suspend", "error", "failed expectation"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A run without samples has nothing to draw over time: the chart says so
// instead of showing an empty panel over a made-up millisecond.
TEST(ChartLayout, ARunWithoutSamplesSaysSo) {
  Chart chart;
  chart.OnEvent(MakeEvent(0, EventKind::Note));
  chart.OnEvent(MakeEvent(5 * kSecond, EventKind::Boot));
  Summary m;
  m.scenario = "quiet.scn";
  m.virtualMs = 5 * kSecond;
  const Chart::Layout l = chart.Describe(m);
  EXPECT_EQ(l.title, "quiet.scn: no samples");
  EXPECT_EQ(l.notice,
            "The run made no battery status call (no poll), so there is nothing to chart: 2 "
            "events in 5s of device life, which the timeline table, --csv and --json list.");
  EXPECT_TRUE(l.lanes.empty());
  EXPECT_TRUE(l.legend.empty());
  EXPECT_EQ(Chart{}.Describe(Summary{}).title, "scenario: no samples");
}

// ---- the files -----------------------------------------------------------------

class PlotFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/voltmon-sim-plot-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    for (const std::string& f : made_) std::remove(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string Path(const std::string& name) {
    made_.push_back(dir_ + "/" + name);
    return made_.back();
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A day: draining on battery, a plug-in, charging, samplings.
  static void Feed(Sink& sink) {
    for (Millis t = 0; t <= kDay; t += 10 * kMinute) {
      const bool on = t >= 12 * kHour;
      sink.OnSample(MakeSample(t, on, on ? 8 : 1, static_cast<BYTE>(on ? 60 : 100 - t / kHour * 3),
                               static_cast<BYTE>(t < 6 * kHour ? 101 : 40)));
    }
    for (Millis t = 0; t < kDay; t += kHour) sink.OnEvent(MakeEvent(t, EventKind::Sampling));
    sink.OnEvent(MakeEvent(12 * kHour, EventKind::PlugIn));
  }
  std::string dir_;
  std::vector<std::string> made_;
};

TEST_F(PlotFile, EachFormatWritesItsKindOfFile) {
  if (!Available()) GTEST_SKIP() << "this build draws no charts";
  const struct {
    const char* file;
    std::string magic;
  } kCases[] = {
      {"day.svg", "<?xml"},
      {"day.png", "\x89PNG\r\n\x1a\n"},
      {"day.pdf", "%PDF-"},
      {"DAY.PNG", "\x89PNG\r\n\x1a\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    std::string error;
    const std::string path = Path(c.file);
    auto sink = MakePlotSink(path, &error);
    Feed(*sink);
    Summary m;
    m.scenario = "day.scn";
    m.virtualMs = kDay;
    sink->Finish(m);
    ASSERT_EQ(error, "");
    const std::string bytes = Read(path);
    ASSERT_GT(bytes.size(), 1000u);
    EXPECT_EQ(bytes.substr(0, c.magic.size()), c.magic);
  }
  // Each chart went to its own name, through no file left behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"DAY.PNG", "day.pdf", "day.png", "day.svg"}));
#if VOLTMON_HAVE_LIBXML2
  xmlDocPtr doc = xmlReadFile((dir_ + "/day.svg").c_str(), nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  ASSERT_NE(doc, nullptr) << "not well-formed XML";
  EXPECT_STREQ(reinterpret_cast<const char*>(xmlDocGetRootElement(doc)->name), "svg");
  xmlFreeDoc(doc);
#endif
}

TEST_F(PlotFile, ErrorsAreReportedAndNameTheFile) {
  if (!Available()) GTEST_SKIP() << "this build draws no charts";
  const struct {
    const char* name;
    std::string path;
    std::string error;
  } kCases[] = {
      {"MissingFolder", "/nonexistent-folder/x.svg",
       "cannot write the plot /nonexistent-folder/x.svg"},
      {"NotAChartFormat", dir_ + "/x.txt",
       "cannot draw " + dir_ + "/x.txt: the chart formats are .svg, .png and .pdf"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto sink = MakePlotSink(c.path, &error);
    Feed(*sink);
    sink->Finish(Summary{});
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(std::ifstream(c.path).good()) << "nothing is written for a refused chart";
  }
}

#if VOLTMON_HAVE_CAIRO
// The battery at 0 % and the backup cell at 101 % all day: each line must
// show in its own colour, not under the frame or the grid.
TEST_F(PlotFile, BothLinesShowAtTheEndsOfTheScale) {
  const std::string path = Path("ends.png");
  std::string error;
  auto sink = MakePlotSink(path, &error);
  for (Millis t = 0; t <= kHour; t += kMinute) sink->OnSample(MakeSample(t, 0, 4, 0, 101));
  Summary m;
  m.scenario = "ends.scn";
  m.virtualMs = kHour;
  sink->Finish(m);
  ASSERT_EQ(error, "");
  cairo_surface_t* image = cairo_image_surface_create_from_png(path.c_str());
  ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  const int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  // Count, in the middle column, the pixels of each line's colour.
  auto rows = [&](unsigned rgb) {
    int n = 0;
    for (int y = 0; y < h; ++y) {
      const auto* px = reinterpret_cast<const std::uint32_t*>(data + y * stride) + w / 2;
      if ((*px & 0xFFFFFF) == rgb) ++n;
    }
    return n;
  };
  EXPECT_GE(rows(0x1d3557), 1) << "the battery line at 0 % is hidden";
  EXPECT_GE(rows(0xe9a820), 2) << "the backup line at 101 % is hidden";
  cairo_surface_destroy(image);
}

// The pixels of a colour in the columns around x (of kWidth), below the
// title and the legend, and the image's height.
int ColourAround(const std::string& path, double x, unsigned rgb, int* height = nullptr) {
  cairo_surface_t* image = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) return -1;
  const int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  int n = 0;
  for (int y = 80; y < h; ++y)
    for (int dx = -6; dx <= 6; ++dx) {
      const int col = static_cast<int>(x) + dx;
      if (col < 0 || col >= w) continue;
      const auto* px = reinterpret_cast<const std::uint32_t*>(data + y * stride) + col;
      if ((*px & 0xFFFFFF) == rgb) ++n;
    }
  if (height) *height = h;
  cairo_surface_destroy(image);
  return n;
}

// A failed expectation is drawn at its time (a cross in its lane and a
// dashed line through the percentages), and nowhere else.
TEST_F(PlotFile, AFailedExpectationIsMarkedAtItsTime) {
  const std::string path = Path("fail.png");
  std::string error;
  auto sink = MakePlotSink(path, &error);
  for (Millis t = 0; t <= kHour; t += kMinute) sink->OnSample(MakeSample(t, 1, 1, 80, 101));
  sink->OnExpectation(Expectation{kHour / 2, 7, "expect pct == 50", "== 50", "80", false});
  Summary m;
  m.scenario = "fail.scn";
  m.virtualMs = kHour;
  sink->Finish(m);
  ASSERT_EQ(error, "");
  const double middle = (140.0 + 1170.0) / 2;  // the half hour, between the panel's edges
  EXPECT_GE(ColourAround(path, middle, 0xff0054), 10) << "no mark at the failure";
  EXPECT_EQ(ColourAround(path, 140.0 + (1170.0 - 140.0) / 4, 0xff0054), 0)
      << "a mark where nothing failed";
}

TEST_F(PlotFile, ARunWithoutSamplesDrawsItsNoticeOnly) {
  const std::string path = Path("none.png");
  std::string error;
  auto sink = MakePlotSink(path, &error);
  sink->OnEvent(MakeEvent(0, EventKind::Note));
  Summary m;
  m.scenario = "none.scn";
  sink->Finish(m);
  ASSERT_EQ(error, "");
  int height = 0;
  EXPECT_EQ(ColourAround(path, 600, 0xf8f9fa, &height), 0) << "an empty percentage panel";
  EXPECT_LT(height, 200) << "a page for a notice, not a chart";
}
#endif

}  // namespace
}  // namespace sim::plot
