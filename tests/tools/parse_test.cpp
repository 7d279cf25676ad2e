// The shared command line as the programs meet it: what each spelling of
// an option gives, and every refusal in the programs' own words, never the
// parsing library's.
#include <cli/cli.h>
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Parsed {
  int status = 0;
  std::string out, err;
  std::string csv, junit, folder, refreshes;
  std::vector<std::string> scenarios;
};

// A program with the kinds of option the host programs have: an output of
// optional value, one that needs a value, flags and arguments; or (with
// `commands`) one with commands, as voltmon-device has.
Parsed ParseArgs(const std::vector<std::string>& args, bool commands = false) {
  CLI::App app{"A test program.", "prog"};
  cli::Setup(app);
  cli::SetVersion(app, "prog", "");
  Parsed p;
  bool quiet = false;
  if (commands) {
    app.require_subcommand(1);
    CLI::App* boot = app.add_subcommand("boot", "boot it");
    boot->add_option("folder", p.folder, "the device's folder")->required()->type_name("FOLDER");
    boot->add_option("--refreshes", p.refreshes, "how many")->type_name("N");
    app.add_subcommand("make", "make it");
  } else {
    cli::AddOptionalFile(app, "--csv", &p.csv, "as CSV");
    app.add_option("--junit", p.junit, "as JUnit")->type_name("FILE");
    app.add_flag("--quiet,-q", quiet, "say less");
    app.add_option("scenario", p.scenarios, "scenarios")->type_name("SCENARIO");
  }
  std::vector<std::string> argv = {"prog"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  std::ostringstream out, err;
  auto* oldOut = std::cout.rdbuf(out.rdbuf());
  auto* oldErr = std::cerr.rdbuf(err.rdbuf());
  p.status = cli::Parse(app, static_cast<int>(cargv.size()), cargv.data());
  std::cout.rdbuf(oldOut);
  std::cerr.rdbuf(oldErr);
  p.out = out.str();
  p.err = err.str();
  return p;
}

struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  bool commands;
  int status;  // -1: parsed, go on
  const char* err;  // the first line of standard error ("" for none)
  const char* csv = "";
  const char* junit = "";
  std::vector<std::string> scenarios = {};
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ReadsOrRefusesInTheProgramsWords) {
  const ParseCase& c = GetParam();
  const Parsed p = ParseArgs(c.args, c.commands);
  EXPECT_EQ(p.status, c.status) << p.err;
  EXPECT_EQ(p.err.substr(0, p.err.find('\n')), c.err) << p.err;
  if (c.status == -1) {
    EXPECT_EQ(p.csv, c.csv);
    EXPECT_EQ(p.junit, c.junit);
    EXPECT_EQ(p.scenarios, c.scenarios);
  }
  if (c.status == 2) {
    // Every refusal points to the help, and none is the library's wording.
    EXPECT_NE(p.err.find("--help shows the options)\n"), std::string::npos) << p.err;
    for (const char* library : {"required", "At Most", "not in range", "subcommand", "Value ",
                                "The following argument"})
      EXPECT_EQ(p.err.find(library), std::string::npos) << p.err;
  }
}

