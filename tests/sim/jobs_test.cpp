// voltmon-sim for suites: -j N runs the scenarios in worker processes and
// writes what a run one after another writes, byte for byte but for the wall
// clock, with the same exit status; a worker that dies fails its scenario
// alone, with its signal named; --shard K/N splits the scenarios given into
// N parts that together run each once, whose JUnit and TAP reports merge.
// The program is run as a user would run it.
#include "json_schema.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#if VOLTMON_HAVE_LIBXML2
#include "xml_check.h"
#endif

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string_view>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

#define EXAMPLE(name) "'" VOLTMON_SCENARIOS_DIR "/" name ".scn' "
// The examples but the day of default.scn, for the cases that need not
// spend it again.
#define SHORT_EXAMPLES \
  EXAMPLE("backup")    \
  EXAMPLE("clock")     \
  EXAMPLE("faults") EXAMPLE("install") EXAMPLE("plugin") EXAMPLE("suspend") EXAMPLE("warmup")

// Replaces the run of `chars` after each `prefix` in `s` with "W" (of any
// character but `stop` when `chars` is empty).
std::string MaskAfter(const std::string& s, std::string_view prefix, std::string_view chars,
                      char stop = '\n') {
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(prefix, at)) != std::string::npos;) {
    std::size_t end = hit + prefix.size();
    while (end < s.size() && (chars.empty() ? s[end] != stop : chars.find(s[end]) != chars.npos))
      ++end;
    out.append(s, at, hit + prefix.size() - at);
    out += 'W';
    at = end;
  }
  out.append(s, at);
  return out;
}

// The run's wall-clock time, wherever an output shows it: all that may
// differ between a run in this process and one in workers.
std::string MaskWallClock(std::string s) {
  s = MaskAfter(s, "virtual in ", "0123456789.");            // run lines and the total
  s = MaskAfter(s, "\n  speed  ", "");                       // the summary
  s = MaskAfter(s, "\"wall_seconds\":", "-+0123456789.eE");  // JSON, JSON Lines
  s = MaskAfter(s, "<span class=\"wall\">", "", '<');        // HTML
  return MaskAfter(s, " time=\"", "0123456789.");            // JUnit
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class SimJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/voltmon-sim-jobs-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string Read(const std::string& name) { return ReadFile(dir_ / name); }

  // Runs the program in the folder `in` of the test's folder (made if
  // missing), with `env` settings in front; standard output and error go to
  // stdout.txt and stderr.txt there.  Its exit status.
  int Run(const std::string& args, const std::string& in = ".", const std::string& env = "",
          const std::string& input = "</dev/null") {
    fs::create_directories(dir_ / in);
    const std::string cmd = "cd '" + (dir_ / in).string() + "' && " + env + " '" +
                            VOLTMON_SIM_PROGRAM + "' " + args + " " + input +
                            " >stdout.txt 2>stderr.txt";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  int Shell(const std::string& command, std::string* out) {
    const std::string cmd = "cd '" + dir_.string() + "' && { " + command + " ; } >tool.txt 2>&1";
    const int rc = std::system(cmd.c_str());
    *out = Read("tool.txt");
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  // Every file a run left in its folder, by name, the wall clock masked.
  std::map<std::string, std::string> Outputs(const std::string& in) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / in))
      if (e.is_regular_file())
        files[fs::relative(e.path(), dir_ / in).string()] = MaskWallClock(ReadFile(e.path()));
    return files;
  }

  fs::path dir_;
};

// ---- the same outputs, one after another or side by side -------------------------

struct Parity {
  const char* name;
  const char* args;  // run in a folder of their own: outputs are named relative to it
  int status;
  const char* env = "";
};

