// Whole scenarios run against the simulated device: the timelines that the
// battery API shows for the device's main behaviours.
#include "sim/runner.h"
#include "sim/scenario.h"
#include "sim/timeline.h"

#include <board/board.h>
#include <device/device.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sim {
namespace {

// Keeps everything a run produced.
class Recorder final : public Sink {
 public:
  void OnSample(const Sample& s) override { samples.push_back(s); }
  void OnEvent(const Event& e) override { events.push_back(e); }
  void OnExpectation(const Expectation& x) override { expectations.push_back(x); }
  void Finish(const Summary& m) override { summary = m; }

  // The reports of the expectation on `line`.
  std::vector<const Expectation*> At(int line) const {
    std::vector<const Expectation*> out;
    for (const Expectation& x : expectations)
      if (x.line == line) out.push_back(&x);
    return out;
  }
  std::string Reports() const {
    std::string out;
    for (const Expectation& x : expectations) {
      out += std::to_string(x.line) + " " + FormatClock(x.at) + (x.passed ? " pass " : " FAIL ") +
             x.text + " | expected " + x.expected + " | found " + x.actual + "\n";
    }
    return out;
  }

  std::vector<const Event*> Of(EventKind kind) const {
    std::vector<const Event*> out;
    for (const Event& e : events)
      if (e.kind == kind) out.push_back(&e);
    return out;
  }
  bool Has(EventKind kind, std::string_view text) const {
    for (const Event* e : Of(kind))
      if (e->text.find(text) != std::string::npos) return true;
    return false;
  }
  std::string Dump() const {
    std::string out;
    for (const Event& e : events)
      out += FormatClock(e.at) + " " + EventKindName(e.kind) + ": " + e.text + "\n";
    return out;
  }

