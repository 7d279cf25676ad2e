// The board's address map: memory at the static addresses, views made by
// VirtualAlloc/VirtualCopy, register dispatch, guest errors and the log.
#include <board/board.h>
#include <board/testing.h>
#include <ceos/backend.h>
#include <ceseam/platform.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Nothing is mapped here: the address must already be backed. The memory tests may dereference the
// result, but a register address has to go through the READ_REGISTER and WRITE_REGISTER accessors,
// because a plain dereference there faults. The volatile type keeps the compiler from dropping or
// merging accesses.
template <typename T>
volatile T* At(std::uintptr_t address) {
  return reinterpret_cast<volatile T*>(address);
}

// Collects the reservations a test makes so that they are released even when an assertion ends the
// test early. A test that calls VirtualAlloc itself pushes the result onto views_, and one that
// releases a view itself has to take it out again.
class AddrMapTest : public board::testing::SystemTest {
 protected:
  // Views go first, while the board is still up; the base class tears down last.
  void TearDown() override {
    for (void* v : views_) VirtualFree(v, 0, MEM_RELEASE);
    ceos::ClearFaults();
    SystemTest::TearDown();
  }

  // A reservation bound to `staticAddress`, or null.
  void* View(std::uintptr_t staticAddress, DWORD size) {
    void* r = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
    if (r == nullptr) return nullptr;
    // Recorded before the copy, so that a failed VirtualCopy, which makes this helper return null,
    // still leaves the reservation to TearDown.
    views_.push_back(r);
    // PAGE_NOCACHE is what lets one helper serve both kinds of source: register blocks refuse a
    // mapping without it, and memory accepts it.
    if (!VirtualCopy(r, reinterpret_cast<void*>(staticAddress), size,
                     PAGE_READWRITE | PAGE_NOCACHE)) {
      return nullptr;
    }
    return r;
  }

  // True when reading the byte faults.
  static bool Faults(std::uintptr_t address) {
    // Volatile because a fault leaves the guarded block in the middle of a statement, and the
    // value set on the fault path must still be seen after it.
    volatile int faulted = 0;
    // Despite the spacing, this is GUARD_TRY followed by a dereference cast to void. The load is
    // still performed, although its result is dropped, because the pointee is volatile.
    GUARD_TRY(void) * At<std::uint8_t>(address);
    GUARD_EXCEPT
    faulted = 1;
    GUARD_END
    return faulted != 0;
  }

  // Base addresses as VirtualAlloc returned them, since a release at any other offset is refused.
  std::vector<void*> views_;
};

// ---- memory ---------------------------------------------------------------------

TEST_F(AddrMapTest, PageStartsZeroedAndReachesEveryWay) {
  auto* view = static_cast<volatile std::uint8_t*>(View(0xA200B000, 4096));
  ASSERT_NE(view, nullptr);
  // Checked before any write, while the page still holds its starting contents.
  EXPECT_EQ(view[0x500], 0);
  // Each write goes in by one route and is read back by another: the backend's byte shows in the
  // view and at the static address, then the view's byte shows in the backend.
  board::SetPageByte(0x316, 0x01);
  EXPECT_EQ(view[0x316], 0x01);
  EXPECT_EQ(*At<std::uint8_t>(0xA200B316), 0x01);
  view[0x31C] = 0x01;
  EXPECT_EQ(board::PageByte(0x31C), 0x01);
  // The accessors reach memory too.
  WRITE_REGISTER_UCHAR(At<UCHAR>(0xA200B404), 0x07);
  EXPECT_EQ(READ_REGISTER_UCHAR(const_cast<volatile UCHAR*>(view + 0x404)), 0x07);
}

