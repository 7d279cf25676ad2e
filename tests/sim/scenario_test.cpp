// The scenario language: what a script means (times, repetition, blocks) and
// how a bad line is reported.
#include "sim/scenario.h"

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

constexpr std::array<BadLine, 26> kBadLines = {{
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
    {"TooManyRepetitions", "every 1ms until 300d poll",
     "t.scn:1:11: too many repetitions: a scenario runs at most 20000000 commands"},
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

TEST(ScenarioErrors, UnclosedBlockPointsAtItsOpening) {
  ParseError e;
  EXPECT_FALSE(Parse("at 0s boot\nat 1h repeat 2 every 1h {\n  level down\n", "day.scn", &e));
  EXPECT_EQ(e.ToString(), "day.scn:2:7: this block has no closing '}'");
}

TEST(ScenarioErrors, BlockCopiesCountTowardsTheLimit) {
  ParseError e;
  EXPECT_FALSE(Parse("repeat 1000 every 1h {\n every 1ms for 1h poll\n}\n", "t.scn", &e));
  EXPECT_NE(e.message.find("too many repetitions"), std::string::npos) << e.ToString();
}

TEST(ScenarioFormat, DurationsAndClock) {
  EXPECT_EQ(FormatDuration(0), "0s");
  EXPECT_EQ(FormatDuration(90 * kMinute + 500), "1h30m500ms");
  EXPECT_EQ(FormatClock(0), "00:00:00.000");
  EXPECT_EQ(FormatClock(kDay + 2 * kHour + 1), "1d 02:00:00.001");
}

}  // namespace
}  // namespace sim
