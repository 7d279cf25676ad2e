// The outputs of the host programs against what their runs read: every way
// of spelling a file the run reads is refused, other files are not, and a
// set of outputs is opened all or none.
#include <cli/outputs.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder with a scenario, its trace, a device folder and links of every
// kind to them; the test runs in it.
class OutputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "cli-outputs-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_ = fs::current_path();
    fs::current_path(dir_);
    fs::create_directories("dev/fs/Windows");
    fs::create_directories("sub");
    Write("s.scn", "at 0s backup trace cell.csv\n");
    Write("cell.csv", "0,520\n");
    Write("sub/t.scn", "at 0s level trace lv.csv\n");
    Write("sub/lv.csv", "0,7\n");
    Write("dev/registry.reg", "REGEDIT4\n");
    Write("dev/rom.bin", "rom");
    Write("dev/fs/Windows/voltmon.dll", "dll");
    Write("keep.csv", "keep me\n");
    fs::create_symlink("cell.csv", "link.csv");
    fs::create_symlink("dev", "devlink");
    fs::create_symlink("dev/fs/new.csv", "dangling.csv");
    fs::create_hard_link("cell.csv", "hard.csv");
    fs::create_hard_link("dev/registry.reg", "reg-hard");
  }
  void TearDown() override {
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static void Write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  // What the run of `--device dev s.scn sub/t.scn` reads.
  std::vector<cli::Input> Inputs() const {
    return {{"s.scn", "the scenario s.scn"},
            {"cell.csv", "the trace cell.csv of s.scn"},
            {"sub/t.scn", "the scenario sub/t.scn"},
            {"sub/lv.csv", "the trace lv.csv of sub/t.scn"},
            {"devlink", "the device folder devlink", true}};
  }

  fs::path dir_, old_;
};

// ---- the table of output spellings against the run's inputs ---------------

struct SpellingCase {
  const char* name;
  const char* output;  // '@' stands for the test folder's absolute path
  const char* overlaps;  // the input it names, "" for none
};

void PrintTo(const SpellingCase& c, std::ostream* os) { *os << c.name; }

class SpellingTest : public OutputsTest, public ::testing::WithParamInterface<SpellingCase> {};

TEST_P(SpellingTest, AnOutputNamingAnInputIsRefused) {
  std::string output = GetParam().output;
  if (output[0] == '@') output = dir_.string() + output.substr(1);
  std::string error;
  const bool ok = cli::CheckOutputs({{"--csv", output}}, Inputs(), &error);
  if (*GetParam().overlaps == '\0') {
    EXPECT_TRUE(ok) << error;
  } else {
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "--csv " + output + ": would overwrite " + GetParam().overlaps +
                         ", which this run reads; give " +
                         (std::string(GetParam().overlaps).rfind("the device", 0) == 0
                              ? "a file outside it"
                              : "another file"));
  }
}

const SpellingCase kSpellings[] = {
    {"Scenario", "s.scn", "the scenario s.scn"},
    {"ScenarioDotSlash", "./s.scn", "the scenario s.scn"},
    {"ScenarioThroughAFolderAndBack", "sub/../s.scn", "the scenario s.scn"},
    {"ScenarioAbsolute", "@/s.scn", "the scenario s.scn"},
    {"Trace", "cell.csv", "the trace cell.csv of s.scn"},
    {"TraceBySymlink", "link.csv", "the trace cell.csv of s.scn"},
    {"TraceByHardLink", "hard.csv", "the trace cell.csv of s.scn"},
    {"TraceOfAScenarioInAFolder", "sub/lv.csv", "the trace lv.csv of sub/t.scn"},
    {"DeviceRegistry", "dev/registry.reg", "the device folder devlink"},
    {"DeviceRomThroughTheLink", "devlink/rom.bin", "the device folder devlink"},
    {"DeviceFileDeepInside", "dev/fs/Windows/voltmon.dll", "the device folder devlink"},
    {"NewFileInsideTheDevice", "dev/fs/report.csv", "the device folder devlink"},
    {"DanglingLinkIntoTheDevice", "dangling.csv", "the device folder devlink"},
    {"HardLinkToADeviceFile", "reg-hard", "the device folder devlink"},
    {"ANewFile", "run.csv", ""},
    {"AnotherExistingFile", "keep.csv", ""},
    {"ANameLikeTheDeviceFolder", "dev.csv", ""},
    {"AFileBesideTheTrace", "sub/other.csv", ""},
    {"StandardOutput", "-", ""},
};

INSTANTIATE_TEST_SUITE_P(Table, SpellingTest, ::testing::ValuesIn(kSpellings),
                         [](const auto& info) { return std::string(info.param.name); });