TEST_F(AddrMapTest, PageIsSharedThroughItsFileDescriptor) {
  // What another process of the simulation does with the descriptor.
  void* other = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, board::PageFd(), 0);
  ASSERT_NE(other, MAP_FAILED);
  auto* bytes = static_cast<volatile std::uint8_t*>(other);
  bytes[0x501] = 0x03;
  EXPECT_EQ(*At<std::uint8_t>(0xA200B501), 0x03);
  board::SetBacklightLevel(0x1234);
  // The descriptor holds the pages in the opposite order to their addresses. File offset 0 is the
  // page at 0xA200B000, and offset 4096 is the page below it, 0xA200A000. The level at 0xA200AFFC
  // is therefore at 4096 + 0xFFC in this mapping.
  EXPECT_EQ(*reinterpret_cast<volatile std::uint16_t*>(bytes + 4096 + 0xFFC), 0x1234);
  munmap(other, 8192);
}

TEST_F(AddrMapTest, BacklightLevelSitsJustBelowThePage) {
  board::SetBacklightLevel(0xBEEF);
  // 0xA200AFFC is four bytes below 0xA200B000, so the level lies outside the page that SetPageByte
  // addresses.
  EXPECT_EQ(*At<std::uint16_t>(0xA200AFFC), 0xBEEF);
  *At<std::uint16_t>(0xA200AFFC) = 0x03FF;
  EXPECT_EQ(board::BacklightLevel(), 0x03FF);
}

TEST_F(AddrMapTest, ResetZeroesPageAndLevel) {
  // 0xFFF is the last byte of the page, so a reset that stopped short of the end would show here.
  board::SetPageByte(0xFFF, 0xAA);
  board::SetBacklightLevel(7);
  board::Reset();
  EXPECT_EQ(board::PageByte(0xFFF), 0);
  EXPECT_EQ(board::BacklightLevel(), 0);
}

TEST_F(AddrMapTest, RomHoldsLoadedBytesAndTheRestReadsFF) {
  EXPECT_GE(board::RomSize(), 0x100000u);
  EXPECT_EQ(*At<std::uint8_t>(0xA0000000), 0xFF);
  std::string error;
  // Five bytes fill offsets 0 to 4. Offset 5 is the first one past the image and has to keep the
  // 0xFF fill, as does 0xFFFFF, the last byte of the first megabyte.
  ASSERT_TRUE(board::LoadRom({'B', 'U', 'I', 'L', 'D'}, &error)) << error;
  EXPECT_EQ(*At<std::uint8_t>(0xA0000000), 'B');
  EXPECT_EQ(*At<std::uint8_t>(0xA0000004), 'D');
  EXPECT_EQ(*At<std::uint8_t>(0xA0000005), 0xFF);
  EXPECT_EQ(*At<std::uint8_t>(0xA00FFFFF), 0xFF);
  // A shorter image leaves nothing of the longer one behind.
  ASSERT_TRUE(board::LoadRom({'X'}, &error)) << error;
  // Offset 1 held 'U' from the previous image, so 0xFF shows that loading refills the ROM instead
  // of only overwriting the bytes it is given.
  EXPECT_EQ(*At<std::uint8_t>(0xA0000001), 0xFF);
  board::Reset();
  EXPECT_EQ(*At<std::uint8_t>(0xA0000000), 0xFF);
}

TEST_F(AddrMapTest, RomRefusesAnImageTooLargeAndKeepsItsContents) {
  std::string error;
  ASSERT_TRUE(board::LoadRom({0x11}, &error));
  // One byte more than the ROM holds is the smallest image that must be refused. It is all zeros,
  // so a partial copy would wipe out the 0x11 checked below.
  EXPECT_FALSE(board::LoadRom(std::vector<std::uint8_t>(board::RomSize() + 1, 0), &error));
  EXPECT_THAT(error, HasSubstr("does not fit"));
  EXPECT_EQ(*At<std::uint8_t>(0xA0000000), 0x11);
}

