// The CI reports, fed by hand: JUnit XML validates against the JUnit schema
// that CI tools read, with a suite per scenario, a case per expectation line
// and the failures' line, time, expected and actual value; TAP has its
// version, consecutive points, YAML diagnostics and a plan that matches.
#include "sim/timeline.h"

#include "capture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#if VOLTMON_HAVE_LIBXML2
#include "xml_check.h"

#include <libxml/xpath.h>
#endif

namespace sim {
namespace {

// A TAP test point, "ok 3 - text" or "not ok 3 - text": its status, number
// and description.  (Parsed by hand: GCC's ASan build warns inside the
// standard library's regex compiler.)
struct Point {
  std::string status;
  unsigned long number = 0;
  std::string text;
};
bool ParsePoint(const std::string& line, Point* p) {
  std::size_t at = 0;
  if (line.rfind("not ok ", 0) == 0) {
    p->status = "not ok";
    at = 7;
  } else if (line.rfind("ok ", 0) == 0) {
    p->status = "ok";
    at = 3;
  } else {
    return false;
  }
  const std::size_t digits = line.find_first_not_of("0123456789", at);
  if (digits == at || digits == std::string::npos || line.compare(digits, 3, " - ") != 0)
    return false;
  p->number = std::stoul(line.substr(at, digits - at));
  p->text = line.substr(digits + 3);
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

Expectation Check(Millis at, int line, bool passed, const char* actual = "57") {
  return Expectation{at,
                     line,
                     line == 7 ? "expect pct >= 50" : "expect bkp% in 40..60",
                     line == 7 ? ">= 50" : "in 40..60",
                     actual,
                     passed};
}

// Two scenarios: the first has a line that always holds, a line that fails
// twice out of three checks, and an error it expected; the second has no
// expectations but an error it did not expect, in text that XML cannot carry
// as it is.
void FeedTwoRuns(Sink& sink) {
  sink.OnRunStart(RunStart{"scenarios/drain.scn", 0, 2});
  for (Millis t = 1000; t <= 3000; t += 1000) {
    sink.OnExpectation(Check(t, 7, true));
    sink.OnExpectation(Check(t, 8, t == 2000, t == 1000 ? "101" : "39"));
  }
  sink.OnEvent(Event{1500, EventKind::Error, "ReadFile failed, error 5", {}, true});
  Summary a;
  a.scenario = "scenarios/drain.scn";
  a.wallSeconds = 0.25;
  a.errors = 1;
  a.expectationsPassed = 4;
  a.expectationsFailed = 2;
  a.seed = 7;
  sink.Finish(a);

  sink.OnRunStart(RunStart{"odd <&> \"name\".scn", 1, 2});
  sink.OnEvent(
      Event{kHour, EventKind::Error, "voltmon.dll <did not> load & \x01 \xff#1", {}, false});
  Summary b;
  b.scenario = "odd <&> \"name\".scn";
  b.errors = b.unexpectedErrors = 1;
  sink.Finish(b);
  sink.Close();
}

#if VOLTMON_HAVE_LIBXML2
// The value of an XPath expression over the document, as a string.
std::string XPath(const std::string& xml, const char* expr) {
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "r.xml", nullptr, 0);
  if (!doc) return "<not XML>";
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
  xmlXPathObjectPtr obj = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr), ctx);
  std::string out;
  if (obj) {
    xmlChar* s = xmlXPathCastToString(obj);
    out = reinterpret_cast<const char*>(s);
    xmlFree(s);
    xmlXPathFreeObject(obj);
  }
  xmlXPathFreeContext(ctx);
  xmlFreeDoc(doc);
  return out;
}
#endif

