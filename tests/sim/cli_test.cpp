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
#include <map>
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
    Write("three.scn", "boot\nat 1s frob\nat 2s level 9\nat 3s expect no suspnd\n");
    Write("es\x1b[2Jc.scn", "boot\nat 1s frob\n");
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

  // Runs the program in the test's folder (with `env` settings in front);
  // returns its exit status.
  int Run(const std::string& args, const std::string& env = "") {
    std::string cmd = "cd '" + dir_.string() + "' && " + env + " '" VOLTMON_SIM_PROGRAM "' " +
                      args + " >stdout.txt 2>stderr.txt";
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
    {"PlotWithoutFile", "--plot", "voltmon-sim: --plot needs a FILE\n"},
    {"EmptyDevice", "--device=", "voltmon-sim: --device needs a non-empty value\n"},
    {"EmptyCsvFile", "--csv= ok.scn", "voltmon-sim: --csv needs a non-empty value\n"},
    {"EmptyScenarioName", "ok.scn ''", "voltmon-sim: SCENARIO 2 is an empty name"},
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
    {"EveryErrorCounted", "three.scn",
     "three.scn:4:17: unknown event kind 'suspnd'"},
    {"ErrorsInTheClosingLine", "three.scn", "voltmon-sim: the scenario has 3 errors; nothing was run"},
    {"ControlCharactersInAName", "'es\x1b[2Jc.scn'",
     "es\\x1b[2Jc.scn:2:7: unknown command 'frob'\n"},
    {"StdinTwice", "- -", "voltmon-sim: standard input (-) can be read only once"},
    {"BothToStdout", "--csv --json ok.scn",
     "voltmon-sim: --csv and --json cannot both write to standard output; give one of them a "
     "file (--json=FILE)"},
    {"TapAndJunitToStdout", "--tap --junit - ok.scn",
     "voltmon-sim: --tap and --junit cannot both write to standard output"},
    {"DashesToStdout", "--tap - --csv - ok.scn",
     "voltmon-sim: --csv and --tap cannot both write to standard output"},
    {"TwoOutputsOneFile", "--csv=out --jsonl=out ok.scn",
     "voltmon-sim: --csv and --jsonl both write out"},
    {"OutputOverScenario", "--json=ok.scn ok.scn",
     "voltmon-sim: --json ok.scn: a scenario's name; give the output a file of its own "
     "(--json=FILE) and the scenario after it"},
    {"PlotInAMissingFolder", "--plot no/such/dir/p.svg ok.scn",
     "voltmon-sim: --plot no/such/dir/p.svg: no such folder no/such/dir"},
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
    {"JobsNotANumber", "-j four ok.scn",
     "voltmon-sim: --jobs needs a whole number from 0 to 256, not 'four' (0: one per core)\n"},
    {"JobsNegative", "--jobs=-2 ok.scn", "voltmon-sim: --jobs needs a whole number from 0 to 256"},
    {"JobsTooMany", "--jobs 257 ok.scn", "not '257' (0: one per core)"},
    {"JobsFraction", "-j 1.5 ok.scn", "not '1.5'"},
    {"JobsEmpty", "--jobs= ok.scn", "voltmon-sim: --jobs needs a non-empty value\n"},
    {"JobsTakesTheScenario", "ok.scn -j", "voltmon-sim: -j needs a N"},
    {"ShardZero", "--shard 0/4 ok.scn",
     "voltmon-sim: --shard 0/4: K counts the shards from 1 to N (4)\n"},
    {"ShardPastTheLast", "--shard 5/4 ok.scn", "voltmon-sim: --shard 5/4: K counts the shards"},
    {"ShardsNone", "--shard 0/0 ok.scn",
     "voltmon-sim: --shard 0/0: N, the number of shards, is at least 1\n"},
    {"ShardJunk", "--shard half ok.scn",
     "voltmon-sim: --shard needs K/N, shard K of N such as 1/4, not 'half'\n"},
    {"ShardWithoutN", "--shard 2/ ok.scn", "voltmon-sim: --shard needs K/N"},
    {"ShardSigned", "--shard=-1/4 ok.scn", "voltmon-sim: --shard needs K/N"},
    {"ShardTooLarge", "--shard 1/99999999999999999999 ok.scn", "voltmon-sim: --shard needs K/N"},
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

// ---- no output writes over what the run reads --------------------------------

// Every file under a folder with its bytes ("/" after a folder's name, "->"
// and the target for a link), but the program's captured streams.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = fs::relative(it->path(), folder).string();
    if (name == "stdout.txt" || name == "stderr.txt") continue;
    if (it->is_symlink()) {
      files[name] = "-> " + fs::read_symlink(it->path()).string();
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      files[name + "/"] = "";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      files[name] = std::string((std::istreambuf_iterator<char>(in)), {});
    }
  }
  return files;
}