TEST_F(AddrMapTest, RomLoadsFromAFile) {
  // The process id keeps test processes running at the same time from sharing a file. The stream
  // is a temporary, so it is flushed and closed before the load opens the file.
  std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("board_rom_" + std::to_string(getpid()));
  { std::ofstream(file, std::ios::binary) << "TAG"; }
  std::string error;
  EXPECT_TRUE(board::LoadRomFile(file, &error)) << error;
  EXPECT_EQ(*At<std::uint8_t>(0xA0000002), 'G');
  std::filesystem::remove(file);
  // With the file gone the load has to fail, and the message has to name the path.
  EXPECT_FALSE(board::LoadRomFile(file, &error));
  EXPECT_THAT(error, HasSubstr(file.string()));
}

TEST_F(AddrMapTest, RomIsReadOnly) {
  // Reading works, so the fault caught next can only come from the write.
  EXPECT_FALSE(Faults(0xA0000000));
  volatile int faulted = 0;
  GUARD_TRY
  *At<std::uint8_t>(0xA0000000) = 0;
  GUARD_EXCEPT
  faulted = 1;
  GUARD_END
  EXPECT_EQ(faulted, 1);
  // The same write through the accessor does not fault: it is dropped and recorded as a guest
  // error.
  WRITE_REGISTER_UCHAR(At<UCHAR>(0xA0000000), 0);
  EXPECT_THAT(board::GuestErrors(), ElementsAre(HasSubstr("read-only memory")));
  board::ClearGuestErrors();
}

// ---- peripherals ------------------------------------------------------------------

struct BlockCase {
  const char* name;
  std::uintptr_t address;
  std::uint32_t offset;  // a register that holds what is written
  // How the board names the block in its guest errors.
  const char* model;
};

// Each offset selects a register that reads back what was written. A status or write-only register
// would break the round trip between view and static address.
const std::array<BlockCase, 4> kBlocks{{
    {"Gpio", 0xA7000000, 0x0C, "gpio"},    // GPDR0
    {"OsTimer", 0xA6C00000, 0x00, "ost"},  // OSMR0
    {"Pwm", 0xA6E00000, 0x04, "pwm"},      // PWM_PWDUTY
    {"Ac97", 0xA6700000, 0x0C, "ac97"},    // GCR
}};

// Runs every test below once per block, with View and Faults from the fixture at hand.
class BlockTest : public AddrMapTest, public ::testing::WithParamInterface<BlockCase> {};

// Register pages allow no direct access at either address, so a driver that skips the accessors is
// caught at once instead of reading stale memory.
TEST_P(BlockTest, PlainDereferenceFaultsAtTheStaticAddressAndInAView) {
  const BlockCase& c = GetParam();
  EXPECT_TRUE(Faults(c.address + c.offset));
  void* view = View(c.address, 4096);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(Faults(reinterpret_cast<std::uintptr_t>(view) + c.offset));
}

TEST_P(BlockTest, ViewAndStaticAddressReachTheSameRegister) {
  const BlockCase& c = GetParam();
  // The size need not be a whole number of pages: 768 bytes are enough to bind the block, and they
  // cover the largest offset in the table, 0x0C.
  auto* view = static_cast<volatile std::uint8_t*>(View(c.address, 768));
  ASSERT_NE(view, nullptr);
  auto* viaView = reinterpret_cast<volatile ULONG*>(view + c.offset);
  auto* viaStatic = At<ULONG>(c.address + c.offset);
  // Two different values travel in opposite directions. A read that returned a private copy would
  // show the old value: 0x80 after 0x40 was written, for example.
  WRITE_REGISTER_ULONG(viaView, 0x80);
  EXPECT_EQ(READ_REGISTER_ULONG(viaStatic), 0x80u);
  WRITE_REGISTER_ULONG(viaStatic, 0x40);
  EXPECT_EQ(READ_REGISTER_ULONG(viaView), 0x40u);
}

