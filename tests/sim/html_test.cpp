// The HTML report (MakeHtmlSink) fed by hand: text from outside the program
// never becomes markup, every link has its target, repeats fold, the log
// stays bounded, the same records give the same page whatever ids the
// chart library counted, and wall-clock figures sit only where a
// comparison can leave them out.  What a browser shows of it is checked by
// tools/html_browser.py in headless Chromium.
#include "sim/plot.h"
#include "sim/timeline.h"

#include "capture.h"

#include <gtest/gtest.h>

#if VOLTMON_HAVE_LIBXML2
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#endif

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace sim {
namespace {

Sample Polled(Millis at, BYTE percent) {
  Sample s;
  s.at = at;
  s.ok = true;
  s.status.ACLineStatus = 1;
  s.status.BatteryFlag = BATTERY_FLAG_HIGH;
  s.status.BatteryLifePercent = percent;
  s.status.BackupBatteryFlag = BATTERY_FLAG_HIGH;
  s.status.BackupBatteryLifePercent = 101;
  return s;
}

Event Ev(Millis at, EventKind kind, std::string text, bool expected = false) {
  Event e;
  e.at = at;
  e.kind = kind;
  e.text = std::move(text);
  e.expected = expected;
  return e;
}

Expectation Failed(Millis at, int line, std::string text, std::string actual) {
  Expectation x;
  x.at = at;
  x.line = line;
  x.text = std::move(text);
  x.expected = "BatteryLifePercent == 50";
  x.actual = std::move(actual);
  x.passed = false;
  x.checks = x.failedChecks = 1;
  return x;
}

constexpr const char* kInjection = "</script><img src=x onerror=alert(1)>";

// One run, fed as the runner feeds a sink, and the page of the invocation.
struct Run {
  std::string scenario = "run.scn";
  std::function<void(Sink&)> records;
  double wallSeconds = 0.25;
};

std::string Page(const std::vector<Run>& runs) {
  Capture c;
  auto sink = MakeHtmlSink(c.file(), "1.2.3", 1);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    sink->OnRunStart(
        RunStart{runs[i].scenario, static_cast<int>(i), static_cast<int>(runs.size())});
    if (runs[i].records) runs[i].records(*sink);
    Summary m;
    m.scenario = runs[i].scenario;
    m.virtualMs = 60000;
    m.wallSeconds = runs[i].wallSeconds;
    sink->Finish(m);
  }
  sink->Close();
  return c.Text();
}

// A failing run with text from outside that is made to break a page.
void Hostile(Sink& s) {
  for (Millis t = 0; t <= 40000; t += 1000) s.OnSample(Polled(t, 100));
  s.OnEvent(Ev(1000, EventKind::Note,
               std::string(kInjection) + " \"q\" 'a' & \x01\x7f\r\xc2\x85\xef\xbf\xbe \xff end"));
  for (Millis t = 2000; t < 5000; t += 1000)
    s.OnEvent(Ev(t, EventKind::Error, "resume: the device is not suspended (line 7)"));
  s.OnExpectation(Failed(25000, 8, std::string("expect note \"") + kInjection + "\"", "none"));
  s.OnExpectation(Failed(30000, 10, "expect pct == 50", "100"));
}

std::size_t Occurrences(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

std::set<std::string> Matches(const std::string& s, const std::regex& re) {
  std::set<std::string> out;
  for (std::sregex_iterator it(s.begin(), s.end(), re), end; it != end; ++it)
    out.insert((*it)[1].str());
  return out;
}

TEST(HtmlOutput, TextFromOutsideNeverBecomesMarkup) {
  const std::string page = Page({{std::string("a<b>\"&'.scn"), Hostile}});
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(Occurrences(page, "<script"), 1u);
  EXPECT_EQ(Occurrences(page, "</script>"), 1u);
  EXPECT_NE(page.find("&lt;/script&gt;&lt;img src=x onerror=alert(1)&gt; &quot;q&quot; "
                      "&#39;a&#39; &amp; \\x01\\x7f\\r\\u0085\\ufffe \\xff end"),
            std::string::npos)
      << "the note, as the other outputs escape it";
  EXPECT_NE(page.find("<span class=\"name\">a&lt;b&gt;&quot;&amp;&#39;.scn</span>"),
            std::string::npos);
  EXPECT_NE(page.find("<title>voltmon-sim: a&lt;b&gt;&quot;&amp;&#39;.scn failed</title>"),
            std::string::npos);
}

#if VOLTMON_HAVE_LIBXML2
// The page is well-formed XML too, so every element closes and every text
// is escaped where a parser of either kind reads it as text.
TEST(HtmlOutput, ThePageIsWellFormedAndItsTextIsText) {
  const std::string page = Page({{std::string("n") + kInjection + ".scn", Hostile}});
  xmlDocPtr doc = xmlReadMemory(page.data(), static_cast<int>(page.size()), "page.html", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  ASSERT_NE(doc, nullptr) << "not well-formed";
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
  auto count = [&](const char* xpath) {
    xmlXPathObjectPtr r = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath), ctx);
    const int n = r && r->nodesetval ? r->nodesetval->nodeNr : -1;
    xmlXPathFreeObject(r);
    return n;
  };
  EXPECT_EQ(count("//*[local-name()='img']"), 0);
  EXPECT_EQ(count("//*[local-name()='script']"), 1);
  EXPECT_EQ(count("//@*[starts-with(local-name(), 'on')]"), 0);
  EXPECT_EQ(count("//*[local-name()='section']"), 1);
  EXPECT_EQ(count("//*[local-name()='tr'][@data-kind='note']"
                  "[contains(., '</script><img src=x onerror=alert(1)>')]"),
            1);
  xmlXPathFreeContext(ctx);
  xmlFreeDoc(doc);
}
#endif

// Each failure links to its row in the log and, where the chart marks it,
// to its mark; every link of the page has its target, and no id is used
// twice, however many scenarios share the page.
TEST(HtmlOutput, EveryLinkHasItsTargetAndNoIdIsTwice) {
  const std::string page = Page({{"a.scn", Hostile}, {"b.scn", Hostile}});
  const std::regex id("\\sid=\"([^\"]+)\""), href("href=\"#([^\"]+)\"");
  std::vector<std::string> all;
  for (std::sregex_iterator it(page.begin(), page.end(), id), end; it != end; ++it)
    all.push_back((*it)[1].str());
  const std::set<std::string> ids(all.begin(), all.end());
  EXPECT_EQ(ids.size(), all.size()) << "an id is used twice";
  for (const std::string& target : Matches(page, href))
    EXPECT_TRUE(ids.count(target)) << "#" << target << " has no target";
  for (const char* s : {"s1", "s2"}) {
    const std::string p = s;
    EXPECT_TRUE(ids.count(p + "-x8-0")) << "the failure's row in the log";
    EXPECT_NE(page.find("href=\"#" + p + "-x8-0\">in the log</a>"), std::string::npos);
    if (plot::Available()) {
      EXPECT_TRUE(ids.count(p + "-m8-0")) << "the failure's mark on the chart";
      EXPECT_NE(page.find("<a href=\"#" + p + "-m8-0\" title=\"on the chart\">00:00:25.000</a>"),
                std::string::npos);
      EXPECT_NE(page.find("<a class=\"mark\" id=\"" + p + "-m8-0\" href=\"#" + p + "-x8-0\">"),
                std::string::npos);
      EXPECT_TRUE(ids.count(p + "-ce1")) << "the unexpected error's mark";
    }
  }
}

// A run that polled nothing has no lanes to mark: its failures link to
// the log alone, and the chart says why it shows nothing.
TEST(HtmlOutput, WithoutSamplesTheFailuresLinkToTheLogAlone) {
  const std::string page = Page({{"quiet.scn", [](Sink& s) {
                                    s.OnEvent(Ev(0, EventKind::Boot, "booting"));
                                    s.OnExpectation(Failed(5000, 3, "expect pct == 50", "none"));
                                  }}});
  EXPECT_NE(page.find("href=\"#s1-x3-0\">in the log</a>"), std::string::npos);
  EXPECT_EQ(page.find("href=\"#s1-m3-0\""), std::string::npos);
  if (plot::Available())
    EXPECT_NE(page.find("The run made no battery status call"), std::string::npos);
  else
    EXPECT_NE(page.find("No chart: this build has no chart support"), std::string::npos);
}

// Samplings that read alike fold into the first one's row, as the table
// leaves them out; an error folded by the run is its own row.
TEST(HtmlOutput, SamplingsAlikeFoldIntoOneRow) {
  const std::string page = Page(
      {{"s.scn", [](Sink& s) {
          for (Millis t = 0; t < 5; ++t)
            s.OnEvent(Ev(t * 101000, EventKind::Sampling, "codec reads 584; backup 101% high"));
          s.OnEvent(Ev(600000, EventKind::Sampling, "codec reads 540; backup 50% high"));
        }}});
  EXPECT_EQ(Occurrences(page, "data-kind=\"sampling\""), 2u);
  EXPECT_NE(page.find("codec reads 584; backup 101% high <span class=\"alike\">(and 4 more "
                      "alike, the last at 00:06:44.000)</span>"),
            std::string::npos);
}

// A week of events does not make a page no browser opens: past the limit
// the log counts what it leaves out, and errors and failures keep rows.
TEST(HtmlOutput, TheLogIsBoundedButKeepsErrorsAndFailures) {
  const std::string page =
      Page({{"long.scn", [](Sink& s) {
               for (Millis t = 0; t < 5010; ++t)
                 s.OnEvent(Ev(t * 1000, EventKind::Input, "input " + std::to_string(t)));
               s.OnEvent(Ev(6000000, EventKind::Error, "late error"));
               s.OnExpectation(Failed(6000000, 4, "expect pct == 50", "1"));
             }}});
  EXPECT_NE(page.find("input 4999<"), std::string::npos);
  EXPECT_EQ(page.find("input 5000<"), std::string::npos);
  EXPECT_NE(page.find("10 more events after the first 5000 rows are not listed here"),
            std::string::npos);
  EXPECT_NE(page.find("late error"), std::string::npos);
  EXPECT_NE(page.find("id=\"s1-x4-0\""), std::string::npos);
}

// A line that fails again and again links its first twenty reports, and
// counts the rest, as JUnit lists them.
TEST(HtmlOutput, TheFirstTwentyFailuresOfALineAreLinked) {
  const std::string page =
      Page({{"f.scn", [](Sink& s) {
               for (Millis t = 0; t < 25; ++t)
                 s.OnExpectation(Failed(t * 1000, 6, "expect pct == 50", "100"));
             }}});
  EXPECT_NE(page.find("id=\"s1-x6-19\""), std::string::npos);
  EXPECT_EQ(page.find("id=\"s1-x6-20\""), std::string::npos);
  EXPECT_NE(page.find("<li class=\"more\">and 5 more reports</li>"), std::string::npos);
}

// The page follows from the records alone: the same records give the same
// bytes, and wall-clock figures differ only inside <span class="wall">.
// The totals of an invocation that ran nothing (an empty shard) name its
// seed, as the program's last line does; with runs, the last run's.
TEST(HtmlOutput, TheTotalsNameTheInvocationsSeedWhenNothingRan) {
  Capture c;
  auto sink = MakeHtmlSink(c.file(), "1.2.3", 7);
  sink->Close();
  EXPECT_NE(c.Text().find("0 scenarios: 0 passed, 0 failed (expectations 0 passed, 0 failed; "
                          "errors 0, 0 not expected; seed 7;"),
            std::string::npos)
      << c.Text();
}

TEST(HtmlOutput, SameRecordsSamePageWallClockApart) {
  const std::string a = Page({{"a.scn", Hostile, 0.25}, {"b.scn", Hostile, 1.5}});
  const std::string b = Page({{"a.scn", Hostile, 0.25}, {"b.scn", Hostile, 1.5}});
  const std::string c = Page({{"a.scn", Hostile, 9.75}, {"b.scn", Hostile, 0.125}});
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  const std::regex wall("<span class=\"wall\">[^<]*</span>");
  EXPECT_EQ(std::regex_replace(a, wall, "W"), std::regex_replace(c, wall, "W"));
}

// The chart's SVG is drawn with ids the library counts across the process;
// the page renames them per scenario, so a chart drawn later reads the same.
TEST(HtmlOutput, ChartIdsArePerScenarioNotPerProcess) {
  if (!plot::Available()) GTEST_SKIP() << "this build draws no charts";
  const std::string first = Page({{"a.scn", Hostile}});
  const std::string again = Page({{"a.scn", Hostile}});
  EXPECT_EQ(first, again);
  EXPECT_NE(first.find("id=\"s1-g1\""), std::string::npos);
  EXPECT_EQ(first.find("id=\"surface"), std::string::npos);
  EXPECT_EQ(first.find("<?xml"), std::string::npos);
  EXPECT_EQ(first.find("width=\"1200pt\""), std::string::npos) << "the page sizes the chart";
  EXPECT_NE(first.find("viewBox=\"0 0 1200 "), std::string::npos);
  const std::regex ref("(?:xlink:href=\"#|url\\(#)([^\")]+)");
  for (const std::string& r : Matches(first, ref))
    EXPECT_EQ(r.rfind("s1-", 0), 0u) << r << " points outside the scenario's ids";
}

// The frame the chart reports is where it drew: the failed expectations'
// lane holds the failure's time between the run's start and end.
TEST(ChartFrame, TheLaneOfTheFailuresAndTheTimeAcross) {
  if (!plot::Available()) GTEST_SKIP() << "this build draws no charts";
  plot::Chart chart;
  for (Millis t = 0; t <= 40000; t += 1000) chart.OnSample(Polled(t, 100));
  chart.OnExpectation(Failed(20000, 4, "expect pct == 50", "100"));
  Summary m;
  m.scenario = "f.scn";
  m.virtualMs = 40000;
  std::string svg, error;
  plot::Chart::Frame frame;
  ASSERT_TRUE(chart.DrawSvg(m, &svg, &frame, &error)) << error;
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  const auto* lane = frame.LaneOf("failed expectation");
  ASSERT_NE(lane, nullptr);
  EXPECT_GT(lane->top, frame.panelBottom);
  EXPECT_LT(lane->top + lane->height, frame.height);
  EXPECT_DOUBLE_EQ(frame.X(0), frame.left);
  EXPECT_DOUBLE_EQ(frame.X(40000), frame.right);
  EXPECT_DOUBLE_EQ(frame.X(20000), (frame.left + frame.right) / 2);
  EXPECT_EQ(frame.LaneOf("restart"), nullptr);
}

}  // namespace
}  // namespace sim
