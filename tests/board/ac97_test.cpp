// The AC97 controller and its codec: cold start, the status register's
// write-one-to-clear bits, CAIP, read and write frames, the modem-in FIFO fed
// by the codec's ADC, and the faults on demand.
#include <board/board.h>
#include <board/testing.h>
#include <ceos/backend.h>
#include <ceseam/platform.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::ElementsAre;

constexpr std::uint32_t GCR = 0x0C, GSR = 0x1C, CAR = 0x20, MISR = 0x118, MODR = 0x140;
constexpr std::uint32_t COLD_RST = 1u << 1, PCR = 1u << 8, RDCS = 1u << 15, SDONE = 1u << 18,
                        CDONE = 1u << 19, CAIP = 1u, FIFOE = 1u << 4;
constexpr std::uint32_t GSCI = 1u << 0, PRIRES = 1u << 10, SECRES = 1u << 11;
constexpr std::uint32_t GPDR0 = 0x0C, GPDR2 = 0x14, GPSR2 = 0x20, GPCR2 = 0x2C, GAFR0_U = 0x58;
constexpr std::uint32_t GPIO73 = 1u << 9;
constexpr std::uint64_t kFrameNs = 20834;

volatile ULONG* Ac97(std::uint32_t offset) {
  return reinterpret_cast<volatile ULONG*>(0xA6700000UL + offset);
}
volatile ULONG* Gpio(std::uint32_t offset) {
  return reinterpret_cast<volatile ULONG*>(0xA7000000UL + offset);
}
std::uint32_t Rd(std::uint32_t offset) { return READ_REGISTER_ULONG(Ac97(offset)); }
void Wr(std::uint32_t offset, std::uint32_t value) { WRITE_REGISTER_ULONG(Ac97(offset), value); }
void Set(volatile ULONG* reg, std::uint32_t bits) {
  WRITE_REGISTER_ULONG(reg, READ_REGISTER_ULONG(reg) | bits);
}
void Clear(volatile ULONG* reg, std::uint32_t bits) {
  WRITE_REGISTER_ULONG(reg, READ_REGISTER_ULONG(reg) & ~bits);
}
// GPSR and GPCR are write-only: their bits are written alone.
void Drive(volatile ULONG* reg, std::uint32_t bits) { WRITE_REGISTER_ULONG(reg, bits); }
std::uint32_t Window(unsigned reg) { return 0x200 + 2 * reg; }

class Ac97Test : public board::testing::SystemTest {
 protected:
  // The pins and the reset release as the AC-link layer's cold start does
  // them, then the codec's ready time in virtual time.
  static void ColdStart() {
    Set(Gpio(GPDR0), 0xC0000000);
    Clear(Gpio(GPDR0), 0x30000000);
    Set(Gpio(GAFR0_U), 0xA5000000);
    Set(Ac97(GCR), COLD_RST);
    ceos::Advance(board::kCodecReadyNs);
  }

  // GSR reads until `bit` is set; nullopt after `limit` reads.
  static std::optional<int> PollGsr(std::uint32_t bit, int limit = 1000) {
    for (int reads = 1; reads <= limit; ++reads) {
      if (Rd(GSR) & bit) return reads;
    }
    return std::nullopt;
  }

  // GPIO73 as the backup sampling drives it.
  static void Gpio73Low() {
    Set(Gpio(GPDR2), GPIO73);
    Drive(Gpio(GPCR2), GPIO73);
  }
  static void Gpio73High() { Drive(Gpio(GPSR2), GPIO73); }
};

// ---- cold start ------------------------------------------------------------------

struct ColdStartCase {
  const char* name;
  std::uint32_t gpdr0Set;
  std::uint32_t gafr0uBefore;  // what the alternate-function register held already
  std::uint32_t gafr0uOr;
  std::optional<board::Ac97Fault> fault;
  bool ready;
};