// A driver that maps a register block cached would poll a stale line on the
// device; here the mapping itself fails, loudly, and leaves nothing to poll.
TEST_P(BlockTest, CachedViewIsRefusedAndNamesTheBlock) {
  const BlockCase& c = GetParam();
  // Neither protection carries PAGE_NOCACHE, so read-only access is no way around the rule.
  for (DWORD access : {PAGE_READWRITE, PAGE_READONLY}) {
    void* r = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(r, nullptr);
    views_.push_back(r);
    // Clears the code left by the previous pass, which would otherwise satisfy the check below
    // even if VirtualCopy set nothing.
    SetLastError(0);
    EXPECT_FALSE(VirtualCopy(r, reinterpret_cast<void*>(c.address), 768, access));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    std::vector<std::string> errors = board::GuestErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(std::string(c.model) + " register page"), std::string::npos)
        << errors[0];
    EXPECT_NE(errors[0].find("PAGE_NOCACHE"), std::string::npos) << errors[0];
    // Emptied so that the count after the next read covers that read alone.
    board::ClearGuestErrors();
    // Nothing was bound: a poll through the reservation reads nothing.
    EXPECT_EQ(
        READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(static_cast<char*>(r) + c.offset)),
        0u);
    // The poll itself is reported, because the reservation still has nothing behind it.
    EXPECT_EQ(board::GuestErrors().size(), 1u);
    board::ClearGuestErrors();
  }
}

// The case name becomes the test's suffix. GoogleTest accepts only letters, digits and underscores
// there and needs the names to be unique, which holds for the other tables too.
INSTANTIATE_TEST_SUITE_P(Blocks, BlockTest, ::testing::ValuesIn(kBlocks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AddrMapTest, ViewsStayBoundAcrossReset) {
  auto* view = static_cast<volatile std::uint8_t*>(View(0xA6E00000, 12));
  ASSERT_NE(view, nullptr);
  // Reset clears register contents but not bindings, so a pointer obtained before it still reaches
  // the PWM duty register at +4.
  board::Reset();
  WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(view + 4), 9);
  EXPECT_EQ(board::Pwm0().duty, 9u);
}

TEST_F(AddrMapTest, ReleasedViewIsAGuestErrorAndReadsZero) {
  auto* view = static_cast<volatile std::uint8_t*>(View(0xA6E00000, 12));
  ASSERT_NE(view, nullptr);
  // The register now holds 5. A zero read through the released view therefore means the address no
  // longer leads to it, not that the register was empty.
  WRITE_REGISTER_ULONG(At<ULONG>(0xA6E00004), 5);
  ASSERT_TRUE(VirtualFree(const_cast<std::uint8_t*>(view), 0, MEM_RELEASE));
  // The released view was the only entry; leaving it in would make TearDown release it a second
  // time.
  views_.clear();
  EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(view + 4)), 0u);
  EXPECT_THAT(board::GuestErrors(), ElementsAre(HasSubstr("no register or memory")));
  board::ClearGuestErrors();
}

// ---- guest errors -------------------------------------------------------------------

struct GuestErrorCase {
  const char* name;
  std::uintptr_t address;
  // Access size in bytes: 1, 2 or 4 for reads, 2 or 4 for writes.
  unsigned width;
  bool write;
  const char* message;
};

// The offset in each message is the address less the block's base: 0xA6C00012 is +0x12 of the
// block at 0xA6C00000, two bytes into the register at +0x10. Addresses outside the blocks have no
// model to name, so they get the general message.
const std::array<GuestErrorCase, 7> kGuestErrors{{
    {"UnimplementedGpioOffset", 0xA7000070, 4, false, "gpio: read of +0x70"},
    {"ByteReadOfAGpioRegister", 0xA7000000, 1, false, "gpio: read of +0x0 (width 1)"},
    {"UnalignedTimerRead", 0xA6C00012, 2, false, "ost: read of +0x12"},
    {"WriteToReadOnlyLevels", 0xA7000004, 4, true, "gpio: write of 0x1 to +0x4"},
    {"WriteToModemFifo", 0xA6700140, 4, true, "ac97: write of 0x1 to +0x140"},
    {"AddressNothingBacks", 0xA5000000, 4, false, "where no register or memory is"},
    {"WriteWhereNothingIs", 0xA6800000, 2, true, "where no register or memory is"},
}};