TEST(JunitOutput, ValidatesAndReportsEachExpectationLineAndTheRun) {
#if !VOLTMON_HAVE_LIBXML2
  GTEST_SKIP() << "libxml2 is not available to this build";
#else
  Capture c;
  auto sink = MakeJunitSink(c.file());
  FeedTwoRuns(*sink);
  const std::string xml = c.Text();
  EXPECT_EQ(xmlcheck::Validate(xml, VOLTMON_JUNIT_XSD), "") << xml;

  struct Want {
    const char* xpath;
    const char* value;
  };
  const Want wants[] = {
      {"string(/testsuites/@tests)", "4"},
      {"string(/testsuites/@failures)", "1"},
      {"string(/testsuites/@errors)", "1"},
      {"count(/testsuites/testsuite)", "2"},
      {"string(/testsuites/testsuite[1]/@name)", "scenarios/drain.scn"},
      {"string(/testsuites/testsuite[1]/@tests)", "3"},
      {"string(/testsuites/testsuite[1]/@time)", "0.250"},
      {"string(/testsuites/testsuite[1]/properties/property[@name='seed']/@value)", "7"},
      {"string(/testsuites/testsuite[1]/testcase[1]/@name)", "line 7: expect pct >= 50"},
      {"string(/testsuites/testsuite[1]/testcase[1]/@classname)", "scenarios.drain"},
      {"count(/testsuites/testsuite[1]/testcase[1]/*)", "0"},
      {"string(/testsuites/testsuite[1]/testcase[2]/@line)", "8"},
      {"string(/testsuites/testsuite[1]/testcase[2]/failure/@message)",
       "00:00:01.000: expected in 40..60, found 101 (2 of 3 checks failed)"},
      {"string(/testsuites/testsuite[1]/testcase[2]/failure)",
       "scenarios/drain.scn:8: at 00:00:01.000: expected in 40..60, found 101\n"
       "scenarios/drain.scn:8: at 00:00:03.000: expected in 40..60, found 39\n"},
      {"count(/testsuites/testsuite[1]/testcase[3]/*)", "0"},  // the expected error passes
      {"string(/testsuites/testsuite[2]/@name)", "odd <&> \"name\".scn"},
      {"string(/testsuites/testsuite[2]/@errors)", "1"},
      {"string(/testsuites/testsuite[2]/testcase/@name)", "run without unexpected errors"},
      {"string(/testsuites/testsuite[2]/testcase/error)",
       "01:00:00.000: voltmon.dll <did not> load & \\x01 \\xff#1\n"},
  };
  for (const Want& w : wants) EXPECT_EQ(XPath(xml, w.xpath), w.value) << w.xpath;
#endif
}

TEST(JunitOutput, ManyFailuresOfOneLineAreCountedNotAllListed) {
#if !VOLTMON_HAVE_LIBXML2
  GTEST_SKIP() << "libxml2 is not available to this build";
#else
  Capture c;
  auto sink = MakeJunitSink(c.file());
  sink->OnRunStart(RunStart{"week.scn", 0, 1});
  for (Millis t = 0; t < 1000 * kSecond; t += kSecond) sink->OnExpectation(Check(t, 8, false));
  sink->Finish(Summary{});
  sink->Close();
  const std::string xml = c.Text();
  EXPECT_EQ(xmlcheck::Validate(xml, VOLTMON_JUNIT_XSD), "");
  const std::string body = XPath(xml, "string(//failure)");
  EXPECT_NE(body.find("... and 980 more reports"), std::string::npos) << body;
  EXPECT_NE(XPath(xml, "string(//failure/@message)").find("(1000 of 1000 checks failed)"),
            std::string::npos);
  EXPECT_EQ(XPath(xml, "string(/testsuites/@failures)"), "1") << "one line, one test";
#endif
}

