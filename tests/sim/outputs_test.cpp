// The outputs of a run for people and spreadsheets, fed by hand: the table
// shows changes, events and failed expectations only, CSV rows all have the
// header's fields, and thinning keeps what it promises.  The chart has tests
// of its own (plot_test.cpp).
#include "sim/timeline.h"

#include "capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <ostream>
#include <string>
#include <unistd.h>

#if VOLTMON_HAVE_LIBXML2
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#endif

namespace sim {
namespace {

Sample MakeSample(Millis at, BYTE ac, BYTE flag, BYTE percent, BYTE backup) {
  Sample s;
  s.at = at;
  s.ok = true;
  s.status.ACLineStatus = ac;
  s.status.BatteryFlag = flag;
  s.status.BatteryLifePercent = percent;
  s.status.BackupBatteryFlag = backup ? BATTERY_FLAG_HIGH : 0;
  s.status.BackupBatteryLifePercent = backup;
  s.status.BatteryVoltage = percent / 25;
  s.status.BatteryChemistry = BATTERY_CHEMISTRY_LION;
  s.lifetimeOk = true;
  s.lastChange = SYSTEMTIME{2026, 1, 4, 1, 0, 0, static_cast<WORD>(at / 1000 % 60), 0};
  s.usage = static_cast<DWORD>(at);
  return s;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A short run: warm-up zeros, then the same values for a while, a plug-in, a
// change, and a failed call.
void Feed(Sink& sink) {
  sink.OnRunStart(RunStart{"runs, 1.scn", 0, 1});
  for (Millis t = 0; t < 5000; t += 1000) sink.OnSample(MakeSample(t, 0, 0, 0, 0));
  for (Millis t = 5000; t < 10000; t += 1000) sink.OnSample(MakeSample(t, 0, 1, 100, 101));
  sink.OnEvent(Event{10000, EventKind::PlugIn, "external power connected, \"AC\"", {}, false});
  sink.OnSample(MakeSample(11000, 1, 8, 100, 101));
  Sample failed;
  failed.at = 12000;
  failed.error = 31;
  sink.OnSample(failed);
  Summary m;
  m.scenario = "runs, 1.scn";
  m.virtualMs = 12000;
  sink.Finish(m);
}

TEST(TableOutput, RowsOnlyForVisibleChangesAndEvents) {
  Capture c;
  auto sink = MakeTableSink(c.file());
  Feed(*sink);
  auto lines = Lines(c.Text());
  ASSERT_EQ(lines.size(), 6u) << c.Text();
  EXPECT_EQ(lines[0].rfind("time", 0), 0u);
  EXPECT_EQ(
      lines[1],
      "00:00:00.000     off  -       0  0  -        0  2026-01-01 00:00:00    0:00:00    0:00:00");
  EXPECT_EQ(
      lines[2],
      "00:00:05.000     off  high  100  4  high   101  2026-01-01 00:00:05    0:00:05    0:00:00");
  EXPECT_EQ(lines[3], "00:00:10.000     * plug-in: external power connected, \"AC\"");
  EXPECT_EQ(lines[4].substr(0, 40), "00:00:11.000     on   chrg  100  4  high");
  EXPECT_EQ(lines[5], "00:00:12.000     ex2 failed, error 31");
}

std::vector<std::string> SplitCsv(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char ch = line[i];
    if (quoted && ch == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      fields.back() += '"';
      ++i;
    } else if (ch == '"') {
      quoted = !quoted;
    } else if (ch == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += ch;
    }
  }
  return fields;
}

TEST(CsvOutput, EverySampleAndEventWithTheHeadersFields) {
  Capture c;
  auto sink = MakeCsvSink(c.file());
  Feed(*sink);
  auto lines = Lines(c.Text());
  ASSERT_EQ(lines.size(), 1u + 12u + 1u);  // header, samples, event
  auto header = SplitCsv(lines[0]);
  for (const auto& l : lines) EXPECT_EQ(SplitCsv(l).size(), header.size()) << l;
  auto col = [&](std::string_view name) {
    return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  auto row6 = SplitCsv(lines[6]);
  EXPECT_EQ(row6[col("time_ms")], "5000");
  EXPECT_EQ(row6[col("BatteryFlag")], "1");
  EXPECT_EQ(row6[col("BatteryLifePercent")], "100");
  EXPECT_EQ(row6[col("BackupBatteryLifePercent")], "101");
  EXPECT_EQ(row6[col("BatteryChemistry")], "4");
  EXPECT_EQ(row6[col("Usage")], "5000");
  auto event = SplitCsv(lines[11]);
  EXPECT_EQ(event[col("kind")], "plug-in");
  EXPECT_EQ(event[col("event")], "external power connected, \"AC\"");
  auto failed = SplitCsv(lines.back());
  EXPECT_EQ(failed[col("ok")], "0");
  EXPECT_EQ(failed[col("error")], "31");
  EXPECT_EQ(failed[col("ACLineStatus")], "");
  for (std::size_t i = 1; i < lines.size(); ++i)
    EXPECT_EQ(SplitCsv(lines[i])[col("scenario")], "runs, 1.scn") << lines[i];
}

// Failed expectations are the program's diagnostics, not rows; errors are
// rows, marked when the scenario expected them.
TEST(TableOutput, ErrorsAreRowsExpectationsAreNot) {
  Capture c;
  auto sink = MakeTableSink(c.file());
  sink->OnExpectation(Expectation{1000, 4, "expect pct >= 50", ">= 50", "57", true});
  sink->OnExpectation(Expectation{2000, 5, "expect bkp% in 40..60", "in 40..60", "101", false});
  Event expected{3000, EventKind::Error, "ReadFile failed, error 5", {}, true};
  Event unexpected{4000, EventKind::Error, "voltmon.dll did not load", {}, false};
  sink->OnEvent(expected);
  sink->OnEvent(unexpected);
  auto lines = Lines(c.Text());
  ASSERT_EQ(lines.size(), 3u) << c.Text();
  EXPECT_EQ(lines[1], "00:00:03.000     * error: ReadFile failed, error 5 (expected)");
  EXPECT_EQ(lines[2], "00:00:04.000     * error: voltmon.dll did not load");
}

// Records what reaches it, for the sinks that pass things on.
struct Recorder final : Sink {
  std::vector<Millis> samples, events;
  int runs = 0, finishes = 0, closes = 0;
  void OnRunStart(const RunStart&) override { ++runs; }
  void OnSample(const Sample& s) override { samples.push_back(s.at); }
  void OnEvent(const Event& e) override { events.push_back(e.at); }
  void Finish(const Summary&) override { ++finishes; }
  void Close() override { ++closes; }
};

TEST(ThinningOutput, FirstSampleOfEachWindowEveryFailureAndEverythingElse) {
  Recorder r;
  auto thin = MakeThinningSink(&r, 10 * kSecond);
  for (int run = 0; run < 2; ++run) {
    thin->OnRunStart(RunStart{});
    // 1 Hz for 35 s, starting at 3 s so windows do not begin with a sample.
    for (Millis t = 3000; t < 38000; t += 1000) {
      Sample s = MakeSample(t, 0, 1, 50, 50);
      if (t == 14000) s.ok = false;  // a failed call inside a window
      thin->OnSample(s);
      if (t == 21000)
        thin->OnEvent(Event{t, EventKind::Unplug, "external power removed", {}, false});
    }
    thin->Finish(Summary{});
  }
  thin->Close();
  // Both runs thin alike: the second starts its windows afresh.
  const std::vector<Millis> kept = {3000, 10000, 14000, 20000, 30000};
  EXPECT_EQ(std::vector<Millis>(r.samples.begin(), r.samples.begin() + 5), kept);
  EXPECT_EQ(std::vector<Millis>(r.samples.begin() + 5, r.samples.end()), kept);
  EXPECT_EQ(r.events, (std::vector<Millis>{21000, 21000}));
  EXPECT_EQ(r.runs, 2);
  EXPECT_EQ(r.finishes, 2);
  EXPECT_EQ(r.closes, 1);
}

// ---- text from outside the program ---------------------------------------------

// ValidUtf8 shows what is not UTF-8 byte by byte; Printable also escapes the
// control characters (and the two noncharacters YAML readers refuse).
struct TextCase {
  const char* name;
  std::string in;
  std::string valid;      // ValidUtf8
  std::string printable;  // Printable
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
const TextCase kTextCases[] = {
    {"Ascii", "drain.scn", "drain.scn", "drain.scn"},
    {"Utf8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8b", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8b",
     "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8b"},
    {"LineBreaksAndTab", "a\tb\nc\rd", "a\tb\nc\rd", "a\\tb\\nc\\rd"},
    {"TerminalEscape", "\x1b[2J\x07", "\x1b[2J\x07", "\\x1b[2J\\x07"},
    {"Nul", std::string("a\0b", 3), std::string("a\0b", 3), "a\\x00b"},
    {"Delete", "a\x7f", "a\x7f", "a\\x7f"},
    {"C1Control", "a\xc2\x9b" "31m", "a\xc2\x9b" "31m", "a\\u009b" "31m"},
    {"Noncharacters", "\xef\xbf\xbe\xef\xbf\xbf", "\xef\xbf\xbe\xef\xbf\xbf", "\\ufffe\\uffff"},
    {"Latin1Byte", "caf\xe9.scn", "caf\\xe9.scn", "caf\\xe9.scn"},
    {"LoneByteFF", "\xff", "\\xff", "\\xff"},
    {"Truncated", "a\xe2\x82", "a\\xe2\\x82", "a\\xe2\\x82"},
    {"Overlong", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
    {"OverlongThreeBytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf", "\\xe0\\x80\\xaf"},
    {"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
    {"AboveUnicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
    {"ABackslashStays", "a\\xff", "a\\xff", "a\\xff"},
};

class OutsideText : public ::testing::TestWithParam<TextCase> {};

TEST_P(OutsideText, IsValidUtf8AndPrintable) {
  const TextCase& c = GetParam();
  EXPECT_EQ(ValidUtf8(c.in), c.valid);
  EXPECT_EQ(Printable(c.in), c.printable);
  EXPECT_EQ(ValidUtf8(ValidUtf8(c.in)), ValidUtf8(c.in)) << "valid text is left alone";
}
INSTANTIATE_TEST_SUITE_P(Table, OutsideText, ::testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

// PrintableShortened keeps at most its limit of Printable bytes, cut after
// a whole character or escape, and counts the characters of the text (a
// byte that is not UTF-8 is one) that it left out.
struct ShortCase {
  const char* name;
  std::string in;
  std::size_t limit;
  std::string out;
};
void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }
const ShortCase kShortCases[] = {
    {"Empty", "", 0, ""},
    {"Shorter", "abc", 4, "abc"},
    {"ExactlyAtTheLimit", "abcd", 4, "abcd"},
    {"OneOver", "abcde", 4, "abcd [... 1 characters left out]"},
    {"NothingFits", "abc", 0, " [... 3 characters left out]"},
    {"TwoByteCharacterAtTheLimit", "ab\xc3\xa9", 4, "ab\xc3\xa9"},
    {"TwoByteCharacterAcrossTheLimit", "abc\xc3\xa9z", 4, "abc [... 2 characters left out]"},
    {"FourByteCharacterAcross", "a\xf0\x9f\x94\x8b\xf0\x9f\x94\x8b", 7,
     "a\xf0\x9f\x94\x8b [... 1 characters left out]"},
    {"MultibyteCountedAsCharacters", "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 3,
     "\xe2\x82\xac [... 2 characters left out]"},
    {"EscapeAcrossTheLimit", "ab\x1b[", 4, "ab [... 2 characters left out]"},
    {"EscapeAtTheLimit", "ab\x1b[", 6, "ab\\x1b [... 1 characters left out]"},
    {"LineBreakEscapeAcross", "abc\nd", 4, "abc [... 2 characters left out]"},
    {"CodePointEscapeAcross", "a\xc2\x9bz", 5, "a [... 2 characters left out]"},
    {"BadBytesCountOneEach", "a\xff\xfe\xe2\x82", 5, "a\\xff [... 3 characters left out]"},
    {"ABackslashIsText", "a\\x1b", 3, "a\\x [... 2 characters left out]"},
};

class ShortenedText : public ::testing::TestWithParam<ShortCase> {};

TEST_P(ShortenedText, IsCutAfterAWholeCharacterOrEscape) {
  const ShortCase& c = GetParam();
  const std::string out = PrintableShortened(c.in, c.limit);
  EXPECT_EQ(out, c.out);
  EXPECT_EQ(ValidUtf8(out), out) << "cut inside a character";
  if (Printable(c.in).size() <= c.limit) {
    EXPECT_EQ(out, Printable(c.in)) << "text that fits";
  }
}
INSTANTIATE_TEST_SUITE_P(Table, ShortenedText, ::testing::ValuesIn(kShortCases),
                         [](const auto& info) { return std::string(info.param.name); });

// On the terminal: the table, the summary, the run line and the failures
// show a scenario's text escaped, so it cannot drive the terminal.
TEST(TerminalOutput, ControlCharactersAndBadBytesAreEscaped) {
  const std::string name = "odd\x1b]0;title\x07\xff.scn";
  const std::string shown = "odd\\x1b]0;title\\x07\\xff.scn";
  Capture table, failures, summary;
  auto t = MakeTableSink(table.file());
  t->OnEvent(Event{1000, EventKind::Note, "red \x1b[31m\nnext", {}, false});
  EXPECT_NE(table.Text().find("00:00:01.000     * note: red \\x1b[31m\\nnext\n"), std::string::npos)
      << table.Text();
  auto f = MakeFailureSink(failures.file(), name);
  f->OnExpectation(Expectation{2000, 4, "expect note \"\x1b[2J\"", "a note \"\x1b[2J\"", "none", false});
  f->OnEvent(Event{3000, EventKind::Error, "bad \x9b", {}, false});
  f->OnEvent(Event{3000, EventKind::Error, "expected", {}, true});
  f->Finish(Summary{});
  EXPECT_EQ(failures.Text(),
            shown + ":4: expectation failed at 00:00:02.000: expect note \"\\x1b[2J\"\n"
                    "  expected a note \"\\x1b[2J\"\n  found    none\n" +
                shown + ": unexpected error at 00:00:03.000: bad \\x9b\n");
  Summary m;
  m.scenario = name;
  PrintSummary(summary.file(), m);
  PrintRunLine(summary.file(), m);
  const std::string text = summary.Text();
  EXPECT_NE(text.find("summary of " + shown + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ok    " + shown + "  ("), std::string::npos) << text;
  for (char ch : table.Text() + failures.Text() + text)
    EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20) << "a control character";
}

// CSV holds valid UTF-8 whatever a file name or an event's text has, so
// that CSV readers (pandas, Python's csv) read it.
TEST(CsvOutput, TextThatIsNotUtf8IsEscaped) {
  Capture c;
  auto sink = MakeCsvSink(c.file());
  sink->OnRunStart(RunStart{"caf\xe9, 1.scn", 0, 1});
  sink->OnEvent(Event{0, EventKind::Note, "\xff\xfe note", {}, false});
  sink->OnSample(MakeSample(1000, 0, 1, 50, 50));
  sink->Finish(Summary{});
  const std::string text = c.Text();
  EXPECT_EQ(ValidUtf8(text), text);
  auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 3u);
  auto event = SplitCsv(lines[1]);
  EXPECT_EQ(event[event.size() - 2], "\\xff\\xfe note");
  EXPECT_EQ(event.back(), "caf\\xe9, 1.scn");
  EXPECT_EQ(SplitCsv(lines[2]).back(), "caf\\xe9, 1.scn");
}

}  // namespace
}  // namespace sim