const ParseCase kCases[] = {
    {"BareOutputIsStandardOutput", {"--csv", "s.scn"}, false, -1, "", "-", "", {"s.scn"}},
    {"DashIsStandardOutputNotStandardInput", {"--csv", "-", "s.scn"}, false, -1, "", "-", "",
     {"s.scn"}},
    {"DashThenStandardInput", {"--csv", "-", "-"}, false, -1, "", "-", "", {"-"}},
    {"OutputFile", {"--csv=run.csv", "s.scn"}, false, -1, "", "run.csv", "", {"s.scn"}},
    {"ValueBothWays", {"--junit", "a.xml", "s.scn"}, false, -1, "", "", "a.xml", {"s.scn"}},
    {"ValueWithEquals", {"--junit=a.xml"}, false, -1, "", "", "a.xml"},
    {"DashValue", {"--junit", "-"}, false, -1, "", "", "-"},
    {"AfterDoubleDash", {"--", "--csv"}, false, -1, "", "", "", {"--csv"}},
    {"EmptyAfterEquals", {"--csv="}, false, 2, "prog: --csv needs a non-empty value"},
    {"EmptyNeverTakesTheNext", {"--junit=", "s.scn"}, false, 2,
     "prog: --junit needs a non-empty value"},
    {"EmptyArgument", {"--junit", "", "s.scn"}, false, 2, "prog: --junit needs a non-empty value"},
    {"ValueMissing", {"--junit"}, false, 2, "prog: --junit needs a FILE"},
    {"ValueMissingBeforeAnOption", {"--junit", "-q", "s.scn"}, false, 2,
     "prog: --junit needs a FILE"},
    {"OutputTwice", {"--csv=a", "--csv=b"}, false, 2, "prog: --csv is given 2 times; give it once"},
    {"BareOutputTwice", {"--csv", "--csv"}, false, 2, "prog: --csv is given 2 times; give it once"},
    {"ValueTwice", {"--junit", "a", "--junit", "b"}, false, 2,
     "prog: --junit is given 2 times; give it once"},
    {"FlagTwiceIsHarmless", {"-q", "--quiet"}, false, -1, ""},
    {"VersionTakesNoValue", {"--version=3"}, false, 2, "prog: --version takes no value"},
    {"HelpTakesNoValue", {"--help=all"}, false, 2, "prog: --help takes no value"},
    {"FlagTakesNoValue", {"--quiet=yes"}, false, 2, "prog: --quiet takes no value"},
    {"Misspelt", {"--jnit", "a"}, false, 2, "prog: unknown option --jnit"},
    {"NoCommand", {}, true, 2, "prog: no command given: boot or make"},
    {"MisspeltCommand", {"bot", "dev"}, true, 2, "prog: unknown command bot"},
    {"ArgumentMissing", {"boot"}, true, 2, "prog: missing FOLDER (the device's folder)"},
    {"ArgumentExtra", {"boot", "a", "b"}, true, 2, "prog: unexpected argument 'b'"},
    {"CommandValueMissing", {"boot", "dev", "--refreshes"}, true, 2, "prog: --refreshes needs a N"},
    {"CommandValueEmpty", {"boot", "dev", "--refreshes="}, true, 2,
     "prog: --refreshes needs a non-empty value"},
    {"Help", {"--help"}, false, 0, ""},
    {"Version", {"--version"}, false, 0, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, ParseTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseTest, HelpNamesValuesAsTheProgramsDo) {
  const std::string help = ParseArgs({"--help"}).out;
  EXPECT_NE(help.find("Usage: prog [OPTIONS] [SCENARIO...]\n"), std::string::npos) << help;
  EXPECT_NE(help.find("  --csv [=FILE] "), std::string::npos) << help;
  EXPECT_NE(help.find("  --junit FILE "), std::string::npos) << help;
  EXPECT_NE(help.find("  -h,--help  "), std::string::npos) << help;
  const std::string commands = ParseArgs({"boot", "--help"}, true).out;
  EXPECT_NE(commands.find("Usage: prog boot [OPTIONS] FOLDER\n"), std::string::npos) << commands;
  EXPECT_NE(commands.find("  --refreshes N "), std::string::npos) << commands;
  for (const std::string& text : {help, commands, ParseArgs({"--help"}, true).out}) {
    for (const char* library : {"TEXT", "UINT", "REQUIRED", "SUBCOMMAND", "Positionals", "{-}",
                                "Print this help"})
      EXPECT_EQ(text.find(library), std::string::npos) << library << " in\n" << text;
  }
  EXPECT_NE(ParseArgs({"--help"}, true).out.find("Usage: prog [OPTIONS] COMMAND\n"), std::string::npos);
}

TEST(ParseTest, CountsAreReadByTheProgram) {
  std::string error;
  EXPECT_EQ(cli::ParseCount("--n", "25", 0, 100, &error), 25u);
  EXPECT_EQ(cli::ParseCount("--n", "0", 0, 100, &error), 0u);
  for (const char* bad : {"abc", "", "-1", "+1", "101", "1e3", " 5", "5 "}) {
    EXPECT_FALSE(cli::ParseCount("--n", bad, 0, 100, &error)) << bad;
    EXPECT_EQ(error, std::string("--n needs a whole number from 0 to 100, not '") + bad + "'");
  }
}

}  // namespace