class GuestErrorTest : public AddrMapTest, public ::testing::WithParamInterface<GuestErrorCase> {};

TEST_P(GuestErrorTest, IsRecordedReadsZeroAndIgnoresTheWrite) {
  const GuestErrorCase& c = GetParam();
  // Starts as all ones so that the zero checked later has to come from the accessor.
  std::uint32_t read = 0xFFFFFFFF;
  // A one-byte write would fall into the four-byte branch, so a new row of that kind needs a
  // branch of its own.
  if (c.write) {
    if (c.width == 2) {
      WRITE_REGISTER_USHORT(At<USHORT>(c.address), 1);
    } else {
      WRITE_REGISTER_ULONG(At<ULONG>(c.address), 1);
    }
  } else {
    read = c.width == 1   ? READ_REGISTER_UCHAR(At<UCHAR>(c.address))
           : c.width == 2 ? READ_REGISTER_USHORT(At<USHORT>(c.address))
                          : READ_REGISTER_ULONG(At<ULONG>(c.address));
    EXPECT_EQ(read, 0u);
  }
  // ElementsAre with a single matcher also demands that the access was reported exactly once.
  EXPECT_THAT(board::GuestErrors(), ElementsAre(HasSubstr(c.message)));
  board::ClearGuestErrors();
}