// Whatever a scenario's text holds, the report is well-formed XML 1.0 and
// reads back as the other outputs show that text.
struct XmlTextCase {
  const char* name;
  std::string text;
  std::string attribute;  // as an attribute reads back
  std::string content;    // as character data reads back
};
void PrintTo(const XmlTextCase& c, std::ostream* os) { *os << c.name; }
const XmlTextCase kXmlTexts[] = {
    {"Noncharacters", "a\xef\xbf\xbe\xef\xbf\xbf" "b", "a\\ufffe\\uffffb", "a\\ufffe\\uffffb"},
    {"AsciiControls", "a\x01\x1b\x7f", "a\\x01\\x1b\x7f", "a\\x01\\x1b\x7f"},
    {"LineBreaksKept", "a\tb\nc\rd", "a\tb\nc\rd", "a\tb\nc\rd"},
    {"NotUtf8", "caf\xe9 \xed\xa0\x80", "caf\\xe9 \\xed\\xa0\\x80", "caf\\xe9 \\xed\\xa0\\x80"},
    {"Markup", "<a href=\"x\">&amp;'</a>", "<a href=\"x\">&amp;'</a>", "<a href=\"x\">&amp;'</a>"},
};

class JunitText : public ::testing::TestWithParam<XmlTextCase> {};

TEST_P(JunitText, IsWellFormedAndReadsBack) {
#if !VOLTMON_HAVE_LIBXML2
  GTEST_SKIP() << "libxml2 is not available to this build";
#else
  const XmlTextCase& t = GetParam();
  Capture c;
  auto sink = MakeJunitSink(c.file());
  sink->OnRunStart(RunStart{t.text, 0, 1});
  sink->OnExpectation(Expectation{1000, 3, t.text, "x", t.text, false});
  sink->OnEvent(Event{2000, EventKind::Error, t.text, {}, false});
  sink->Finish(Summary{});
  sink->Close();
  const std::string xml = c.Text();
  ASSERT_EQ(xmlcheck::Validate(xml, VOLTMON_JUNIT_XSD), "") << xml;
  EXPECT_EQ(XPath(xml, "string(//testsuite/@name)"), t.attribute);
  EXPECT_EQ(XPath(xml, "string(//testcase[1]/@name)"), "line 3: " + t.attribute);
  EXPECT_EQ(XPath(xml, "string(//failure/@message)"), "00:00:01.000: expected x, found " + t.attribute);
  EXPECT_EQ(XPath(xml, "string(//error)"), "00:00:02.000: " + t.content + "\n");
#endif
}
INSTANTIATE_TEST_SUITE_P(Table, JunitText, ::testing::ValuesIn(kXmlTexts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TapOutput, PointsPerLineAndRunWithDiagnosticsAndAMatchingPlan) {
  Capture c;
  auto sink = MakeTapSink(c.file());
  FeedTwoRuns(*sink);
  std::vector<std::string> lines;
  std::istringstream in(c.Text());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "TAP version 13");
  EXPECT_EQ(lines.back(), "1..4");

  // Every line is a point, the start or end of a YAML block, a line inside
  // one, or the version and plan; points count up from 1.
  std::vector<std::string> points;
  bool inYaml = false;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string& l = lines[i];
    Point point;
    if (inYaml) {
      if (l == "  ...") {
        inYaml = false;
      } else {
        EXPECT_EQ(l.rfind("  ", 0), 0u) << l;
      }
    } else if (l == "  ---") {
      inYaml = true;
      EXPECT_EQ(points.back().rfind("not ok", 0), 0u) << "diagnostics follow failures only";
    } else if (ParsePoint(l, &point)) {
      EXPECT_EQ(point.number, points.size() + 1) << l;
      points.push_back(point.status + " - " + point.text);
    } else {
      ADD_FAILURE() << "not TAP: " << l;
    }
  }
  EXPECT_FALSE(inYaml);
  const std::vector<std::string> want = {
      "ok - scenarios/drain.scn: line 7: expect pct >= 50",
      "not ok - scenarios/drain.scn: line 8: expect bkp% in 40..60",
      "ok - scenarios/drain.scn: no unexpected errors",
      "not ok - odd <&> \"name\".scn: no unexpected errors",
  };
  EXPECT_EQ(points, want);
  const std::string text = c.Text();
  EXPECT_NE(text.find("not ok 2 - scenarios/drain.scn: line 8: expect bkp% in 40..60\n"
                      "  ---\n"
                      "  message: \"00:00:01.000: expected in 40..60, found 101 (2 of 3 checks "
                      "failed)\"\n"
                      "  severity: fail\n"
                      "  file: \"scenarios/drain.scn\"\n"
                      "  line: 8\n  at: \"00:00:01.000\"\n  expected: \"in 40..60\"\n"
                      "  found: \"101\"\n  checks: 3\n  failures: 2\n"
                      "  failed:\n"
                      "    - at: \"00:00:01.000\"\n      found: \"101\"\n"
                      "    - at: \"00:00:03.000\"\n      found: \"39\"\n"
                      "  ...\n"),
            std::string::npos)
      << text;
  // The errors are a list of mappings (a bare string item that holds ": "
  // stops TAP::Parser's YAML reader), their text Printable, so no control
  // character and no byte that is not UTF-8 reaches the harness.
  EXPECT_NE(text.find("not ok 4 - odd <&> \"name\".scn: no unexpected errors\n"
                      "  ---\n"
                      "  message: \"1 error the scenario did not expect\"\n"
                      "  severity: fail\n"
                      "  count: 1\n"
                      "  errors:\n"
                      "    - at: \"01:00:00.000\"\n"
                      "      text: \"voltmon.dll <did not> load & \\\\x01 \\\\xff#1\"\n"
                      "  ...\n"),
            std::string::npos)
      << text;
}