const Parity kParity[] = {
    // Every sample of every example in CSV, every expectation in TAP and
    // JUnit; JSON and JSON Lines of every sample of the shorter ones, and of
    // all thinned (a day of them is 75 MB each, slow to compare).
    {"EveryExample",
     "--csv=o.csv --tap=o.tap --junit=o.xml --html=o.html '" VOLTMON_SCENARIOS_DIR "'", 0},
    {"EveryRecordOfTheShorterExamples", "--json=o.json --jsonl=o.jsonl " SHORT_EXAMPLES, 0},
    {"ThinnedSamples",
     "--sample-every 10m --csv=o.csv --json=o.json --jsonl=o.jsonl --junit=o.xml "
     "'" VOLTMON_SCENARIOS_DIR "'",
     0},
    {"CsvOnStandardOutput", "--csv " SHORT_EXAMPLES, 0},
    {"JsonOnStandardOutput", "--json " SHORT_EXAMPLES, 0},
    {"JsonLinesOnStandardOutput", "--jsonl " SHORT_EXAMPLES, 0},
    {"TapOnStandardOutput", "--tap " SHORT_EXAMPLES, 0},
    {"JunitOnStandardOutput", "--junit - " SHORT_EXAMPLES, 0},
    {"HtmlOnStandardOutput", "--html - " SHORT_EXAMPLES, 0},
    {"QuietWithTap", "--quiet --tap=o.tap " SHORT_EXAMPLES, 0},
    {"ASeedOfItsOwn", "--seed 18446744073709551615 --jsonl=o.jsonl " SHORT_EXAMPLES, 0},
    {"TheTableAndSummaryOfOne", EXAMPLE("drain"), 0},
    {"TheChartOfOne", "--plot o.svg " EXAMPLE("backup"), 0},
    {"TheChartOnStandardOutput", "--plot - " EXAMPLE("backup"), 0},
    {"TheKeptDeviceOfOne", "--device dev --jsonl=o.jsonl " EXAMPLE("install"), 0},
    {"FailuresOnStandardError",
     "--tap=o.tap --junit=o.xml --html=o.html ../fail.scn " EXAMPLE("plugin") "../fail.scn", 1},
    {"FromStandardInput", "--jsonl=o.jsonl - " EXAMPLE("warmup") " < ../fail.scn", 1},
    {"ARunThatCannotStart", "--tap=o.tap --json=o.json " EXAMPLE("warmup") EXAMPLE("clock"), 1,
     "TMPDIR=/proc"},
    {"AShard", "--shard 2/3 --tap=o.tap --junit=o.xml --html=o.html '" VOLTMON_SCENARIOS_DIR "'",
     0},
    {"ThinnedWithTheReport", "--sample-every 1m --html=o.html --jsonl=o.jsonl " SHORT_EXAMPLES, 0},
};

class SimJobsParity : public SimJobs, public ::testing::WithParamInterface<Parity> {};

