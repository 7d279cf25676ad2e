// The "did you mean" of the host programs: near misspellings of an option
// or a subcommand are suggested, words that are nowhere near are not.
#include <cli/cli.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::vector<std::string> kNames = {"--help", "-h",    "--version", "--device", "--devices2",
                                         "--rom",  "--png", "--svg",     "create",   "boot",
                                         "install"};

struct SuggestCase {
  const char* name;
  const char* word;
  const char* expected;  // "" for no suggestion
};

class SuggestTest : public ::testing::TestWithParam<SuggestCase> {};

TEST_P(SuggestTest, SuggestsOnlyANearName) {
  EXPECT_EQ(cli::Suggest(GetParam().word, kNames), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Words, SuggestTest,
    ::testing::Values(SuggestCase{"LetterDropped", "--devce", "--device"},
                      SuggestCase{"LettersSwapped", "--dveice", "--device"},
                      SuggestCase{"ShortWordSwapped", "--rmo", "--rom"},
                      SuggestCase{"LetterAdded", "--verrsion", "--version"},
                      SuggestCase{"OneDashOnly", "-device", "--device"},
                      SuggestCase{"Subcommand", "bot", "boot"},
                      SuggestCase{"SubcommandTypo", "instal", "install"},
                      SuggestCase{"ShortWordOneChange", "--rm", "--rom"},
                      SuggestCase{"NowhereNear", "--zzzzzz", ""},
                      SuggestCase{"TooManyChanges", "--dxvxcx", ""},
                      SuggestCase{"NoSingleLetterGuess", "--x", ""},
                      SuggestCase{"DashesOnly", "--", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EditDistanceTest, CountsInsertionsDeletionsSubstitutionsAndSwaps) {
  EXPECT_EQ(cli::EditDistance("", ""), 0u);
  EXPECT_EQ(cli::EditDistance("boot", ""), 4u);
  EXPECT_EQ(cli::EditDistance("", "boot"), 4u);
  EXPECT_EQ(cli::EditDistance("kitten", "sitting"), 3u);
  EXPECT_EQ(cli::EditDistance("device", "devce"), 1u);
  EXPECT_EQ(cli::EditDistance("gsp", "gps"), 1u);
  EXPECT_EQ(cli::EditDistance("ab", "ba"), 1u);
  EXPECT_EQ(cli::EditDistance("abcd", "badc"), 2u);
  EXPECT_EQ(cli::EditDistance("ca", "abc"), 3u);
}

}  // namespace
