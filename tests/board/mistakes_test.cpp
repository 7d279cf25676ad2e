// Driver mistakes that silicon punishes, and the board with them: each case
// pairs the AC-link layer as the driver builds it (a private copy, as every
// driver of the platform has) with the same steps done wrong by hand, and the
// wrong one must fail here as it would on the device.
#include <board/board.h>
#include <board/testing.h>
#include <ceos/backend.h>
#include <ceseam/platform.h>
#include <drivers/aclink_client.h>
#include <gtest/gtest.h>
#include <time.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "aclink/aclink.h"

namespace {

constexpr std::uint32_t kGcr = 0x0C, kGsr = 0x1C, kCar = 0x20;
constexpr std::uint32_t kColdRst = 1u << 1, kPcr = 1u << 8, kSdone = 1u << 18, kCaip = 1u;
constexpr std::uint32_t kGpdr0 = 0x0C, kGafr0U = 0x58;

volatile ULONG* At(volatile void* block, std::uint32_t offset) {
  return reinterpret_cast<volatile ULONG*>(static_cast<volatile std::uint8_t*>(block) + offset);
}
volatile ULONG* Ac97(std::uint32_t offset) {
  return reinterpret_cast<volatile ULONG*>(0xA6700000UL + offset);
}
volatile ULONG* Gpio(std::uint32_t offset) {
  return reinterpret_cast<volatile ULONG*>(0xA7000000UL + offset);
}
void Set(volatile ULONG* reg, std::uint32_t bits) {
  WRITE_REGISTER_ULONG(reg, READ_REGISTER_ULONG(reg) | bits);
}
void Clear(volatile ULONG* reg, std::uint32_t bits) {
  WRITE_REGISTER_ULONG(reg, READ_REGISTER_ULONG(reg) & ~bits);
}

std::uint64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// A busy stall: the processor runs for `ns` and no virtual time passes, as in
// the driver's instruction loop.
void BusyStall(std::uint64_t ns) {
  std::uint64_t until = ThreadCpuNs() + ns;
  while (ThreadCpuNs() < until) {
  }
}

class MistakeTest : public board::testing::SystemTest {
 protected:
  static std::unique_ptr<drivers::AcLinkClient> Client(unsigned type) {
    std::string error;
    auto client = drivers::AcLinkClient::Create(type, &error);
    EXPECT_NE(client, nullptr) << error;
    return client;
  }

  // The touch panel (type 2) starts the link and voltmon (type 3) follows,
  // as at boot.
  void BootLink() {
    touch_ = Client(2);
    ASSERT_NE(touch_, nullptr);
    ASSERT_EQ(touch_->Start(), 1u);
    voltmon_ = Client(3);
    ASSERT_NE(voltmon_, nullptr);
    ASSERT_EQ(voltmon_->Start(), 1u);
  }

