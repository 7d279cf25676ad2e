// Whole scenarios run against the simulated device: the timelines that the
// battery API shows for the device's main behaviours.
#include "sim/runner.h"
#include "sim/scenario.h"
#include "sim/timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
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
  void Finish(const Summary& m) override { summary = m; }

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
Result RunText(const std::string& text) {
  Result r;
  ParseError e;
  auto sc = Parse(text, "test.scn", &e);
  EXPECT_TRUE(sc) << e.ToString();
  if (!sc) return r;
  std::FILE* table = std::tmpfile();
  auto sink = MakeTableSink(table);
  std::vector<Sink*> sinks = {&r.rec, sink.get()};
  std::string error;
  EXPECT_TRUE(RunScenario(*sc, sinks, RunOptions{}, &r.rec.summary, &error)) << error;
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

}  // namespace
}  // namespace sim