TEST_P(SimJobsParity, SideBySideWritesWhatOneAfterAnotherWrites) {
  const Parity& p = GetParam();
  Write("fail.scn",
        "at 0s plug in\nboot\nevery 1s until 30s poll\nat 25s unplug\nsay \"tab\there\"\n"
        "at 28s expect AC == online\nexpect samples == 31\n");
  const std::string args = std::string("--no-progress ") + p.args;
  const std::string input =
      std::string(p.args).find(" < ") == std::string::npos ? "</dev/null" : "";
  ASSERT_EQ(Run(args, "serial", p.env, input), p.status) << Read("serial/stderr.txt");
  const auto serial = Outputs("serial");
  for (const auto& [jobs, in] :
       {std::pair<const char*, const char*>{"-j 1", "j1"}, {"-j 4", "j4"}, {"--jobs 0", "j0"}}) {
    EXPECT_EQ(Run(std::string(jobs) + " " + args, in, p.env, input), p.status)
        << jobs << "\n"
        << Read(std::string(in) + "/stderr.txt");
    const auto side = Outputs(in);
    ASSERT_EQ(side.size(), serial.size()) << jobs;
    for (const auto& [name, bytes] : serial)
      EXPECT_EQ(side.at(name), bytes) << jobs << ": " << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SimJobsParity, ::testing::ValuesIn(kParity),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a worker that dies ------------------------------------------------------------

struct Crash {
  const char* name;
  const char* hook;    // the signal the test hook sends
  const char* signal;  // as the error names it
};

const Crash kCrashes[] = {
    {"Segv", "SEGV", "SIGSEGV"},
    {"Abort", "SIGABRT", "SIGABRT"},
    {"Kill", "KILL", "SIGKILL"},
};

class SimJobsCrash : public SimJobs, public ::testing::WithParamInterface<Crash> {
 protected:
  void SetUp() override {
    SimJobs::SetUp();
    // Failures before and after the scenario whose worker dies, to see that
    // what each says comes in its turn.
    Write("a.scn", "boot\nevery 1s until 20s poll\nat 10s expect AC == online\n");
    Write("b.scn", "boot\nevery 1s until 20s poll\n");
    Write("c.scn", "boot\nevery 1s until 20s poll\nat 10s expect AC == online\n");
  }
};

TEST_P(SimJobsCrash, ItsScenarioFailsWithTheSignalNamedAndTheOthersRun) {
  const Crash& c = GetParam();
  // The devices' temporary folders go here, to see that none is left.
  fs::create_directories(dir_ / "tmp");
  const std::string env = std::string("TMPDIR='") + (dir_ / "tmp").string() +
                          "' VOLTMON_SIM_TEST_CRASH_WORKER=" + c.hook + ":b.scn";
  ASSERT_EQ(Run("--no-progress -j 2 --tap=run.tap --junit=run.xml --jsonl=run.jsonl a.scn b.scn "
                "c.scn",
                ".", env),
            1)
      << Read("stderr.txt");
  const std::vector<std::string> out = LinesOf(Read("stdout.txt"));
  ASSERT_EQ(out.size(), 5u) << Read("stdout.txt");
  EXPECT_EQ(out[0].rfind("FAIL  a.scn  (expectations 0 passed, 1 failed;", 0), 0u) << out[0];
  EXPECT_EQ(
      out[1].rfind("FAIL  b.scn  (expectations 0 passed, 0 failed; errors 1, 1 not expected", 0),
      0u)
      << out[1];
  EXPECT_EQ(out[2].rfind("FAIL  c.scn  (expectations 0 passed, 1 failed;", 0), 0u) << out[2];
  EXPECT_EQ(out[4].rfind("3 scenarios: 0 passed, 3 failed", 0), 0u) << out[4];

  // On standard error in the order of the scenarios: a's failure, what b's
  // worker said before it died, b's error, c's failure.
  const std::string err = Read("stderr.txt");
  const std::size_t a = err.find("a.scn:3: expectation failed");
  const std::size_t note = err.find(std::string("test hook: dying of ") + c.signal);
  const std::size_t b = err.find(std::string("b.scn: unexpected error at 00:00:00.000: worker "
                                             "killed by ") +
                                 c.signal + "\n");
  const std::size_t cc = err.find("c.scn:3: expectation failed");
  EXPECT_NE(b, std::string::npos) << err;
  EXPECT_NE(cc, std::string::npos) << err;
  EXPECT_TRUE(a < note && note < b && b < cc) << err;

  const std::string tap = Read("run.tap");
  EXPECT_NE(tap.find("not ok 3 - b.scn: no unexpected errors\n"), std::string::npos) << tap;
  EXPECT_NE(tap.find("not ok 4 - c.scn: line 3: expect AC == online"), std::string::npos) << tap;
  EXPECT_NE(tap.find("\n1..5\n"), std::string::npos) << tap;
#if VOLTMON_HAVE_LIBXML2
  const std::string xml = Read("run.xml");
  EXPECT_EQ(sim::xmlcheck::Validate(xml, VOLTMON_JUNIT_XSD), "") << xml;
  EXPECT_NE(xml.find(std::string("error type=\"error\" message=\"1 error the scenario did not "
                                 "expect, first: worker killed by ") +
                     c.signal + "\""),
            std::string::npos)
      << xml;
#endif
  std::ifstream schemaFile(VOLTMON_SCHEMA_FILE);
  const sim::jsonschema::SchemaValidator schema(json::parse(schemaFile));
  bool found = false;
  for (const std::string& l : LinesOf(Read("run.jsonl"))) {
    const json r = json::parse(l);
    for (const auto& e : schema.Validate(r, "record")) ADD_FAILURE() << l << "\n" << e;
    if (r["type"] == "event" && r["kind"] == "error") {
      EXPECT_EQ(r["fields"]["reason"], "device-error") << l;
      EXPECT_EQ(r["fields"]["signal"], c.signal) << l;
      found = true;
    }
  }
  EXPECT_TRUE(found) << Read("run.jsonl");
  // The dead worker's device folder was removed for it.
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

INSTANTIATE_TEST_SUITE_P(Table, SimJobsCrash, ::testing::ValuesIn(kCrashes),
                         [](const auto& info) { return std::string(info.param.name); });

// A worker whose records cannot be read is stopped: its scenario fails
// saying so, and the others run.
TEST_F(SimJobsCrash, AWorkerThatSendsWhatCannotBeReadIsStopped) {
  fs::create_directories(dir_ / "tmp");
  const std::string env =
      "TMPDIR='" + (dir_ / "tmp").string() + "' VOLTMON_SIM_TEST_CRASH_WORKER=JUNK:b.scn";
  ASSERT_EQ(Run("--no-progress -j 3 --junit=run.xml a.scn b.scn c.scn", ".", env), 1);
  const std::vector<std::string> out = LinesOf(Read("stdout.txt"));
  ASSERT_EQ(out.size(), 5u) << Read("stdout.txt");
  EXPECT_EQ(
      out[1].rfind("FAIL  b.scn  (expectations 0 passed, 0 failed; errors 1, 1 not expected", 0),
      0u)
      << out[1];
  EXPECT_EQ(out[2].rfind("FAIL  c.scn  (expectations 0 passed, 1 failed;", 0), 0u) << out[2];
  EXPECT_NE(Read("stderr.txt")
                .find("b.scn: unexpected error at 00:00:00.000: its worker sent "
                      "records that cannot be read\n"),
            std::string::npos)
      << Read("stderr.txt");
#if VOLTMON_HAVE_LIBXML2
  EXPECT_EQ(sim::xmlcheck::Validate(Read("run.xml"), VOLTMON_JUNIT_XSD), "");
#endif
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

// The hook is read by workers only, and only for the scenario it names: no
// run in the program's own process, nor of another scenario, dies of it.
TEST_F(SimJobsCrash, TheTestHookTouchesOnlyTheWorkerItNames) {
  const std::string env = "VOLTMON_SIM_TEST_CRASH_WORKER=SEGV:b.scn";
  EXPECT_EQ(Run("--no-progress --quiet b.scn", ".", env), 0) << Read("stderr.txt");
  EXPECT_EQ(Read("stderr.txt").find("worker"), std::string::npos) << Read("stderr.txt");
  EXPECT_EQ(Run("--no-progress -j 2 a.scn ./b.scn", ".", env), 1);
  EXPECT_EQ(Read("stderr.txt").find("worker"), std::string::npos) << Read("stderr.txt");
  EXPECT_EQ(Run("--no-progress -j 2 b.scn", ".", "VOLTMON_SIM_TEST_CRASH_WORKER=b.scn"), 0);
  EXPECT_EQ(Read("stderr.txt").find("worker"), std::string::npos) << Read("stderr.txt");
}

// ---- the terminal's streams ----------------------------------------------------------

// Workers read their job, never the program's standard input: what a
// script feeds after the program is still there.
TEST_F(SimJobs, WorkersLeaveStandardInputAlone) {
  Write("a.scn", "boot\nat 1s poll\n");
  Write("b.scn", "boot\nat 2s poll\n");
  Write("data.txt", "left for the next command\n");
  std::string out;
  ASSERT_EQ(Shell("{ '" VOLTMON_SIM_PROGRAM "' --quiet -j 2 a.scn b.scn; cat; } < data.txt", &out),
            0)
      << out;
  EXPECT_EQ(out, "left for the next command\n");
}

// On a terminal one bar shows the whole invocation (how many scenarios are
// done and running), and every line printed clears it first: no line holds
// a piece of the bar, and it is gone at the end.
TEST_F(SimJobs, OneBarForTheWholeInvocation) {
  std::string out;
  if (Shell("command -v script", &out) != 0) GTEST_SKIP() << "script (bsdutils) is not installed";
  for (const char* n : {"a", "b", "c"})
    Write(std::string(n) + ".scn", "boot\nevery 1s until 2h poll\n");
  // script gives the program a terminal for both its streams.
  ASSERT_EQ(
      Shell("script -qec \"'" VOLTMON_SIM_PROGRAM "' -j 2 a.scn b.scn c.scn\" /dev/null", &out), 0)
      << out;
  EXPECT_NE(out.find("3/3 done, 0 running"), std::string::npos) << out;
  std::size_t runLines = 0;
  for (std::string line : LinesOf(out)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t cleared = line.rfind("\033[K");
    const std::string shown = cleared == std::string::npos ? line : line.substr(cleared + 3);
    if (line.find(".scn  (expectations") == std::string::npos) continue;
    ++runLines;
    EXPECT_EQ(shown.rfind("ok    ", 0), 0u) << "a line the bar ran into: " << line;
  }
  EXPECT_EQ(runLines, 3u) << out;
  const std::string end = out.substr(out.rfind('\n', out.size() - 3) + 1);
  EXPECT_EQ(end.rfind("3 scenarios: 3 passed", 0), 0u) << "the bar stayed: " << end;
}

// The program started as a worker by hand gets no job and says what the
// argument is for.
TEST_F(SimJobs, AWorkerWithoutAJobRefusesToRun) {
  Write("a.scn", "boot\n");
  EXPECT_EQ(Run("--worker-of-voltmon-sim", ".", "", "< a.scn"), 2);
  EXPECT_NE(Read("stderr.txt").find("is for the program's own workers (-j), not a command"),
            std::string::npos)
      << Read("stderr.txt");
  EXPECT_EQ(Read("stdout.txt"), "");
}

// ---- shards ----------------------------------------------------------------------

// The suites of a JUnit report, by name.
std::vector<std::string> Suites(const std::string& xml) {
  static const std::regex kSuite("<testsuite name=\"([^\"]*)\"");
  std::vector<std::string> names;
  for (std::sregex_iterator it(xml.begin(), xml.end(), kSuite), end; it != end; ++it)
    names.push_back((*it)[1]);
  return names;
}

class SimShards : public SimJobs {
 protected:
  void SetUp() override {
    SimJobs::SetUp();
    for (const char* n : {"m", "b", "k", "a", "z", "c", "q", "e", "x", "g", "h"}) {
      Write(std::string(n) + ".scn", "boot\nat 1s poll\nexpect samples == 1\n");
      names_.push_back(std::string(n) + ".scn");
    }
  }
  // The scenarios shard K/N runs of `args`.
  std::vector<std::string> ShardOf(unsigned k, unsigned n, const std::string& args) {
    const std::string xml = "s" + std::to_string(k) + "of" + std::to_string(n) + ".xml";
    EXPECT_EQ(Run("--quiet --shard " + std::to_string(k) + "/" + std::to_string(n) +
                  " --junit=" + xml + " " + args),
              0)
        << Read("stderr.txt");
    return Suites(Read(xml));
  }
  std::string Given(bool reversed) {
    std::vector<std::string> names = names_;
    if (reversed) std::reverse(names.begin(), names.end());
    std::string args;
    for (const std::string& n : names) args += n + " ";
    return args;
  }
  std::vector<std::string> names_;
};

TEST_F(SimShards, TogetherTheyRunEachScenarioOnceWhateverTheOrderGiven) {
  const std::set<std::string> all(names_.begin(), names_.end());
  for (unsigned n : {1u, 3u, 4u, 11u, 16u}) {
    std::multiset<std::string> seen;
    std::size_t smallest = all.size(), largest = 0;
    for (unsigned k = 1; k <= n; ++k) {
      const std::vector<std::string> forward = ShardOf(k, n, Given(false));
      if (n == 3) {
        // The split is that of the sorted names: the same for the arguments
        // in another order, and again the same on another run.
        std::vector<std::string> backward = ShardOf(k, n, Given(true));
        std::reverse(backward.begin(), backward.end());
        EXPECT_EQ(backward, forward) << k << "/" << n;
        EXPECT_EQ(ShardOf(k, n, Given(false)), forward) << k << "/" << n;
      }
      seen.insert(forward.begin(), forward.end());
      smallest = std::min(smallest, forward.size());
      largest = std::max(largest, forward.size());
    }
    EXPECT_EQ(seen, std::multiset<std::string>(all.begin(), all.end())) << "N " << n;
    EXPECT_LE(largest - smallest, 1u) << "N " << n;
  }
  // Shard K takes every N-th of the sorted names from the K-th.
  EXPECT_EQ(ShardOf(2, 4, Given(false)), (std::vector<std::string>{"b.scn", "x.scn", "h.scn"}))
      << "in the order given";
}

TEST_F(SimShards, TheExamplesMergeIntoOneValidReport) {
  std::string merged;
  std::set<std::string> ids, suites;
  std::string tapFiles;
  for (int k = 1; k <= 2; ++k) {
    const std::string shard = std::to_string(k) + "/2";
    const std::string xml = "shard" + std::to_string(k) + ".xml";
    const std::string tap = "shard" + std::to_string(k) + ".tap";
    ASSERT_EQ(Run("--quiet -j 2 --shard " + shard + " --junit=" + xml + " --tap=" + tap + " '" +
                  VOLTMON_SCENARIOS_DIR + "'"),
              0)
        << Read("stderr.txt");
    const std::string report = Read(xml);
    EXPECT_NE(report.find("<testsuites name=\"voltmon-sim shard " + shard + "\""),
              std::string::npos)
        << report;
    EXPECT_EQ(Read(tap).rfind("TAP version 13\n# voltmon-sim shard " + shard + "\n", 0), 0u);
    static const std::regex kId(" id=\"([^\"]*)\"");
    for (std::sregex_iterator it(report.begin(), report.end(), kId), end; it != end; ++it)
      EXPECT_TRUE(ids.insert((*it)[1]).second) << (*it)[1] << " twice";
    for (const std::string& s : Suites(report)) EXPECT_TRUE(suites.insert(s).second) << s;
    // The suites of every shard under one root, as CI tools merge them.
    const std::size_t from = report.find("  <testsuite ");
    const std::size_t to = report.rfind("</testsuites>");
    if (from != std::string::npos) merged += report.substr(from, to - from);
    tapFiles += tap + " ";
  }
  std::size_t examples = 0;
  for (const auto& e : fs::directory_iterator(VOLTMON_SCENARIOS_DIR))
    examples += e.path().extension() == ".scn";
  EXPECT_EQ(suites.size(), examples);
  EXPECT_EQ(ids.size(), examples);
  Write("merged.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n" + merged + "</testsuites>\n");
#if VOLTMON_HAVE_LIBXML2
  EXPECT_EQ(sim::xmlcheck::Validate(Read("merged.xml"), VOLTMON_JUNIT_XSD), "");
#endif
  std::string out;
  if (Shell("command -v xmllint", &out) == 0) {
    EXPECT_EQ(Shell("xmllint --noout --schema '" VOLTMON_JUNIT_XSD "' merged.xml", &out), 0) << out;
  }
  if (Shell("command -v prove", &out) != 0) GTEST_SKIP() << "prove (perl) is not installed";
  EXPECT_EQ(Shell("prove --exec cat " + tapFiles, &out), 0) << out;
  EXPECT_NE(out.find("Result: PASS"), std::string::npos) << out;
}

// More shards than scenarios: a shard with none runs nothing, passes, and
// its reports say so in their own ways.
TEST_F(SimShards, AnEmptyShardIsSkipped) {
  ASSERT_EQ(Run("--no-progress --shard 3/4 --junit=e.xml --tap=e.tap a.scn b.scn"), 0)
      << Read("stderr.txt");
  EXPECT_NE(Read("stdout.txt").find("0 scenarios of shard 3/4 (2 given): 0 passed, 0 failed"),
            std::string::npos)
      << Read("stdout.txt");
  EXPECT_EQ(Read("e.tap"),
            "TAP version 13\n# voltmon-sim shard 3/4\n"
            "1..0 # SKIP no scenario falls in shard 3/4\n");
#if VOLTMON_HAVE_LIBXML2
  EXPECT_EQ(sim::xmlcheck::Validate(Read("e.xml"), VOLTMON_JUNIT_XSD), "") << Read("e.xml");
#endif
  std::string out;
  if (Shell("command -v prove", &out) != 0) GTEST_SKIP() << "prove (perl) is not installed";
  EXPECT_EQ(Shell("prove --exec cat e.tap", &out), 0) << out;
  EXPECT_NE(out.find("skipped: no scenario falls in shard 3/4"), std::string::npos) << out;
}

}  // namespace