const std::array<ColdStartCase, 8> kColdStarts{{
    {"PinsAsTheLayerSetsThem", 0xC0000000, 0, 0xA5000000, std::nullopt, true},
    {"NoPinsSetUp", 0, 0, 0, std::nullopt, false},
    {"OutputsLeftAsInputs", 0, 0, 0xA5000000, std::nullopt, false},
    {"BitClockPinMadeAnOutput", 0xD0000000, 0, 0xA5000000, std::nullopt, false},
    {"AlternateFunctionsNotSelected", 0xC0000000, 0, 0, std::nullopt, false},
    {"AlternateFunctionsOredOverOthers", 0xC0000000, 0x5A000000, 0xA5000000, std::nullopt, false},
    {"CodecNeverReady", 0xC0000000, 0, 0xA5000000, board::Ac97Fault::NeverReady, false},
    {"LinkNeverStarts", 0xC0000000, 0, 0xA5000000, board::Ac97Fault::LinkNeverStarts, false},
}};

class ColdStartTest : public Ac97Test, public ::testing::WithParamInterface<ColdStartCase> {};

TEST_P(ColdStartTest, PrimaryCodecReportsReadyOnlyWithThePinsSetUp) {
  const ColdStartCase& c = GetParam();
  if (c.fault) board::SetAc97Fault(*c.fault, true);
  WRITE_REGISTER_ULONG(Gpio(GAFR0_U), c.gafr0uBefore);
  Set(Gpio(GPDR0), c.gpdr0Set);
  Set(Gpio(GAFR0_U), c.gafr0uOr);
  EXPECT_EQ(Rd(GSR) & PCR, 0u);
  // Released by another thread: only virtual time counts for this one.
  std::thread([] { Set(Ac97(GCR), COLD_RST); }).join();
  EXPECT_FALSE(board::CodecReady());  // not at the very moment of the release
  EXPECT_EQ(Rd(GSR) & PCR, 0u);
  ceos::Advance(1000000);
  EXPECT_EQ((Rd(GSR) & PCR) != 0, c.ready);
  EXPECT_EQ(board::CodecReady(), c.ready);
}

// The codec's ready time runs from the release in virtual time; the delay can
// be set, and Reset restores it.  Another thread releases the reset, so that
// only virtual time counts for this one (see StallOfTheReleasingThread...).
TEST_F(Ac97Test, CodecIsReadyAfterItsReadyTime) {
  for (std::uint64_t delay :
       {board::kCodecReadyNs, board::kCodecReadyAc97LimitNs, board::kCodecReadyPllNs}) {
    board::Reset();
    if (delay != board::kCodecReadyNs) board::SetCodecReadyDelay(delay);
    Set(Gpio(GPDR0), 0xC0000000);
    Set(Gpio(GAFR0_U), 0xA5000000);
    std::uint64_t released = ceos::NowNs();
    // A read and a write: the release comes with the write.
    std::thread([] { Set(Ac97(GCR), COLD_RST); }).join();
    released += 2 * 160;
    std::optional<int> reads = PollGsr(PCR, 100000);
    ASSERT_TRUE(reads);
    EXPECT_GE(ceos::NowNs(), released + delay);
    EXPECT_LT(ceos::NowNs(), released + delay + 2 * 160);
  }
}

