// The AC-link layer: client registry in the shared page, the once-only cold
// start, the locked codec accesses and their bounded waits.  Each simulated
// driver runs on its own private copy of the layer, as on the device.
#include <board/board.h>
#include <ceos/backend.h>
#include <drivers/aclink_client.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "aclink/aclink.h"
#include "platform/driver_globals.h"

namespace {

using ::testing::IsEmpty;

constexpr std::uint32_t kGpioBase = 0xA7000000;
constexpr std::uint32_t kAc97Base = 0xA6700000;
constexpr std::uint64_t kMs = 1000000;

void WriteStatic(std::uint32_t address, std::uint32_t value) {
  WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(static_cast<ULONG_PTR>(address)), value);
}
std::uint32_t ReadStatic(std::uint32_t address) {
  return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(static_cast<ULONG_PTR>(address)));
}

// The logged accesses to the GPIO unit and the AC97 controller.
std::vector<board::Access> HardwareLog() {
  std::vector<board::Access> out;
  for (const auto& a : board::AccessLog())
    if (a.block == "gpio" || a.block == "ac97") out.push_back(a);
  return out;
}

std::size_t CountAccesses(const std::vector<board::Access>& log, std::string_view block,
                          std::uint32_t offset, bool write) {
  return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const auto& a) {
    return a.block == block && a.offset == offset && a.write == write;
  }));
}

class AcLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ceos::ResetForTest();
    board::Reset();
  }
  void TearDown() override {
    board::StopAccessLog();
    EXPECT_THAT(board::GuestErrors(), IsEmpty());
  }

  static std::unique_ptr<drivers::AcLinkClient> Client(unsigned type) {
    std::string error;
    auto client = drivers::AcLinkClient::Create(type, &error);
    EXPECT_NE(client, nullptr) << error;
    return client;
  }

  // The touch panel (type 2) has started the link; voltmon (type 3) starts
  // after it, as at boot.
  void BootLink() {
    touch_ = Client(2);
    ASSERT_EQ(touch_->Start(), 1u);
    voltmon_ = Client(3);
    ASSERT_EQ(voltmon_->Start(), 1u);
  }

  std::unique_ptr<drivers::AcLinkClient> touch_;
  std::unique_ptr<drivers::AcLinkClient> voltmon_;
};

// ---- client registry ---------------------------------------------------------

struct AttachCase {
  const char* name;
  unsigned type;
  std::uint8_t before;
  std::uint8_t attached;
  std::uint8_t detached;
};

class AcLinkAttachTest : public AcLinkTest, public ::testing::WithParamInterface<AttachCase> {};

TEST_P(AcLinkAttachTest, ClientMaskFollowsAttachAndDetach) {
  const AttachCase& c = GetParam();
  board::SetPageByte(DG_ACLINK_CLIENT_MASK, c.before);
  auto client = Client(c.type);
  EXPECT_EQ(client->Attach(), 1u);
  EXPECT_EQ(board::PageByte(DG_ACLINK_CLIENT_MASK), c.attached);
  EXPECT_EQ(client->Detach(), 1u);
  EXPECT_EQ(board::PageByte(DG_ACLINK_CLIENT_MASK), c.detached);
}