  std::vector<Sample> samples;
  std::vector<Event> events;
  std::vector<Expectation> expectations;
  Summary summary;
};

struct Result {
  Recorder rec;
  std::vector<std::string> rows;  // the table's sample rows, spaces squeezed
};

std::string Squeeze(const std::string& line) {
  std::istringstream in(line);
  std::string out, w;
  while (in >> w) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Runs a scenario on a fresh temporary device, with the table and a recorder.
Result RunText(const std::string& text, const RunOptions& options = RunOptions{},
               const std::string& fileName = "test.scn") {
  Result r;
  ParseError e;
  auto sc = Parse(text, fileName, &e);
  EXPECT_TRUE(sc) << e.ToString();
  if (!sc) return r;
  std::FILE* table = std::tmpfile();
  auto sink = MakeTableSink(table);
  std::vector<Sink*> sinks = {&r.rec, sink.get()};
  std::string error;
  EXPECT_TRUE(RunScenario(*sc, sinks, options, &r.rec.summary, &error)) << error;
  // Every output may rely on this.
  EXPECT_TRUE(std::is_sorted(r.rec.events.begin(), r.rec.events.end(),
                             [](const Event& a, const Event& b) { return a.at < b.at; }))
      << "events out of time order:\n"
      << r.rec.Dump();
  std::rewind(table);
  char buf[1024];
  bool header = true;
  while (std::fgets(buf, sizeof buf, table)) {
    std::string line = Squeeze(buf);
    if (header) {
      header = false;
      continue;
    }
    if (line.find(" * ") == std::string::npos) r.rows.push_back(line);
  }
  std::fclose(table);
  return r;
}

std::vector<std::string> Rows(std::initializer_list<const char*> rows) {
  return {rows.begin(), rows.end()};
}

// ---- warm-up ------------------------------------------------------------------

TEST(RunWarmUp, TwentyRefreshesOfZerosThenRealValues) {
  Result r = RunText(
      "at 0s plug in\n"
      "level 7\n"
      "boot\n"
      "every 1s until 25s poll ex2 update\n");
  // Init's refresh is the first of the 20 warm-up calls, so the 20th poll
  // (at 19 s) is the first complete evaluation.
  EXPECT_EQ(r.rows,
            Rows({"00:00:00.000 off - 0 0 - 0 2026-01-01 00:00:00 0:00:00 0:00:00",
                  "00:00:19.000 on high 100 4 high 101 2026-01-01 00:00:19 0:00:00 0:00:19"}));
  ASSERT_EQ(r.rec.samples.size(), 25u);
  for (int i = 0; i < 19; ++i) {
    const auto& s = r.rec.samples[i].status;
    EXPECT_EQ(s.BatteryChemistry, 0) << "poll " << i;
    EXPECT_EQ(s.BatteryLifeTime, 0u) << "poll " << i;
  }
  EXPECT_EQ(r.rec.samples[19].status.BatteryChemistry, BATTERY_CHEMISTRY_LION);
  EXPECT_EQ(r.rec.samples[19].status.BatteryLifeTime, BATTERY_LIFE_UNKNOWN);
  EXPECT_EQ(r.rec.summary.refreshes, 25u);
  EXPECT_EQ(r.rec.summary.errors, 0u) << r.rec.Dump();
}

TEST(RunWarmUp, CachedPollsDoNotCountTowardsIt) {
  Result r = RunText(
      "at 0s plug in\n"
      "level 0\n"
      "boot\n"
      "every 1s until 40s poll ex2 cached\n"
      "at 40s every 1s until 60s poll ex2 update\n");
  // 40 cached polls see zeros and move nothing; the 20th refresh with update
  // comes at 40 s + 19 s.
  EXPECT_EQ(r.rows, Rows({"00:00:00.000 off - 0 0 - 0 2026-01-01 00:00:00 0:00:00 0:00:00",
                          "00:00:59.000 on crit 0 0 high 101 2026-01-01 00:00:59 0:00:00 0:00:59"}))
      << "on AC with level code 0: the level flag replaces the AC line's high";
}

// ---- power source and the backlight -------------------------------------------

struct PlugCase {
  const char* name;
  const char* setup;  // backlight owner's state before the plug-in
  bool restore;
};

constexpr std::array<PlugCase, 4> kPlugCases = {{
    {"RequestAndPolicyRestore", "backlight request\nbacklight policy ac on\n", true},
    {"NoRequestNoRestore", "backlight policy ac on\n", false},
    {"PolicyRefuses", "backlight request\nbacklight policy ac off\n", false},
    {"OwnerHoldsTheBacklight", "backlight request\nbacklight policy ac on\nbacklight hold on\n",
     false},
}};

class RunPlugIn : public ::testing::TestWithParam<PlugCase> {};

TEST_P(RunPlugIn, UnplugAndPlugInAreSeenAtTheNextRefresh) {
  std::string text =
      "at 0s plug in\n"
      "level 7\n"
      "backlight level 800\n"
      "boot\n"
      "every 1s until 70s poll\n"
      "at 30s unplug\n"
      "at 40s\n";
  text += GetParam().setup;
  text += "at 60s plug in\n";
  Result r = RunText(text);
  // The poll due at the same time as a change runs first (it comes first in
  // the file), so the change shows one poll later.
  EXPECT_EQ(r.rows,
            Rows({"00:00:00.000 off - 0 0 - 0 2026-01-01 00:00:00 0:00:00 0:00:00",
                  "00:00:19.000 on high 100 4 high 101 2026-01-01 00:00:19 0:00:00 0:00:19",
                  "00:00:31.000 off high 100 4 high 101 2026-01-01 00:00:31 0:00:00 0:00:19",
                  "00:01:01.000 on high 100 4 high 101 2026-01-01 00:01:01 0:00:00 0:00:01"}));
  // The first plug-in (at boot, the page's last AC state being 0) never
  // restores: no request was made yet.
  auto restores = r.rec.Of(EventKind::Backlight);
  EXPECT_EQ(r.rec.summary.restores, GetParam().restore ? 1u : 0u) << r.rec.Dump();
  ASSERT_EQ(restores.size(), GetParam().restore ? 1u : 0u) << r.rec.Dump();
  if (GetParam().restore) {
    EXPECT_EQ(restores[0]->at, 61'000u + 3u)
        << "restored inside the 61 s refresh, after its three 1 ms delays";
    EXPECT_NE(restores[0]->text.find("200"), std::string::npos)
        << "duty 800 >> 2: " << restores[0]->text;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RunPlugIn, ::testing::ValuesIn(kPlugCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the main battery ------------------------------------------------------------

TEST(RunDrain, ThroughAllEightLevelCodesThenCharging) {
  Result r = RunText(
      "at 0s level 7\n"
      "boot\n"
      "every 1s until 130s poll\n"
      "at 30s repeat 7 every 10s {\n"
      "  +500ms level down\n"
      "}\n"
      "at 110s plug in\n"
      "+0s charging on\n"
      "at 120s charging off\n");
  EXPECT_EQ(r.rows,
            Rows({"00:00:00.000 off - 0 0 - 0 2026-01-01 00:00:00 0:00:00 0:00:00",
                  "00:00:19.000 off high 100 4 high 101 2026-01-01 00:00:19 0:00:00 0:00:19",
                  "00:00:31.000 off high 85 3 high 101 2026-01-01 00:00:31 0:00:00 0:00:01",
                  "00:00:41.000 off high 71 2 high 101 2026-01-01 00:00:41 0:00:00 0:00:01",
                  "00:00:51.000 off high 57 2 high 101 2026-01-01 00:00:51 0:00:00 0:00:01",
                  "00:01:01.000 off low 42 1 high 101 2026-01-01 00:01:01 0:00:00 0:00:01",
                  "00:01:11.000 off low 28 1 high 101 2026-01-01 00:01:11 0:00:00 0:00:01",
                  "00:01:21.000 off crit 14 0 high 101 2026-01-01 00:01:21 0:00:00 0:00:01",
                  "00:01:31.000 off crit 0 0 high 101 2026-01-01 00:01:31 0:00:00 0:00:01",
                  "00:01:51.000 on chrg 0 0 high 101 2026-01-01 00:01:51 0:00:00 0:00:01",
                  "00:02:01.000 on crit 0 0 high 101 2026-01-01 00:02:01 0:00:00 0:00:01"}));
}

// ---- the backup cell -----------------------------------------------------------

struct BackupCase {
  const char* name;
  const char* shape;  // commands that shape the codec's conversions
  int percent;        // backup percent after the first sampling
  BYTE flag;
};

// 530 maps to (530 - 503) * 100 / 81 + 1 = 34 %, a low reading.
constexpr std::array<BackupCase, 7> kBackupCases = {{
    {"PlainReading", "backup 530\n", 34, BATTERY_FLAG_LOW},
    {"CriticalReading", "backup 510\n", 9, BATTERY_FLAG_CRITICAL},
    {"UntaggedWordsAreSkipped", "backup 530\nbackup untagged 3\n", 34, BATTERY_FLAG_LOW},
    {"GlitchesAreRejected", "backup 530\nbackup glitch 1500 every 2\n", 34, BATTERY_FLAG_LOW},
    {"ImplausiblyLowIsRejected", "backup 530\nbackup glitch 100 every 3\n", 34, BATTERY_FLAG_LOW},
    {"AboveTheRangeIsNotStored", "backup 600\n", 101, BATTERY_FLAG_HIGH},
    {"SilentCodecKeepsTheReading", "backup silent\n", 101, BATTERY_FLAG_HIGH},
}};

class RunBackup : public ::testing::TestWithParam<BackupCase> {};

TEST_P(RunBackup, TheFirstSamplingSetsTheBackupPercent) {
  std::string text = "at 0s boot\n";
  text += GetParam().shape;
  text += "every 1s until 125s poll\n";
  Result r = RunText(text);
  // The first sampling is the 101st complete evaluation: 19 s + 100 s.
  auto samplings = r.rec.Of(EventKind::Sampling);
  ASSERT_EQ(samplings.size(), 1u) << r.rec.Dump();
  EXPECT_EQ(samplings[0]->at, 119'000u);
  ASSERT_GE(r.rec.samples.size(), 121u);
  const auto& before = r.rec.samples[118].status;
  const auto& after = r.rec.samples[119].status;
  EXPECT_EQ(before.BackupBatteryLifePercent, 101) << "until then the reading is the initial 584";
  EXPECT_EQ(after.BackupBatteryLifePercent, GetParam().percent);
  EXPECT_EQ(after.BackupBatteryFlag, GetParam().flag);
  EXPECT_EQ(r.rec.summary.samplings, 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunBackup, ::testing::ValuesIn(kBackupCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The chart's ADC lane reads the sampling's "adc" field: the codec's reading,
// and none when the codec sent no conversions.
TEST(RunBackupSampling, ASamplingNamesTheCodecsReading) {
  for (const auto& [shape, adc] : {std::pair<std::string, std::int64_t>{"backup 400\n", 400},
                                   std::pair<std::string, std::int64_t>{"backup silent\n", -1}}) {
    SCOPED_TRACE(shape);
    Result r = RunText("at 0s boot\n" + shape + "every 1s until 125s poll\n");
    auto samplings = r.rec.Of(EventKind::Sampling);
    ASSERT_EQ(samplings.size(), 1u) << r.rec.Dump();
    std::int64_t found = -1;
    for (const EventField& f : samplings[0]->fields)
      if (f.name == "adc") found = std::get<std::int64_t>(f.value);
    EXPECT_EQ(found, adc);
    // A sampling without a conversion stores nothing; its line must not read
    // as a fresh measurement.
    EXPECT_EQ(samplings[0]->text.find("the earlier reading kept") != std::string::npos, adc < 0)
        << samplings[0]->text;
  }
}

TEST(RunBackupSampling, EveryHundredAndFirstEvaluation) {
  Result r = RunText("at 0s boot\nevery 1s until 1h poll\n");
  // (3600 - 19) complete evaluations, one sampling per 101.
  EXPECT_EQ(r.rec.summary.samplings, (3600u - 19u) / 101u);
  auto samplings = r.rec.Of(EventKind::Sampling);
  ASSERT_GE(samplings.size(), 2u);
  EXPECT_EQ(samplings[1]->at - samplings[0]->at, 101'000u);
}

// ---- suspend and resume ----------------------------------------------------------

TEST(RunSuspend, TheButtonForcesASuspendAndTheDeviceResumes) {
  Result r = RunText(
      "wake after 1m\n"
      "at 0s boot\n"
      "every 1s until 3m poll\n"
      "at 30s button press for 2s\n");
  // The refresh at 31 s sees the button; the device sleeps a minute.
  EXPECT_EQ(r.rec.summary.suspends, 1u) << r.rec.Dump();
  EXPECT_EQ(r.rec.summary.resumes, 1u);
  auto suspends = r.rec.Of(EventKind::Suspend);
  auto resumes = r.rec.Of(EventKind::Resume);
  ASSERT_FALSE(suspends.empty());
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_GE(suspends.back()->at, 31'000u);
  EXPECT_LT(suspends.back()->at, 32'000u);
  EXPECT_GE(resumes[0]->at, 91'000u);
  // Nobody polls while the device sleeps; polling goes on after the resume.
  for (const Sample& s : r.rec.samples) {
    EXPECT_FALSE(s.at > 31'500 && s.at < 91'000) << "a poll at " << s.at << " ms while asleep";
  }
  EXPECT_TRUE(r.rec.samples.back().ok);
  EXPECT_GE(r.rec.samples.back().at, 179'000u);
}

TEST(RunSuspend, APowerManagerSuspendLastsItsTime) {
  Result r = RunText(
      "at 0s boot\n"
      "every 1s until 2m poll\n"
      "at 30s suspend for 45s\n");
  ASSERT_EQ(r.rec.Of(EventKind::Resume).size(), 1u) << r.rec.Dump();
  EXPECT_GE(r.rec.Of(EventKind::Resume)[0]->at, 75'000u);
  EXPECT_LT(r.rec.Of(EventKind::Resume)[0]->at, 76'000u);
  EXPECT_EQ(r.rec.summary.errors, 0u) << r.rec.Dump();
}

// ---- clock change ------------------------------------------------------------------

struct ClockCase {
  const char* name;
  const char* command;
  const char* lastChange;
};

constexpr std::array<ClockCase, 3> kClockCases = {{
    {"ForwardNotified", "clock +1h", "last change 2026-01-01 01:00:24"},
    {"BackNotified", "clock -10m", "last change 2025-12-31 23:50:24"},
    {"Silent", "clock +1h silent", "last change 2026-01-01 00:00:24"},
}};

class RunClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(RunClock, TheNotificationShiftsTheLastChange) {
  std::string text = "at 0s boot\nevery 1s until 25s poll\nat 30s ";
  text += GetParam().command;
  text += "\n+1s query lifetime\n";
  Result r = RunText(text);
  ASSERT_EQ(r.rec.Of(EventKind::Query).size(), 1u) << r.rec.Dump();
  EXPECT_NE(r.rec.Of(EventKind::Query)[0]->text.find(GetParam().lastChange), std::string::npos)
      << r.rec.Of(EventKind::Query)[0]->text;
}

INSTANTIATE_TEST_SUITE_P(Cases, RunClock, ::testing::ValuesIn(kClockCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the installer ---------------------------------------------------------------

TEST(RunInstall, RestartLoadsTheNewDriver) {
  Result r = RunText(
      "at 0s plug in\n"
      "level 7\n"
      "boot\n"
      "every 1s until 2m poll\n"
      "at 30s stage alternate\n"
      "at 40s install battery\n");
  EXPECT_EQ(r.rec.summary.restarts, 1u) << r.rec.Dump();
  EXPECT_TRUE(r.rec.Has(EventKind::Install, "Reset Now")) << r.rec.Dump();
  // Loaded before (the tree's build) and after the restart (the staged one).
  auto drivers = r.rec.Of(EventKind::Driver);
  std::vector<std::string> loads;
  for (const Event* e : drivers)
    if (e->text.find("Battery loaded") != std::string::npos) loads.push_back(e->text);
  ASSERT_EQ(loads.size(), 2u) << r.rec.Dump();
  EXPECT_EQ(loads[0].find("1.0.1-fix"), std::string::npos) << loads[0];
  EXPECT_NE(loads[1].find("1.0.1-fix"), std::string::npos) << loads[1];
  // The new driver warms up again: zeros, then real values 20 refreshes on.
  EXPECT_EQ(r.rows.size(), 4u) << ::testing::PrintToString(r.rows);
  if (r.rows.size() == 4) {
    EXPECT_EQ(r.rows[2].substr(0, 25), "00:00:41.000 off - 0 0 - ");
    EXPECT_EQ(r.rows[3].substr(0, 28), "00:01:00.000 on high 100 4 h");
  }
}

TEST(RunErrors, CallsWhileTheDeviceIsOffAreSkippedAndReported) {
  Result r = RunText("every 1s until 5s poll\nat 10s boot\n+1s shutdown\n+1s restart\n");
  EXPECT_TRUE(r.rec.samples.empty());
  EXPECT_TRUE(r.rec.Has(EventKind::Error, "the device is off")) << r.rec.Dump();
  EXPECT_TRUE(r.rec.Has(EventKind::Error, "restart: the device is off")) << r.rec.Dump();
}


// ---- expectations -------------------------------------------------------------

struct ValueCase {
  const char* line;    // an expectation at 30 s: on AC, level 7, warmed up
  bool passed;
  const char* actual;  // what the report says was found
};

constexpr std::array<ValueCase, 18> kValueCases = {{
    {"expect AC == online", true, "online (1)"},
    {"expect ACLineStatus != 1", false, "online (1)"},
    {"expect batt == high", true, "high (1)"},
    {"expect BatteryFlag == low", false, "high (1)"},
    {"expect pct >= 100", true, "100"},
    {"expect BatteryLifePercent < 100", false, "100"},
    {"expect bkp% in 40..60", false, "101"},
    {"expect BackupBatteryLifePercent in 100..101", true, "101"},
    {"expect bkp == high", true, "high (1)"},
    {"expect V == 4", true, "4"},
    {"expect BatteryChemistry == lion", true, "lion (4)"},
    {"expect BatteryLifeTime == unknown", true, "4294967295"},
    {"expect call ok", true, "call ok"},
    {"expect call failed", false, "call ok"},
    {"expect error 87", false, "call ok"},
    {"expect usage == 0", true, "0s"},  // on AC the usage timer stands
    {"expect usage >= 10m", false, "0s"},
    {"expect levels == 0", false, "no levels answer yet (query levels)"},
}};

TEST(RunExpect, ValuesOfTheLatestSampleAndCall) {
  std::string text = "at 0s plug in\nlevel 7\nboot\nevery 1s until 1m poll\nat 30s\n";
  const int first = 6;
  for (const ValueCase& c : kValueCases) text += std::string(c.line) + "\n";
  Result r = RunText(text);
  for (std::size_t i = 0; i < kValueCases.size(); ++i) {
    const ValueCase& c = kValueCases[i];
    auto reports = r.rec.At(first + static_cast<int>(i));
    ASSERT_EQ(reports.size(), 1u) << c.line << "\n" << r.rec.Reports();
    EXPECT_EQ(reports[0]->passed, c.passed) << c.line;
    EXPECT_EQ(reports[0]->actual, c.actual) << c.line;
    EXPECT_EQ(reports[0]->text, c.line);
    EXPECT_EQ(reports[0]->at, 30 * kSecond);
  }
  std::uint64_t failed = 0;
  for (const ValueCase& c : kValueCases) failed += c.passed ? 0 : 1;
  EXPECT_EQ(r.rec.summary.expectationsFailed, failed);
  EXPECT_EQ(r.rec.summary.expectationsPassed, kValueCases.size() - failed);
  EXPECT_EQ(ExitStatus(r.rec.summary), 1);
}

TEST(RunExpect, TheWarmUpAndAFailedReportNameWhatWasExpected) {
  Result r = RunText(
      "at 0s plug in\nlevel 2\nboot\nevery 1s until 30s poll\n"
      "at 5s expect batt == none     # the warm-up's zeros\n"
      "at 25s expect batt == low\n"
      "+0s expect batt == high+charging\n");
  ASSERT_EQ(r.rec.expectations.size(), 3u) << r.rec.Reports();
  EXPECT_TRUE(r.rec.expectations[0].passed) << r.rec.Reports();
  EXPECT_TRUE(r.rec.expectations[1].passed) << r.rec.Reports();
  const Expectation& x = r.rec.expectations[2];
  EXPECT_FALSE(x.passed);
  EXPECT_EQ(x.line, 7);
  EXPECT_EQ(x.expected, "BatteryFlag == high+charging (9)");
  EXPECT_EQ(x.actual, "low (2)");
  EXPECT_EQ(x.at, 25 * kSecond);
}

struct WindowCase {
  const char* line;
  bool passed;
  Millis at;            // time of the report
  const char* actual;   // start of what was found
};

// Plugged in at 0s, unplugged at 2m, plugged in again at 5m; polls each second.
constexpr std::array<WindowCase, 10> kWindowCases = {{
    {"at 1m expect unplug within 2m", true, 2 * kMinute, "00:02:00.000 unplug"},
    {"at 1m expect unplug within 30s", false, 90 * kSecond, "none"},
    {"at 2m expect unplug within 0s", true, 2 * kMinute, "00:02:00.000 unplug"},  // same instant
    {"at 1m expect no plug-in for 3m", true, 4 * kMinute, "none"},
    {"at 4m expect no plug-in for 2m", false, 5 * kMinute, "00:05:00.000 plug-in"},
    {"at 0s expect sampling \"101%\" within 3m", true, 119 * kSecond, "00:01:59.000 sampling"},
    {"at 0s expect suspend", false, 10 * kMinute - kSecond, "none"},
    {"at 3m expect no error", true, 10 * kMinute - kSecond, "none"},
    {"expect plug-ins == 2", true, 10 * kMinute - kSecond, "2"},
    {"expect samples > 600", false, 10 * kMinute - kSecond, "600"},
}};

TEST(RunExpect, EventsInWindowsAndCountsAtTheEnd) {
  std::string text =
      "at 0s plug in\nlevel 7\nboot\nevery 1s until 10m poll\nat 2m unplug\nat 5m plug in\n";
  const int first = 7;
  for (const WindowCase& c : kWindowCases) text += std::string(c.line) + "\n";
  Result r = RunText(text);
  for (std::size_t i = 0; i < kWindowCases.size(); ++i) {
    const WindowCase& c = kWindowCases[i];
    auto reports = r.rec.At(first + static_cast<int>(i));
    ASSERT_EQ(reports.size(), 1u) << c.line << "\n" << r.rec.Reports();
    EXPECT_EQ(reports[0]->passed, c.passed) << c.line << "\n" << r.rec.Reports();
    EXPECT_EQ(reports[0]->at, c.at) << c.line;
    EXPECT_EQ(reports[0]->actual.rfind(c.actual, 0), 0u) << c.line << ": " << reports[0]->actual;
  }
}

TEST(RunExpect, AlwaysWhileComparesWithTheSampleBefore) {
  // The drain of the main battery, then charging: on battery the percent
  // never rises; over the whole run it does, at each step up on the charger.
  Result r = RunText(
      "at 0s level 7\nboot\n"
      "at 1m expect always pct <= before while AC == offline\n"
      "at 1m expect always pct <= before\n"
      "at 0s every 1s until 8h poll\n"
      "at 10m repeat 7 every 30m {\n  +0s level down\n}\n"
      "at 4h plug in\n+0s charging on\n"
      "at 4h repeat 7 every 30m {\n  +30m level up\n}\n");
  auto onBattery = r.rec.At(3);
  ASSERT_EQ(onBattery.size(), 1u) << r.rec.Reports();
  EXPECT_TRUE(onBattery[0]->passed) << r.rec.Reports();
  EXPECT_EQ(onBattery[0]->actual.rfind("held at ", 0), 0u) << onBattery[0]->actual;
  auto overall = r.rec.At(4);
  ASSERT_GE(overall.size(), 2u);
  std::uint64_t checks = 0, failed = 0, failedReports = 0;
  for (const Expectation* x : overall) {
    checks += x->checks;
    failed += x->failedChecks;
    if (x->passed) continue;
    ++failedReports;
    EXPECT_GT(x->at, 4 * kHour) << "only charging raises the percent";
  }
  // Every failure was shown; the checks that held come in one last report.
  EXPECT_EQ(failed, failedReports);
  EXPECT_TRUE(overall.back()->passed);
  EXPECT_EQ(overall.back()->actual.rfind("held at the other ", 0), 0u) << overall.back()->actual;
  // A check at every sample from 1 min to 8 h but the first, which only
  // sets the value to compare with.
  EXPECT_EQ(checks, static_cast<std::uint64_t>((8 * kHour - kMinute) / kSecond - 1));
  EXPECT_EQ(ExitStatus(r.rec.summary), 1);
}

TEST(RunExpect, ARepeatedLineFoldsItsPassesAndLongRunsOfFailures) {
  Result r = RunText(
      "at 0s plug in\nlevel 7\nboot\nevery 1s until 2m poll\n"
      "at 30s every 10s times 3 expect pct == 100\n"
      "at 30s expect always pct == 50 for 59s\n"
      "at 30s expect always pct == 100 while AC == offline\n");
  auto held = r.rec.At(5);
  ASSERT_EQ(held.size(), 1u) << r.rec.Reports();
  EXPECT_TRUE(held[0]->passed);
  EXPECT_EQ(held[0]->actual, "held at 3 checks");
  auto failing = r.rec.At(6);
  ASSERT_EQ(failing.size(), 11u) << r.rec.Reports();  // ten shown, the rest in one
  // The poll at 30 s comes before the line in the file, at its instant: it
  // counts, as an event there would.  The window's end is included.
  EXPECT_EQ(failing[0]->at, 30 * kSecond);
  EXPECT_EQ(failing[9]->at, 39 * kSecond);
  EXPECT_EQ(
      failing[10]->actual.rfind("50 more failures (60 of 60 checks), the last at 00:01:29", 0), 0u)
      << failing[10]->actual;
  // A condition that never held checked nothing: that is reported, not passed.
  auto never = r.rec.At(7);
  ASSERT_EQ(never.size(), 1u);
  EXPECT_FALSE(never[0]->passed);
  // A line is one test, whatever its checks: two failed, one held.
  EXPECT_EQ(r.rec.summary.expectationsFailed, 2u);
  EXPECT_EQ(r.rec.summary.expectationsPassed, 1u);
  EXPECT_EQ(r.rec.summary.expectationChecks, 3u + 60u);
  EXPECT_EQ(r.rec.summary.expectationChecksFailed, 60u);
}

// ---- one rule for every window ------------------------------------------------------

// A report's time that is the run's end (the last command's, and what it took).
constexpr Millis kRunEnd = ~Millis{0};

struct RuleCase {
  const char* name;
  const char* text;    // the whole scenario
  int line;            // the line whose reports are looked at
  bool passed;         // of its last report
  Millis at;           // the time of its last report
  const char* actual;  // the start of what its last report found
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

// Plugged in at 0s, unplugged at 30s, polled each second until 2m.
#define SIM_RULE_DAY "at 0s plug in\nlevel 7\nboot\nevery 1s until 2m poll\nat 30s unplug\n"

// A window is open from its line's time to its end, both included; what
// happened at the line's instant before its turn counts, whether an event
// or a sample; a line that held is reported when its window closed.
constexpr std::array<RuleCase, 8> kRuleCases = {{
    {"AnEventBeforeTheLine", SIM_RULE_DAY "at 30s expect unplug within 0s", 6, true, 30 * kSecond,
     "00:00:30.000 unplug"},
    {"ASampleBeforeTheLine", SIM_RULE_DAY "at 30s expect always pct <= 100 for 0s", 6, true,
     30 * kSecond, "held at 1 checks"},
    {"ASampleAfterTheLine",
     "at 0s plug in\nlevel 7\nboot\nat 30s expect always pct <= 100 for 0s\n"
     "at 0s every 1s until 2m poll\n",
     4, true, 30 * kSecond, "held at 1 checks"},
    {"TheWindowsEndIncluded", SIM_RULE_DAY "at 30s expect always pct <= 100 for 10s", 6, true,
     40 * kSecond, "held at 11 checks"},
    {"HeldToTheEndOfTheRun", SIM_RULE_DAY "at 30s expect always pct <= 100", 6, true, kRunEnd,
     "held at 90 checks"},
    {"NeverCheckedAtTheWindowsEnd",
     SIM_RULE_DAY "at 30s expect always pct <= 100 while AC == backup-power for 10s", 6, false,
     40 * kSecond, "never checked"},
    {"ARepeatedValueCheckAtItsLastCheck", SIM_RULE_DAY "at 10s every 10s times 3 expect pct <= 100",
     6, true, 30 * kSecond, "held at 3 checks"},
    {"RepeatedWindowsAtTheLastEnd",
     SIM_RULE_DAY "at 40s every 10s times 3 expect no plug-in for 5s", 6, true, 65 * kSecond,
     "held at 3 checks"},
}};

class RunWindowRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RunWindowRule, OneRuleForEventsAndSamples) {
  const RuleCase& c = GetParam();
  Result r = RunText(std::string(c.text) + "\n");
  auto reports = r.rec.At(c.line);
  ASSERT_FALSE(reports.empty()) << r.rec.Reports();
  const Expectation& x = *reports.back();
  EXPECT_EQ(x.passed, c.passed) << r.rec.Reports();
  EXPECT_EQ(x.at, c.at == kRunEnd ? r.rec.summary.virtualMs : c.at) << r.rec.Reports();
  EXPECT_EQ(x.actual.rfind(c.actual, 0), 0u) << x.actual;
}

INSTANTIATE_TEST_SUITE_P(Cases, RunWindowRule, ::testing::ValuesIn(kRuleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// `at end` with an event, `no`, `error` or `always` line: the whole run.
constexpr std::array<RuleCase, 8> kAtEndCases = {{
    {"NoErrorInTheRun", SIM_RULE_DAY "at end expect no error", 6, true, kRunEnd, "none"},
    {"AnErrorInTheRun", SIM_RULE_DAY "at 31s resume\nat end expect no error", 7, false,
     31 * kSecond, "00:00:31.000 error: resume"},
    {"AnEventOfTheRun", SIM_RULE_DAY "at end expect unplug", 6, true, 30 * kSecond,
     "00:00:30.000 unplug"},
    {"NoSuchEventInTheRun", SIM_RULE_DAY "at end expect suspend", 6, false, kRunEnd, "none"},
    {"AnErrorOfTheRunExpected", SIM_RULE_DAY "at 40s resume\nat end expect error scenario-error", 7,
     true, 40 * kSecond, "00:00:40.000 error: resume"},
    {"AlwaysOverTheRun", SIM_RULE_DAY "at end expect always pct <= 100", 6, true, kRunEnd,
     "held at 120 checks"},
    {"AlwaysOverTheRunFails", SIM_RULE_DAY "at end expect always AC == online", 6, false, 0,
     "offline (0)"},
    {"AValueAtTheEnd", SIM_RULE_DAY "at end expect AC == offline", 6, true, kRunEnd, "offline (0)"},
}};

class RunAtEnd : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RunAtEnd, LooksAtTheWholeRun) {
  const RuleCase& c = GetParam();
  Result r = RunText(std::string(c.text) + "\n");
  auto reports = r.rec.At(c.line);
  ASSERT_FALSE(reports.empty()) << r.rec.Reports();
  const Expectation& x = *reports.front();
  EXPECT_EQ(x.passed, c.passed) << r.rec.Reports();
  EXPECT_EQ(x.at, c.at == kRunEnd ? r.rec.summary.virtualMs : c.at) << r.rec.Reports();
  EXPECT_EQ(x.actual.rfind(c.actual, 0), 0u) << x.actual;
  // An error of the run that the line expects fails nothing.
  if (std::string_view(c.name) == "AnErrorOfTheRunExpected") {
    EXPECT_EQ(r.rec.summary.unexpectedErrors, 0u) << r.rec.Dump();
    EXPECT_EQ(ExitStatus(r.rec.summary), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RunAtEnd, ::testing::ValuesIn(kAtEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

#undef SIM_RULE_DAY

// ---- error events and the exit status ------------------------------------------

class RunBrokenDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/voltmon-sim-broken-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    std::ofstream(dir_ / "not-a-dll.dll") << "not a shared object\n";
    device::CreateOptions o;
    o.voltmonDll = dir_ / "not-a-dll.dll";
    std::string error;
    ASSERT_TRUE(device::CreateDevice(dir_ / "dev", o, &error)) << error;
    options_.deviceFolder = dir_ / "dev";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  RunOptions options_;
};

TEST_F(RunBrokenDriver, FailsTheRunUnlessTheScenarioExpectsIt) {
  Result plain = RunText("at 0s boot\nevery 1s until 10s poll\n", options_);
  EXPECT_GE(plain.rec.summary.unexpectedErrors, 11u) << plain.rec.Dump();
  EXPECT_EQ(ExitStatus(plain.rec.summary), 1);
  bool loadFailed = false;
  for (const Event* e : plain.rec.Of(EventKind::Error)) {
    EXPECT_FALSE(e->expected);
    for (const EventField& f : e->fields)
      if (f.name == "reason" && std::get<std::string>(f.value) == "driver-load-failed")
        loadFailed = true;
  }
  EXPECT_TRUE(loadFailed) << plain.rec.Dump();

  Result expected = RunText(
      "at 0s expect driver-load-failed within 1s\n"
      "expect error call-failed\n"
      "boot\nevery 1s until 10s poll\n",
      options_);
  EXPECT_EQ(expected.rec.summary.errors, plain.rec.summary.errors);
  EXPECT_EQ(expected.rec.summary.unexpectedErrors, 0u) << expected.rec.Dump();
  EXPECT_EQ(expected.rec.summary.expectationsPassed, 2u) << expected.rec.Reports();
  EXPECT_EQ(ExitStatus(expected.rec.summary), 0);
}

// An error that comes again and again from one place folds as a repeated
// failed expectation does: the outputs get the first ten and one event at
// the end that counts the rest; the checks and the counts see every one.
TEST_F(RunBrokenDriver, RepeatedErrorsFoldLikeRepeatedFailures) {
  const struct {
    const char* name;
    const char* scenario;
    bool expected;
    std::uint64_t unexpected;
  } kCases[] = {
      {"Unexpected", "at 0s boot\nevery 1s until 1h poll\n", false, 3601},
      {"Expected",
       "at 0s expect driver-load-failed within 1s\nexpect error call-failed\nboot\n"
       "every 1s until 1h poll\n",
       true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Result r = RunText(c.scenario, options_);
    EXPECT_EQ(r.rec.summary.errors, 3601u);
    EXPECT_EQ(r.rec.summary.unexpectedErrors, c.unexpected);
    std::vector<const Event*> calls;
    for (const Event* e : r.rec.Of(EventKind::Error))
      if (e->text.rfind("GetSystemPowerStatusEx2", 0) == 0 ||
          e->text.find("more errors like") != std::string::npos)
        calls.push_back(e);
    ASSERT_EQ(calls.size(), results::kShownRepeats + 1) << r.rec.Dump();
    const Event& fold = *calls.back();
    EXPECT_EQ(fold.text.rfind("3590 more errors like the 10 before, the last at 00:59:59.000: "
                              "GetSystemPowerStatusEx2 failed",
                              0),
              0u)
        << fold.text;
    EXPECT_EQ(fold.at, r.rec.summary.virtualMs) << "at the end, in time order";
    EXPECT_EQ(fold.expected, c.expected);
    EXPECT_EQ(results::ErrorCount(fold), 3590u);
    // The outputs count from what they get what the run counted.
    results::Run counted;
    for (const Event& e : r.rec.events) counted.Add(e);
    EXPECT_EQ(counted.unexpectedErrors, c.unexpected);
    EXPECT_LT(r.rec.events.size(), 100u) << "a line a second would reach the outputs";
  }
}

TEST_F(RunBrokenDriver, AnExpectationOfTheFailingCallExcusesItsError) {
  // At the same instant, after the call: `expect call failed` and `expect
  // always call failed` both say the failure is by design.
  Result r = RunText(
      "at 0s expect driver-load-failed\nboot\nexpect always call failed\n"
      "every 1s until 5s poll\nat 5s query lifetime\nexpect call failed\n",
      options_);
  EXPECT_EQ(r.rec.summary.unexpectedErrors, 0u) << r.rec.Dump() << r.rec.Reports();
  EXPECT_EQ(r.rec.summary.expectationsFailed, 0u) << r.rec.Reports();
}

TEST_F(RunBrokenDriver, AnAlwaysLineAfterTheFailedCallExcusesItToo) {
  // The poll at 0s comes before the line in the file: its failure counts
  // for the line, as the rest do, and so does its error.
  Result r = RunText(
      "at 0s expect driver-load-failed\nboot\nevery 1s until 5s poll\n"
      "at 0s expect always call failed\n",
      options_);
  EXPECT_EQ(r.rec.summary.unexpectedErrors, 0u) << r.rec.Dump() << r.rec.Reports();
  auto line = r.rec.At(4);
  ASSERT_EQ(line.size(), 1u) << r.rec.Reports();
  EXPECT_EQ(line[0]->actual, "held at 5 checks");
}

TEST_F(RunBrokenDriver, AFolderWhereADeviceFileBelongsIsAClearError) {
  // The driver's file: the driver does not load, and the run says why.
  std::filesystem::path dll = dir_ / "dev" / "fs" / "Windows" / "voltmon.dll";
  std::filesystem::remove(dll);
  std::filesystem::create_directory(dll);
  Result r = RunText("at 0s boot\nexpect driver-load-failed \"a folder\"\nexpect error call-failed\n"
                     "every 1s until 3s poll\n",
                     options_);
  EXPECT_EQ(r.rec.summary.expectationsPassed, 2u) << r.rec.Dump() << r.rec.Reports();
  EXPECT_EQ(ExitStatus(r.rec.summary), 0);
  // The page: the device does not open.
  std::filesystem::remove(dir_ / "dev" / "page.bin");
  std::filesystem::create_directory(dir_ / "dev" / "page.bin");
  ParseError e;
  auto sc = Parse("at 0s boot\n", "t.scn", &e);
  ASSERT_TRUE(sc);
  Summary m;
  std::string error;
  EXPECT_FALSE(RunScenario(*sc, {}, options_, &m, &error));
  EXPECT_EQ(error, (dir_ / "dev" / "page.bin").string() + ": a folder, not a page file");
}

TEST(RunErrorsExpected, AnExpectedErrorThatDoesNotHappenFails) {
  Result r = RunText("at 0s boot\nexpect driver-load-failed\nevery 1s until 5s poll\n");
  ASSERT_EQ(r.rec.expectations.size(), 1u);
  EXPECT_FALSE(r.rec.expectations[0].passed);
  EXPECT_EQ(r.rec.expectations[0].actual, "no such error");
  EXPECT_EQ(ExitStatus(r.rec.summary), 1);
}

TEST(RunErrorsExpected, AnInstallerErrorBoxIsAnErrorEvent) {
  // The failure is injected, so its error is part of the design; `expect no
  // error` still sees it.
  Result r = RunText(
      "at 0s plug in\nboot\nevery 1s until 2m poll\n"
      "at 1m fault service RegOpenKeyExW always\n+0s install gps\n"
      "+0s fault service RegOpenKeyExW never\n"
      "at 50s expect no error for 1m\n");
  const Event* box = nullptr;
  for (const Event* e : r.rec.Of(EventKind::Error))
    if (e->text.find("RegOpenkeyEx Fail") != std::string::npos) box = e;
  ASSERT_NE(box, nullptr) << r.rec.Dump();
  EXPECT_TRUE(box->expected);
  EXPECT_EQ(r.rec.summary.unexpectedErrors, 0u);
  ASSERT_EQ(r.rec.expectations.size(), 1u);
  EXPECT_FALSE(r.rec.expectations[0].passed);
  EXPECT_EQ(ExitStatus(r.rec.summary), 1);
}

// An injected fault explains the errors of what it breaks, not the
// scenario's own slips: an error of the device or its driver in a fault's
// span is expected, a scenario-error there is not, and an `expect error`
// excuses either anywhere.  Each error comes at 1m, on the broken driver.
struct ErrorUnderFaultCase {
  const char* name;
  const char* lines;
  const char* reason;
  bool faultExplains;
};
const ErrorUnderFaultCase kErrorsUnderFaults[] = {
    {"AResumeWhileAwake", "at 1m resume\n", "scenario-error", false},
    {"APollWhileOff", "at 1m shutdown\n+0s poll\n", "scenario-error", false},
    {"AFailedCall", "at 1m poll\n", "call-failed", true},
    {"ADriverThatDoesNotLoad", "at 1m restart\n", "driver-load-failed", true},
};
struct FaultSpanCase {
  const char* name;
  const char* lines;
  bool covers1m;
};
const FaultSpanCase kFaultSpans[] = {
    {"NoFault", "", false},
    {"InACodecFault", "at 30s fault ac97 sdone-never on\nat 90s fault ac97 sdone-never off\n",
     true},
    {"InAServiceFault",
     "at 30s fault service NoSuchCall always\nat 90s fault service NoSuchCall never\n", true},
    {"AfterACodecFault", "at 10s fault ac97 sdone-never on\nat 50s fault ac97 sdone-never off\n",
     false},
    {"BeforeACodecFault", "at 2m fault ac97 sdone-never on\nat 3m fault ac97 sdone-never off\n",
     false},
};

TEST_F(RunBrokenDriver, AFaultExcusesTheErrorsItCausesNotTheScenariosSlips) {
  for (const ErrorUnderFaultCase& c : kErrorsUnderFaults) {
    for (const FaultSpanCase& span : kFaultSpans) {
      for (bool expect : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " " + span.name + (expect ? " expected" : ""));
        std::string text =
            std::string("at 0s expect driver-load-failed within 1s\nboot\n") + span.lines + c.lines;
        if (expect) text += std::string("at 1m expect error ") + c.reason + " within 1s\n";
        Result r = RunText(text, options_);
        std::uint64_t at1m = 0;
        for (const Event* e : r.rec.Of(EventKind::Error))
          if (e->at == 60'000) ++at1m;
        ASSERT_GE(at1m, 1u) << r.rec.Dump();
        const bool excused = expect || (span.covers1m && c.faultExplains);
        EXPECT_EQ(r.rec.summary.unexpectedErrors, excused ? 0u : at1m) << r.rec.Dump();
        EXPECT_EQ(r.rec.summary.expectationsFailed, 0u) << r.rec.Reports();
        EXPECT_EQ(ExitStatus(r.rec.summary), excused ? 0 : 1);
      }
    }
  }
}

struct NextFaultCase {
  const char* name;
  const char* lines;  // after a day of polling on AC
  std::uint64_t unexpected;
  std::uint64_t expected;  // errors the fault excused
};

// A `next N` fault excuses the errors of the stretch in which its call was
// made, and nothing else: not before, not after, and nothing at all when
// the call never comes.
const NextFaultCase kNextFaultCases[] = {
    {"NeverFiredExcusesNothing", "at 10s fault service NoSuchCall next 1\nat 20s resume\n", 1, 0},
    {"AnErrorBeforeItFires",
     "at 10s fault service RegOpenKeyExW next 1\nat 20s resume\nat 1m install gps\n", 1, 1},
    {"TheFailingCallsError", "at 1m fault service RegOpenKeyExW next 1\n+0s install gps\n", 0, 1},
    {"AnErrorAfterItFired",
     "at 1m fault service RegOpenKeyExW next 1\n+0s install gps\nat 90s resume\n", 1, 1},
    {"DisarmedBeforeItFires",
     "at 10s fault service RegOpenKeyExW next 1\nat 20s fault service RegOpenKeyExW never\n"
     "at 30s resume\n",
     1, 0},
};

TEST(RunErrorsExpected, ANextFaultExcusesOnlyTheErrorsOfItsCall) {
  for (const NextFaultCase& c : kNextFaultCases) {
    SCOPED_TRACE(c.name);
    Result r = RunText(std::string("at 0s plug in\nboot\nevery 1s until 2m poll\n") + c.lines);
    std::uint64_t expected = 0;
    for (const Event* e : r.rec.Of(EventKind::Error)) expected += e->expected ? 1 : 0;
    EXPECT_EQ(r.rec.summary.unexpectedErrors, c.unexpected) << r.rec.Dump();
    EXPECT_EQ(expected, c.expected) << r.rec.Dump();
  }
}

TEST(RunErrorsExpected, AScenarioMistakeIsAnUnexpectedError) {
  Result r = RunText("at 0s boot\n+1s resume\n");
  EXPECT_EQ(r.rec.summary.unexpectedErrors, 1u) << r.rec.Dump();
  EXPECT_EQ(ExitStatus(r.rec.summary), 1);
  Result ok = RunText("at 0s boot\n+1s resume\nexpect error scenario-error \"not suspended\"\n");
  EXPECT_EQ(ok.rec.summary.unexpectedErrors, 0u) << ok.rec.Dump();
  EXPECT_EQ(ExitStatus(ok.rec.summary), 0);
}

// ---- the seed ---------------------------------------------------------------------

std::vector<std::string> Samplings(const Result& r) {
  std::vector<std::string> out;
  for (const Event* e : r.rec.Of(EventKind::Sampling)) out.push_back(e->text);
  return out;
}

TEST(RunSeed, NoiseWithoutItsOwnSeedFollowsTheRunsSeed) {
  const char* text =
      "at 0s plug in\nlevel 7\nboot\nbackup 560\nbackup noise 20\n"
      "every 1s until 12m poll\n";
  RunOptions a, b;
  a.seed = 11;
  b.seed = 12;
  Result first = RunText(text, a), again = RunText(text, a), other = RunText(text, b);
  EXPECT_EQ(first.rec.summary.seed, 11u);
  EXPECT_EQ(other.rec.summary.seed, 12u);
  ASSERT_GE(Samplings(first).size(), 5u);
  EXPECT_EQ(Samplings(first), Samplings(again));
  EXPECT_NE(Samplings(first), Samplings(other)) << "the seed must reach the noise";
  // A noise with a seed of its own keeps it whatever the run's seed.
  const char* own =
      "at 0s plug in\nlevel 7\nboot\nbackup 560\nbackup noise 20 seed 5\n"
      "every 1s until 12m poll\n";
  EXPECT_EQ(Samplings(RunText(own, a)), Samplings(RunText(own, b)));
  EXPECT_EQ(RunText("at 0s boot\n").rec.summary.seed, 1u) << "the default seed";
}

// ---- recorded inputs ----------------------------------------------------------------

class RunTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/voltmon-sim-trace-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  Result Run(const std::string& text) { return RunText(text, {}, (dir_ / "t.scn").string()); }
  std::filesystem::path dir_;
};

TEST_F(RunTrace, ALevelTraceReplaysEveryChangeAtItsTime) {
  // Times are from the line's own time (10 s); a row that repeats the level
  // changes nothing.
  Write("level.csv", "time,level\n0,7\n1.5,6\n1.5,5\n90s,5\n2m,3\n2m250ms,2\n");
  Result r = Run("at 0s level 3\nboot\nat 10s level trace level.csv\n");
  std::vector<std::pair<Millis, std::string>> got, want = {
      {10'000, "main level code 7"},  {11'500, "main level code 6"},
      {11'500, "main level code 5"},  {130'000, "main level code 3"},
      {130'250, "main level code 2"},
  };
  for (const Event* e : r.rec.Of(EventKind::Input))
    if (e->at > 0 && e->text.rfind("main level code", 0) == 0) got.emplace_back(e->at, e->text);
  EXPECT_EQ(got, want) << r.rec.Dump();
  EXPECT_TRUE(r.rec.Has(EventKind::Input, "replaying level.csv: 6 rows over 2m250ms (line 3)"));
}

TEST_F(RunTrace, ABackupTraceIsWhatTheSamplingsRead) {
  // Samplings come every 101 refreshes (at 1:59, 3:40, 5:21); each reads
  // the trace's value of that moment.  At 3:40 the poll's line comes first in
  // the file, so it still sees the row before.
  Write("backup.csv", "# a logged curve\n0,540\n100,530\n219.999,525\n220,520\n300,510\n");
  Result r =
      Run("at 0s plug in\nlevel 7\nboot\nevery 1s until 6m poll\nat 0s backup trace backup.csv\n");
  std::vector<std::string> got = Samplings(r);
  ASSERT_EQ(got.size(), 3u) << r.rec.Dump();
  EXPECT_NE(got[0].find("codec reads 530"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("codec reads 525"), std::string::npos) << got[1];
  EXPECT_NE(got[2].find("codec reads 510"), std::string::npos) << got[2];
}

TEST_F(RunTrace, AnInputTraceDrivesSeveralInputs) {
  Write("day.csv", "time,power,level,charging\n0,1,7,\n60,0,,\n120,on,6,on\n");
  Result r = Run("at 0s boot\nat 0s input trace day.csv\n");
  EXPECT_EQ(r.rec.Of(EventKind::PlugIn).size(), 2u) << r.rec.Dump();
  ASSERT_EQ(r.rec.Of(EventKind::Unplug).size(), 1u) << r.rec.Dump();
  EXPECT_EQ(r.rec.Of(EventKind::Unplug)[0]->at, kMinute);
  EXPECT_TRUE(r.rec.Has(EventKind::Input, "charging line on"));
  EXPECT_EQ(r.rec.summary.plugIns, 2u);
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// ---- the host's names ---------------------------------------------------------

// The vocabulary the program parses with comes from the host: its fault
// injection's services and the installer's compiled dialog.
TEST(RunVocabulary, TheHostsServicesAndTheInstallersControlsAreTheOnesAccepted) {
  const Vocabulary names = DeviceVocabulary();
  struct Case {
    const char* name;
    const char* line;
    const char* message;  // empty: the line parses
  };
  const Case cases[] = {
      {"a registry service", "fault service RegOpenKeyExW always", ""},
      {"a file service", "fault service CopyFileW next 3", ""},
      {"a board service", "fault service VirtualCopy always", ""},
      {"the reboot call", "fault service KernelIoControl next 1", ""},
      {"not a service", "fault service FormatDisk always",
       "t.scn:2:15: unknown service 'FormatDisk': not one the host can fail (e.g. CopyFileW, "
       "RegOpenKeyExW, ReadFile)"},
      {"a slip", "fault service RegOpenKeyEx always",
       "t.scn:2:15: unknown service 'RegOpenKeyEx': not one the host can fail; did you mean "
       "RegOpenKeyExW?"},
      {"controls by name and number", "quillon check gps, uncheck 1001, click IDC_APPLY, dismiss", ""},
      {"a control name the dialog does not have", "quillon click nosuch",
       "t.scn:2:9: the installer cannot take 'click nosuch': unknown control 'nosuch' in 'click "
       "nosuch'"},
      {"a control number the dialog does not have", "quillon check gps, click 1005",
       "t.scn:2:20: the installer cannot take 'click 1005': the installer's dialog has no control "
       "1005 (its controls: 1000, 1001, 1002; by name: gps, battery, apply)"},
      {"an unknown action", "quillon check gps, press apply",
       "t.scn:2:20: the installer cannot take 'press apply': unknown action 'press apply' (known: check "
       "ID, uncheck ID, click ID, dismiss, title-ok, cancel, tab, space)"},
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
  // Every service the host's fault injection names is one a scenario may fail.
  for (const char* service : {"CreateFileW", "ReadFile", "WriteFile", "RegSetValueExW",
                              "CreateEventW", "SetEvent", "WaitForSingleObject"})
    EXPECT_TRUE(std::binary_search(names.services.begin(), names.services.end(), service))
        << service;
}

}  // namespace
}  // namespace sim
