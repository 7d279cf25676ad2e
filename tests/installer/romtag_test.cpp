// FindRomTag over the board's ROM window: where the tag counts and where it
// does not, and a window that cannot be read.
#include "device_fixture.h"

#include <PatchDlg.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace quillon_test {
namespace {

const std::uint8_t kTag[8] = {'R', 'O', 'M', 'T', 'A', 'G', '0', '7'};
const WCHAR kTagText[9] = L"ROMTAG07";

struct RomCase {
  const char* name;
  std::vector<std::uint8_t> rom;
  const WCHAR* tag;
  int found;
};

std::vector<std::uint8_t> Rom(
    std::initializer_list<std::pair<std::size_t, std::vector<std::uint8_t>>> parts,
    std::size_t size = 0x100000) {
  std::vector<std::uint8_t> rom(size, 0xFF);
  for (const auto& [offset, bytes] : parts)
    std::copy(bytes.begin(), bytes.end(), rom.begin() + static_cast<std::ptrdiff_t>(offset));
  return rom;
}
std::vector<std::uint8_t> Tag() { return {std::begin(kTag), std::end(kTag)}; }
std::vector<std::uint8_t> Utf16Tag() {
  std::vector<std::uint8_t> out;
  for (std::uint8_t c : kTag) {
    out.push_back(c);
    out.push_back(0);
  }
  return out;
}
std::vector<std::uint8_t> Prefix(std::size_t n) { return {kTag, kTag + n}; }

const WCHAR kHighTag[9] = {L'R', L'O', L'M', L'T', L'A', L'G', L'0', 0xE9, 0};
const WCHAR kHighFirstTag[9] = {0xE9, L'O', L'M', L'T', L'A', L'G', L'0', L'7', 0};

void PrintTo(const RomCase& c, std::ostream* out) { *out << c.name; }

class FindRomTagTest : public ::testing::TestWithParam<RomCase> {
 protected:
  void SetUp() override {
    ceos::ResetForTest();
    board::Reset();
  }
};

TEST_P(FindRomTagTest, ScansAlignedAsciiInTheFirstMiB) {
  const RomCase& c = GetParam();
  if (c.rom.size() > board::RomSize())
    GTEST_SKIP() << "the board's ROM window holds " << board::RomSize() << " bytes";
  std::string error;
  ASSERT_TRUE(board::LoadRom(c.rom, &error)) << error;
  EXPECT_EQ(FindRomTag(c.tag), c.found);
}

INSTANTIATE_TEST_SUITE_P(
    Installer, FindRomTagTest,
    ::testing::Values(
        RomCase{"AtOffsetZero", Rom({{0, Tag()}}), kTagText, 1},
        RomCase{"AtLastAlignedOffset", Rom({{0xFFFF8, Tag()}}), kTagText, 1},
        RomCase{"AfterPartialMatches",
                Rom({{0x100, Prefix(7)}, {0x200, Prefix(3)}, {0x80008, Tag()}}), kTagText, 1},
        RomCase{"TrailingBytesDoNotMatter", Rom({{0x40, Tag()}, {0x48, {'X', 'Y'}}}), kTagText, 1},
        RomCase{"OnlyUnaligned", Rom({{0x1004, Tag()}, {0x2001, Tag()}}), kTagText, 0},
        RomCase{"OnlyPastTheFirstMiB", Rom({{0x100000, Tag()}}, 0x200000), kTagText, 0},
        RomCase{"OnlyAsUtf16", Rom({{0x800, Utf16Tag()}}), kTagText, 0},
        RomCase{"SevenOfEight", Rom({{0x800, Prefix(7)}}), kTagText, 0},
        RomCase{"BlankRom", Rom({}), kTagText, 0},
        // A byte of 0x80 or more is negative as a signed byte and never equals
        // a character, even where the ROM holds that character's low byte.
        RomCase{"HighCharacterNeverMatches",
                Rom({{0x800, {'R', 'O', 'M', 'T', 'A', 'G', '0', 0xE9}}}), kHighTag, 0},
        // The first character is compared the same way as the others.
        RomCase{"HighFirstCharacterNeverMatches",
                Rom({{0x800, {0xE9, 'O', 'M', 'T', 'A', 'G', '0', '7'}}}), kHighFirstTag, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A ROM window that faults counts as a search without a match.
TEST(FindRomTagFault, UnreadableWindowIsNotFound) {
  ceos::ResetForTest();
  board::Reset();
  std::string error;
  ASSERT_TRUE(board::LoadRom(Rom({{0x3000, Tag()}}), &error)) << error;
  ASSERT_EQ(FindRomTag(kTagText), 1);
  void* page = reinterpret_cast<void*>(std::uintptr_t{0xA0000000});
  const std::size_t length = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  ASSERT_EQ(::mprotect(page, length, PROT_NONE), 0) << std::strerror(errno);
  int found = FindRomTag(kTagText);
  ASSERT_EQ(::mprotect(page, length, PROT_READ), 0);
  EXPECT_EQ(found, 0);
  // The guard was left cleanly: the next scan works again.
  EXPECT_EQ(FindRomTag(kTagText), 1);
}

}  // namespace
}  // namespace quillon_test