// An input past 4 GiB (sparse: it takes no room) is still recognised by a
// hard link to it: in a 32-bit build without 64-bit file offsets neither
// name could be looked at, and the output would overwrite the input.
TEST_F(OutputsTest, AHardLinkToAnInputBeyond4GiBIsRefused) {
  Write("big.csv", "");
  fs::resize_file("big.csv", 0x140000000ull);
  fs::create_hard_link("big.csv", "big-hard.csv");
  std::string error;
  EXPECT_FALSE(
      cli::CheckOutputs({{"--csv", "big-hard.csv"}}, {{"big.csv", "the trace big.csv"}}, &error));
  EXPECT_EQ(error,
            "--csv big-hard.csv: would overwrite the trace big.csv, which this run reads; give "
            "another file");
  EXPECT_EQ(fs::file_size("big.csv"), 0x140000000ull);
}

// ---- outputs against each other and on their own ---------------------------

struct PairCase {
  const char* name;
  std::vector<cli::Output> outputs;
  const char* error;  // "" for none
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

class PairTest : public OutputsTest, public ::testing::WithParamInterface<PairCase> {};

TEST_P(PairTest, OutputsAreCheckedTogether) {
  std::string error;
  const bool ok = cli::CheckOutputs(GetParam().outputs, {}, &error);
  EXPECT_EQ(ok, *GetParam().error == '\0') << error;
  EXPECT_EQ(error, GetParam().error);
}

const PairCase kPairs[] = {
    {"TwoFiles", {{"--csv", "a.csv"}, {"--json", "a.json"}}, ""},
    {"OneFileTwice", {{"--csv", "a"}, {"--json", "./a"}}, "--csv and --json both write a"},
    {"OneFileByALink", {{"--csv", "cell.csv"}, {"--json", "link.csv"}},
     "--csv and --json both write cell.csv"},
    {"TwoToStandardOutput", {{"--csv", "-"}, {"--tap", "-"}},
     "--csv and --tap cannot both write to standard output; give one of them a file "
     "(--tap=FILE)"},
    {"OneToStandardOutput", {{"--csv", "-"}, {"--tap", "t.tap"}}, ""},
    {"AFolder", {{"--svg", "sub"}}, "--svg sub: is a folder"},
    {"NoSuchFolder", {{"--png", "no/such/x.png"}}, "--png no/such/x.png: no such folder no/such"},
    {"Empty", {{"--junit", ""}}, "--junit needs a non-empty value"},
};

INSTANTIATE_TEST_SUITE_P(Table, PairTest, ::testing::ValuesIn(kPairs),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- opened all or none ----------------------------------------------------

TEST_F(OutputsTest, OpensAllOrNoneAndTruncatesOnlyOnceAllAreOpen) {
  {
    cli::OpenedOutputs files;
    std::string error;
    // The second cannot be opened: the first, an existing file, keeps its
    // bytes, and the third, new, is never left behind.
    fs::create_directory("locked");
    fs::permissions("locked", fs::perms::owner_read | fs::perms::owner_exec);
    const bool root = access("locked", W_OK) == 0;
    if (!root) {
      EXPECT_FALSE(files.Open({{"--csv", "keep.csv"}, {"--tap", "new.tap"}, {"--json", "locked/x"}},
                              &error));
      EXPECT_EQ(error.rfind("cannot write locked/x: ", 0), 0u) << error;
      EXPECT_EQ(ReadAll("keep.csv"), "keep me\n");
      EXPECT_FALSE(fs::exists("new.tap"));
    }
    fs::permissions("locked", fs::perms::owner_all);
  }
  cli::OpenedOutputs files;
  std::string error;
  ASSERT_TRUE(files.Open({{"--csv", "keep.csv"}, {"--tap", "new.tap"}}, &error)) << error;
  EXPECT_EQ(ReadAll("keep.csv"), "");
  std::fputs("row\n", files.Get("--csv"));
  EXPECT_EQ(files.Get("--json"), nullptr);
  std::vector<std::string> errors;
  EXPECT_TRUE(files.Close(&errors));
  EXPECT_EQ(ReadAll("keep.csv"), "row\n");
  EXPECT_TRUE(fs::exists("new.tap"));
}

TEST_F(OutputsTest, AWriteThatFailsIsReportedAtClose) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  cli::OpenedOutputs files;
  std::string error;
  ASSERT_TRUE(files.Open({{"--csv", "/dev/full"}}, &error)) << error;
  std::fputs("row\n", files.Get("--csv"));
  std::vector<std::string> errors;
  EXPECT_FALSE(files.Close(&errors));
  EXPECT_EQ(errors, std::vector<std::string>{"writing /dev/full failed"});
}

}  // namespace