// A scenario with a trace, a scenario in a folder with its own, a device
// folder (never opened: every run here is refused first), links of each kind
// to them, and a file that must survive.
class SimInputs : public SimProgram {
 protected:
  void SetUp() override {
    SimProgram::SetUp();
    Write("traced.scn", "boot\nat 0s backup trace cell.csv\nevery 1s until 3s poll\n");
    Write("cell.csv", "0,520\n2,540\n");
    fs::create_directories(dir_ / "sub");
    Write("sub/t.scn", "boot\nat 0s level trace lv.csv\nat 2s poll\n");
    Write("sub/lv.csv", "0,7\n1,6\n");
    Write("plain.txt", "boot\nat 1s poll\n");
    Write("s.svg", "boot\nat 1s poll\n");  // a scenario may have any name
    fs::create_directories(dir_ / "dev" / "fs" / "Windows");
    Write("dev/registry.reg", "REGEDIT4\n");
    Write("dev/rom.bin", "rom");
    Write("dev/page.bin", std::string(4096, '\0'));
    fs::create_directories(dir_ / "broken" / "fs");
    Write("broken/registry.reg", "not a registry\n");
    Write("broken/rom.bin", "rom");
    Write("keep.csv", "keep me\n");
    fs::create_symlink("cell.csv", dir_ / "link.csv");
    fs::create_symlink("dev", dir_ / "devlink");
    fs::create_hard_link(dir_ / "cell.csv", dir_ / "hard.csv");
    fs::create_hard_link(dir_ / "dev" / "registry.reg", dir_ / "reg-hard");
  }
};

struct Refused {
  const char* name;
  const char* args;     // '@' stands for the test folder's absolute path
  const char* message;  // on standard error
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class SimOutputsRefused : public SimInputs, public ::testing::WithParamInterface<Refused> {};

TEST_P(SimOutputsRefused, ExitTwoAndTouchNothing) {
  std::string args = GetParam().args, message = GetParam().message;
  for (std::string* t : {&args, &message})
    for (std::size_t at; (at = t->find('@')) != std::string::npos;) t->replace(at, 1, dir_.string());
  const auto before = Snapshot(dir_);
  EXPECT_EQ(Run("--no-progress " + args + " </dev/null"), 2) << Read("stderr.txt");
  EXPECT_NE(Read("stderr.txt").find(message), std::string::npos) << Read("stderr.txt");
  EXPECT_EQ(Read("stdout.txt"), "");
  EXPECT_EQ(Snapshot(dir_), before) << "a refused run wrote or removed a file";
}

const Refused kRefused[] = {
    {"ReportTakesTheScenarioForItsFile", "--junit traced.scn",
     "voltmon-sim: --junit traced.scn: a scenario's name; give the output a file of its own"},
    {"EmptyValueNeverTakesTheNextArgument", "--junit= traced.scn",
     "voltmon-sim: --junit needs a non-empty value"},
    {"CsvOverTheTrace", "--csv=cell.csv traced.scn",
     "voltmon-sim: --csv cell.csv: would overwrite the trace cell.csv of traced.scn, which this "
     "run reads; give another file"},
    {"CsvOverTheTraceDotSlash", "--csv=./cell.csv traced.scn",
     "--csv ./cell.csv: would overwrite the trace cell.csv"},
    {"CsvOverTheTraceAbsolute", "--csv=@/cell.csv traced.scn",
     "--csv @/cell.csv: would overwrite the trace cell.csv"},
    {"JsonOverTheTraceBySymlink", "--json=link.csv traced.scn",
     "--json link.csv: would overwrite the trace cell.csv"},
    {"TapOverTheTraceByHardLink", "--tap=hard.csv traced.scn",
     "--tap hard.csv: would overwrite the trace cell.csv"},
    {"TraceBesideAScenarioInAFolder", "--csv=sub/lv.csv sub/t.scn",
     "--csv sub/lv.csv: would overwrite the trace lv.csv of sub/t.scn"},
    {"TraceOfAFoldersScenario", "--jsonl=sub/lv.csv sub",
     "--jsonl sub/lv.csv: would overwrite the trace lv.csv of sub/t.scn"},
    {"AScenarioOfAnyName", "--json=plain.txt plain.txt",
     "--json plain.txt: would overwrite the scenario plain.txt"},
    {"ChartOverAScenario", "--plot=./s.svg s.svg",
     "--plot ./s.svg: would overwrite the scenario s.svg"},
    {"CsvOverTheRegistry", "--device dev --csv=dev/registry.reg ok.scn",
     "voltmon-sim: --csv dev/registry.reg: would overwrite the device folder dev, which this run "
     "reads; give a file outside it"},
    {"JsonlOverTheRom", "--device dev --jsonl=dev/rom.bin ok.scn",
     "--jsonl dev/rom.bin: would overwrite the device folder dev"},
    {"ReportAmongTheDevicesFiles", "--device dev --junit dev/fs/report.xml ok.scn",
     "--junit dev/fs/report.xml: would overwrite the device folder dev"},
    {"ChartInTheDeviceThroughALink", "--device devlink --plot dev/fs/chart.svg ok.scn",
     "--plot dev/fs/chart.svg: would overwrite the device folder devlink"},
    {"HardLinkToTheRegistry", "--device dev --csv=reg-hard ok.scn",
     "--csv reg-hard: would overwrite the device folder dev"},
    {"DeviceIsAFile", "--device keep.csv ok.scn", "voltmon-sim: --device keep.csv: not a folder"},
    {"DeviceIsAnotherFolder", "--device sub ok.scn",
     "voltmon-sim: --device sub: not a device folder"},
    {"DeviceWithABrokenRegistry", "--device broken --csv=run.csv ok.scn",
     "voltmon-sim: --device broken: broken/registry.reg:1: expected the \"REGEDIT4\" header"},
    {"CsvKeptWhenTheReportsFolderIsMissing", "--csv=keep.csv --junit nosuch/x.xml ok.scn",
     "voltmon-sim: --junit nosuch/x.xml: no such folder nosuch"},
    {"CsvKeptWhenTheChartsFolderIsMissing", "--csv=keep.csv --plot nosuch/x.svg ok.scn",
     "voltmon-sim: --plot nosuch/x.svg: no such folder nosuch"},
    {"CsvKeptWhenTheScenarioIsBad", "--csv=keep.csv bad.scn", "bad.scn:2:7: unknown command"},
    {"OutputTwice", "--csv=a.csv --csv=b.csv ok.scn", "voltmon-sim: --csv is given 2 times"},
    {"ReportTwice", "--junit a.xml --junit b.xml ok.scn", "voltmon-sim: --junit is given 2 times"},
    {"PageTakesTheScenarioForItsFile", "--html traced.scn",
     "voltmon-sim: --html traced.scn: a scenario's name; give the output a file of its own"},
    {"PageOverTheTraceBySymlink", "--html link.csv traced.scn",
     "voltmon-sim: --html link.csv: would overwrite the trace cell.csv of traced.scn"},
    {"PageOverAScenarioOfAnyName", "--html=./plain.txt plain.txt",
     "--html ./plain.txt: would overwrite the scenario plain.txt"},
    {"PageAmongTheDevicesFiles", "--device dev --html dev/fs/report.html ok.scn",
     "--html dev/fs/report.html: would overwrite the device folder dev"},
    {"PageAndReportOnOneFile", "--csv=keep.csv --html r.html --junit ./r.html ok.scn",
     "voltmon-sim: --junit and --html both write ./r.html"},
    {"PageAndTapToStdout", "--tap --html - ok.scn",
     "voltmon-sim: --tap and --html cannot both write to standard output"},
    {"PageTwice", "--html a.html --html b.html ok.scn", "voltmon-sim: --html is given 2 times"},
    {"DeviceTwice", "--device a --device b ok.scn", "voltmon-sim: --device is given 2 times"},
    {"VersionTakesNoValue", "--version=3", "voltmon-sim: --version takes no value"},
};

INSTANTIATE_TEST_SUITE_P(Table, SimOutputsRefused, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// The same trace, scenario and device read as they are: outputs elsewhere
// are written, and nothing the run reads changes.
TEST_F(SimInputs, OutputsBesideTheInputsAreWritten) {
  EXPECT_EQ(Run("--quiet --csv=run.csv --json=sub/run.json traced.scn"), 0) << Read("stderr.txt");
  EXPECT_EQ(Read("run.csv").rfind("time_ms,", 0), 0u);
  EXPECT_EQ(Read("cell.csv"), "0,520\n2,540\n");
  EXPECT_EQ(Run("--quiet --plot=chart.svg s.svg"), 0) << Read("stderr.txt");
  EXPECT_NE(Read("chart.svg").find("<svg"), std::string::npos);
  EXPECT_EQ(Read("s.svg"), "boot\nat 1s poll\n");
}

// A folder as standard input is refused as a folder named as a scenario is
// (read, it would be an empty scenario that passes).
TEST_F(SimInputs, AFolderOnStandardInputIsRefused) {
  fs::create_directory(dir_ / "folder");
  EXPECT_EQ(Run("--no-progress - < folder"), 2) << Read("stderr.txt");
  EXPECT_NE(Read("stderr.txt")
                .find("voltmon-sim: cannot read the scenario on standard input: it "
                      "is a folder, not a file"),
            std::string::npos)
      << Read("stderr.txt");
  EXPECT_EQ(Read("stdout.txt"), "");
}

// A scenario read from standard input is a file the run reads, too.
TEST_F(SimInputs, NoOutputOverTheFileOnStandardInput) {
  EXPECT_EQ(Run("--no-progress --json=plain.txt - < plain.txt"), 2) << Read("stderr.txt");
  EXPECT_NE(Read("stderr.txt").find("voltmon-sim: --json plain.txt: would overwrite the scenario "
                                    "on standard input"),
            std::string::npos)
      << Read("stderr.txt");
  EXPECT_EQ(Read("plain.txt"), "boot\nat 1s poll\n");
}

// "-" is standard output for every output option, never a scenario read
// from standard input: the run here reads ok.scn alone.
class SimDash : public SimProgram, public ::testing::WithParamInterface<const char*> {};

TEST_P(SimDash, DashIsStandardOutput) {
  Write("stdin.scn", "boot\nat 1s say read from standard input\n");
  EXPECT_EQ(Run(std::string("--no-progress ") + GetParam() + " - ok.scn < stdin.scn"), 0)
      << Read("stderr.txt");
  EXPECT_NE(Read("stdout.txt"), "");
  EXPECT_EQ(Read("stdout.txt").find("read from standard input"), std::string::npos);
  EXPECT_NE(Read("stderr.txt").find("summary of ok.scn"), std::string::npos) << Read("stderr.txt");
  EXPECT_EQ(Read("stderr.txt").find("<stdin>"), std::string::npos) << Read("stderr.txt");
  EXPECT_FALSE(fs::exists(dir_ / "-"));
}

INSTANTIATE_TEST_SUITE_P(Options, SimDash,
                         ::testing::Values("--csv", "--json", "--jsonl", "--tap", "--junit",
                                           "--html", "--plot"),
                         [](const auto& info) { return std::string(info.param).substr(2); });

TEST_F(SimProgram, HelpAndVersionExitZero) {
  EXPECT_EQ(Run("--help"), 0);
  EXPECT_NE(Read("stdout.txt").find("Usage: voltmon-sim [OPTIONS] [SCENARIO...]"),
            std::string::npos)
      << Read("stdout.txt");
  EXPECT_NE(Read("stdout.txt").find("--csv [=FILE]"), std::string::npos) << Read("stdout.txt");
  // A chart on standard output is SVG, and the help says so.
  EXPECT_NE(Read("stdout.txt").find("'-' writes SVG to standard output"), std::string::npos)
      << Read("stdout.txt");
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
  EXPECT_EQ(Run("--no-progress --csv - - < ok.scn"), 0) << Read("stderr.txt");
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
  // Its temporary device cannot be made: found only when the run starts.
  EXPECT_EQ(Run("--no-progress --tap=run.tap --json=run.json ok.scn", "TMPDIR=/proc"), 1);
  EXPECT_NE(Read("stdout.txt").find("* error: cannot create a temporary device folder in /proc"),
            std::string::npos)
      << Read("stdout.txt");
  EXPECT_NE(Read("run.tap").find("not ok 1 - ok.scn: no unexpected errors"), std::string::npos)
      << Read("run.tap");
  const json doc = json::parse(Read("run.json"));
  EXPECT_EQ(doc["runs"][0]["summary"]["exit_status"], 1);
  EXPECT_EQ(doc["runs"][0]["events"][0]["kind"], "error");
  EXPECT_EQ(doc["runs"][0]["events"][0]["fields"]["reason"], "device-error");
}

// Without a temporary folder at all, the run that needs one cannot start,
// and says why as any run that cannot start does (not as a failure of the
// program).
TEST_F(SimProgram, ARunWithoutATemporaryFolderCannotStart) {
  EXPECT_EQ(Run("--no-progress ok.scn", "TMPDIR=/nonexistent/voltmon-sim-test"), 1);
  EXPECT_NE(Read("stdout.txt")
                .find("* error: cannot create a temporary device folder: no "
                      "temporary folder"),
            std::string::npos)
      << Read("stdout.txt") << Read("stderr.txt");
  EXPECT_EQ(Read("stderr.txt").find("filesystem error"), std::string::npos) << Read("stderr.txt");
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
  EXPECT_EQ(Run("--no-progress --tap=run.tap --junit=run.xml --html run.html fail.scn ok.scn"), 1);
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
  const std::string page = Read("run.html");
  EXPECT_NE(page.find("2 scenarios: 1 passed, 1 failed (expectations 1 passed, 1 failed;"),
            std::string::npos);
  EXPECT_NE(page.find("<section class=\"run\" id=\"s1\" data-result=\"failed\">"),
            std::string::npos);
  EXPECT_NE(page.find("<section class=\"run\" id=\"s2\" data-result=\"passed\">"),
            std::string::npos);
  EXPECT_NE(page.find("<a href=\"#s1-m6-0\" title=\"on the chart\">00:00:28.000</a>: expected "
                      "ACLineStatus == online (1), found offline (0) <a href=\"#s1-x6-0\">in the "
                      "log</a>"),
            std::string::npos);
  EXPECT_NE(page.find("<tr id=\"s1-x6-0\" data-kind=\"failed expectation\" class=\"failure\">"),
            std::string::npos);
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
  for (const char* option : {"--csv=", "--json=", "--jsonl=", "--tap=", "--junit=", "--html="}) {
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
