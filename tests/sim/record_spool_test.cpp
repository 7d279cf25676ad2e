// voltmon-sim -j's spool of records: records come back whole and in order,
// from memory, from the temporary file it moves to, and from memory again
// when no file can be made; a drained spool starts again empty.
#include "program/record_spool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace sim::program {
namespace {

// Records of 1 to 200 bytes, each telling its number, `total` bytes in all.
std::string Records(std::size_t total) {
  std::string all;
  for (std::size_t i = 0; all.size() < total; ++i) {
    std::string r = std::to_string(i) + ":";
    r.resize(1 + i % 200, static_cast<char>('a' + i % 26));
    all += r;
  }
  return all;
}

std::string Drained(RecordSpool& spool) {
  std::string out;
  spool.Drain([&](std::string_view piece) { out.append(piece.data(), piece.size()); });
  return out;
}

// TMPDIR for the life of the object, put back afterwards.
class TempDir {
 public:
  explicit TempDir(const char* value) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", value, 1);
  }
  ~TempDir() {
    if (old_)
      setenv("TMPDIR", old_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

struct SpoolCase {
  const char* name;
  std::size_t bytes;
  const char* tmpdir;  // nullptr: the machine's own
  bool inFile;
};

class RecordSpoolFills : public testing::TestWithParam<SpoolCase> {};

TEST_P(RecordSpoolFills, GivesBackEveryRecordInOrder) {
  const SpoolCase& c = GetParam();
  std::optional<TempDir> tmp;
  if (c.tmpdir) tmp.emplace(c.tmpdir);
  const std::string all = Records(c.bytes);
  RecordSpool spool;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t n = std::min<std::size_t>(all.size() - at, 1 + at % 113);
    spool.Append(std::string_view(all).substr(at, n));
    at += n;
  }
  EXPECT_EQ(spool.InFile(), c.inFile);
  EXPECT_EQ(Drained(spool), all);
  EXPECT_TRUE(spool.empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, RecordSpoolFills,
                         testing::Values(SpoolCase{"InMemory", 100000, nullptr, false},
                                         SpoolCase{"InTheFileInBatches", 12u << 20, nullptr, true},
                                         SpoolCase{"NoTemporaryFolderKeepsItInMemory", 6u << 20,
                                                   "/nonexistent/voltmon-sim-test", false},
                                         SpoolCase{"AFolderThatRefusesFilesKeepsItInMemory",
                                                   6u << 20, "/proc", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecordSpool, ADrainedSpoolStartsAgainEmpty) {
  RecordSpool spool;
  const std::string first = Records(5u << 20), second = Records(1000);
  spool.Append(first);
  spool.Append("x");
  EXPECT_EQ(Drained(spool), first + "x");
  spool.Append(second);
  EXPECT_EQ(Drained(spool), second);
  EXPECT_EQ(Drained(spool), "");
}

}  // namespace
}  // namespace sim::program