INSTANTIATE_TEST_SUITE_P(Pins, ColdStartTest, ::testing::ValuesIn(kColdStarts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ac97Test, ColdResetAgainStopsTheLinkAndResetsTheCodec) {
  ColdStart();
  board::SetCodecRegister(0x76, 0x1234);
  Clear(Ac97(GCR), COLD_RST);
  EXPECT_EQ(Rd(GSR) & PCR, 0u);
  EXPECT_EQ(board::CodecRegister(0x76), 0u);
  EXPECT_EQ(board::CodecRegister(0x02), 0x8000u);  // a reset value
}

TEST_F(Ac97Test, StartedLinkAsABootLoaderLeavesIt) {
  board::StartAcLink();
  EXPECT_TRUE(board::CodecReady());
  EXPECT_EQ(board::PinAltFunction(28), 1u);
  EXPECT_EQ(board::PinAltFunction(31), 2u);
  EXPECT_TRUE(board::PinIsOutput(30));
  EXPECT_FALSE(board::PinIsOutput(29));
}

// ---- frames ------------------------------------------------------------------------

TEST_F(Ac97Test, ReadFrameReturnsStaleDataThenTheRegister) {
  ColdStart();
  board::SetCodecRegister(0x76, 0x1234);
  // An earlier read leaves its data in the status latch.
  (void)Rd(Window(0x02));
  ASSERT_TRUE(PollGsr(SDONE));
  Set(Ac97(GSR), SDONE);

  EXPECT_EQ(Rd(Window(0x76)) & 0xFFFF, 0x8000u);  // 0x2EC; stale: register 0x02's value
  std::optional<int> reads = PollGsr(SDONE);
  ASSERT_TRUE(reads);
  // One frame at 48 kHz, at 160 ns a read.
  EXPECT_GE(*reads, static_cast<int>(kFrameNs / 160) - 1);
  EXPECT_LE(*reads, static_cast<int>(kFrameNs / 160) + 2);
  Set(Ac97(GSR), SDONE);
  EXPECT_EQ(Rd(GSR) & SDONE, 0u);
  EXPECT_EQ(Rd(Window(0x76)) & 0xFFFF, 0x1234u);
  EXPECT_TRUE(PollGsr(SDONE));
  EXPECT_EQ(Rd(GSR) & RDCS, 0u);
}

// A read the codec does not answer: the controller gives it four frames, then
// ends the read itself with 0xFFFF_FFFF as data and RDCS set; SDONE rises and
// CAIP falls as for an answered read.
struct UnansweredCase {
  const char* name;
  std::optional<board::Ac97Fault> fault;
  std::uint64_t readyDelayNs;
};

const std::array<UnansweredCase, 3> kUnanswered{{
    {"CodecAnswersNoRead", board::Ac97Fault::RdcsOnRead, board::kCodecReadyNs},
    {"CodecNeverReady", board::Ac97Fault::NeverReady, board::kCodecReadyNs},
    {"CodecNotReadyYet", std::nullopt, 1000000000},  // a second: far beyond this test
}};

class UnansweredReadTest : public Ac97Test, public ::testing::WithParamInterface<UnansweredCase> {};

TEST_P(UnansweredReadTest, EndsAfterFourFramesWithAllOnesAndRdcs) {
  const UnansweredCase& c = GetParam();
  board::SetCodecReadyDelay(c.readyDelayNs);
  if (c.fault) board::SetAc97Fault(*c.fault, true);
  ColdStart();
  board::SetCodecRegister(0x76, 0x1234);
  ASSERT_EQ(Rd(CAR) & CAIP, 0u);    // this reader holds the link
  EXPECT_EQ(Rd(Window(0x76)), 0u);  // stale: no frame has completed yet
  std::optional<int> reads = PollGsr(SDONE, 2000);
  ASSERT_TRUE(reads);
  // Four frames at 48 kHz, at 160 ns a read.
  EXPECT_GE(*reads, static_cast<int>(4 * kFrameNs / 160) - 1);
  EXPECT_LE(*reads, static_cast<int>(4 * kFrameNs / 160) + 2);
  EXPECT_EQ(Rd(GSR) & (RDCS | SDONE), RDCS | SDONE);
  EXPECT_EQ(Rd(CAR) & CAIP, 0u) << "the dummy completion ends the access";
  // The dummy completion's data, whatever the register holds.
  Wr(GSR, RDCS | SDONE);
  EXPECT_EQ(Rd(Window(0x76)), 0xFFFFFFFFu);
  ASSERT_TRUE(PollGsr(SDONE, 2000));
  EXPECT_EQ(READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(Ac97(Window(0x76)))), 0xFFFFu);
  EXPECT_EQ(Rd(GSR) & RDCS, RDCS);
}

INSTANTIATE_TEST_SUITE_P(Codecs, UnansweredReadTest, ::testing::ValuesIn(kUnanswered),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ac97Test, WriteFrameReachesTheCodecWithCdone) {
  ColdStart();
  WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(Ac97(Window(0x76))), 0x6800);
  EXPECT_EQ(board::CodecRegister(0x76), 0u);  // still on its way
  EXPECT_TRUE(PollGsr(CDONE));
  EXPECT_EQ(board::CodecRegister(0x76), 0x6800u);
  Set(Ac97(GSR), CDONE);
  EXPECT_EQ(Rd(GSR) & CDONE, 0u);
}

TEST_F(Ac97Test, FramesDoNotRunBeforeTheLinkStarts) {
  (void)Rd(Window(0x76));
  WRITE_REGISTER_ULONG(Ac97(Window(0x02)), 0);
  EXPECT_FALSE(PollGsr(SDONE | CDONE));
  EXPECT_EQ(board::CodecRegister(0x02), 0x8000u);
}