// A description carries no '#' (TAP::Parser takes an unescaped "# TODO" or
// "# SKIP" for a directive, and TAP 13 readers such as tap.py any '#'), no
// line break and no control character; the YAML block has the text.
#define FW "\xef\xbc\x83"  // U+FF03 FULLWIDTH NUMBER SIGN, which stands for '#'
struct DescriptionCase {
  const char* name;
  const char* scenario;
  const char* expectation;
  const char* description;
};
void PrintTo(const DescriptionCase& c, std::ostream* os) { *os << c.name; }
const DescriptionCase kDescriptions[] = {
    {"Hash", "a#b.scn", "expect samplings == 1", "a" FW "b.scn: line 3: expect samplings == 1"},
    {"TodoDirective", "y # TODO.scn", "expect pct == 99",
     "y " FW " TODO.scn: line 3: expect pct == 99"},
    {"EscapedHashTodo", "y \\# TODO.scn", "expect pct == 99",
     "y \\" FW " TODO.scn: line 3: expect pct == 99"},
    {"DoubleBackslashSkip", "y \\\\# skip.scn", "expect pct == 99",
     "y \\\\" FW " skip.scn: line 3: expect pct == 99"},
    {"SkipInTheExpectation", "t.scn", "expect note \"# SKIP\"",
     "t.scn: line 3: expect note \"" FW " SKIP\""},
    {"LineBreak", "t.scn", "expect note \"a\nok 9\"", "t.scn: line 3: expect note \"a\\nok 9\""},
    {"Escape", "t\x1b[31m.scn", "expect pct == 1", "t\\x1b[31m.scn: line 3: expect pct == 1"},
    {"NotUtf8", "t\xff.scn", "expect pct == 1", "t\\xff.scn: line 3: expect pct == 1"},
};

class TapDescription : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(TapDescription, CannotBecomeADirectiveNorBreakTheLine) {
  const DescriptionCase& d = GetParam();
  Capture c;
  auto sink = MakeTapSink(c.file());
  sink->OnRunStart(RunStart{d.scenario, 0, 1});
  sink->OnExpectation(Expectation{0, 3, d.expectation, "x", "y", false});
  sink->Finish(Summary{});
  sink->Close();
  const std::string text = c.Text();
  EXPECT_NE(text.find(std::string("\nnot ok 1 - ") + d.description + "\n  ---\n"),
            std::string::npos)
      << text;
  for (const std::string& l : Lines(text)) {
    Point p;
    if (!ParsePoint(l, &p)) continue;
    EXPECT_EQ(p.text.find('#'), std::string::npos) << l;
    for (char ch : p.text) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << l;
  }
}

#undef FW

INSTANTIATE_TEST_SUITE_P(Table, TapDescription, ::testing::ValuesIn(kDescriptions),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim
