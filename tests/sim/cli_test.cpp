// The voltmon-sim program's command line: bad arguments get a clear message
// and a non-zero exit, a bad scenario runs nothing, and the outputs go where
// they are asked to.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

class SimProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/voltmon-sim-cli-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    Write("ok.scn", "at 0s plug in\nboot\nevery 1s until 30s poll\nat 25s unplug\n");
    Write("bad.scn", "at 0s boot\n+1s   frob the device\nat 1h shutdown\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

constexpr std::array<BadArgs, 8> kBadArgs = {{
    {"UnknownOption", "--bogus", "voltmon-sim: unknown option --bogus"},
    {"PlotWithoutFile", "--plot", "voltmon-sim: --plot needs a value"},
    {"EmptyDevice", "--device=", "voltmon-sim: --device needs a non-empty value"},
    {"TwoScenarios", "ok.scn bad.scn",
     "voltmon-sim: more than one scenario file: ok.scn and bad.scn"},
    {"MissingScenario", "nothere.scn",
     "voltmon-sim: cannot read the scenario nothere.scn: No such file or directory"},
    {"BadLine", "bad.scn",
     "bad.scn:2:7: unknown command 'frob'\nvoltmon-sim: the scenario has an error; nothing was "
     "run"},
    {"BothToStdout", "--csv --json ok.scn",
     "voltmon-sim: --csv and --json cannot both go to standard output; give one of them a file "
     "(--csv=FILE)"},
    {"PlotInAMissingFolder", "--plot no/such/dir/p.svg ok.scn",
     "voltmon-sim: cannot write no/such/dir/p.svg: No such file or directory"},
}};

class SimProgramBadArgs : public SimProgram, public ::testing::WithParamInterface<BadArgs> {};

TEST_P(SimProgramBadArgs, ExitWithAMessageAndRunNothing) {
  EXPECT_EQ(Run("--device dev " + std::string(GetParam().args)), 2);
  EXPECT_NE(Read("stderr.txt").find(GetParam().message), std::string::npos) << Read("stderr.txt");
  EXPECT_EQ(Read("stdout.txt"), "");
  EXPECT_FALSE(fs::exists(dir_ / "dev")) << "a device folder was made although nothing ran";
}

INSTANTIATE_TEST_SUITE_P(Table, SimProgramBadArgs, ::testing::ValuesIn(kBadArgs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimProgram, HelpExitsZero) {
  EXPECT_EQ(Run("--help"), 0);
  EXPECT_EQ(Read("stdout.txt").rfind("usage: voltmon-sim [options] [scenario-file]", 0), 0u);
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
  EXPECT_NE(Read("run.json").find("\"refreshes\":30"), std::string::npos);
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

}  // namespace