INSTANTIATE_TEST_SUITE_P(Accesses, GuestErrorTest, ::testing::ValuesIn(kGuestErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// A driver polling a bad address cannot grow the list without bound: past the cap, the last entry
// stands for the rest and says there are more.
TEST_F(AddrMapTest, GuestErrorsAreCappedAndCounted) {
  for (int i = 0; i < 1000; ++i) (void)READ_REGISTER_ULONG(At<ULONG>(0xA5000000));
  std::vector<std::string> errors = board::GuestErrors();
  ASSERT_FALSE(errors.empty());
  EXPECT_LT(errors.size(), 1000u);
  EXPECT_THAT(errors.back(), HasSubstr("more"));
  board::ClearGuestErrors();
  EXPECT_THAT(board::GuestErrors(), IsEmpty());
}

// ---- VirtualAlloc / VirtualCopy / VirtualFree ------------------------------------------

TEST_F(AddrMapTest, ReservationHasNoAccess) {
  void* r = VirtualAlloc(nullptr, 100, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(r, nullptr);
  views_.push_back(r);
  // The size comes back as requested, 100 bytes, not rounded up to a page.
  EXPECT_EQ(board::ReservedBytes(r), 100u);
  EXPECT_TRUE(Faults(reinterpret_cast<std::uintptr_t>(r)));
}

struct AllocCase {
  const char* name;
  // Asks for a fixed base instead of letting VirtualAlloc choose one.
  bool withAddress;
  DWORD size;
  DWORD type;
  DWORD protect;
};

// Each row departs from a valid reservation in one respect, so a failure points at the rule that
// was missed. MEM_RELEASE is a real flag, but not one that allocates.
const std::array<AllocCase, 4> kBadAllocs{{
    {"ZeroSize", false, 0, MEM_RESERVE, PAGE_NOACCESS},
    {"NoType", false, 4096, 0, PAGE_NOACCESS},
    {"UnknownType", false, 4096, MEM_RESERVE | MEM_RELEASE, PAGE_NOACCESS},
    {"FixedAddress", true, 4096, MEM_RESERVE, PAGE_NOACCESS},
}};

class BadAllocTest : public AddrMapTest, public ::testing::WithParamInterface<AllocCase> {};

TEST_P(BadAllocTest, FailsWithInvalidParameter) {
  const AllocCase& c = GetParam();
  SetLastError(0);
  void* r = VirtualAlloc(c.withAddress ? reinterpret_cast<void*>(0x10000000) : nullptr, c.size,
                         c.type, c.protect);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

INSTANTIATE_TEST_SUITE_P(Arguments, BadAllocTest, ::testing::ValuesIn(kBadAllocs),
                         [](const auto& info) { return std::string(info.param.name); });

// One VirtualCopy call into a fresh reservation of 8192 bytes.
struct CopyCase {
  const char* name;
  std::uintptr_t source;
  DWORD size;
  DWORD protect;
  std::uintptr_t destOffset;  // from the reservation's base
};

// The rows isolate their causes by arithmetic. DestinationBeyondReservation copies a source that
// is valid for 8192 bytes, but 4096 + 8192 = 12288 runs past the end. The two rows that name the
// page after fit the reservation exactly, so only the source can be at fault: every page it covers
// must be backed, and backed the same way.
const std::array<CopyCase, 8> kBadCopies{{
    {"NothingBacksTheSource", 0xA5000000, 4096, PAGE_READWRITE | PAGE_NOCACHE, 0},
    {"SourceNotPageAligned", 0xA7000010, 96, PAGE_READWRITE | PAGE_NOCACHE, 0},
    {"DestinationNotPageAligned", 0xA7000000, 108, PAGE_READWRITE | PAGE_NOCACHE, 0x10},
    {"DestinationBeyondReservation", 0xA200A000, 8192, PAGE_READWRITE, 4096},
    {"RegisterBlockAndThePageAfterIt", 0xA7000000, 8192, PAGE_READWRITE | PAGE_NOCACHE, 0},
    {"PageAndTheUnbackedPageAfterIt", 0xA200B000, 8192, PAGE_READWRITE, 0},
    {"ZeroSize", 0xA200B000, 0, PAGE_READWRITE, 0},
    {"PhysicalAddress", 0xA200B000, 4096, PAGE_READWRITE | PAGE_PHYSICAL, 0},
}};

class BadCopyTest : public AddrMapTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(BadCopyTest, FailsWithInvalidParameter) {
  const CopyCase& c = GetParam();
  void* r = VirtualAlloc(nullptr, 8192, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(r, nullptr);
  views_.push_back(r);
  SetLastError(0);
  EXPECT_FALSE(VirtualCopy(static_cast<char*>(r) + c.destOffset, reinterpret_cast<void*>(c.source),
                           c.size, c.protect));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

INSTANTIATE_TEST_SUITE_P(Arguments, BadCopyTest, ::testing::ValuesIn(kBadCopies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AddrMapTest, CopyIntoMemoryNotReservedFails) {
  std::vector<char> heap(8192);
  // Rounds up to a page boundary, so that alignment is not the reason for the refusal. A buffer at
  // 0x1010 gives 0x2000, and the page up to 0x2FFF still lies inside its 8192 bytes, which end at
  // 0x3010.
  auto page = (reinterpret_cast<std::uintptr_t>(heap.data()) + 4095) & ~std::uintptr_t{4095};
  EXPECT_FALSE(VirtualCopy(reinterpret_cast<void*>(page), reinterpret_cast<void*>(0xA200B000), 4096,
                           PAGE_READWRITE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(AddrMapTest, ViewAcrossThePageBelowAndThePage) {
  auto* view = static_cast<volatile std::uint8_t*>(View(0xA200A000, 8192));
  ASSERT_NE(view, nullptr);
  // The level is stored low byte first, so 0x0102 puts 0x02 at 0xFFC. The next page starts at
  // 0x1000 in the view, which follows address order, unlike the file descriptor.
  board::SetBacklightLevel(0x0102);
  board::SetPageByte(0, 0x03);
  EXPECT_EQ(view[0xFFC], 0x02);
  EXPECT_EQ(view[0x1000], 0x03);
}

TEST_F(AddrMapTest, RomViewIsReadOnlyEvenWhenAskedReadWrite) {
  std::string error;
  ASSERT_TRUE(board::LoadRom({0x42}, &error));
  // View asks for PAGE_READWRITE and the copy succeeds; the restriction shows only when something
  // writes.
  auto* view = static_cast<volatile std::uint8_t*>(View(0xA0000000, 0x100000));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view[0], 0x42);
  EXPECT_EQ(view[0xFFFFF], 0xFF);
  volatile int faulted = 0;
  GUARD_TRY
  view[0] = 0;
  GUARD_EXCEPT
  faulted = 1;
  GUARD_END
  EXPECT_EQ(faulted, 1);
}

struct FreeCase {
  const char* name;
  std::uintptr_t offset;
  DWORD size;
  DWORD type;
};

// A release takes the base address and size zero, and the first two rows each break one half of
// that. Decommitting is refused outright.
const std::array<FreeCase, 3> kBadFrees{{
    {"NotTheBase", 4096, 0, MEM_RELEASE},
    {"ReleaseWithASize", 0, 4096, MEM_RELEASE},
    {"Decommit", 0, 4096, MEM_DECOMMIT},
}};

class BadFreeTest : public AddrMapTest, public ::testing::WithParamInterface<FreeCase> {};

TEST_P(BadFreeTest, FailsAndKeepsTheReservation) {
  const FreeCase& c = GetParam();
  void* r = VirtualAlloc(nullptr, 8192, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(r, nullptr);
  views_.push_back(r);
  EXPECT_FALSE(VirtualFree(static_cast<char*>(r) + c.offset, c.size, c.type));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The refused call must leave the whole reservation in place, so that TearDown can still release
  // it.
  EXPECT_EQ(board::ReservedBytes(r), 8192u);
}

INSTANTIATE_TEST_SUITE_P(Arguments, BadFreeTest, ::testing::ValuesIn(kBadFrees),
                         [](const auto& info) { return std::string(info.param.name); });

struct InjectedCase {
  const char* name;
  // The name under which FailNth knows the call.
  const char* service;
  DWORD error;
};

const std::array<InjectedCase, 3> kInjected{{
    {"VirtualAlloc", "VirtualAlloc", ERROR_NOT_ENOUGH_MEMORY},
    {"VirtualCopy", "VirtualCopy", ERROR_INVALID_PARAMETER},
    {"VirtualFree", "VirtualFree", ERROR_INVALID_PARAMETER},
}};

class InjectedFailureTest : public AddrMapTest,
                            public ::testing::WithParamInterface<InjectedCase> {};

TEST_P(InjectedFailureTest, FailsOnDemandWithAPlausibleError) {
  const InjectedCase& c = GetParam();
  void* r = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(r, nullptr);
  views_.push_back(r);
  // Armed after the reservation is made; otherwise the VirtualAlloc above would use up the
  // failure.
  ceos::FailNth(c.service, 1);
  SetLastError(0);
  // The arguments of all three calls are valid, so a failure can only be the injected one. After
  // the refused VirtualFree the view is still in views_ for TearDown.
  bool ok = std::string_view(c.service) == "VirtualAlloc"
                ? VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS) != nullptr
            : std::string_view(c.service) == "VirtualCopy"
                ? VirtualCopy(r, reinterpret_cast<void*>(0xA200B000), 4096, PAGE_READWRITE) != 0
                : VirtualFree(r, 0, MEM_RELEASE) != 0;
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), c.error);
}

INSTANTIATE_TEST_SUITE_P(Services, InjectedFailureTest, ::testing::ValuesIn(kInjected),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- access log ----------------------------------------------------------------------

TEST_F(AddrMapTest, LogKeepsAccessesInOrderAndLeavesOscrPollsOut) {
  board::StartAccessLog();
  WRITE_REGISTER_ULONG(At<ULONG>(0xA6E00008), 0x12B);
  (void)READ_REGISTER_ULONG(At<ULONG>(0xA6C00010));
  (void)READ_REGISTER_ULONG(At<ULONG>(0xA700000C));
  board::StopAccessLog();
  // Made after the log stopped, so it must not appear in the list.
  WRITE_REGISTER_ULONG(At<ULONG>(0xA6E00000), 1);
  std::vector<board::Access> log = board::AccessLog();
  // Three accesses were made while logging, but the read at +0x10 of the timer block is left out
  // by default, since a polling loop would flood the log.
  ASSERT_THAT(log, SizeIs(2));
  EXPECT_EQ(log[0].block, "pwm");
  EXPECT_EQ(log[0].offset, 8u);
  EXPECT_TRUE(log[0].write);
  EXPECT_EQ(log[0].value, 0x12Bu);
  EXPECT_EQ(log[1].block, "gpio");
  EXPECT_EQ(log[1].offset, 0x0Cu);
  EXPECT_FALSE(log[1].write);
  EXPECT_EQ(log[1].width, 4u);

  // Drops the two entries above so that the count below is the new read alone. Passing true makes
  // the log keep the timer polls as well.
  board::ClearAccessLog();
  board::StartAccessLog(true);
  (void)READ_REGISTER_ULONG(At<ULONG>(0xA6C00010));
  EXPECT_THAT(board::AccessLog(), SizeIs(1));
}

}  // namespace

// ---- threads ----------------------------------------------------------------------------

// Views come and go while other threads use registers through the static
// address and through views of their own; no access may be lost or misrouted.
TEST_F(AddrMapTest, ViewsChangeWhileOtherThreadsAccessRegisters) {
  constexpr int kRounds = 2000;
  // Each thread owns one pin and binds its own view. Set and clear act only on bits written as
  // one, so the threads need no lock among themselves, and each masks its read to its own pin
  // because the others change at any time.
  auto toggler = [](unsigned pin) {
    void* r = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_TRUE(
        VirtualCopy(r, reinterpret_cast<void*>(0xA7000000), 108, PAGE_READWRITE | PAGE_NOCACHE));
    auto* gpio = static_cast<volatile ULONG*>(r);
    for (int i = 0; i < kRounds; ++i) {
      // The pointer counts in ULONGs, so byte offset 0x18 becomes index 6 and 0x24 becomes index
      // 9.
      WRITE_REGISTER_ULONG(gpio + 0x18 / 4, 1u << pin);  // GPSR0
      EXPECT_NE(READ_REGISTER_ULONG(At<ULONG>(0xA7000000)) & (1u << pin), 0u);
      WRITE_REGISTER_ULONG(gpio + 0x24 / 4, 1u << pin);  // GPCR0
    }
    // Each loop ends with the pin cleared. Setting it once more gives the final check a known
    // state, with all three pins high.
    WRITE_REGISTER_ULONG(gpio + 0x18 / 4, 1u << pin);
    VirtualFree(r, 0, MEM_RELEASE);
  };
  for (unsigned pin : {1u, 2u, 3u}) board::SetInputPin(pin, false);  // outputs show the latch
  WRITE_REGISTER_ULONG(At<ULONG>(0xA700000C), 0xE);                  // GPDR0: pins 1-3 out
  // Binds and releases a PWM view 500 times, so the set of bindings keeps changing under the other
  // threads' accesses.
  std::thread churn([] {
    for (int i = 0; i < kRounds / 4; ++i) {
      void* r = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
      ASSERT_TRUE(
          VirtualCopy(r, reinterpret_cast<void*>(0xA6E00000), 12, PAGE_READWRITE | PAGE_NOCACHE));
      WRITE_REGISTER_ULONG(static_cast<volatile ULONG*>(r) + 1, static_cast<ULONG>(i));
      VirtualFree(r, 0, MEM_RELEASE);
    }
  });
  std::thread a(toggler, 1), b(toggler, 2), c(toggler, 3);
  a.join();
  b.join();
  c.join();
  // All threads must finish before the final state is read, or the values could still change.
  churn.join();
  EXPECT_EQ(board::PeekGpio(0x00) & 0xE, 0xEu);
  // The last pass writes i = 2000 / 4 - 1 = 499, so any other duty means a write was lost or went
  // elsewhere.
  EXPECT_EQ(board::Pwm0().duty, static_cast<std::uint32_t>(kRounds / 4 - 1));
}
