// FindRomTag as the device build compiles it: the installer's guard and scan
// (installer/romtag.cpp, romscan.cpp) linked by the device build's tools into
// romtag.dll and run by the host OS's PE loader, so that a ROM window that
// faults is met by the image's own __try/__except, as on the device.
#include <board/board.h>
#include <ceos/backend.h>
#include <ceos/pe.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../common/read_bytes.h"

namespace {

const std::u16string kTag = u"ROMTAG07";

class RomTagPeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ceos::ResetForTest();
    board::Reset();
    const std::vector<std::uint8_t> bytes = voltmon_test::ReadBytes(ROMTAG_DLL);
    ceos::pe::LoadResult loaded = ceos::pe::Load(bytes, "romtag.dll");
    ASSERT_NE(loaded.module, nullptr) << loaded.message;
    module_ = loaded.module;
    find_ = ceos::pe::Export(module_, "FindRomTag");
    ASSERT_NE(find_, nullptr);
    std::vector<std::uint8_t> rom(0x100000, 0xFF);
    std::memcpy(rom.data() + 0x3000, "ROMTAG07", 8);
    std::string error;
    ASSERT_TRUE(board::LoadRom(rom, &error)) << error;
  }
  void TearDown() override { ceos::pe::Unload(module_); }

  int Find(const std::u16string& tag) {
    return ceos::pe::Call<int>(find_, "FindRomTag", tag.c_str());
  }

  ceos::pe::Module* module_ = nullptr;
  void* find_ = nullptr;
};

TEST_F(RomTagPeTest, FindsTheTagAndNotAnother) {
  EXPECT_EQ(Find(kTag), 1);
  EXPECT_EQ(Find(u"ROMTAG08"), 0);
}

// The search reads the window's first page before any other: made
// unreadable, the read faults in the image, and its guard ends the search
// without a match instead of the process.
TEST_F(RomTagPeTest, UnreadableWindowIsNotFound) {
  void* page = reinterpret_cast<void*>(std::uintptr_t{0xA0000000});
  const std::size_t length = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  ASSERT_EQ(::mprotect(page, length, PROT_NONE), 0) << std::strerror(errno);
  const int found = Find(kTag);
  ASSERT_EQ(::mprotect(page, length, PROT_READ), 0);
  EXPECT_EQ(found, 0);
  // The guard was left cleanly: the next search works again.
  EXPECT_EQ(Find(kTag), 1);
}

}  // namespace
