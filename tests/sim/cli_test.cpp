// The voltmon-sim program's command line: bad arguments get a clear message
// and exit 2 with nothing run or written, several scenarios run one after
// the other, and the outputs go where they are asked to in the shapes CI
// tools and the documented schema expect.
#include "json_schema.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#if VOLTMON_HAVE_LIBXML2
#include "xml_check.h"
#endif

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

namespace fs = std::filesystem;

class SimProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/voltmon-sim-cli-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    Write("ok.scn", "at 0s plug in\nboot\nevery 1s until 30s poll\nat 25s unplug\n");
    Write("bad.scn", "at 0s boot\n+1s   frob the device\nat 1h shutdown\n");
    fs::create_directories(dir_ / "suite" / "nested");
    fs::create_directories(dir_ / "empty");
    // A folder runs its *.scn files in name order, and nothing else in it.
    Write("suite/b.scn", "boot\nevery 1s until 10s poll\n");
    Write("suite/a.scn", "boot\nevery 1s until 5s poll\nat 3s unplug\n");
    Write("suite/notes.txt", "not a scenario\n");
    Write("suite/nested/c.scn", "boot\n");
    Write("fault.scn", "boot\nat 1s fault ac97 nosuch on\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Two short example scenarios of this tree, with their expectations.
  static std::string Examples() {
    return "'" VOLTMON_SCENARIOS_DIR "/plugin.scn' '" VOLTMON_SCENARIOS_DIR "/warmup.scn'";
  }

  // Runs the program in the test's folder; returns its exit status.
  int Run(const std::string& args) {
    std::string cmd = "cd '" + dir_.string() + "' && '" VOLTMON_SIM_PROGRAM "' " + args +
                      " >stdout.txt 2>stderr.txt";
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  fs::path dir_;
};

struct BadArgs {
  const char* name;
  const char* args;
  const char* message;
};

const BadArgs kBadArgs[] = {
    {"UnknownOption", "--bogus", "voltmon-sim: unknown option --bogus\n"},
    {"MisspeltOption", "--jsn ok.scn",
     "voltmon-sim: unknown option --jsn\nvoltmon-sim: did you mean --json?\n"
     "(voltmon-sim --help shows the options)"},
    {"MisspeltWithValue", "--plit=p.svg ok.scn",
     "voltmon-sim: unknown option --plit\nvoltmon-sim: did you mean --plot?"},
    {"MisspeltDashes", "--sample_every 1m ok.scn", "did you mean --sample-every?"},
    {"NothingClose", "--frobnicate ok.scn",
     "voltmon-sim: unknown option --frobnicate\n(voltmon-sim --help shows the options)"},
    {"PlotWithoutFile", "--plot", "voltmon-sim: --plot: 1 required FILE missing"},
    {"EmptyDevice", "--device=", "voltmon-sim: --device: 1 required DIR missing"},
    {"EmptyCsvFile", "--csv= ok.scn", "voltmon-sim: --csv= needs a file name"},
    {"MissingScenario", "nothere.scn",
     "voltmon-sim: cannot read the scenario nothere.scn: No such file or directory"},
    {"MissingAmongMany", "ok.scn nothere.scn", "cannot read the scenario nothere.scn"},
    {"FolderWithoutScenarios", "empty", "voltmon-sim: the folder empty has no *.scn files"},
    {"BadLine", "bad.scn",
     "bad.scn:2:7: unknown command 'frob'\nvoltmon-sim: the scenario has an error; nothing was "
     "run"},
    {"BadLineAmongMany", "suite ok.scn bad.scn",
     "bad.scn:2:7: unknown command 'frob'\nvoltmon-sim: 1 of 4 scenarios have errors; nothing "
     "was run"},
    {"UnknownFault", "fault.scn",
     "fault.scn:2:18: unknown AC97 fault 'nosuch' (caip-stuck, sdone-never, cdone-never, "
     "rdcs-on-read, never-ready, link-never-starts)\nvoltmon-sim: the scenario has an error"},
    {"StdinTwice", "- -", "voltmon-sim: standard input (-) can be read only once"},
    {"BothToStdout", "--csv --json ok.scn",
     "voltmon-sim: --csv and --json cannot both go to standard output; give one of them a file "
     "(--json=FILE)"},
    {"TapAndJunitToStdout", "--tap --junit - ok.scn",
     "voltmon-sim: --tap and --junit cannot both go to standard output"},
    {"TwoOutputsOneFile", "--csv=out --jsonl=out ok.scn",
     "voltmon-sim: --csv and --jsonl both write out"},
    {"OutputOverScenario", "--json=ok.scn ok.scn",
     "voltmon-sim: --json would overwrite the scenario ok.scn"},
    {"PlotInAMissingFolder", "--plot no/such/dir/p.svg ok.scn",
     "voltmon-sim: cannot write no/such/dir/p.svg: No such file or directory"},
    {"PlotOfAnUnknownFormat", "--plot p.gif ok.scn", "voltmon-sim: cannot draw p.gif"},
    {"PlotOfMany", "--plot p.svg ok.scn suite", "voltmon-sim: --plot draws one scenario"},
    {"DeviceOfMany", "--device dev2 ok.scn suite",
     "voltmon-sim: --device keeps the device of one scenario"},
    {"SeedNotANumber", "--seed 12abc ok.scn", "voltmon-sim: --seed needs a whole number"},
    {"SeedNegative", "--seed=-1 ok.scn", "voltmon-sim: --seed needs a whole number"},
    {"SeedTooBig", "--seed 18446744073709551616 ok.scn",
     "voltmon-sim: --seed needs a whole number"},
    {"SampleEveryZero", "--sample-every 0s ok.scn",
     "voltmon-sim: --sample-every needs a duration above zero"},
    {"SampleEveryNoUnit", "--sample-every 10 ok.scn",
     "voltmon-sim: --sample-every needs a duration above zero"},
};

class SimProgramBadArgs : public SimProgram, public ::testing::WithParamInterface<BadArgs> {};

TEST_P(SimProgramBadArgs, ExitWithAMessageAndRunNothing) {
  const bool one = std::string(GetParam().args).find("suite") == std::string::npos &&
                   std::string(GetParam().args).find("ok.scn nothere") == std::string::npos;
  EXPECT_EQ(Run((one ? "--device dev " : "") + std::string(GetParam().args) + " </dev/null"), 2);
  EXPECT_NE(Read("stderr.txt").find(GetParam().message), std::string::npos) << Read("stderr.txt");
  EXPECT_EQ(Read("stdout.txt"), "");
  EXPECT_FALSE(fs::exists(dir_ / "dev")) << "a device folder was made although nothing ran";
  EXPECT_FALSE(fs::exists(dir_ / "out")) << "an output was written although nothing ran";
  EXPECT_EQ(Read("ok.scn"), "at 0s plug in\nboot\nevery 1s until 30s poll\nat 25s unplug\n");
}

INSTANTIATE_TEST_SUITE_P(Table, SimProgramBadArgs, ::testing::ValuesIn(kBadArgs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimProgram, HelpAndVersionExitZero) {
  EXPECT_EQ(Run("--help"), 0);
  EXPECT_NE(Read("stdout.txt").find("Usage: voltmon-sim [OPTIONS] [scenario...]"),
            std::string::npos)
      << Read("stdout.txt");
  EXPECT_NE(Read("stdout.txt").find("--csv [=FILE]"), std::string::npos) << Read("stdout.txt");
  EXPECT_EQ(Run("-h"), 0);
  EXPECT_EQ(Run("--version"), 0);
  EXPECT_EQ(Read("stdout.txt").rfind("voltmon-sim 1.", 0), 0u) << Read("stdout.txt");
  EXPECT_NE(Read("stdout.txt").find("\nvoltmon driver build 1."), std::string::npos);
}

TEST_F(SimProgram, FilesForEveryOutputAndTheDeviceFolderKept) {
  EXPECT_EQ(Run("--quiet --csv=run.csv --json=run.json --plot run.svg --device dev ok.scn"), 0)
      << Read("stderr.txt");
  EXPECT_EQ(Read("stdout.txt"), "");
  EXPECT_EQ(Read("stderr.txt"), "");
  std::string csv = Read("run.csv");
  std::size_t samples = 0;
  for (std::size_t at = csv.find(",sample,"); at != std::string::npos;
       at = csv.find(",sample,", at + 1))
    ++samples;
  EXPECT_EQ(samples, 30u);
  EXPECT_NE(csv.find(",unplug,"), std::string::npos);
  EXPECT_EQ(json::parse(Read("run.json"))["runs"][0]["summary"]["refreshes"], 30);
  EXPECT_NE(Read("run.svg").find("<svg"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "dev" / "registry.reg"));
}

TEST_F(SimProgram, TableAndSummaryByDefault) {
  EXPECT_EQ(Run("--no-progress ok.scn"), 0) << Read("stderr.txt");
  std::string out = Read("stdout.txt");
  EXPECT_NE(out.find("00:00:19.000     on   high"), std::string::npos) << out;
  EXPECT_NE(out.find("* unplug: external power removed"), std::string::npos);
  EXPECT_NE(out.find("status calls      30 (30 refreshes, 0 failed)"), std::string::npos) << out;
  EXPECT_NE(out.find("times faster than the device"), std::string::npos);
}

TEST_F(SimProgram, ScenarioFromStandardInput) {
  EXPECT_EQ(Run("--no-progress --csv - < ok.scn"), 0) << Read("stderr.txt");
  std::string out = Read("stdout.txt");
  EXPECT_EQ(out.rfind("time_ms,time,kind,", 0), 0u);
  EXPECT_NE(Read("stderr.txt").find("summary of <stdin>"), std::string::npos)
      << "the summary moves to stderr";
}

TEST_F(SimProgram, BothFormsOfAValueAndADashForStandardOutput) {
  EXPECT_EQ(Run("--no-progress --device=dev1 --junit=- ok.scn"), 0) << Read("stderr.txt");
  EXPECT_EQ(Read("stdout.txt").rfind("<?xml", 0), 0u);
  EXPECT_TRUE(fs::exists(dir_ / "dev1" / "registry.reg"));
  EXPECT_EQ(Run("--no-progress --device dev2 --junit - ok.scn"), 0) << Read("stderr.txt");
  EXPECT_EQ(Read("stdout.txt").rfind("<?xml", 0), 0u);
  EXPECT_TRUE(fs::exists(dir_ / "dev2" / "registry.reg"));
  EXPECT_EQ(Run("--no-progress --plot - ok.scn"), 0) << Read("stderr.txt");
  EXPECT_NE(Read("stdout.txt").find("<svg"), std::string::npos);
  EXPECT_NE(Read("stderr.txt").find("summary of ok.scn"), std::string::npos);
  for (const char* option : {"--csv=-", "--json=-", "--jsonl=-", "--tap=-"}) {
    EXPECT_EQ(Run(std::string("--no-progress ") + option + " ok.scn"), 0) << option;
    EXPECT_NE(Read("stdout.txt"), "") << option;
    EXPECT_FALSE(fs::exists(dir_ / "-")) << option << " made a file named -";
  }
  // A bare optional-value option never takes the next word as its file.
  EXPECT_EQ(Run("--no-progress --csv ok.scn"), 0) << Read("stderr.txt");
  EXPECT_EQ(Read("stdout.txt").rfind("time_ms,", 0), 0u);
  EXPECT_EQ(Read("ok.scn"), "at 0s plug in\nboot\nevery 1s until 30s poll\nat 25s unplug\n");
}

TEST_F(SimProgram, ManyScenariosALineEachAndATotal) {
  EXPECT_EQ(Run("--no-progress ok.scn suite"), 0) << Read("stderr.txt");
  std::vector<std::string> lines;
  std::istringstream in(Read("stdout.txt"));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u) << Read("stdout.txt");
  EXPECT_EQ(lines[0].rfind("ok    ok.scn  (expectations 0 passed, 0 failed; errors 0", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("ok    suite/a.scn  (", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("ok    suite/b.scn  (", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4].rfind("3 scenarios: 3 passed, 0 failed (", 0), 0u) << lines[4];
  EXPECT_EQ(Read("stderr.txt"), "");
}

// Each scenario runs on a device of its own: the second does not see the
// first one's unplug.
TEST_F(SimProgram, EachScenarioOnAFreshDevice) {
  Write("unplug.scn", "at 0s plug in\nboot\nat 1s unplug\nat 2s poll\n");
  Write("boot.scn", "boot\nat 2s poll\n");
  EXPECT_EQ(Run("--no-progress --jsonl=run.jsonl unplug.scn boot.scn"), 0) << Read("stderr.txt");
  std::vector<json> samples;
  std::istringstream in(Read("run.jsonl"));
  for (std::string l; std::getline(in, l);) {
    json r = json::parse(l);
    if (r["type"] == "sample") samples.push_back(r);
  }
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0]["ACLineStatus"], samples[1]["ACLineStatus"]);
}

TEST_F(SimProgram, JsonAndJsonLinesValidateAgainstTheDocumentedSchema) {
  std::ifstream schemaFile(VOLTMON_SCHEMA_FILE);
  const sim::jsonschema::SchemaValidator schema(json::parse(schemaFile));
  EXPECT_EQ(Run("--quiet --seed 42 --json=run.json --jsonl=run.jsonl ok.scn suite"), 0)
      << Read("stderr.txt");
  const json doc = json::parse(Read("run.json"));
  for (const auto& e : schema.Validate(doc)) ADD_FAILURE() << "run.json" << e;
  ASSERT_EQ(doc["runs"].size(), 3u);
  EXPECT_EQ(doc["runs"][0]["summary"]["seed"], "42");
  EXPECT_EQ(doc["runs"][1]["scenario"], "suite/a.scn");
  std::istringstream in(Read("run.jsonl"));
  std::size_t records = 0, runs = 0, summaries = 0;
  for (std::string l; std::getline(in, l); ++records) {
    const json r = json::parse(l);
    for (const auto& e : schema.Validate(r, "record")) ADD_FAILURE() << l << "\n" << e;
    runs += r["type"] == "run";
    summaries += r["type"] == "summary";
    if (r["type"] == "summary") {
      EXPECT_EQ(r["seed"], "42");
    }
  }
  EXPECT_EQ(runs, 3u);
  EXPECT_EQ(summaries, 3u);
  EXPECT_GT(records, 3u + 30u + 5u + 10u);
}

TEST_F(SimProgram, SampleEveryThinsTheDataNotTheSummary) {
  EXPECT_EQ(Run("--quiet --sample-every 10s --csv=run.csv --json=run.json ok.scn"), 0)
      << Read("stderr.txt");
  const json doc = json::parse(Read("run.json"));
  std::vector<int> at;
  for (const auto& s : doc["runs"][0]["samples"]) at.push_back(s["time_ms"]);
  EXPECT_EQ(at, (std::vector<int>{0, 10000, 20000}));
  EXPECT_EQ(doc["runs"][0]["summary"]["samples"], 30);
  std::string csv = Read("run.csv");
  std::size_t rows = 0;
  for (std::size_t p = csv.find(",sample,"); p != std::string::npos;
       p = csv.find(",sample,", p + 1))
    ++rows;
  EXPECT_EQ(rows, 3u);
}

TEST_F(SimProgram, JunitValidatesAgainstTheJunitSchema) {
#if !VOLTMON_HAVE_LIBXML2
  GTEST_SKIP() << "libxml2 is not available to this build";
#else
  // Example scenarios, which carry expectations of every kind.
  EXPECT_EQ(Run("--quiet --junit report.xml ok.scn " + Examples()), 0) << Read("stderr.txt");
  const std::string xml = Read("report.xml");
  EXPECT_EQ(sim::xmlcheck::Validate(xml, VOLTMON_JUNIT_XSD), "") << xml;
  EXPECT_NE(xml.find("<testsuite name=\"ok.scn\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("plugin.scn\" line=\""), std::string::npos) << "no expectation cases";
#endif
}

// A run that cannot even start counts as failed in the exit status and in
// every output, and the others still run.
TEST_F(SimProgram, ARunThatCannotStartFailsWithExitOne) {
  Write("notadevice", "a file");
  EXPECT_EQ(Run("--no-progress --device notadevice --tap=run.tap --json=run.json ok.scn"), 1);
  EXPECT_NE(Read("stdout.txt").find("* error: notadevice: "), std::string::npos)
      << Read("stdout.txt");
  EXPECT_NE(Read("run.tap").find("not ok 1 - ok.scn: no unexpected errors"), std::string::npos)
      << Read("run.tap");
  const json doc = json::parse(Read("run.json"));
  EXPECT_EQ(doc["runs"][0]["summary"]["exit_status"], 1);
  EXPECT_EQ(doc["runs"][0]["events"][0]["kind"], "error");
  EXPECT_EQ(doc["runs"][0]["events"][0]["fields"]["reason"], "device-error");
}

TEST_F(SimProgram, TapLoadsInAHarness) {
  if (!fs::exists("/usr/bin/prove")) GTEST_SKIP() << "prove (perl) is not installed";
  EXPECT_EQ(Run("--quiet --tap=run.tap ok.scn " + Examples()), 0) << Read("stderr.txt");
  EXPECT_NE(Read("run.tap").find("plugin.scn: line "), std::string::npos) << Read("run.tap");
  const std::string cmd = "cd '" + dir_.string() + "' && prove --exec cat run.tap >prove.txt 2>&1";
  const int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << Read("prove.txt");
  EXPECT_NE(Read("prove.txt").find("Result: PASS"), std::string::npos) << Read("prove.txt");
}

// A failed expectation fails its scenario and the exit status, names its
// line, expected and found value on standard error, and shows in both CI
// reports; the other scenarios still run.
TEST_F(SimProgram, AFailedExpectationExitsOneAndIsReportedEverywhere) {
  Write("fail.scn",
        "at 0s plug in\nboot\nevery 1s until 30s poll\nat 25s unplug\n"
        "at 20s expect AC == online\nat 28s expect AC == online\n");
  EXPECT_EQ(Run("--no-progress --tap=run.tap --junit=run.xml fail.scn ok.scn"), 1);
  const std::string err = Read("stderr.txt");
  EXPECT_NE(err.find("fail.scn:6: expectation failed at 00:00:28.000: expect AC == online\n"
                     "  expected ACLineStatus == online (1)\n  found    offline (0)\n"),
            std::string::npos)
      << err;
  const std::string out = Read("stdout.txt");
  EXPECT_NE(out.find("FAIL  fail.scn  (expectations 1 passed, 1 failed;"), std::string::npos)
      << out;
  EXPECT_NE(out.find("ok    ok.scn  ("), std::string::npos) << out;
  EXPECT_NE(out.find("2 scenarios: 1 passed, 1 failed"), std::string::npos) << out;
  const std::string tap = Read("run.tap");
  EXPECT_NE(tap.find("ok 1 - fail.scn: line 5: expect AC == online\n"), std::string::npos) << tap;
  EXPECT_NE(tap.find("not ok 2 - fail.scn: line 6: expect AC == online\n"), std::string::npos)
      << tap;
  EXPECT_NE(tap.find("\n1..4\n"), std::string::npos) << tap;
#if VOLTMON_HAVE_LIBXML2
  const std::string xml = Read("run.xml");
  EXPECT_EQ(sim::xmlcheck::Validate(xml, VOLTMON_JUNIT_XSD), "") << xml;
  EXPECT_NE(xml.find("<failure type=\"expectation\" message=\"00:00:28.000: expected "
                     "ACLineStatus == online (1), found offline (0)\">"),
            std::string::npos)
      << xml;
#endif
}

// An output that cannot be written (a full disk) fails the invocation with a
// message naming it, whatever the format.
TEST_F(SimProgram, AnOutputThatCannotBeWrittenExitsOne) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  for (const char* option : {"--csv=", "--json=", "--jsonl=", "--tap=", "--junit="}) {
    EXPECT_EQ(Run(std::string("--quiet ") + option + "/dev/full ok.scn"), 1) << option;
    EXPECT_NE(Read("stderr.txt").find("voltmon-sim: writing /dev/full failed"), std::string::npos)
        << option << Read("stderr.txt");
  }
  const std::string cmd = "cd '" + dir_.string() +
                          "' && '" VOLTMON_SIM_PROGRAM
                          "' --quiet --jsonl ok.scn >/dev/full 2>stderr.txt";
  const int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1);
  EXPECT_NE(Read("stderr.txt").find("voltmon-sim: writing standard output failed"),
            std::string::npos)
      << Read("stderr.txt");
}

}  // namespace
