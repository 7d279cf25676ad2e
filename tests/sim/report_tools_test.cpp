// The reports of voltmon-sim as tools that nobody here wrote read them:
// prove and TAP::Parser, tap.py (Debian's python3-tap), xmllint against a
// JUnit schema, a complete JSON Schema validator (python3-jsonschema) and
// Python's CSV reader, on the example scenarios' outputs and on runs made to
// trouble them: text that looks like a TAP directive, unexpected errors and
// long texts in the YAML diagnostics, characters XML 1.0 forbids, control
// characters, a file name that is not UTF-8, a seed above 2^53.  And the
// counts of expectations, which every output gives alike.
//
// A tool that is not installed skips its checks with a message
// (scripts/deps.sh installs them all).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPython = "/usr/bin/python3";  // Debian's, with its packages

bool Have(const char* what) {
  const std::string cmd = std::string("command -v ") + what + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}
bool HavePython(const char* module) {
  const std::string cmd = std::string(kPython) + " -c 'import " + module + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class ReportTools : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/voltmon-sim-tools-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Runs a shell command in the test's folder, its output (both streams)
  // in *out; returns its exit status.
  int Shell(const std::string& command, std::string* out = nullptr) {
    const std::string cmd = "cd '" + dir_.string() + "' && { " + command + " ; } >tool.txt 2>&1";
    const int rc = std::system(cmd.c_str());
    if (out) *out = Read("tool.txt");
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  // voltmon-sim with every report a tool reads.
  int Sim(const std::string& args) {
    return Shell("'" VOLTMON_SIM_PROGRAM "' --no-progress --tap=run.tap --junit=run.xml "
                 "--json=run.json --jsonl=run.jsonl --csv=run.csv " +
                 args + " >stdout.txt 2>stderr.txt");
  }

  // Both TAP readers' understanding of run.tap, which must agree and have
  // no parse error.
  std::string TapReading() {
    std::string perl, python;
    if (Have("perl")) {
      EXPECT_EQ(Shell("perl '" VOLTMON_TOOLS_DIR "/tap_read.pl' run.tap", &perl), 0) << perl;
      EXPECT_EQ(perl.find("parse error"), std::string::npos) << perl;
    }
    if (HavePython("tap")) {
      EXPECT_EQ(Shell(std::string(kPython) + " '" VOLTMON_TOOLS_DIR "/tap_read.py' run.tap", &python),
                0)
          << python;
      EXPECT_EQ(python.find("yaml unreadable"), std::string::npos) << python;
    }
    if (!perl.empty() && !python.empty()) {
      EXPECT_EQ(perl, python) << "the TAP readers disagree";
    }
    return perl.empty() ? python : perl;
  }

  // prove's verdict on run.tap: "PASS" or "FAIL", with its complaints.
  std::string Prove() {
    if (!Have("prove")) return "";
    std::string out;
    const int rc = Shell("prove --exec cat run.tap", &out);
    EXPECT_EQ(out.find("Parse errors"), std::string::npos) << out;
    EXPECT_EQ(out.find("No plan found"), std::string::npos) << out;
    const bool pass = out.find("Result: PASS") != std::string::npos;
    EXPECT_EQ(rc == 0, pass) << out;
    return pass ? "PASS" : "FAIL";
  }

  // Every report read by its tool; a tool that is missing is said so.
  // (`csv` false: Python's CSV reader refuses a field beyond its
  // field_size_limit, 131072 characters unless its caller raises it.)
  void EveryToolReads(bool csv = true) {
    TapReading();
    if (Have("xmllint")) {
      std::string out;
      EXPECT_EQ(Shell("xmllint --noout --schema '" VOLTMON_JUNIT_XSD "' run.xml", &out), 0)
          << out;
    } else {
      ADD_FAILURE() << "xmllint is missing (scripts/deps.sh installs libxml2-utils)";
    }
    if (HavePython("jsonschema")) {
      std::string out;
      EXPECT_EQ(Shell(std::string(kPython) + " '" VOLTMON_TOOLS_DIR "/validate_json.py' '" +
                          VOLTMON_SCHEMA_FILE + "' run.json run.jsonl",
                      &out),
                0)
          << out;
    } else {
      ADD_FAILURE() << "python3-jsonschema is missing (scripts/deps.sh installs it)";
    }
    if (!csv) return;
    std::string rows;
    EXPECT_EQ(Shell(std::string(kPython) + " '" VOLTMON_TOOLS_DIR "/read_csv.py' run.csv", &rows),
              0)
        << rows;
  }

  fs::path dir_;
};

TEST_F(ReportTools, TheToolsAreInstalled) {
  for (const char* tool : {"prove", "perl", "xmllint"})
    EXPECT_TRUE(Have(tool)) << tool << " is missing: bash scripts/deps.sh installs it";
  for (const char* module : {"tap", "jsonschema"})
    EXPECT_TRUE(HavePython(module)) << "python3 module " << module
                                    << " is missing: bash scripts/deps.sh installs it";
}

// The examples pass; every report they make is read by its tool as
// passing.  (Samples are thinned to keep the JSON validation short: their
// shape is the same every time.)
TEST_F(ReportTools, TheExamplesReportsAreReadByEveryTool) {
  ASSERT_EQ(Sim("--quiet --sample-every 10m '" VOLTMON_SCENARIOS_DIR "'"), 0) << Read("stderr.txt");
  EveryToolReads();
  EXPECT_EQ(Prove(), Have("prove") ? "PASS" : "");
  const std::vector<std::string> tap = LinesOf(TapReading());
  ASSERT_FALSE(tap.empty());
  std::size_t points = 0;
  for (const std::string& l : tap) {
    if (l.rfind("plan ", 0) == 0 || l.rfind("  yaml", 0) == 0) continue;
    ++points;
    EXPECT_EQ(l.rfind("ok ", 0), 0u) << l;
    EXPECT_NE(l.find(" todo=0 skip=0 | "), std::string::npos) << l;
  }
  EXPECT_EQ(tap.back(), "plan 1.." + std::to_string(points));
  EXPECT_GT(points, 50u) << "the examples' expectation lines are the points";
}

// Runs that fail, with text made to trouble the readers: each still fails
// in every reader, and every reader reads all of it.
struct Trouble {
  const char* name;
  const char* file;      // the scenario's file name
  std::string scenario;  // its text
  const char* reading;   // in what the TAP readers understood
};
void PrintTo(const Trouble& c, std::ostream* os) { *os << c.name; }

const std::string kLongText = [] {
  std::string t;
  for (int i = 0; i < 200; ++i) t += "key: value - item # " + std::to_string(i) + "; ";
  return t;
}();

const Trouble kTroubles[] = {
    {"TodoInTheFileName", "y \\# TODO.scn", "boot\nat 1s poll\nat 1s expect pct == 99\n",
     "not ok 1 todo=0 skip=0 | y \\\xef\xbc\x83 TODO.scn: line 3: expect pct == 99\n"},
    {"SkipInTheFileName", "n # SKIP.scn", "boot\nat 1s poll\nat 1s expect pct == 99\n",
     "not ok 1 todo=0 skip=0 | n \xef\xbc\x83 SKIP.scn: line 3: expect pct == 99\n"},
    {"DirectiveInTheExpectation", "t.scn", "boot\nat 1s expect note \"x # todo\" within 1s\n",
     "not ok 1 todo=0 skip=0 | t.scn: line 2: expect note \"x \xef\xbc\x83 todo\" within 1s\n"},
    {"UnexpectedErrors", "t.scn", "boot\nat 1s poll\nat 2s resume\nat 3s resume\n",
     "\"errors\":[{\"at\":\"00:00:02.000\",\"reason\":\"scenario-error\","
     "\"text\":\"resume: the device is not suspended (line 3)\"},"},
    {"AVeryLongText", "t.scn", "boot\nat 1s expect note \"" + kLongText + "\" within 1s\n",
     "item \xef\xbc\x83 199; \" within 1s\n"},
    {"Noncharacters", "t.scn", "boot\nat 1s expect note \"a\xef\xbf\xbe\xef\xbf\xbf\" within 1s\n",
     "expect note \"a\\ufffe\\uffff\" within 1s\n"},
    {"ControlCharacters", "t.scn",
     "boot\nat 1s say \"\x1b[31mred\x07\"\nat 1s expect note \"\x1b[32m\" within 1s\n",
     "expect note \"\\x1b[32m\" within 1s\n"},
    {"AFileNameThatIsNotUtf8", "caf\xe9.scn", "boot\nat 1s poll\nat 1s expect pct == 99\n",
     "not ok 1 todo=0 skip=0 | caf\\xe9.scn: line 3: expect pct == 99\n"},
};

class ReportToolsTrouble : public ReportTools, public ::testing::WithParamInterface<Trouble> {};

TEST_P(ReportToolsTrouble, FailsInEveryReaderAndEveryReaderReadsItAll) {
  const Trouble& t = GetParam();
  Write(t.file, t.scenario);
  EXPECT_EQ(Sim(std::string("'") + t.file + "'"), 1) << Read("stderr.txt");
  EveryToolReads();
  if (Have("prove")) {
    EXPECT_EQ(Prove(), "FAIL") << Read("run.tap");
  }
  const std::string reading = TapReading();
  EXPECT_NE(reading.find(t.reading), std::string::npos) << reading << "\n" << Read("run.tap");
  EXPECT_NE(reading.find("plan 1.."), std::string::npos) << reading;
  // The timeline table on the terminal: no control character from the
  // scenario (only the line ends).
  for (char ch : Read("stdout.txt"))
    EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20)
        << "a control character reached the table";
}