TEST_F(Ac97Test, CodecRegisterFileKeepsItsReadOnlyRegisters) {
  board::StartAcLink();
  board::SetCodecRegister(0x7C, 0);
  board::SetCodecRegister(0x18, 0x0101);
  EXPECT_NE(board::CodecRegister(0x7C), 0u);
  EXPECT_EQ(board::CodecRegister(0x18), 0x0101u);
  board::SetCodecRegister(0x00, 0);  // any write to 0x00 resets the file
  EXPECT_EQ(board::CodecRegister(0x18), 0x8808u);
}

// ---- CAIP --------------------------------------------------------------------------

// CAR as the developer's manual describes it: a read returns CAIP and sets it,
// the end of a codec access clears it, and so does software writing it 0.
struct CaipCase {
  const char* name;
  enum class Then { Nothing, ReadFrame, WriteFrame, WriteZero, WriteOne } then;
  bool stuck;
  std::uint32_t after;  // CAIP after `then` and ten frames
};

const std::array<CaipCase, 6> kCaipCases{{
    {"StaysTakenWithoutAnAccess", CaipCase::Then::Nothing, false, CAIP},
    {"ReadFrameEndClearsIt", CaipCase::Then::ReadFrame, false, 0},
    {"WriteFrameEndClearsIt", CaipCase::Then::WriteFrame, false, 0},
    {"SoftwareWritesZero", CaipCase::Then::WriteZero, false, 0},
    {"WritingOneLeavesIt", CaipCase::Then::WriteOne, false, CAIP},
    {"StuckStaysWhateverHappens", CaipCase::Then::WriteZero, true, CAIP},
}};

class CaipTest : public Ac97Test, public ::testing::WithParamInterface<CaipCase> {};

TEST_P(CaipTest, ReadOfCarTakesTheLink) {
  const CaipCase& c = GetParam();
  board::StartAcLink();
  board::SetAc97Fault(board::Ac97Fault::CaipStuck, c.stuck);
  EXPECT_EQ(Rd(CAR) & CAIP, c.stuck ? CAIP : 0u);  // free: this reader has it now
  EXPECT_EQ(Rd(CAR) & CAIP, CAIP);                 // taken
  switch (c.then) {
    case CaipCase::Then::Nothing:
      break;
    case CaipCase::Then::ReadFrame:
      (void)Rd(Window(0x76));
      break;
    case CaipCase::Then::WriteFrame:
      Wr(Window(0x76), 0);
      break;
    case CaipCase::Then::WriteZero:
      Wr(CAR, 0);
      break;
    case CaipCase::Then::WriteOne:
      Wr(CAR, CAIP);
      break;
  }
  ceos::Advance(10 * kFrameNs);
  EXPECT_EQ(Rd(CAR) & CAIP, c.after);
}

INSTANTIATE_TEST_SUITE_P(Accesses, CaipTest, ::testing::ValuesIn(kCaipCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ac97Test, WindowAccessAloneDoesNotTakeTheLink) {
  board::StartAcLink();
  (void)Rd(Window(0x76));
  EXPECT_EQ(Rd(CAR) & CAIP, 0u);
}

TEST_F(Ac97Test, CaipStaysWhileTheAccessDoesNotComplete) {
  board::StartAcLink();
  board::SetAc97Fault(board::Ac97Fault::SdoneNeverRises, true);
  (void)Rd(CAR);
  (void)Rd(Window(0x76));
  ceos::Advance(10 * kFrameNs);
  EXPECT_EQ(Rd(CAR) & CAIP, CAIP);
}

// ---- GSR -----------------------------------------------------------------------------

struct GsrCase {
  const char* name;
  std::uint32_t written;
  std::uint32_t left;
};

constexpr std::uint32_t kAllStatus = GSCI | PRIRES | SECRES | RDCS | SDONE | CDONE;

const std::array<GsrCase, 10> kGsrCases{{
    {"NothingWritten", 0, kAllStatus | PCR},
    {"SdoneOnly", SDONE, (kAllStatus & ~SDONE) | PCR},
    {"CdoneOnly", CDONE, (kAllStatus & ~CDONE) | PCR},
    {"RdcsOnly", RDCS, (kAllStatus & ~RDCS) | PCR},
    {"GsciOnly", GSCI, (kAllStatus & ~GSCI) | PCR},
    {"PriresOnly", PRIRES, (kAllStatus & ~PRIRES) | PCR},
    {"SecresOnly", SECRES, (kAllStatus & ~SECRES) | PCR},
    {"EveryBitReadBack", kAllStatus | PCR, PCR},
    {"PcrIsReadOnly", PCR, kAllStatus | PCR},
    {"ReservedBitsDoNothing", 0xFFF0F0FE & ~kAllStatus, kAllStatus | PCR},
}};

class GsrTest : public Ac97Test, public ::testing::WithParamInterface<GsrCase> {};

TEST_P(GsrTest, StatusBitsAreWriteOneToClear) {
  const GsrCase& c = GetParam();
  board::StartAcLink();
  board::SetAc97Fault(board::Ac97Fault::RdcsOnRead, true);
  board::RaiseAc97Status(GSCI | PRIRES | SECRES);
  (void)Rd(Window(0x76));  // unanswered: ends four frames on with RDCS
  ceos::Advance(5 * kFrameNs);
  Wr(Window(0x74), 0);
  ceos::Advance(2 * kFrameNs);
  ASSERT_EQ(Rd(GSR), kAllStatus | PCR);
  board::StartAccessLog();
  Wr(GSR, c.written);
  EXPECT_EQ(Rd(GSR), c.left);
  // The log tells which set bits the write cleared.
  std::vector<board::Access> log = board::AccessLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].cleared, (kAllStatus | PCR) & ~c.left);
  EXPECT_EQ(log[1].cleared, 0u);  // a read clears nothing
}