  std::unique_ptr<drivers::AcLinkClient> touch_;
  std::unique_ptr<drivers::AcLinkClient> voltmon_;
};

// ---- the codec's ready time after the cold-reset release ---------------------------

TEST_F(MistakeTest, LayersColdStartStallsUntilTheCodecIsReady) {
  auto first = Client(3);
  ASSERT_NE(first, nullptr);
  std::uint64_t before = ceos::NowNs();
  EXPECT_EQ(first->Start(), 1u);
  EXPECT_TRUE(board::CodecReady());
  EXPECT_LT(ceos::NowNs() - before, board::kCodecReadyNs);  // the stall took no virtual time
}

enum class Stall { None, ReleasingThread, NotTheReleasingThread };

struct StallCase {
  const char* name;
  Stall stall;
  bool ready;
};

const std::array<StallCase, 3> kStalls{{
    {"NoStallAfterTheRelease", Stall::None, false},
    {"BusyStallOfTheReleasingThread", Stall::ReleasingThread, true},
    {"StallOfAnotherThreadThanTheReleasing", Stall::NotTheReleasingThread, false},
}};

class ColdStartStallTest : public MistakeTest, public ::testing::WithParamInterface<StallCase> {};

// The layer's cold start by hand, with or without its stall, and the one test
// of PCR that follows it.  Processor time on a shared host can jump by tens of
// microseconds (interrupts, a busy hypervisor), so a case that expects PCR
// clear passes when one of three tries finds it clear.
TEST_P(ColdStartStallTest, PcrTestedOnceAfterTheRelease) {
  const StallCase& c = GetParam();
  int ready = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    board::Reset();
    auto release = [] {
      Set(Gpio(kGpdr0), 0xC0000000);
      Clear(Gpio(kGpdr0), 0x30000000);
      Set(Gpio(kGafr0U), 0xA5000000);
      Set(Ac97(kGcr), kColdRst);
    };
    if (c.stall == Stall::NotTheReleasingThread) {
      std::thread(release).join();
    } else {
      release();
    }
    // Ten times the ready time of processor time: the board counts it as
    // spin-loop turns at the device's speed, and a debug build's turns are
    // slow.
    if (c.stall != Stall::None) BusyStall(10 * board::kCodecReadyNs);
    if ((READ_REGISTER_ULONG(Ac97(kGsr)) & kPcr) != 0) ++ready;
  }
  if (c.ready) {
    EXPECT_EQ(ready, 3);
  } else {
    EXPECT_LT(ready, 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Stalls, ColdStartStallTest, ::testing::ValuesIn(kStalls),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- views of the controller -----------------------------------------------------------

struct ViewCase {
  const char* name;
  DWORD protect;
  bool mapped;
};

const std::array<ViewCase, 2> kViews{{
    {"Uncached", PAGE_READWRITE | PAGE_NOCACHE, true},
    {"Cached", PAGE_READWRITE, false},
}};

class ControllerViewTest : public MistakeTest, public ::testing::WithParamInterface<ViewCase> {};

// A poll of GSR for SDONE through the driver's own view of the controller.
TEST_P(ControllerViewTest, PollOfGsrSeesTheFrameComplete) {
  const ViewCase& c = GetParam();
  board::StartAcLink();
  void* view = VirtualAlloc(nullptr, 768, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(VirtualCopy(view, reinterpret_cast<void*>(0xA6700000), 768, c.protect) != 0, c.mapped);
  if (c.mapped) {
    (void)READ_REGISTER_ULONG(At(view, 0x2EC));
    int reads = 0;
    while ((READ_REGISTER_ULONG(At(view, kGsr)) & kSdone) == 0 && reads < 1000) ++reads;
    EXPECT_LT(reads, 1000);
  } else {
    EXPECT_EQ(board::GuestErrors().size(), 1u);
    board::ClearGuestErrors();
  }
  VirtualFree(view, 0, MEM_RELEASE);
}

INSTANTIATE_TEST_SUITE_P(Protections, ControllerViewTest, ::testing::ValuesIn(kViews),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the codec-access semaphore -----------------------------------------------------------

TEST_F(MistakeTest, WaitCodecAccessFreeWaitsForAnotherDriversAccess) {
  ASSERT_NO_FATAL_FAILURE(BootLink());
  board::BeginOtherCodecAccess(0x26);
  board::StartAccessLog();
  DWORD result = voltmon_->Layer().WaitCodecAccessFree();
  board::StopAccessLog();
  EXPECT_NE(result, static_cast<DWORD>(ACLINK_STATUS_TIMEOUT));
  std::size_t carReads = 0;
  for (const board::Access& a : board::AccessLog()) {
    if (a.block == "ac97" && a.offset == kCar && !a.write) ++carReads;
  }
  // About one frame of polling (130 reads at 160 ns) before it found CAIP clear.
  EXPECT_GT(carReads, 100u);
  EXPECT_NE(READ_REGISTER_ULONG(Ac97(kGsr)) & kSdone, 0u);  // the other access completed
  voltmon_->Layer().Unlock();
}

TEST_F(MistakeTest, WaitCodecAccessFreeGivesUpOnAnAccessThatNeverEnds) {
  ASSERT_NO_FATAL_FAILURE(BootLink());
  board::SetAc97Fault(board::Ac97Fault::SdoneNeverRises, true);
  board::BeginOtherCodecAccess(0x26);
  EXPECT_EQ(voltmon_->Layer().WaitCodecAccessFree(), static_cast<DWORD>(ACLINK_STATUS_TIMEOUT));
  EXPECT_NE(READ_REGISTER_ULONG(Ac97(kCar)) & kCaip, 0u);
}

TEST_F(MistakeTest, LayersWriteWaitsOutAnotherDriversAccess) {
  ASSERT_NO_FATAL_FAILURE(BootLink());
  board::BeginOtherCodecAccess(0x26);
  EXPECT_EQ(voltmon_->Write(0x76, 0x1234), static_cast<DWORD>(ACLINK_STATUS_OK));
  EXPECT_EQ(board::CodecRegister(0x76), 0x1234u);
}

TEST_F(MistakeTest, WriteThatSkipsTheSemaphoreCollidesWithAnotherDriversAccess) {
  ASSERT_NO_FATAL_FAILURE(BootLink());
  board::BeginOtherCodecAccess(0x26);
  WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(Ac97(0x2EC)), 0x1234);
  std::vector<std::string> errors = board::GuestErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("CAIP"), std::string::npos) << errors[0];
  board::ClearGuestErrors();
}

}  // namespace