INSTANTIATE_TEST_SUITE_P(Table, ReportToolsTrouble, ::testing::ValuesIn(kTroubles),
                         [](const auto& info) { return std::string(info.param.name); });

// A `say` line of 200,000 characters quoted by a failing expectation: in
// TAP each value is cut well under what TAP::Parser's YAML reader takes (it
// drops the whole block of a quoted string beyond 65534 bytes), with a
// marker that counts what was left out, so prove and tap.py still read the
// diagnostics; the other reports keep the whole text.
TEST_F(ReportTools, ALongTextIsShortenedInTapOnly) {
  const std::string say = std::string(10, 'a') + [] {
    std::string t;
    for (int i = 0; i < 99'995; ++i) t += "\xc3\xa9";  // U+00E9, two bytes each
    return t;
  }() + std::string(99'995, 'z');
  Write("long.scn", "boot\nat 1s say " + say + "\nat 0s expect no note for 1m\n");
  EXPECT_EQ(Sim("long.scn"), 1) << Read("stderr.txt");
  EveryToolReads(/*csv=*/false);
  EXPECT_EQ(Prove(), Have("prove") ? "FAIL" : "");
  const std::string reading = TapReading();
  EXPECT_NE(reading.find("\"expected\":\"no note for 1m\""), std::string::npos) << reading;
  EXPECT_NE(reading.find(" characters left out]\""), std::string::npos) << reading;
  EXPECT_EQ(reading.find(say), std::string::npos) << "TAP holds the whole text";
  EXPECT_LT(Read("run.tap").size(), 100'000u);
  for (const char* report : {"run.json", "run.jsonl", "run.xml", "run.csv", "stderr.txt"})
    EXPECT_NE(Read(report).find(say), std::string::npos) << report << " lost some of the text";
}

// A line is one test, however often it is checked; its checks are a
// detail.  Five lines in a block run three times, an `always` line that
// fails at 61 samples (1m to 2m, both included) and a line that holds: 1
// passed, 6 failed, 77 checks of which 76 failed, in the summary, JSON, TAP
// and JUnit alike.
TEST_F(ReportTools, EveryOutputCountsTheSame) {
  Write("count.scn",
        "at 0s plug in\nlevel 7\nboot\nevery 1s until 3m poll\n"
        "at 30s repeat 3 every 10s {\n"
        "  +0s expect pct == 1\n  +0s expect pct == 2\n  +0s expect pct == 3\n"
        "  +0s expect pct == 4\n  +0s expect pct == 5\n}\n"
        "at 1m expect always pct == 50 for 1m\n"
        "at 2m30s expect AC == online\n");
  ASSERT_EQ(Sim("count.scn"), 1) << Read("stderr.txt");
  EXPECT_NE(Read("stdout.txt").find("expectations      1 passed, 6 failed (77 checks, 76 failed)\n"),
            std::string::npos)
      << Read("stdout.txt");
  const json doc = json::parse(Read("run.json"));
  const json& summary = doc["runs"][0]["summary"];
  EXPECT_EQ(summary.value("expectations_passed", -1), 1);
  EXPECT_EQ(summary.value("expectations_failed", -1), 6);
  EXPECT_EQ(summary.value("expectation_checks", -1), 77);
  EXPECT_EQ(summary.value("expectation_checks_failed", -1), 76);
  std::uint64_t checks = 0, failed = 0;
  for (const json& x : doc["runs"][0]["expectations"]) {
    checks += x.value("checks", 0u);
    failed += x.value("failed_checks", 0u);
  }
  EXPECT_EQ(checks, 77u) << "the reports add up to every check";
  EXPECT_EQ(failed, 76u);

  const std::string tap = TapReading();
  std::size_t notOk = 0;
  for (const std::string& l : LinesOf(tap)) notOk += l.rfind("not ok ", 0) == 0;
  EXPECT_EQ(notOk, 6u) << tap;
  EXPECT_NE(tap.find("plan 1..8"), std::string::npos) << tap;
  EXPECT_NE(tap.find("\"checks\":\"61\""), std::string::npos) << tap;
  EXPECT_NE(tap.find("\"failures\":\"61\""), std::string::npos) << tap;
  EXPECT_NE(tap.find("\"checks\":\"3\""), std::string::npos) << tap;
  if (Have("xmllint")) {
    std::string out;
    Shell("xmllint --xpath 'concat(/testsuites/@tests, \" \", /testsuites/@failures)' run.xml",
          &out);
    EXPECT_EQ(out, "8 6\n") << out;
  }
  EXPECT_EQ(Prove(), Have("prove") ? "FAIL" : "");
}

// An error that comes every second from one place folds as a failed
// expectation repeated does: a screenful, not a line a second, even with
// --quiet; every output still counts all of them.
TEST_F(ReportTools, RepeatedErrorsFoldOnTheTerminalAndInTheReports) {
  // A device whose driver cannot load: every poll fails.
  Write("boot.scn", "boot\n");
  ASSERT_EQ(Shell("'" VOLTMON_SIM_PROGRAM "' --quiet --device dev boot.scn"), 0);
  fs::remove(dir_ / "dev" / "romfs" / "Windows" / "voltmon.dll");
  Write("hour.scn", "boot\nevery 1s until 10m poll\n");
  ASSERT_EQ(Sim("--quiet --device dev hour.scn"), 1);
  const std::vector<std::string> err = LinesOf(Read("stderr.txt"));
  EXPECT_LE(err.size(), 15u) << Read("stderr.txt");
  EXPECT_NE(Read("stderr.txt").find("590 more errors like the 10 before, the last at 00:09:59.000"),
            std::string::npos)
      << Read("stderr.txt");
  const json doc = json::parse(Read("run.json"));
  EXPECT_EQ(doc["runs"][0]["summary"]["unexpected_errors"], 601);
  EXPECT_LE(doc["runs"][0]["events"].size(), 30u);
  EveryToolReads();
  EXPECT_NE(TapReading().find("\"repeats\":\"590\""), std::string::npos) << Read("run.tap");
}

// The seed is a string in JSON: a reader that keeps numbers as doubles
// (JavaScript, jq) keeps all its digits.
TEST_F(ReportTools, ASeedAbove2To53ComesBackExact) {
  Write("s.scn", "boot\nat 1s poll\n");
  ASSERT_EQ(Sim("--quiet --seed 18446744073709551615 s.scn"), 0) << Read("stderr.txt");
  EXPECT_EQ(json::parse(Read("run.json"))["runs"][0]["summary"]["seed"], "18446744073709551615");
  std::string out;
  ASSERT_EQ(Shell(std::string(kPython) +
                      " -c 'import json,sys; "
                      "d=json.load(open(\"run.json\"),parse_int=float,parse_float=float); "
                      "print(d[\"runs\"][0][\"summary\"][\"seed\"])'",
                  &out),
            0)
      << out;
  EXPECT_EQ(out, "18446744073709551615\n");
  EveryToolReads();
}

}  // namespace