INSTANTIATE_TEST_SUITE_P(Writes, GsrTest, ::testing::ValuesIn(kGsrCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The other drivers' bits, raised: a read-modify-write meant for SDONE also
// clears them, and the log says whose they were; writing SDONE alone leaves
// them for their owners.
TEST_F(Ac97Test, ReadModifyWriteOfGsrClearsOtherDriversBitsAndTheLogSaysWhose) {
  board::StartAcLink();
  (void)Rd(Window(0x76));
  ceos::Advance(2 * kFrameNs);
  board::RaiseAc97Status(PRIRES | GSCI);
  board::StartAccessLog();
  Wr(GSR, SDONE);  // the owner's write-one-to-clear
  EXPECT_EQ(Rd(GSR) & (PRIRES | GSCI | SDONE), PRIRES | GSCI);
  Set(Ac97(GSR), RDCS);  // read-modify-write: writes PRIRES and GSCI back as 1
  EXPECT_EQ(Rd(GSR) & (PRIRES | GSCI), 0u);
  std::vector<board::Access> writes;
  for (const board::Access& a : board::AccessLog())
    if (a.write) writes.push_back(a);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(board::DescribeCleared(writes[0]), "SDONE (the codec access's)");
  EXPECT_EQ(writes[1].cleared, PRIRES | GSCI);
  EXPECT_EQ(board::DescribeCleared(writes[1]),
            "GSCI (the codec GPIO user's), PRIRES (the audio driver's)");
}

TEST_F(Ac97Test, MisrWriteLogsTheFifoErrorItCleared) {
  board::StartAcLink();
  (void)Rd(MODR);  // empty: FIFOE
  board::StartAccessLog();
  Wr(MISR, FIFOE);
  Wr(MISR, FIFOE);
  std::vector<board::Access> log = board::AccessLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(board::DescribeCleared(log[0]), "FIFOE (the modem FIFO user's)");
  EXPECT_EQ(log[1].cleared, 0u);
}

TEST_F(Ac97Test, OnlyOtherDriversBitsCanBeRaised) {
  board::RaiseAc97Status(SDONE | PRIRES);
  EXPECT_EQ(board::GuestErrors().size(), 1u);
  board::ClearGuestErrors();
  EXPECT_EQ(Rd(GSR), 0u);
}

// ---- faults ------------------------------------------------------------------------

struct FaultCase {
  const char* name;
  board::Ac97Fault fault;
  bool write;             // the access that is made
  std::uint32_t awaited;  // GSR bit that would report its frame
  bool completes;
  std::uint32_t alsoSet;  // GSR bits the completed frame raises besides
};

const std::array<FaultCase, 5> kFaults{{
    {"SdoneNeverRises", board::Ac97Fault::SdoneNeverRises, false, SDONE, false, 0},
    {"CdoneNeverRises", board::Ac97Fault::CdoneNeverRises, true, CDONE, false, 0},
    {"RdcsOnRead", board::Ac97Fault::RdcsOnRead, false, SDONE, true, RDCS},
    {"SdoneFaultLeavesWrites", board::Ac97Fault::SdoneNeverRises, true, CDONE, true, 0},
    {"CdoneFaultLeavesReads", board::Ac97Fault::CdoneNeverRises, false, SDONE, true, 0},
}};

class FaultTest : public Ac97Test, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, FrameCompletesOrNotAsTheFaultSays) {
  const FaultCase& c = GetParam();
  board::StartAcLink();
  board::SetAc97Fault(c.fault, true);
  if (c.write) {
    Wr(Window(0x76), 0x0800);
  } else {
    (void)Rd(Window(0x76));
  }
  EXPECT_EQ(PollGsr(c.awaited, 2000).has_value(), c.completes);
  EXPECT_EQ(Rd(GSR) & (RDCS | SDONE | CDONE), c.completes ? (c.awaited | c.alsoSet) : 0u);
  if (c.write) {
    EXPECT_EQ(board::CodecRegister(0x76), c.completes ? 0x0800u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ac97Test, FaultsAreOffAfterReset) {
  board::SetAc97Fault(board::Ac97Fault::CaipStuck, true);
  board::Reset();
  EXPECT_EQ(Rd(CAR), 0u);
}

// ---- modem-in FIFO and the ADC -------------------------------------------------------

struct AdcCase {
  const char* name;
  bool linkStarted;
  std::uint16_t reg76;
  bool gpio73Output;
  bool gpio73High;
  bool words;
};

const std::array<AdcCase, 7> kAdcCases{{
    {"SlotModeWithTheLineLow", true, 0x6800, true, false, true},
    {"OtherBitsOfTheRegisterDoNotMatter", true, 0x68FF, true, false, true},
    {"AdcBitMissing", true, 0x6000, true, false, false},
    {"SlotModeBitMissing", true, 0x4800, true, false, false},
    {"LineHigh", true, 0x6800, true, true, false},
    {"LineNotAnOutput", true, 0x6800, false, false, false},
    {"LinkNotStarted", false, 0x6800, true, false, false},
}};

class AdcTest : public Ac97Test, public ::testing::WithParamInterface<AdcCase> {};

TEST_P(AdcTest, FifoFillsOnlyWhileTheAdcRunsInSlotModeAndTheLineIsLow) {
  const AdcCase& c = GetParam();
  if (c.linkStarted) board::StartAcLink();
  board::SetCodecRegister(0x76, c.reg76);
  if (c.gpio73Output) Set(Gpio(GPDR2), GPIO73);
  Drive(Gpio(c.gpio73High ? GPSR2 : GPCR2), GPIO73);
  board::SetInputPin(73, false);  // what the pin shows while it is an input
  ceos::Advance(1000000);
  EXPECT_EQ(board::ModemFifoDepth(), c.words ? 16u : 0u);
  if (c.words) {
    EXPECT_EQ(Rd(MODR), board::AdcWord(584));
  }
}

INSTANTIATE_TEST_SUITE_P(Conditions, AdcTest, ::testing::ValuesIn(kAdcCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ac97Test, OneWordPerFrame) {
  board::StartAcLink();
  board::SetCodecRegister(0x76, 0x6800);
  Gpio73Low();
  std::uint64_t pushed = board::AdcFramesPushed();
  ceos::Advance(10 * kFrameNs);
  EXPECT_NEAR(static_cast<double>(board::AdcFramesPushed() - pushed), 10.0, 1.0);
}

// The count of words pushed, asked right after every change of the ADC's
// conditions (as the simulator asks after every poll): each change shows.
TEST_F(Ac97Test, TheCountOfWordsFollowsEachChangeOfTheAdcsConditions) {
  board::StartAcLink();
  Gpio73Low();
  auto drain = [] {  // a full FIFO takes no more words
    while (board::ModemFifoDepth() > 0) (void)Rd(MODR);
  };
  auto framesOver = [](unsigned frames) {
    const std::uint64_t before = board::AdcFramesPushed();
    ceos::Advance(frames * kFrameNs);
    return board::AdcFramesPushed() - before;
  };
  EXPECT_EQ(framesOver(10), 0u) << "not in slot mode";
  board::SetCodecRegister(0x76, 0x6800);
  EXPECT_NEAR(static_cast<double>(framesOver(10)), 10.0, 1.0) << "slot mode set by the board";
  Gpio73High();
  EXPECT_EQ(framesOver(10), 0u) << "the line high";
  drain();
  Gpio73Low();
  EXPECT_NEAR(static_cast<double>(framesOver(10)), 10.0, 1.0) << "the line low again";
  board::SetCodecRegister(0x76, 0);
  EXPECT_EQ(framesOver(10), 0u) << "slot mode cleared";
  drain();
  Wr(Window(0x76), 0x6800);  // a write frame sets slot mode when it completes
  EXPECT_NEAR(static_cast<double>(framesOver(10)), 9.0, 1.0) << "slot mode written by a frame";
}

TEST_F(Ac97Test, FramesBeforeTheLineChangeCountAndNoneAfter) {
  board::StartAcLink();
  board::SetCodecRegister(0x76, 0x6800);
  Gpio73Low();
  ceos::Advance(5 * kFrameNs);
  Gpio73High();
  unsigned depth = board::ModemFifoDepth();
  EXPECT_GE(depth, 4u);
  EXPECT_LE(depth, 6u);
  ceos::Advance(50 * kFrameNs);
  EXPECT_EQ(board::ModemFifoDepth(), depth);
}

TEST_F(Ac97Test, ReadingTheEmptyFifoReturnsTheLastWordAndSetsFifoe) {
  board::StartAcLink();
  board::SetAdcSequence({board::AdcWord(100), board::AdcWord(200)});
  board::SetCodecRegister(0x76, 0x6800);
  Gpio73Low();
  ceos::Advance(1000000);
  Gpio73High();                        // no more words while the FIFO drains
  EXPECT_EQ(Rd(MISR) & FIFOE, FIFOE);  // 48 frames met a FIFO of 16: overrun
  Set(Ac97(MISR), FIFOE);
  EXPECT_EQ(Rd(MISR) & FIFOE, 0u);
  std::vector<std::uint32_t> words;
  for (int i = 0; i < 16; ++i) words.push_back(Rd(MODR));
  EXPECT_EQ(words[0], board::AdcWord(100));
  EXPECT_EQ(words[15], board::AdcWord(200));
  EXPECT_EQ(Rd(MISR) & FIFOE, 0u);
  EXPECT_EQ(Rd(MODR), board::AdcWord(200));
  EXPECT_EQ(Rd(MISR) & FIFOE, FIFOE);
}

TEST_F(Ac97Test, SequenceIsDeliveredInOrderWhateverTheReadersPace) {
  board::StartAcLink();
  board::SetAdcSequence({board::AdcWord(1), 0x0000, board::AdcWord(3)});
  board::SetCodecRegister(0x76, 0x6800);
  Gpio73Low();
  std::vector<std::uint32_t> words;
  for (int i = 0; i < 5; ++i) {
    ceos::Advance(3000000);  // far longer than the FIFO holds
    words.push_back(Rd(MODR));
  }
  EXPECT_THAT(words, ElementsAre(board::AdcWord(1), 0u, board::AdcWord(3), board::AdcWord(3),
                                 board::AdcWord(3)));
}

TEST_F(Ac97Test, FunctionSourceSeesFramesSinceTheAdcWasSwitchedOn) {
  board::StartAcLink();
  board::SetAdcSource([](std::uint64_t frame) { return static_cast<std::uint16_t>(frame); });
  board::SetCodecRegister(0x76, 0x6800);
  Gpio73Low();
  ceos::Advance(4 * kFrameNs);
  std::vector<std::uint32_t> words;
  while (board::ModemFifoDepth() > 0) words.push_back(Rd(MODR));
  ASSERT_GE(words.size(), 3u);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 1u);
  EXPECT_EQ(words[2], 2u);
}

TEST_F(Ac97Test, ADayWithTheAdcOnKeepsSixteenWords) {
  board::StartAcLink();
  board::SetCodecRegister(0x76, 0x6800);
  Gpio73Low();
  ceos::Advance(86400ull * 1000000000ull);
  EXPECT_EQ(board::ModemFifoDepth(), 16u);
  EXPECT_EQ(board::AdcFramesPushed(), 16u);
}

}  // namespace