INSTANTIATE_TEST_SUITE_P(
    Types, AcLinkAttachTest,
    ::testing::Values(AttachCase{"Voltmon_type3_registers_nothing", 3, 0x00, 0x00, 0x00},
                      AttachCase{"Type2_sets_bit0", 2, 0x00, 0x01, 0x00},
                      AttachCase{"Type1_sets_bit1", 1, 0x00, 0x02, 0x00},
                      AttachCase{"Type2_detach_leaves_bit1", 2, 0x02, 0x03, 0x02},
                      AttachCase{"Type1_detach_leaves_bit0", 1, 0x01, 0x03, 0x01},
                      AttachCase{"Other_bits_kept", 2, 0xF4, 0xF5, 0xF4},
                      AttachCase{"Only_low_8_bits_of_type_count", 0x102, 0x00, 0x01, 0x00},
                      AttachCase{"Type0_registers_nothing", 0, 0x00, 0x00, 0x00}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AcLinkTest, RepeatedAttachKeepsOneMutexHandle) {
  auto client = Client(2);
  ASSERT_EQ(client->Attach(), 1u);
  const std::size_t handles = ceos::OpenHandleCount();
  ASSERT_EQ(client->Attach(), 1u);
  ASSERT_EQ(client->Attach(), 1u);
  EXPECT_EQ(ceos::OpenHandleCount(), handles);
}

TEST_F(AcLinkTest, FailedControllerMappingDetachesAgain) {
  // The first bind is the AC97 block's: the attach gives up and takes its
  // client bit back.
  auto client = Client(2);
  ceos::FailNth("VirtualCopy", 1);
  EXPECT_EQ(client->Attach(), 0u);
  EXPECT_EQ(board::PageByte(DG_ACLINK_CLIENT_MASK), 0x00);
  USHORT value = 0x5A5A;
  EXPECT_EQ(client->Layer().CodecRead(0x76, &value), ACLINK_STATUS_NOT_INITIALISED);
  EXPECT_EQ(value, 0x5A5A);
}

TEST_F(AcLinkTest, MissingPageViewShowsAsColdStartFailureAndStatus5) {
  auto client = Client(2);
  ceos::FailNth("VirtualCopy", 2);  // the page's bind
  EXPECT_EQ(client->Attach(), 1u);
  EXPECT_EQ(client->ColdStart(), 0u);
  board::SetPageByte(DG_ACLINK_CLIENT_MASK, 0x01);
  std::uint16_t value = 0;
  EXPECT_EQ(client->Read(0x76, &value), ACLINK_STATUS_NOT_INITIALISED);
}

// ---- codec operations gated by the client mask -------------------------------

struct MaskCase {
  const char* name;
  std::uint8_t mask;
  DWORD status;
};

class AcLinkClientMaskTest : public AcLinkTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(AcLinkClientMaskTest, CodecReadRunsOnlyWithType1Or2Attached) {
  const MaskCase& c = GetParam();
  auto voltmon = Client(3);
  ASSERT_EQ(voltmon->Start(), 1u);
  board::SetCodecRegister(0x76, 0x1234);
  board::SetPageByte(DG_ACLINK_CLIENT_MASK, c.mask);
  board::StartAccessLog();

  USHORT value = 0xBEEF;
  EXPECT_EQ(voltmon->Layer().CodecRead(0x76, &value), c.status);
  if (c.status == ACLINK_STATUS_NOT_INITIALISED) {
    EXPECT_EQ(value, 0xBEEF) << "value must be left as the caller put it";
    EXPECT_THAT(HardwareLog(), IsEmpty());
  } else {
    EXPECT_EQ(value, 0x1234);
  }
}

INSTANTIATE_TEST_SUITE_P(Masks, AcLinkClientMaskTest,
                         ::testing::Values(MaskCase{"None", 0x00, ACLINK_STATUS_NOT_INITIALISED},
                                           MaskCase{"Type2", 0x01, ACLINK_STATUS_OK},
                                           MaskCase{"Type1", 0x02, ACLINK_STATUS_OK},
                                           MaskCase{"OtherBitOnly", 0x04,
                                                    ACLINK_STATUS_NOT_INITIALISED}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- cold start ----------------------------------------------------------------

struct ColdStartCase {
  const char* name;
  std::uint8_t startedBefore;
  unsigned type;
  bool withGpio;
  std::uint8_t startedAfter;
  bool touchesHardware;
};

class AcLinkColdStartTest : public AcLinkTest,
                            public ::testing::WithParamInterface<ColdStartCase> {};

TEST_P(AcLinkColdStartTest, StartedMaskAndHardware) {
  const ColdStartCase& c = GetParam();
  // Earlier contents, to show the read-modify-writes keep other bits.
  WriteStatic(kGpioBase + 0x0C, 0x30000001);
  WriteStatic(kGpioBase + 0x58, 0x00000003);
  board::SetPageByte(DG_ACLINK_STARTED_MASK, c.startedBefore);
  auto client = Client(c.type);
  ASSERT_EQ(client->Attach(), 1u);
  volatile void* gpio = c.withGpio ? client->GpioView() : nullptr;
  board::StartAccessLog();

  const DWORD result = client->Layer().ColdStart(gpio, c.type);
  const auto log = HardwareLog();
  EXPECT_EQ(board::PageByte(DG_ACLINK_STARTED_MASK), c.startedAfter);

  if (!c.touchesHardware) {
    EXPECT_THAT(log, IsEmpty());
    EXPECT_EQ(result, c.startedBefore != 0 ? 1u : 0u);
    return;
  }
  struct Expected {
    std::string_view block;
    std::uint32_t offset;
    bool write;
  };
  const Expected order[] = {
      {"gpio", 0x0C, false}, {"gpio", 0x0C, true},  // GPIO30/31 outputs
      {"gpio", 0x0C, false}, {"gpio", 0x0C, true},  // GPIO28/29 inputs
      {"gpio", 0x58, false}, {"gpio", 0x58, true},  // alternate functions
      {"ac97", 0x0C, false}, {"ac97", 0x0C, true},  // COLD_RST
      {"ac97", 0x1C, false},                        // PCR, after the stall
  };
  ASSERT_EQ(log.size(), std::size(order));
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].block, order[i].block);
    EXPECT_EQ(log[i].offset, order[i].offset);
    EXPECT_EQ(log[i].write, order[i].write);
  }
  EXPECT_EQ(log[1].value, 0xF0000001u);
  EXPECT_EQ(log[3].value, 0xC0000001u);
  EXPECT_EQ(log[5].value, 0xA5000003u) << "the fields are ORed in, not cleared first";
  EXPECT_EQ(log[7].value & AC97_GCR_COLD_RST, AC97_GCR_COLD_RST);
  EXPECT_EQ(result, (log[8].value & AC97_GSR_PCR) != 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, AcLinkColdStartTest,
    ::testing::Values(ColdStartCase{"AlreadyStartedByType1", 0x02, 3, true, 0x0A, false},
                      ColdStartCase{"FirstClientStartsTheLink", 0x00, 3, true, 0x08, true},
                      ColdStartCase{"FirstClientWithoutGpioView", 0x00, 3, false, 0x08, false},
                      ColdStartCase{"TypeOf8OrMoreOwnsNoBit", 0x00, 8, true, 0x00, true},
                      ColdStartCase{"OnlyLow8BitsOfTypeCount", 0x00, 0x103, true, 0x08, true},
                      ColdStartCase{"StartedByTypeOf8OwnsNothingToAdd", 0x01, 9, true, 0x01,
                                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// The codec's ready time after the reset's release against the cold start's
// stall (SpinDelay(100): 10,000,000 turns, 25 ms on a 400 MHz core at best):
// the typical codec, the AC'97 2.3 bound and a codec that clocks itself with a
// PLL are ready when PCR is tested; one that takes a second is not, and the
// start says so (the link still counts as started).
struct ReadyTimeCase {
  const char* name;
  std::uint64_t readyNs;
  bool ready;
};

[[maybe_unused]] void PrintTo(const ReadyTimeCase& c, std::ostream* os) { *os << c.name; }

class ColdStartReadyTimeTest : public AcLinkTest,
                               public ::testing::WithParamInterface<ReadyTimeCase> {};

TEST_P(ColdStartReadyTimeTest, TheStallCoversTheCodecsReadyTimeOrTheStartFails) {
  const ReadyTimeCase& c = GetParam();
  board::SetCodecReadyDelay(c.readyNs);
  auto voltmon = Client(3);
  ASSERT_EQ(voltmon->Attach(), 1u);
  const std::uint64_t before = ceos::NowNs();
  EXPECT_EQ(voltmon->Layer().ColdStart(voltmon->GpioView(), 3), c.ready ? 1u : 0u);
  EXPECT_LT(ceos::NowNs() - before, c.readyNs) << "the stall is processor time, not virtual";
  EXPECT_EQ(board::CodecReady(), c.ready);
  EXPECT_EQ(board::PageByte(DG_ACLINK_STARTED_MASK), 0x08);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, ColdStartReadyTimeTest,
    ::testing::Values(ReadyTimeCase{"Typical", board::kCodecReadyNs, true},
                      ReadyTimeCase{"Ac97Limit", board::kCodecReadyAc97LimitNs, true},
                      ReadyTimeCase{"PllClocked", board::kCodecReadyPllNs, true},
                      ReadyTimeCase{"SlowerThanTheStall", 1000000000, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AcLinkTest, ColdStartReadiesTheCodec) {
  auto client = Client(2);
  EXPECT_EQ(client->Start(), 1u);
  EXPECT_TRUE(board::CodecReady());
}

TEST_F(AcLinkTest, CodecNeverReadyFailsTheStartButCountsAsStarted) {
  board::SetAc97Fault(board::Ac97Fault::NeverReady, true);
  auto touch = Client(2);
  EXPECT_EQ(touch->Start(), 0u);
  EXPECT_EQ(board::PageByte(DG_ACLINK_STARTED_MASK), 0x04);
  // The next client finds the link started and skips the hardware.
  auto voltmon = Client(3);
  board::StartAccessLog();
  EXPECT_EQ(voltmon->Start(), 1u);
  EXPECT_THAT(HardwareLog(), IsEmpty());
  EXPECT_EQ(board::PageByte(DG_ACLINK_STARTED_MASK), 0x0C);
}

TEST_F(AcLinkTest, NullGpioFirstClientThenSecondInitSucceedsWithoutHardware) {
  auto voltmon = Client(3);
  EXPECT_EQ(voltmon->Start(/*withGpio=*/false), 0u);
  EXPECT_EQ(board::PageByte(DG_ACLINK_STARTED_MASK), 0x08);
  board::StartAccessLog();
  EXPECT_EQ(voltmon->Start(), 1u);
  EXPECT_THAT(HardwareLog(), IsEmpty());
}

TEST_F(AcLinkTest, TypeOf8FirstLeavesTheNextClientToStartAgain) {
  auto first = Client(8);
  ASSERT_EQ(first->Start(), 1u);
  EXPECT_EQ(board::PageByte(DG_ACLINK_STARTED_MASK), 0x00);
  auto voltmon = Client(3);
  board::StartAccessLog();
  ASSERT_EQ(voltmon->Start(), 1u);
  EXPECT_EQ(CountAccesses(HardwareLog(), "ac97", AC97_GCR, true), 1u);
  EXPECT_EQ(board::PageByte(DG_ACLINK_STARTED_MASK), 0x08);
}

TEST_F(AcLinkTest, SecondInitOnceAfterSuccessTouchesNothing) {
  BootLink();
  const auto allocs = ceos::CallCount("VirtualAlloc");
  const auto binds = ceos::CallCount("VirtualCopy");
  const auto mutexes = ceos::CallCount("CreateMutexW");
  const std::size_t handles = ceos::OpenHandleCount();
  board::StartAccessLog();
  EXPECT_EQ(voltmon_->Layer().InitOnce(voltmon_->GpioView(), 3), 1u);
  EXPECT_THAT(HardwareLog(), IsEmpty());
  EXPECT_EQ(ceos::CallCount("VirtualAlloc"), allocs);
  EXPECT_EQ(ceos::CallCount("VirtualCopy"), binds);
  EXPECT_EQ(ceos::CallCount("CreateMutexW"), mutexes);
  EXPECT_EQ(ceos::OpenHandleCount(), handles);
}

// ---- register addressing -------------------------------------------------------

struct WindowCase {
  const char* name;
  DWORD reg;
  std::uint8_t codecRegister;
  std::uint32_t offset;
};

class AcLinkWindowTest : public AcLinkTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(AcLinkWindowTest, WriteIsOne16BitStoreAtTheRegistersSlot) {
  const WindowCase& c = GetParam();
  BootLink();
  board::StartAccessLog();
  EXPECT_EQ(voltmon_->Layer().CodecWrite(c.reg, 0xABCD), ACLINK_STATUS_OK);
  const auto log = HardwareLog();
  auto store = std::find_if(log.begin(), log.end(), [](const auto& a) {
    return a.block == "ac97" && a.write && a.offset >= AC97_CODEC_WINDOW;
  });
  ASSERT_NE(store, log.end());
  EXPECT_EQ(store->offset, c.offset);
  EXPECT_EQ(store->width, 2u);
  EXPECT_EQ(store->value, 0xABCDu);
  EXPECT_EQ(board::CodecRegister(c.codecRegister), 0xABCD);
}

TEST_P(AcLinkWindowTest, ReadReturnsTheRegistersValue) {
  const WindowCase& c = GetParam();
  BootLink();
  board::SetCodecRegister(c.codecRegister, 0x2468);
  USHORT value = 0;
  EXPECT_EQ(voltmon_->Layer().CodecRead(c.reg, &value), ACLINK_STATUS_OK);
  EXPECT_EQ(value, 0x2468);
}

INSTANTIATE_TEST_SUITE_P(Registers, AcLinkWindowTest,
                         ::testing::Values(WindowCase{"Reg76", 0x76, 0x76, 0x2EC},
                                           WindowCase{"Reg176AddressesReg76", 0x176, 0x76, 0x2EC},
                                           WindowCase{"Reg02", 0x02, 0x02, 0x204},
                                           WindowCase{"Reg7A", 0x7A, 0x7A, 0x2F4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AcLinkTest, ReadTakesTheSemaphoreThenClearsStaleStatusAndRunsTwoFrames) {
  BootLink();
  board::StartAccessLog();
  USHORT value = 0;
  ASSERT_EQ(voltmon_->Layer().CodecRead(0x76, &value), ACLINK_STATUS_OK);
  const auto log = HardwareLog();
  // CAR's test-and-set (and the wait's check), then one write that clears
  // stale SDONE and RDCS, then the first window read.
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0].offset, AC97_CAR);
  EXPECT_FALSE(log[0].write);
  EXPECT_EQ(log[0].value & AC97_CAR_CAIP, 0u) << "the semaphore was free and is ours";
  EXPECT_EQ(log[1].offset, AC97_CAR);
  EXPECT_FALSE(log[1].write);
  EXPECT_EQ(log[2].offset, AC97_GSR);
  EXPECT_TRUE(log[2].write);
  EXPECT_EQ(log[2].value, AC97_GSR_SDONE | AC97_GSR_RDCS);
  EXPECT_EQ(log[3].offset, 0x2ECu);
  EXPECT_EQ(CountAccesses(log, "ac97", 0x2EC, false), 2u);
}

// ---- bounded waits and their errors ----------------------------------------------

TEST_F(AcLinkTest, CaipStuckTimesOutAfter100002ReadsAndStillUnlocks) {
  BootLink();
  board::SetAc97Fault(board::Ac97Fault::CaipStuck, true);
  board::StartAccessLog();
  USHORT value = 0x7777;
  EXPECT_EQ(voltmon_->Layer().CodecRead(0x76, &value), ACLINK_STATUS_TIMEOUT);
  board::StopAccessLog();
  const auto log = HardwareLog();

  // The wait's reads, then the unlock's plain write of CAR (a read there
  // would be a test-and-set of its own).
  std::vector<board::Access> car;
  for (const auto& a : log)
    if (a.offset == AC97_CAR) car.push_back(a);
  ASSERT_EQ(car.size(), 100002u + 1u);
  for (std::size_t i = 0; i < 100002u; ++i) ASSERT_FALSE(car[i].write) << i;
  EXPECT_TRUE(car.back().write);
  EXPECT_EQ(car.back().value & AC97_CAR_CAIP, 0u) << "the unlock writes CAIP back cleared";
  EXPECT_EQ(CountAccesses(log, "ac97", 0x2EC, false), 0u) << "no frame was started";
  EXPECT_EQ(value, 0x7777);

  // Another driver takes the mutex at once: it was released.
  DWORD waited = WAIT_FAILED;
  {
    drivers::BackgroundDriver other(0, [&] {
      HANDLE mutex = CreateMutexW(nullptr, FALSE, L"ACLINK_CONTROL");
      waited = WaitForSingleObject(mutex, 0);
      if (waited == WAIT_OBJECT_0) ReleaseMutex(mutex);
      CloseHandle(mutex);
    });
  }
  EXPECT_EQ(waited, WAIT_OBJECT_0);
}

struct FrameFaultCase {
  const char* name;
  board::Ac97Fault fault;
  bool write;
  DWORD status;
  std::uint32_t polled;  // the register the stuck wait polls (0: no stuck wait)
  std::size_t reads;     // its reads in the whole access, the wait's 100 002 included
};

class AcLinkFrameFaultTest : public AcLinkTest,
                             public ::testing::WithParamInterface<FrameFaultCase> {};

TEST_P(AcLinkFrameFaultTest, StatusAndUnlock) {
  const FrameFaultCase& c = GetParam();
  BootLink();
  board::SetCodecRegister(0x76, 0x0C0C);
  board::SetAc97Fault(c.fault, true);
  board::StartAccessLog();
  USHORT value = 0;
  const DWORD status = c.write ? voltmon_->Layer().CodecWrite(0x76, 0x1111)
                               : voltmon_->Layer().CodecRead(0x76, &value);
  EXPECT_EQ(status, c.status);
  const auto log = HardwareLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().offset, AC97_CAR);
  EXPECT_TRUE(log.back().write) << "the unlock runs whatever the status";
  if (c.fault != board::Ac97Fault::CaipStuck) {
    EXPECT_EQ(ReadStatic(kAc97Base + AC97_CAR) & AC97_CAR_CAIP, 0u);
  }
  if (c.polled != 0) {
    EXPECT_EQ(CountAccesses(log, "ac97", c.polled, false), c.reads) << "the wait's read bound";
  }
  if (c.fault == board::Ac97Fault::RdcsOnRead || c.fault == board::Ac97Fault::NeverReady) {
    EXPECT_EQ(value, 0xFFFF) << "the second read's data: the controller's dummy completion";
    EXPECT_EQ(ReadStatic(kAc97Base + AC97_GSR) & AC97_GSR_RDCS, 0u) << "RDCS cleared";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AcLinkFrameFaultTest,
    ::testing::Values(  // A codec that answers no read: the controller's time-out ends it.
        FrameFaultCase{"CodecAnswersNoRead", board::Ac97Fault::RdcsOnRead, false,
                       ACLINK_STATUS_READ_ERROR, 0, 0},
        FrameFaultCase{"CodecNoLongerReady", board::Ac97Fault::NeverReady, false,
                       ACLINK_STATUS_READ_ERROR, 0, 0},
        // Status bits are cleared by plain writes: the wait's reads only.
        FrameFaultCase{"SdoneNeverRises", board::Ac97Fault::SdoneNeverRises, false,
                       ACLINK_STATUS_TIMEOUT, AC97_GSR, 100002},
        FrameFaultCase{"CdoneNeverRises", board::Ac97Fault::CdoneNeverRises, true,
                       ACLINK_STATUS_TIMEOUT, AC97_GSR, 100002},
        // The wait only: the unlock writes CAR without reading it.
        FrameFaultCase{"CaipStuckOnWrite", board::Ac97Fault::CaipStuck, true, ACLINK_STATUS_TIMEOUT,
                       AC97_CAR, 100002}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- status and accesses that belong to other drivers ------------------------------

constexpr std::uint32_t kGsci = 1u << 0;
constexpr std::uint32_t kPrires = 1u << 10;
constexpr std::uint32_t kSecres = 1u << 11;

enum class Op { Read, Write };

// GSR's status bits are write-one-to-clear, and GSCI, PRIRES and SECRES are
// other drivers' (the codec's GPIO user, the audio driver).  Whatever path an
// access takes, it clears only its own bits: a read-modify-write of GSR would
// write theirs back as 1 and clear them unseen.
struct ForeignStatusCase {
  const char* name;
  Op op;
  std::uint32_t pending;  // raised before the access
  DWORD status;
  bool rdcsOnRead;  // every read frame raises RDCS: the read's error path
};

[[maybe_unused]] void PrintTo(const ForeignStatusCase& c, std::ostream* os) { *os << c.name; }

class AcLinkForeignStatusTest : public AcLinkTest,
                                public ::testing::WithParamInterface<ForeignStatusCase> {};

TEST_P(AcLinkForeignStatusTest, OtherDriversPendingStatusSurvivesTheAccess) {
  const ForeignStatusCase& c = GetParam();
  BootLink();
  board::SetCodecRegister(0x76, 0x0C0C);
  if (c.rdcsOnRead) board::SetAc97Fault(board::Ac97Fault::RdcsOnRead, true);
  board::RaiseAc97Status(c.pending);
  board::StartAccessLog();
  USHORT value = 0;
  const DWORD status = c.op == Op::Write ? voltmon_->Layer().CodecWrite(0x76, 0x1111)
                                         : voltmon_->Layer().CodecRead(0x76, &value);
  board::StopAccessLog();
  EXPECT_EQ(status, c.status);
  for (const auto& a : HardwareLog()) {
    EXPECT_EQ(a.cleared & c.pending, 0u) << "a write of GSR cleared " << board::DescribeCleared(a);
  }
  EXPECT_EQ(ReadStatic(kAc97Base + AC97_GSR) & c.pending, c.pending) << "still pending";
  // And the next access, which starts from the status this one left, too.
  EXPECT_EQ(voltmon_->Layer().CodecRead(0x76, &value), c.status);
  EXPECT_EQ(ReadStatic(kAc97Base + AC97_GSR) & c.pending, c.pending);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, AcLinkForeignStatusTest,
    ::testing::Values(
        ForeignStatusCase{"ReadKeepsPrires", Op::Read, kPrires, ACLINK_STATUS_OK, false},
        ForeignStatusCase{"ReadKeepsGsci", Op::Read, kGsci, ACLINK_STATUS_OK, false},
        ForeignStatusCase{"ReadKeepsAllThree", Op::Read, kGsci | kPrires | kSecres,
                          ACLINK_STATUS_OK, false},
        ForeignStatusCase{"ReadErrorKeepsPriresAndGsci", Op::Read, kPrires | kGsci,
                          ACLINK_STATUS_READ_ERROR, true},
        ForeignStatusCase{"WriteKeepsSecres", Op::Write, kSecres, ACLINK_STATUS_OK, false},
        ForeignStatusCase{"WriteKeepsAllThree", Op::Write, kGsci | kPrires | kSecres,
                          ACLINK_STATUS_OK, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Another driver's access is in flight when ours begins: it holds CAR's
// semaphore, and its status frame raises SDONE while ours waits for the
// semaphore.  That SDONE and that frame's data are not ours.  (The board
// reports a window access issued over the other one as a guest error.)
struct OtherAccessCase {
  const char* name;
  Op op;
  std::uint8_t reg;       // ours
  std::uint8_t otherReg;  // the other driver's read
};

[[maybe_unused]] void PrintTo(const OtherAccessCase& c, std::ostream* os) { *os << c.name; }

class AcLinkOtherAccessTest : public AcLinkTest,
                              public ::testing::WithParamInterface<OtherAccessCase> {};

TEST_P(AcLinkOtherAccessTest, AccessWaitsForTheOtherAndGetsItsOwnFrame) {
  const OtherAccessCase& c = GetParam();
  BootLink();
  board::SetCodecRegister(c.reg, 0x1234);
  board::SetCodecRegister(c.otherReg, 0x000F);
  board::BeginOtherCodecAccess(c.otherReg);
  USHORT value = 0;
  if (c.op == Op::Read) {
    EXPECT_EQ(voltmon_->Layer().CodecRead(c.reg, &value), ACLINK_STATUS_OK);
    EXPECT_EQ(value, 0x1234) << "the other driver's register was returned";
  } else {
    EXPECT_EQ(voltmon_->Layer().CodecWrite(c.reg, 0x4321), ACLINK_STATUS_OK);
    EXPECT_EQ(board::CodecRegister(c.reg), 0x4321);
  }
  EXPECT_EQ(board::CodecRegister(c.otherReg), 0x000F);
  EXPECT_EQ(ReadStatic(kAc97Base + AC97_CAR) & AC97_CAR_CAIP, 0u) << "the semaphore is free";
  WriteStatic(kAc97Base + AC97_CAR, 0);  // the read above took it
  // The next access sees the codec as it is.
  EXPECT_EQ(voltmon_->Layer().CodecRead(c.reg, &value), ACLINK_STATUS_OK);
  EXPECT_EQ(value, c.op == Op::Read ? 0x1234 : 0x4321);
}

INSTANTIATE_TEST_SUITE_P(
    Accesses, AcLinkOtherAccessTest,
    ::testing::Values(OtherAccessCase{"Read76WhileOtherReads26", Op::Read, 0x76, 0x26},
                      OtherAccessCase{"Read02WhileOtherReads7A", Op::Read, 0x02, 0x7A},
                      OtherAccessCase{"Write76WhileOtherReads26", Op::Write, 0x76, 0x26}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the mutex shared with other drivers -----------------------------------------

struct HeldCase {
  const char* name;
  std::uint32_t holdMs;
  DWORD status;
};

class AcLinkHeldMutexTest : public AcLinkTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(AcLinkHeldMutexTest, WriteWaitsAtMost50Ms) {
  const HeldCase& c = GetParam();
  BootLink();
  board::SetCodecRegister(0x76, 0x0001);
  auto holder = drivers::AcLinkControlHolder();
  ASSERT_TRUE(holder->Hold(c.holdMs));
  const std::uint64_t start = ceos::NowNs();
  board::StartAccessLog();
  const DWORD status = voltmon_->Layer().CodecWrite(0x76, 0x1111);
  const std::uint64_t end = ceos::NowNs();
  board::StopAccessLog();
  EXPECT_EQ(status, c.status);
  if (status == ACLINK_STATUS_LOCK_FAILED) {
    EXPECT_EQ(end - start, 50 * kMs);
    EXPECT_THAT(HardwareLog(), IsEmpty());
    EXPECT_EQ(board::CodecRegister(0x76), 0x0001);
  } else {
    EXPECT_GE(end - start, c.holdMs * kMs);
    EXPECT_EQ(board::CodecRegister(0x76), 0x1111);
  }
  holder->Join();
}

INSTANTIATE_TEST_SUITE_P(Holds, AcLinkHeldMutexTest,
                         ::testing::Values(HeldCase{"Past50Ms", 200, ACLINK_STATUS_LOCK_FAILED},
                                           HeldCase{"ReleasedAt30Ms", 30, ACLINK_STATUS_OK}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AcLinkTest, NoMutexMakesEveryAccessFailToLockUntilAStartOpensIt) {
  auto touch = Client(2);
  ASSERT_EQ(touch->Start(), 1u);
  auto voltmon = Client(3);
  ceos::FailNth("CreateMutexW", 1);
  EXPECT_EQ(voltmon->Start(), 0u) << "not initialised without its mutex";
  board::StartAccessLog();
  EXPECT_EQ(voltmon->Write(0x76, 0x1111), ACLINK_STATUS_LOCK_FAILED);
  std::uint16_t value = 0;
  EXPECT_EQ(voltmon->Read(0x76, &value), ACLINK_STATUS_LOCK_FAILED);
  EXPECT_THAT(HardwareLog(), IsEmpty());

  // The next start opens the mutex and leaves the running link alone.
  EXPECT_EQ(voltmon->Start(), 1u);
  EXPECT_EQ(CountAccesses(HardwareLog(), "ac97", AC97_GCR, true), 0u) << "cold-reset again";
  EXPECT_EQ(voltmon->Write(0x76, 0x1111), ACLINK_STATUS_OK);
}

// Whether another driver, on a thread of its own, gets "ACLINK_CONTROL" at
// once: a mutex left owned by this thread would lock it out.
bool AcLinkControlFreeForOthers() {
  DWORD result = WAIT_FAILED;
  drivers::BackgroundDriver other(0, [&result] {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"ACLINK_CONTROL");
    result = WaitForSingleObject(mutex, 0);
    if (result == WAIT_OBJECT_0) ReleaseMutex(mutex);
    CloseHandle(mutex);
  });
  other.Join();
  return result == WAIT_OBJECT_0;
}

// The mutex at its worst: left abandoned by a driver that died holding it, or
// a release the OS fails for a while.
struct MutexTroubleCase {
  const char* name;
  bool abandoned;          // a driver died holding the mutex before the access
  unsigned releaseFaults;  // the access's ReleaseMutex fails this many times
  DWORD status;            // of the access
};

[[maybe_unused]] void PrintTo(const MutexTroubleCase& c, std::ostream* os) { *os << c.name; }

class AcLinkMutexTroubleTest : public AcLinkTest,
                               public ::testing::WithParamInterface<MutexTroubleCase> {};

TEST_P(AcLinkMutexTroubleTest, TheMutexIsFreeForOthersAfterwards) {
  const MutexTroubleCase& c = GetParam();
  BootLink();
  if (c.abandoned) {
    drivers::BackgroundDriver dying(0, [] {
      HANDLE mutex = CreateMutexW(nullptr, FALSE, L"ACLINK_CONTROL");
      WaitForSingleObject(mutex, INFINITE);  // and never released
    });
    dying.Join();
  }
  ceos::FailNext("ReleaseMutex", c.releaseFaults);
  std::uint16_t value = 0;
  EXPECT_EQ(voltmon_->Read(0x76, &value), c.status);
  ceos::ClearFaults();
  EXPECT_TRUE(AcLinkControlFreeForOthers());
  EXPECT_EQ(voltmon_->Write(0x76, 0x0042), ACLINK_STATUS_OK) << "the next access goes through";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AcLinkMutexTroubleTest,
    ::testing::Values(MutexTroubleCase{"Healthy", false, 0, ACLINK_STATUS_OK},
                      // Ours although the last owner died: given back, no access.
                      MutexTroubleCase{"Abandoned", true, 0, ACLINK_STATUS_LOCK_FAILED},
                      MutexTroubleCase{"AbandonedReleaseFailsOnce", true, 1,
                                       ACLINK_STATUS_LOCK_FAILED},
                      MutexTroubleCase{"ReleaseFailsOnce", false, 1, ACLINK_STATUS_OK},
                      MutexTroubleCase{"ReleaseFailsThreeTimes", false, 3, ACLINK_STATUS_OK}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AcLinkTest, ClientsShareTheCodecBetweenAccesses) {
  BootLink();
  EXPECT_EQ(voltmon_->Write(0x76, 0x0042), ACLINK_STATUS_OK);
  std::uint16_t seen = 0;
  EXPECT_EQ(touch_->Read(0x76, &seen), ACLINK_STATUS_OK);
  EXPECT_EQ(seen, 0x0042);
  EXPECT_EQ(touch_->Write(0x76, 0x0043), ACLINK_STATUS_OK);
  EXPECT_EQ(voltmon_->Read(0x76, &seen), ACLINK_STATUS_OK);
  EXPECT_EQ(seen, 0x0043);
}

}  // namespace
