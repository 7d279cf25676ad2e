// The scenario language: what a script means (times, repetition, blocks) and
// how a bad line is reported.
#include "sim/language.h"
#include "sim/scenario.h"
#include "sim/timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>
#include <string>

namespace sim {
namespace {

Scenario MustParse(std::string_view text) {
  ParseError e;
  auto s = Parse(text, "t.scn", &e);
  EXPECT_TRUE(s.has_value()) << e.ToString();
  return s ? *s : Scenario{};
}

// Every occurrence as (time, op), in the order the runner merges them.
std::vector<std::pair<Millis, Op>> Timeline(const Scenario& s) {
  std::vector<std::tuple<Millis, std::size_t, Op>> all;
  for (std::size_t i = 0; i < s.items.size(); ++i) {
    const Item& it = s.items[i];
    for (std::uint64_t k = 0; k < it.count; ++k)
      all.emplace_back(it.start + k * it.period, i, s.commands[it.command].op);
  }
  std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) {
    return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) < std::get<0>(b)
                                            : std::get<1>(a) < std::get<1>(b);
  });
  std::vector<std::pair<Millis, Op>> out;
  for (auto& [t, i, op] : all) out.emplace_back(t, op);
  return out;
}

TEST(ScenarioTimes, AbsoluteRelativeAndBareLines) {
  Scenario s = MustParse(
      "at 10s plug in\n"
      "+500ms unplug      # relative to the line before\n"
      "level 3            # same time as the line before\n"
      "at 1h30m boot\n"
      "+2m30s restart\n");
  std::vector<std::pair<Millis, Op>> want = {{10'000, Op::PlugIn},
                                             {10'500, Op::Unplug},
                                             {10'500, Op::Level},
                                             {90 * kMinute, Op::Boot},
                                             {92 * kMinute + 30 * kSecond, Op::Restart}};
  EXPECT_EQ(Timeline(s), want);
  EXPECT_EQ(s.end, 92 * kMinute + 30 * kSecond);
}

TEST(ScenarioTimes, ATimeOnItsOwnLineMovesTheCursor) {
  Scenario s = MustParse("at 40s\nbacklight request\n+5s plug in\n");
  std::vector<std::pair<Millis, Op>> want = {{40'000, Op::BacklightRequest}, {45'000, Op::PlugIn}};
  EXPECT_EQ(Timeline(s), want);
}

TEST(ScenarioTimes, EveryUntilIsExclusiveAndStaysOneItem) {
  Scenario s = MustParse("at 0s boot\nevery 1s until 24h poll ex2 update\n");
  ASSERT_EQ(s.items.size(), 2u);
  EXPECT_EQ(s.items[1].count, 86'400u);
  EXPECT_EQ(s.items[1].period, kSecond);
  EXPECT_EQ(s.Count(Op::Poll), 86'400u);
  EXPECT_EQ(s.end, 24 * kHour - kSecond);
}

// A year of 1 Hz polling is written like a day: the program holds the same
// two items, whatever the count, so its size in memory does not grow with
// the polls.
TEST(ScenarioTimes, AYearOfPollingIsAsSmallAsADay) {
  const Scenario day = MustParse("at 0s boot\nevery 1s until 24h poll ex2 update\n");
  const Scenario year = MustParse("at 0s boot\nevery 1s until 365d poll ex2 update\n");
  ASSERT_EQ(year.items.size(), 2u);
  EXPECT_EQ(year.items[1].count, 31'536'000u);
  EXPECT_EQ(year.Count(Op::Poll), 31'536'000u);
  EXPECT_EQ(year.end, 365 * kDay - kSecond);
  EXPECT_EQ(year.items.size(), day.items.size());
  EXPECT_EQ(year.commands.size(), day.commands.size());
  EXPECT_EQ(year.commands.capacity(), day.commands.capacity());
  EXPECT_EQ(year.items.capacity(), day.items.capacity());
  // As often as the span has milliseconds: the most a line can repeat.
  const Scenario most = MustParse("every 1ms until 400d poll\n");
  EXPECT_EQ(most.items[0].count, 400 * kDay);
}

TEST(ScenarioTimes, EveryForAndTimes) {
  Scenario s = MustParse("at 1m every 10s for 30s poll\nat 2m every 1m times 3 level down\n");
  std::vector<std::pair<Millis, Op>> want = {{60'000, Op::Poll},       {70'000, Op::Poll},
                                             {80'000, Op::Poll},       {120'000, Op::LevelStep},
                                             {180'000, Op::LevelStep}, {240'000, Op::LevelStep}};
  EXPECT_EQ(Timeline(s), want);
}

TEST(ScenarioTimes, RepeatBlockTimesAreRelativeToEachIteration) {
  Scenario s = MustParse(
      "at 1h repeat 3 every 2h {\n"
      "  +30m level down\n"
      "  at 1h level up   # 1h after the iteration starts\n"
      "}\n"
      "+0s end            # the block's end: 1h + 3 x 2h\n");
  std::vector<std::pair<Millis, Op>> want = {
      {90 * kMinute, Op::LevelStep}, {2 * kHour, Op::LevelStep},     {210 * kMinute, Op::LevelStep},
      {4 * kHour, Op::LevelStep},    {330 * kMinute, Op::LevelStep}, {6 * kHour, Op::LevelStep},
      {7 * kHour, Op::End}};
  EXPECT_EQ(Timeline(s), want);
}

TEST(ScenarioTimes, NestedBlocksAndEveryInsideABlock) {
  Scenario s = MustParse(
      "repeat 2 every 1h {\n"
      "  repeat 2 every 10m {\n"
      "    +1m every 1s times 2 poll\n"
      "  }\n"
      "}\n");
  EXPECT_EQ(s.Count(Op::Poll), 8u);
  EXPECT_EQ(s.items.size(), 4u);  // the `every` stays one item per block copy
  auto t = Timeline(s);
  EXPECT_EQ(t.front().first, kMinute);
  EXPECT_EQ(t.back().first, kHour + 11 * kMinute + kSecond);
}

TEST(ScenarioCommands, ArgumentsAreRead) {
  Scenario s = MustParse(
      "backup noise 6 seed 9\n"
      "backup glitch 1500 every 5\n"
      "clock -30m silent\n"
      "clock +1h\n"
      "poll ex cached\n"
      "install gps battery\n"
      "hold modemfifo for 5m\n"
      "backlight policy battery on\n"
      "page 0x404 1\n"
      "fault service CopyFileW next 2\n"
      "say \"lunch # time\" now\n");
  const auto& c = s.commands;
  ASSERT_EQ(c.size(), 11u);
  EXPECT_EQ(c[0].op, Op::BackupNoise);
  EXPECT_EQ(c[0].a, 6);
  EXPECT_EQ(c[0].b, 9);
  EXPECT_EQ(c[1].a, 1500);
  EXPECT_EQ(c[1].b, 5);
  EXPECT_EQ(c[2].a, -30 * 60'000);
  EXPECT_EQ(c[2].b, 0);
  EXPECT_EQ(c[3].a, 3'600'000);
  EXPECT_EQ(c[3].b, 1);
  EXPECT_EQ(c[4].a, 1);
  EXPECT_EQ(c[4].b, 0);
  EXPECT_EQ(c[5].a, 3);
  EXPECT_EQ(c[6].text, "modemfifo");
  EXPECT_EQ(c[6].a, 5 * 60'000);
  EXPECT_EQ(c[7].a, 1);
  EXPECT_EQ(c[7].b, 1);
  EXPECT_EQ(c[8].a, 0x404);
  EXPECT_EQ(c[8].b, 1);
  EXPECT_EQ(c[9].text, "CopyFileW");
  EXPECT_EQ(c[9].b, 2);
  EXPECT_EQ(c[10].text, "lunch # time now");
}

TEST(ScenarioCommands, TheShippedDefaultParses) {
  // The same text is embedded in voltmon-sim; a slip there must fail here.
  ParseError e;
  std::ifstream in(VOLTMON_SCENARIOS_DIR "/default.scn");
  ASSERT_TRUE(in) << "cannot read default.scn";
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto s = Parse(text, "default.scn", &e);
  ASSERT_TRUE(s) << e.ToString();
  EXPECT_EQ(s->Count(Op::Poll), 86'400u + 1);
}

TEST(ScenarioCommands, EveryExampleBesideTheReferenceParses) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VOLTMON_SCENARIOS_DIR)) {
    if (entry.path().extension() != ".scn") continue;
    ++files;
    std::ifstream in(entry.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ParseError e;
    EXPECT_TRUE(Parse(text, entry.path().filename().string(), &e)) << e.ToString();
  }
  EXPECT_GE(files, 8);
}

struct BadLine {
  const char* name;
  const char* text;
  const char* message;  // the whole "file:line:column: message"
};

constexpr std::array<BadLine, 30> kBadLines = {{
    {"UnknownCommand", "at 1s frobnicate", "t.scn:1:7: unknown command 'frobnicate'"},
    {"TimeWithoutUnit", "at 10 boot",
     "t.scn:1:4: bad time '10': expected a number with a unit (ms, s, m, h, d), at most 400d"},
    {"TimeBadUnit", "at 3x boot",
     "t.scn:1:4: bad time '3x': expected a number with a unit (ms, s, m, h, d), at most 400d"},
    {"RelativeBadTime", "+abc boot",
     "t.scn:1:1: bad time '+abc': expected +DURATION such as +500ms or +2h"},
    {"AtWithoutTime", "at", "t.scn:1:3: expected time"},
    {"MissingCommand", "at 1s every 1s times 2", "t.scn:1:23: expected a command"},
    {"TrailingWords", "boot now please", "t.scn:1:6: unexpected 'now' at the end of the command"},
    {"LevelOutOfRange", "level 8", "t.scn:1:7: level code 8 is out of range 0..7"},
    {"LevelNotANumber", "level high", "t.scn:1:7: bad level code 'high': expected a number"},
    {"PlugWithoutIn", "plug", "t.scn:1:5: expected 'in', found the end of the line"},
    {"OnOffMissing", "charging maybe", "t.scn:1:10: expected on or off (off, on), found 'maybe'"},
    {"BackupTooLarge", "backup 5000", "t.scn:1:8: backup reading 5000 is out of range 0..4095"},
    {"GlitchWithoutEvery", "backup glitch 1500",
     "t.scn:1:19: expected 'every', found the end of the line"},
    {"EveryZero", "every 0s until 1h poll", "t.scn:1:7: an interval must be longer than 0"},
    {"EveryWithoutLimit", "every 1s poll",
     "t.scn:1:10: expected how long it repeats (until, for, times), found 'poll'"},
    {"UntilBeforeStart", "at 2h every 1s until 1h poll",
     "t.scn:1:16: the repetition ends before it starts"},
    // A repetition is bounded by the span it covers, not by a count; its last
    // time is computed without overflowing.
    {"RepetitionPastTheSpan", "every 1s times 40000000 poll",
     "t.scn:1:10: a scenario lasts at most 400d"},
    {"RepetitionBeyond64Bits", "every 4294967296ms times 4294967297 poll",  // 2^32 * 2^32
     "t.scn:1:20: a scenario lasts at most 400d"},
    {"MoreRepetitionsThanMilliseconds", "every 1ms times 34560000001 poll",
     "t.scn:1:17: repeat count 34560000001 is out of range 1..34560000000"},
    {"BlockRepeatedBeyondWhatMemoryHolds", "repeat 200001 every 1s {",
     "t.scn:1:8: the scenario is too large to hold in memory: at most 200000 commands, a "
     "block's lines counted once for each repetition (an 'every' line is one, however often it "
     "repeats)"},
    {"PastTheSpan", "at 401d boot",
     "t.scn:1:4: bad time '401d': expected a number with a unit (ms, s, m, h, d), at most 400d"},
    {"ClockUnsigned", "clock 1h",
     "t.scn:1:7: bad clock shift '1h': expected a signed duration such as +1h or -30m"},
    {"UnknownQuery", "query voltage",
     "t.scn:1:7: expected what to query (lifetime, levels, notification), found 'voltage'"},
    {"UnknownFault", "fault ac97 melted on",
     "t.scn:1:12: unknown AC97 fault 'melted' (caip-stuck, sdone-never, cdone-never, rdcs-on-read, "
     "never-ready, "
     "link-never-starts)"},
    {"UnterminatedQuote", "say \"hello", "t.scn:1:5: unterminated quoted text"},
    {"CloseWithoutOpen", "}", "t.scn:1:1: '}' without an open block"},
    {"BlockWithoutBrace", "repeat 3 every 1h",
     "t.scn:1:18: expected '{', found the end of the line"},
    {"ClientType", "client 3 attach", "t.scn:1:8: AC-link client type 3 is out of range 1..2"},
    {"InstallUnknownFix", "install wifi", "t.scn:1:9: expected a fix (gps, battery), found 'wifi'"},
    {"StageUnknownBuild", "stage nightly",
     "t.scn:1:7: expected the build to stage (alternate, built), found 'nightly'"},
}};

class ScenarioBadLine : public ::testing::TestWithParam<BadLine> {};

TEST_P(ScenarioBadLine, IsReportedWithFileLineAndColumn) {
  // The bad line comes after good ones, so the line number is not 1 by luck.
  std::string text = std::string("# header\nat 0s boot\n") + GetParam().text + "\nat 1h shutdown\n";
  ParseError e;
  auto s = Parse(text, "t.scn", &e);
  ASSERT_FALSE(s.has_value());
  std::string want = GetParam().message;
  want.replace(want.find(":1:"), 3, ":3:");
  EXPECT_EQ(e.ToString(), want);
}

INSTANTIATE_TEST_SUITE_P(Table, ScenarioBadLine, ::testing::ValuesIn(kBadLines),
                         [](const auto& info) { return std::string(info.param.name); });

// The names the host defines come with the parse: a service outside its list
// and an installer action its checker refuses stop the scenario at the name.
TEST(ScenarioNames, ServicesAndInstallerActionsAreCheckedAgainstTheVocabulary) {
  Vocabulary names;
  names.services = {"CopyFileW", "RegOpenKeyExW"};
  names.installerAction = [](const std::string& action, std::string* error) {
    if (action == "check gps" || action == "dismiss") return true;
    *error = "no such action";
    return false;
  };
  struct Case {
    const char* name;
    const char* line;
    const char* message;  // empty: the line parses
  };
  const Case cases[] = {
      {"a listed service", "fault service CopyFileW always", ""},
      {"an unlisted one", "fault service ReadFile always",
       "t.scn:2:15: unknown service 'ReadFile': not one the host can fail (e.g. CopyFileW, "
       "RegOpenKeyExW, ReadFile)"},
      {"a near slip", "fault service CopyFile next 2",
       "t.scn:2:15: unknown service 'CopyFile': not one the host can fail; did you mean "
       "CopyFileW?"},
      {"good actions", "quillon check gps, dismiss", ""},
      {"good actions without spaces", "quillon check gps,dismiss", ""},
      {"the first action bad", "quillon check wifi, dismiss",
       "t.scn:2:9: the installer cannot take 'check wifi': no such action"},
      {"a later action bad", "quillon check gps, dismis",
       "t.scn:2:20: the installer cannot take 'dismis': no such action"},
      {"a bad action after a comma without space", "quillon check gps,tab",
       "t.scn:2:19: the installer cannot take 'tab': no such action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseError e;
    auto s = Parse(std::string("at 0s boot\n") + c.line + "\n", "t.scn", &e, names);
    if (*c.message == 0) {
      EXPECT_TRUE(s.has_value()) << e.ToString();
    } else {
      EXPECT_FALSE(s.has_value());
      EXPECT_EQ(e.ToString(), c.message);
    }
  }
  // Without a vocabulary the language takes any name: its own tests need no host.
  ParseError e;
  EXPECT_TRUE(Parse("fault service Anything always\nquillon frob\n", "t.scn", &e)) << e.ToString();
}


// ---- expectations -------------------------------------------------------------

struct GoodExpect {
  const char* line;
  ExpectLine::Kind kind;
  const char* expected;  // the words a report shows
};

constexpr std::array<GoodExpect, 16> kGoodExpects = {{
    {"expect ACLineStatus == online", ExpectLine::Kind::Value, "ACLineStatus == online (1)"},
    {"expect AC != off", ExpectLine::Kind::Value, "ACLineStatus != offline (0)"},
    {"expect BatteryFlag == low", ExpectLine::Kind::Value, "BatteryFlag == low (2)"},
    {"expect batt == high+charging", ExpectLine::Kind::Value, "BatteryFlag == high+charging (9)"},
    {"expect bkp% in 40..60", ExpectLine::Kind::Value, "BackupBatteryLifePercent in 40..60"},
    {"expect pct >= 0x10", ExpectLine::Kind::Value, "BatteryLifePercent >= 16"},
    {"expect usage >= 10m", ExpectLine::Kind::Value, "Usage >= 10m"},
    {"expect call ok", ExpectLine::Kind::CallOk, "call ok"},
    {"expect error 87", ExpectLine::Kind::CallError, "call failed with error 87"},
    {"expect sampling within 2m", ExpectLine::Kind::Event, "a sampling within 2m"},
    {"expect no suspend for 1h", ExpectLine::Kind::NoEvent, "no suspend for 1h"},
    {"expect install \"Reset Now\" until 2h", ExpectLine::Kind::Event,
     "an install \"Reset Now\" until 2h"},
    {"expect driver-load-failed", ExpectLine::Kind::Error, "a driver-load-failed"},
    {"expect error call-failed \"ex2\" within 5s", ExpectLine::Kind::Error,
     "a call-failed \"ex2\" within 5s"},
    {"expect samplings == 855", ExpectLine::Kind::Count, "samplings == 855 at the end"},
    {"expect always pct <= before while AC == offline for 2h", ExpectLine::Kind::Value,
     "always BatteryLifePercent <= before while ACLineStatus == offline (0) for 2h"},
}};

TEST(ScenarioExpect, EveryFormIsRead) {
  for (const GoodExpect& g : kGoodExpects) {
    ParseError e;
    auto s = Parse(std::string("at 1h\n") + g.line + "\n", "t.scn", &e);
    ASSERT_TRUE(s) << g.line << ": " << e.ToString();
    ASSERT_EQ(s->expectations.size(), 1u);
    const ExpectLine& x = s->expectations[0];
    EXPECT_EQ(x.kind, g.kind) << g.line;
    EXPECT_EQ(x.expected, g.expected) << g.line;
    EXPECT_EQ(s->commands[0].text, g.line);
    EXPECT_EQ(s->commands[0].line, 2);
  }
}

TEST(ScenarioExpect, WindowsCountsAndTheEnd) {
  Scenario s = MustParse(
      "at 1h expect no suspend for 1h\n"    // the run lasts until the window closes
      "expect samplings == 3\n"              // a count: at the end, not an item
      "at end expect usage >= 1m\n"
      "at 10m every 1m times 5 expect pct == 100\n"
      "at 30m repeat 2 every 1h {\n  +1m expect call ok\n}\n");
  EXPECT_EQ(s.end, 2 * kHour);
  ASSERT_EQ(s.atEnd.size(), 2u);
  EXPECT_EQ(s.commands[s.atEnd[0]].line, 2);
  EXPECT_EQ(s.commands[s.atEnd[1]].line, 3);
  EXPECT_EQ(s.Count(Op::Expect), 1u + 5u + 2u);
  const ExpectLine& w = s.expectations[0];
  EXPECT_FALSE(w.toEnd);
  EXPECT_EQ(w.window, kHour);
}

constexpr std::array<BadLine, 20> kBadExpects = {{
    {"Nothing", "expect", "t.scn:1:7: expected what to expect"},
    {"UnknownErrorReason", "expect error call-fail within 5s",
     "t.scn:1:14: unknown error reason 'call-fail' (driver-load-failed, driver-start-failed, "
     "call-failed, installer-error, guest-error, device-error, scenario-error); did you mean "
     "'call-failed'?"},
    {"UnknownField", "expect voltage == 4",
     "t.scn:1:8: unknown expectation 'voltage': expected a field (pct, AC, BatteryFlag, ...), "
     "call, a count (samplings, errors, ...) or an event kind (boot, shutdown, restart, driver, "
     "plug-in, unplug, sampling, suspend, resume, backlight, clock, install, query, input, note, "
     "error)"},
    {"NoComparison", "expect pct 100",
     "t.scn:1:12: expected a comparison (==, !=, <, <=, >, >=, in), found '100'"},
    {"BadNamedValue", "expect AC == plugged",
     "t.scn:1:14: bad value 'plugged' for ACLineStatus: expected a number or offline, online, "
     "backup-power, unknown"},
    {"BadFlag", "expect batt == high+full",
     "t.scn:1:16: bad value 'high+full' for BatteryFlag: expected a number or high, low, "
     "critical, charging, none, no-battery, unknown (joined by +)"},
    {"FlagWithTrailingPlus", "expect batt == high+",
     "t.scn:1:16: bad value 'high+' for BatteryFlag: expected a number or high, low, "
     "critical, charging, none, no-battery, unknown (joined by +)"},
    {"RangeWithoutLow", "expect batt in ..4",
     "t.scn:1:16: bad value '' for BatteryFlag: expected a number or high, low, critical, "
     "charging, none, no-battery, unknown (joined by +)"},
    {"RangeWithoutDots", "expect pct in 40-60",
     "t.scn:1:15: bad range '40-60': expected LOW..HIGH"},
    {"EmptyRange", "expect pct in 60..40", "t.scn:1:15: the range 60..40 is empty"},
    {"BadDuration", "expect usage >= 10 minutes",
     "t.scn:1:20: unexpected 'minutes' at the end of the command"},
    {"BeforeOutsideAlways", "expect pct <= before",
     "t.scn:1:15: 'before' compares with the previous sample: only in 'expect always'"},
    {"CallWhat", "expect call maybe",
     "t.scn:1:13: expected ok or failed (ok, failed), found 'maybe'"},
    {"RepeatedCount", "every 1m times 3 expect samplings == 3",
     "t.scn:1:18: a count is checked once, at the end of the run: it cannot repeat"},
    {"RepeatedAlways", "every 1m times 3 expect always pct == 100",
     "t.scn:1:18: 'expect always' checks every sample already: it cannot repeat"},
    {"AtEndCommand", "at end boot",
     "t.scn:1:8: only an expectation can stand at the end ('at end expect ...')"},
    {"WithinOnNoEvent", "expect no suspend within 1h",
     "t.scn:1:19: unexpected 'within' at the end of the command"},
    // A line of the end looks at the whole run: a window there means nothing.
    {"WindowAtTheEnd", "at end expect sampling within 1m",
     "t.scn:1:24: an expectation at the end looks at the whole run: it takes no window "
     "('within')"},
    {"NoEventWindowAtTheEnd", "at end expect no error for 1h",
     "t.scn:1:24: an expectation at the end looks at the whole run: it takes no window ('for')"},
    {"AlwaysWindowAtTheEnd", "at end expect always pct <= 100 until 2h",
     "t.scn:1:33: an expectation at the end looks at the whole run: it takes no window "
     "('until')"},
}};

INSTANTIATE_TEST_SUITE_P(Expect, ScenarioBadLine, ::testing::ValuesIn(kBadExpects),
                         [](const auto& info) { return std::string(info.param.name); });

// A slip of the fingers is answered with the nearest word the place takes;
// a word nowhere near any gets no guess.
constexpr std::array<BadLine, 14> kMisspelt = {{
    {"Command", "at 1s unplugg", "t.scn:1:7: unknown command 'unplugg'; did you mean 'unplug'?"},
    {"CommandWithArguments", "at 1s buton press",
     "t.scn:1:7: unknown command 'buton'; did you mean 'button'?"},
    {"CommandLettersSwapped", "at 1s suspnd for 1m",
     "t.scn:1:7: unknown command 'suspnd'; did you mean 'suspend'?"},
    {"Expect", "at 1s expcet pct == 100",
     "t.scn:1:7: unknown command 'expcet'; did you mean 'expect'?"},
    {"NothingNear", "at 1s frobnicate", "t.scn:1:7: unknown command 'frobnicate'"},
    {"Choice", "button pres",
     "t.scn:1:8: expected press or release (press, release), found "
     "'pres'; did you mean 'press'?"},
    {"EventKindAfterNo", "expect no suspnd for 1h",
     "t.scn:1:11: unknown event kind 'suspnd' (boot, shutdown, restart, driver, plug-in, unplug, "
     "sampling, suspend, resume, backlight, clock, install, query, input, note, error); did you "
     "mean 'suspend'?"},
    {"EventKind", "expect samplng within 1m",
     "t.scn:1:8: unknown expectation 'samplng': expected a field (pct, AC, BatteryFlag, ...), "
     "call, a count (samplings, errors, ...) or an event kind (boot, shutdown, restart, driver, "
     "plug-in, unplug, sampling, suspend, resume, backlight, clock, install, query, input, note, "
     "error); did you mean 'sampling'?"},
    {"Field", "expect BatteryFlg == high",
     "t.scn:1:8: unknown expectation 'BatteryFlg': expected a field (pct, AC, BatteryFlag, ...), "
     "call, a count (samplings, errors, ...) or an event kind (boot, shutdown, restart, driver, "
     "plug-in, unplug, sampling, suspend, resume, backlight, clock, install, query, input, note, "
     "error); did you mean 'BatteryFlag'?"},
    {"FieldOfWhile", "expect always pct <= 100 while ACLineStatu == online",
     "t.scn:1:32: unknown field 'ACLineStatu'; did you mean 'ACLineStatus'?"},
    {"NamedValue", "expect AC == onlne",
     "t.scn:1:14: bad value 'onlne' for ACLineStatus: expected a number or offline, online, "
     "backup-power, unknown; did you mean 'online'?"},
    {"PartOfAFlag", "expect batt == high+chargng",
     "t.scn:1:16: bad value 'high+chargng' for BatteryFlag: expected a number or high, low, "
     "critical, charging, none, no-battery, unknown (joined by +); did you mean 'charging'?"},
    {"Ac97Fault", "fault ac97 caip-stuk on",
     "t.scn:1:12: unknown AC97 fault 'caip-stuk' (caip-stuck, sdone-never, cdone-never, "
     "rdcs-on-read, never-ready, link-never-starts); did you mean 'caip-stuck'?"},
    {"ErrorReason", "expect error instaler-error",
     "t.scn:1:14: unknown error reason 'instaler-error' (driver-load-failed, "
     "driver-start-failed, call-failed, installer-error, guest-error, device-error, "
     "scenario-error); did you mean 'installer-error'?"},
}};

INSTANTIATE_TEST_SUITE_P(Misspelt, ScenarioBadLine, ::testing::ValuesIn(kMisspelt),
                         [](const auto& info) { return std::string(info.param.name); });

// A misspelt timing word reads as an unknown command: it is answered with
// the nearest of the words that could stand there, the timing words that
// the line has not had among them (a tie goes to a command).
constexpr std::array<BadLine, 12> kMisspeltTiming = {{
    {"EveryAtLineStart", "evry 1s until 1m poll",
     "t.scn:1:1: unknown command 'evry'; did you mean 'every'?"},
    {"EveryLettersSwapped", "evrey 1s times 3 poll",
     "t.scn:1:1: unknown command 'evrey'; did you mean 'every'?"},
    {"EveryAfterAt", "at 1s evry 1s until 1m poll",
     "t.scn:1:7: unknown command 'evry'; did you mean 'every'?"},
    {"EveryAfterAnOffset", "+1s eveyr 1s until 1m poll",
     "t.scn:1:5: unknown command 'eveyr'; did you mean 'every'?"},
    {"AtLettersSwapped", "ta 1s poll", "t.scn:1:1: unknown command 'ta'; did you mean 'at'?"},
    {"AtALetterMore", "att 1s poll", "t.scn:1:1: unknown command 'att'; did you mean 'at'?"},
    {"AtEnd", "ta end expect pct == 100", "t.scn:1:1: unknown command 'ta'; did you mean 'at'?"},
    {"NoSecondEvery", "every 1s until 1m evry 2s poll", "t.scn:1:19: unknown command 'evry'"},
    {"NoAtAfterATime", "at 1s ta 2s poll", "t.scn:1:7: unknown command 'ta'"},
    {"ACommandWinsATie", "ay hello", "t.scn:1:1: unknown command 'ay'; did you mean 'say'?"},
    {"InputBeforeTrace", "at 1s inptu trace day.csv",
     "t.scn:1:7: unknown command 'inptu'; did you mean 'input'?"},
    {"InputOnlyBeforeTrace", "at 1s inptu 3", "t.scn:1:7: unknown command 'inptu'"},
}};

INSTANTIATE_TEST_SUITE_P(MisspeltTiming, ScenarioBadLine, ::testing::ValuesIn(kMisspeltTiming),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- every error of a scenario, in one parse ------------------------------------

TEST(ScenarioErrors, EveryBadLineIsReportedInOneParse) {
  ParseError e;
  EXPECT_FALSE(
      Parse("at 0s boot\n"
            "at 1s unplugg\n"  // 2
            "every 1s until 1m poll\n"
            "at 2s level 9\n"  // 4
            "repeat 2 every 1h {\n"
            "  +1m frob\n"  // 6: in a block's body
            "}\n"
            "say caf\xE9\n"               // 8: the text itself
            "at 3s expect pct == lots\n"  // 9
            "at 0s boot\n",
            "t.scn", &e));
  EXPECT_EQ(e.ToString(),
            "t.scn:2:7: unknown command 'unplugg'; did you mean 'unplug'?\n"
            "t.scn:4:13: level code 9 is out of range 0..7\n"
            "t.scn:6:7: unknown command 'frob'\n"
            "t.scn:8:8: the text is not valid UTF-8\n"
            "t.scn:9:21: bad value 'lots' for BatteryLifePercent: expected a number");
  // The first error is the ParseError itself, as a single one always was.
  EXPECT_EQ(e.line, 2);
  EXPECT_EQ(e.column, 7);
  EXPECT_EQ(e.Count(), 5u);
  ASSERT_EQ(e.further.size(), 4u);
  EXPECT_EQ(e.further[3].line, 9);
}

struct OneSlip {
  const char* name;
  const char* text;
  const char* message;  // the only error
};

// A slip on one line is one error: what the parser does to get past it
// does not make the lines after it look wrong.
constexpr std::array<OneSlip, 5> kOneSlip = {{
    {"BadBlockOpening", "repeat 2 evry 1h {\n  +1m level down\n}\nat 5h boot\n",
     "t.scn:1:10: expected 'every', found 'evry'"},
    {"BadBlockOpeningUnclosed", "repeat 0 every 1h {\n  +1m level down\n",
     "t.scn:1:8: repeat count 0 is out of range 1..200000"},
    {"JunkAfterTheClose", "repeat 2 every 1h {\n  +1m level down\n} now\nat 5h boot\n",
     "t.scn:3:3: unexpected 'now' at the end of the command"},
    {"BadLineInABlock", "repeat 2 every 1h {\n  +1m levle down\n}\n",
     "t.scn:2:7: unknown command 'levle'; did you mean 'level'?"},
    {"NestedUnclosed", "repeat 2 every 1h {\n  repeat 2 every 1m {\n  +1s poll\n}\n",
     "t.scn:1:1: this block has no closing '}'"},
}};

TEST(ScenarioErrors, OneSlipIsOneError) {
  for (const OneSlip& s : kOneSlip) {
    ParseError e;
    EXPECT_FALSE(Parse(s.text, "t.scn", &e)) << s.name;
    EXPECT_EQ(e.ToString(), s.message) << s.name;
  }
}

TEST(ScenarioErrors, ManyErrorsAreCappedAndCounted) {
  std::string text = "at 0s boot\n";
  for (int i = 0; i < 35; ++i) text += "at 1s frob\n";
  ParseError e;
  EXPECT_FALSE(Parse(text, "t.scn", &e));
  EXPECT_EQ(e.Count(), 35u);
  EXPECT_EQ(e.further.size(), kMaxParseErrors - 1);
  EXPECT_EQ(e.unshown, 35u - kMaxParseErrors);
  const std::string all = e.ToString();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), static_cast<long>(kMaxParseErrors));
  EXPECT_NE(all.find("t.scn:21:7: unknown command 'frob'\nt.scn: 15 more errors after these 20"),
            std::string::npos)
      << all;
}

TEST(ScenarioText, AByteOrderMarkIsNoPartOfTheText) {
  Scenario s = MustParse(
      "\xEF\xBB\xBF"
      "at 0s boot\n");
  ASSERT_EQ(s.commands.size(), 1u);
  EXPECT_EQ(s.commands[0].op, Op::Boot);
  // Columns count from the first character an editor shows.
  ParseError e;
  EXPECT_FALSE(
      Parse("\xEF\xBB\xBF"
            "at 1s frob\n",
            "t.scn", &e));
  EXPECT_EQ(e.ToString(), "t.scn:1:7: unknown command 'frob'");
}

TEST(ScenarioExpect, TheEventKindsAreTheTimelines) {
  // `expect KIND` is checked against the names the outputs give the kinds.
  std::vector<std::string> names, known(std::begin(kEventKindNames), std::end(kEventKindNames));
  for (int k = 0; k <= static_cast<int>(EventKind::Error); ++k)
    names.push_back(EventKindName(static_cast<EventKind>(k)));
  std::sort(names.begin(), names.end());
  std::sort(known.begin(), known.end());
  EXPECT_EQ(names, known);
}

// ---- the text itself ------------------------------------------------------------

struct BadText {
  const char* name;
  std::string text;
  const char* message;
};

const BadText kBadTexts[] = {
    {"NulOnItsOwnLine", std::string("at 0s boot\nsay a\0b\n", 18), "t.scn:2:6: a NUL byte in the text"},
    {"NulAtTheStartOfALine", std::string("at 0s boot\n\0\n", 13),
     "t.scn:2:1: a NUL byte in the text"},
    {"LoneContinuationByte", "at 0s boot\nsay caf\x80\n", "t.scn:2:8: the text is not valid UTF-8"},
    {"TruncatedSequence", "say \xC3", "t.scn:1:5: the text is not valid UTF-8"},
    {"OverlongSlash", "say \xC0\xAF", "t.scn:1:5: the text is not valid UTF-8"},
    {"Surrogate", "say \xED\xA0\x80", "t.scn:1:5: the text is not valid UTF-8"},
    {"AboveUnicode", "say \xF4\x90\x80\x80", "t.scn:1:5: the text is not valid UTF-8"},
    {"Latin1InAComment", "boot # \xE9t\xE9", "t.scn:1:8: the text is not valid UTF-8"},
    // Columns count characters, as editors do, not bytes.
    {"AfterWideCharacters", "say \xC3\xA9\xE2\x9C\x93 \xFF", "t.scn:1:8: the text is not valid UTF-8"},
};

TEST(ScenarioText, BadBytesAreReportedWhereTheyAre) {
  for (const BadText& b : kBadTexts) {
    ParseError e;
    EXPECT_FALSE(Parse(b.text, "t.scn", &e)) << b.name;
    EXPECT_EQ(e.ToString(), b.message) << b.name;
  }
}

TEST(ScenarioText, ColumnsCountCharacters) {
  ParseError e;
  EXPECT_FALSE(Parse("say \xC3\xA9\nat 1h fr\xC3\xB6" "b\n", "t.scn", &e));
  EXPECT_EQ(e.ToString(), "t.scn:2:7: unknown command 'fr\xC3\xB6" "b'");
  EXPECT_FALSE(Parse("# caf\xC3\xA9\n\xE2\x9C\x93 repeat 2 every 1h {\n", "t.scn", &e));
  EXPECT_EQ(e.ToString(), "t.scn:2:1: unknown command '\xE2\x9C\x93'");
  EXPECT_FALSE(Parse("say \xC3\xA9\xC3\xA9 \"open\n", "t.scn", &e));
  EXPECT_EQ(e.ToString(), "t.scn:1:8: unterminated quoted text");
}

TEST(ScenarioText, WellFormedUtf8IsKept) {
  Scenario s = MustParse("say caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x94\x8B\n");
  ASSERT_EQ(s.commands.size(), 1u);
  EXPECT_EQ(s.commands[0].text, "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x94\x8B");
}

// ---- files: scenarios and traces ----------------------------------------------------

class ScenarioFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/voltmon-scn-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string Scn() const { return (dir_ / "t.scn").string(); }
  std::filesystem::path dir_;
};

TEST_F(ScenarioFiles, AFolderOrAMissingFileIsAClearError) {
  std::string text, error;
  std::filesystem::create_directory(dir_ / "sub");
  EXPECT_FALSE(ReadTextFile((dir_ / "sub").string(), &text, &error));
  EXPECT_EQ(error, "cannot read " + (dir_ / "sub").string() + ": it is a folder, not a file");
  EXPECT_FALSE(ReadTextFile((dir_ / "none").string(), &text, &error));
  EXPECT_EQ(error, "cannot read " + (dir_ / "none").string() + ": No such file or directory");
  EXPECT_FALSE(ReadTextFile("/dev/zero", &text, &error));
  EXPECT_EQ(error, "cannot read /dev/zero: not a regular file");
  Write("big", std::string(3000, 'x'));
  EXPECT_FALSE(ReadTextFile((dir_ / "big").string(), &text, &error, 2048));
  Write("ok", "at 0s boot\n");
  EXPECT_TRUE(ReadTextFile((dir_ / "ok").string(), &text, &error)) << error;
  EXPECT_EQ(text, "at 0s boot\n");
}

TEST_F(ScenarioFiles, ATraceIsReadBesideTheScenario) {
  Write("level.csv", "time,level\r\n# from the logger\r\n0,7\r\n1.5, 6\r\n\r\n90s,5\r\n");
  Write("in.csv", "time,power,backup\n0,on,540\n0.001,,530\n");
  ParseError e;
  auto s = Parse("at 1m level trace level.csv\nat 2m10s\ninput trace in.csv\n", Scn(), &e);
  ASSERT_TRUE(s) << e.ToString();
  ASSERT_EQ(s->traces.size(), 2u);
  const Trace& t = s->traces[0];
  EXPECT_EQ(t.at, (std::vector<Millis>{0, 1500, 90'000}));
  EXPECT_EQ(t.values[1][Trace::Level], 6);
  EXPECT_EQ(t.values[1][Trace::Backup], -1);
  const Trace& in = s->traces[1];
  EXPECT_EQ(in.at, (std::vector<Millis>{0, 1}));
  EXPECT_EQ(in.values[0][Trace::Power], 1);
  EXPECT_EQ(in.values[1][Trace::Power], -1);  // an empty cell leaves the input
  EXPECT_EQ(in.values[1][Trace::Backup], 530);
  EXPECT_EQ(s->items[0].start, kMinute);
  EXPECT_EQ(s->end, kMinute + 90 * kSecond);  // the level trace's last row
  // A trace is one item; its further rows are counted apart from the items'.
  EXPECT_EQ(s->items.size(), 2u);
  EXPECT_EQ(s->occurrences, 2u);
  EXPECT_EQ(s->traceRows, 2u + 1u);
}

struct BadTrace {
  const char* name;
  const char* line;  // the scenario's line
  const char* csv;   // the file t.csv
  const char* message;
};

constexpr std::array<BadTrace, 19> kBadTraces = {{
    {"BadTime", "level trace t.csv", "0,7\nsoon,6\n",
     "t.csv:2:1: bad time 'soon': expected seconds (12.5) or a duration (1m30s)"},
    {"TimeGoesBack", "level trace t.csv", "10,7\n5,6\n",
     "t.csv:2:1: the time goes back (10s on the row before)"},
    {"LevelOutOfRange", "level trace t.csv", "0,8\n", "t.csv:1:3: bad level '8': expected 0..7"},
    {"BackupOutOfRange", "backup trace t.csv", "time,adc\n0, 5000\n",
     "t.csv:2:4: bad backup '5000': expected 0..4095"},
    {"MissingValue", "backup trace t.csv", "0,\n", "t.csv:1:3: expected a value"},
    {"ExtraColumn", "level trace t.csv", "0,7,1\n", "t.csv:1:1: expected 2 columns, found 3"},
    {"UnknownInput", "input trace t.csv", "time,level,wifi\n",
     "t.csv:1:12: unknown input column 'wifi' (level, backup, power, charging, button)"},
    {"InputWithoutHeader", "input trace t.csv", "0,1\n",
     "t.csv:1:1: an input trace starts with a header such as time,level,backup"},
    {"BadSwitch", "input trace t.csv", "time,power\n0,maybe\n",
     "t.csv:2:3: bad power 'maybe': expected 0, 1, on or off"},
    {"NulByte", "level trace t.csv", "0,7\n1,\0\n", "t.csv:2:3: a NUL byte in the text"},
    {"NoRows", "level trace t.csv", "# nothing\n", "t.scn:2:13: the trace t.csv has no rows"},
    {"Repeated", "every 1h times 2 level trace t.csv", "0,7\n",
     "t.scn:2:18: a trace replays once: it cannot repeat"},
    // A first row is a header only when nothing in it looks like a value:
    // a bad first row is an error, never a header that drops it.
    {"NegativeFirstTime", "backup trace t.csv", "-5,520\n10,530\n",
     "t.csv:1:1: bad time '-5': expected seconds (12.5) or a duration (1m30s)"},
    {"NanFirstTime", "backup trace t.csv", "nan,520\n10,530\n",
     "t.csv:1:1: bad time 'nan': expected seconds (12.5) or a duration (1m30s)"},
    {"NanRow", "level trace t.csv", "NaN,nan\n10,5\n",
     "t.csv:1:1: bad time 'NaN': expected seconds (12.5) or a duration (1m30s)"},
    {"WordBeforeAValue", "backup trace t.csv", "time,520\n10,530\n",
     "t.csv:1:1: bad time 'time': expected seconds (12.5) or a duration (1m30s)"},
    {"HeaderOfAValue", "input trace t.csv", "time,level\n,5\n",
     "t.csv:2:1: bad time '': expected seconds (12.5) or a duration (1m30s)"},
    {"MisspeltInput", "input trace t.csv", "time,buton\n0,1\n",
     "t.csv:1:6: unknown input column 'buton' (level, backup, power, charging, button); did you "
     "mean 'button'?"},
    // A byte-order mark is skipped; one anywhere else is a character of the cell.
    {"MarkInsideTheFile", "level trace t.csv",
     "0,7\n\xEF\xBB\xBF"
     "10,6\n",
     "t.csv:2:1: bad time '\xEF\xBB\xBF"
     "10': expected seconds (12.5) or a duration (1m30s)"},
}};

TEST_F(ScenarioFiles, BadTraceRowsStopTheScenarioBeforeItRuns) {
  for (const BadTrace& b : kBadTraces) {
    // NUL bytes need the length: the text is written as a buffer of its own.
    std::string csv(b.csv);
    if (std::string_view(b.name) == "NulByte") csv = std::string("0,7\n1,\0\n", 8);
    Write("t.csv", csv);
    ParseError e;
    if (Parse(std::string("at 0s boot\n") + b.line + "\n", Scn(), &e)) {
      ADD_FAILURE() << b.name << ": the trace was taken";
      continue;
    }
    // A bad row is reported at the scenario's line, at the trace's name, with
    // the row's place in front of the message.
    std::string want = b.message;
    if (want.rfind("t.csv:", 0) == 0)
      want = "t.scn:2:" + std::to_string(std::string(b.line).find("t.csv") + 1) + ": " + want;
    EXPECT_EQ(e.file, Scn()) << b.name;
    EXPECT_EQ(e.ToString().substr(Scn().size() - 5), want) << b.name;
  }
}

struct GoodTrace {
  const char* name;
  const char* csv;  // a backup trace
  std::vector<Millis> at;
  std::vector<std::int32_t> values;
};

TEST_F(ScenarioFiles, AHeaderIsANameRowAndAByteOrderMarkHidesNoRow) {
  const GoodTrace cases[] = {
      {"NoHeader", "0,520\n10,530\n", {0, 10'000}, {520, 530}},
      {"Header", "time,adc\n0,520\n", {0}, {520}},
      {"HeaderOfSigns", "t,%\n0,520\n", {0}, {520}},
      {"MarkBeforeARow",
       "\xEF\xBB\xBF"
       "0,520\n10,530\n",
       {0, 10'000},
       {520, 530}},
      {"MarkBeforeAHeader",
       "\xEF\xBB\xBF"
       "time,adc\n5,520\n",
       {5000},
       {520}},
      {"CommentThenRow", "# logged\n0,520\n", {0}, {520}},
  };
  for (const GoodTrace& g : cases) {
    Write("t.csv", g.csv);
    ParseError e;
    auto s = Parse("backup trace t.csv\n", Scn(), &e);
    ASSERT_TRUE(s) << g.name << ": " << e.ToString();
    const Trace& t = s->traces.at(0);
    EXPECT_EQ(t.at, g.at) << g.name;
    std::vector<std::int32_t> values;
    for (const auto& row : t.values) values.push_back(row[Trace::Backup]);
    EXPECT_EQ(values, g.values) << g.name;
  }
}

TEST_F(ScenarioFiles, ATraceThatIsAFolderIsAClearError) {
  std::filesystem::create_directory(dir_ / "t.csv");
  ParseError e;
  EXPECT_FALSE(Parse("backup trace t.csv\n", Scn(), &e));
  EXPECT_EQ(e.line, 1);
  EXPECT_EQ(e.column, 14);
  EXPECT_NE(e.message.find("it is a folder, not a file"), std::string::npos) << e.ToString();
}

TEST(ScenarioErrors, UnclosedBlockPointsAtItsOpening) {
  ParseError e;
  EXPECT_FALSE(Parse("at 0s boot\nat 1h repeat 2 every 1h {\n  level down\n", "day.scn", &e));
  EXPECT_EQ(e.ToString(), "day.scn:2:7: this block has no closing '}'");
}

// The program's size in memory is what is bounded: each copy of a block's
// lines counts, and so does each expectation of the end; how often a line
// repeats does not.
TEST(ScenarioErrors, BlockCopiesCountTowardsTheLimit) {
  EXPECT_TRUE(Parse("repeat 1000 every 1h {\n every 1ms for 1h poll\n}\n", "t.scn", nullptr));
  ParseError e;
  EXPECT_FALSE(Parse("repeat 100001 every 1s {\n poll\n poll\n}\n", "t.scn", &e));
  EXPECT_EQ(e.line, 4);
  EXPECT_NE(e.message.find("too large to hold in memory: at most 200000 commands"),
            std::string::npos)
      << e.ToString();
  const std::string full = "repeat 199999 every 1ms {\n poll\n}\nat end expect samples > 0\n";
  EXPECT_TRUE(Parse(full, "t.scn", nullptr));
  EXPECT_FALSE(Parse(full + "at end expect samples > 0\n", "t.scn", &e));
  EXPECT_EQ(e.line, 5);
  EXPECT_NE(e.message.find("too large to hold in memory"), std::string::npos) << e.ToString();
}

TEST(ScenarioFormat, DurationsAndClock) {
  EXPECT_EQ(FormatDuration(0), "0s");
  EXPECT_EQ(FormatDuration(90 * kMinute + 500), "1h30m500ms");
  EXPECT_EQ(FormatClock(0), "00:00:00.000");
  EXPECT_EQ(FormatClock(kDay + 2 * kHour + 1), "1d 02:00:00.001");
}

}  // namespace
}  // namespace sim
