// Backup-cell sampling through the codec model: the reading's scale, when a
// sampling happens, what it leaves behind, and how it ends when samples stop
// coming or the modem FIFO is kept by another driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <initializer_list>
#include <vector>

#include "aclink/aclink.h"
#include "platform/driver_globals.h"
#include "voltmon_harness.h"

namespace voltmon_test {
namespace {

using SamplingTest = VoltmonTest;

struct ReadingCase {
  const char* name;
  unsigned reading;
  BYTE percent;
  BYTE flag;
};

class BackupReadingTest : public VoltmonTest, public ::testing::WithParamInterface<ReadingCase> {};

TEST_P(BackupReadingTest, SampledReadingGivesPercentAndFlag) {
  const ReadingCase& c = GetParam();
  board::SetAdcConstant(c.reading);
  BootWarm();
  const SYSTEM_POWER_STATUS_EX2 r = driver_->RefreshThroughSampling();
  EXPECT_EQ(r.BackupBatteryLifePercent, c.percent);
  EXPECT_EQ(r.BackupBatteryFlag, c.flag);
  // The stored reading serves the evaluations in between.
  const SYSTEM_POWER_STATUS_EX2 next = driver_->Refresh();
  EXPECT_EQ(next.BackupBatteryLifePercent, c.percent);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, BackupReadingTest,
    ::testing::Values(ReadingCase{"Below503", 300, 1, 4}, ReadingCase{"At503", 503, 1, 4},
                      ReadingCase{"At526", 526, 29, 4}, ReadingCase{"At527", 527, 30, 2},
                      ReadingCase{"At538", 538, 44, 2}, ReadingCase{"At539", 539, 45, 1},
                      ReadingCase{"At584", 584, 101, 1}, ReadingCase{"At113Accepted", 113, 1, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SamplingTest, FirstSamplingInThe101stCompleteEvaluationAndEvery101st) {
  board::SetAdcConstant(503);
  BootWarm();
  for (int i = 1; i <= 100; ++i) {
    ASSERT_EQ(driver_->Refresh().BackupBatteryLifePercent, 101) << "evaluation " << i;
  }
  EXPECT_EQ(board::AdcFramesPushed(), 0u);
  EXPECT_EQ(driver_->Refresh().BackupBatteryLifePercent, 1) << "the 101st samples";

  board::SetAdcConstant(584);
  for (int i = 1; i <= 100; ++i) ASSERT_EQ(driver_->Refresh().BackupBatteryLifePercent, 1) << i;
  EXPECT_EQ(driver_->Refresh().BackupBatteryLifePercent, 101) << "the 202nd samples again";
}

struct SuppressBackupCase {
  const char* name;
  unsigned reading;
  bool ac;
  BYTE suppress;
  BYTE percent;
  BYTE flag;  // after the initial reading's flag 1
};

class SuppressBackupTest : public VoltmonTest,
                           public ::testing::WithParamInterface<SuppressBackupCase> {};

TEST_P(SuppressBackupTest, LowBackupRangeLeavesTheFlagUnwritten) {
  const SuppressBackupCase& c = GetParam();
  pins_.ac = c.ac;
  ApplyPins(pins_);
  board::SetPageByte(DG_SUPPRESS_LOW_FLAG, c.suppress);
  board::SetAdcConstant(c.reading);
  BootWarm();
  ASSERT_EQ(driver_->Refresh().BackupBatteryFlag, BATTERY_FLAG_HIGH);
  const SYSTEM_POWER_STATUS_EX2 r = driver_->RefreshThroughSampling();
  EXPECT_EQ(r.BackupBatteryLifePercent, c.percent);
  EXPECT_EQ(r.BackupBatteryFlag, c.flag);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SuppressBackupTest,
    ::testing::Values(SuppressBackupCase{"At527SuppressedOnBattery", 527, false, 1, 30, 1},
                      SuppressBackupCase{"At538SuppressedOnAc", 538, true, 1, 44, 1},
                      SuppressBackupCase{"At530SuppressedOnAc", 530, true, 1, 34, 1},
                      SuppressBackupCase{"At527NotSuppressed", 527, false, 0, 30, 2},
                      SuppressBackupCase{"At538NotSuppressedOnAc", 538, true, 0, 44, 2},
                      SuppressBackupCase{"At526SuppressedIsCritical", 526, false, 1, 29, 4},
                      SuppressBackupCase{"At539SuppressedIsHigh", 539, true, 1, 45, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- which words count ------------------------------------------------------------

std::vector<std::uint16_t> Repeat(std::uint16_t word, int n) {
  return std::vector<std::uint16_t>(static_cast<std::size_t>(n), word);
}
std::vector<std::uint16_t> Join(std::initializer_list<std::vector<std::uint16_t>> parts) {
  std::vector<std::uint16_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::uint16_t W(unsigned value) { return board::AdcWord(value); }

// After each 3 ms pace the FIFO is full, and a frame that finds it full sets
// FIFOE as a read of the empty FIFO does: one that arrives between the clear
// of FIFOE and the word's read condemns that good word, and the loop reads
// the next one.  Whether that happens in a turn depends on the frames' phase
// against the turn (in some fifth of the phases it does, once).  So each case
// runs at phases across a whole frame, its decisive word comes twice and is
// followed by one that would decide otherwise: the turns with such a
// coincidence and those without must end alike, each reading no further than
// it needs, and both kinds must occur among the phases.
struct SequenceCase {
  const char* name;
  std::vector<std::uint16_t> words;  // the last one repeats
  unsigned reads;                    // FIFO reads of a turn with no word condemned
  BYTE percent;                      // 101: the reading stayed 584
};

class SampleSequenceTest : public VoltmonTest, public ::testing::WithParamInterface<SequenceCase> {
 protected:
  static constexpr std::uint64_t kFrameNs = 20833;  // 1/48000 s
  static constexpr int kPhases = 24;
};

TEST_P(SampleSequenceTest, OnlyThe25thAcceptedValueDecides) {
  const SequenceCase& c = GetParam();
  bool condemned = false, clean = false;
  for (int phase = 0; phase < kPhases; ++phase) {
    SCOPED_TRACE(phase);
    if (phase > 0) {  // a fresh device for each phase
      TearDown();
      SetUp();
      ASSERT_FALSE(HasFatalFailure()) << "the fixture did not set up again";
    }
    board::SetAdcSequence(c.words);
    BootWarm();
    for (int i = 0; i < 100; ++i) driver_->Refresh();
    ceos::Advance(kFrameNs * static_cast<std::uint64_t>(phase) / kPhases);
    const std::uint64_t start = ceos::NowNs();
    board::StartAccessLog();
    EXPECT_EQ(driver_->Refresh().BackupBatteryLifePercent, c.percent);
    board::StopAccessLog();
    // Untagged and rejected words never add a pause of their own beyond the
    // rejected ones' 3 ms pace; untagged words add none.
    EXPECT_LE(ceos::NowNs() - start, 10 * kMs + 26 * DelayNs(3) + 5 * kMs);
    unsigned reads = 0;
    for (const board::Access& a : BlockLog("ac97")) reads += !a.write && a.offset == AC97_MODR;
    EXPECT_TRUE(reads == c.reads || reads == c.reads + 1) << reads << " FIFO reads";
    (reads == c.reads ? clean : condemned) = true;
  }
  EXPECT_TRUE(clean) << "no phase without a condemned word";
  EXPECT_TRUE(condemned) << "no phase with a condemned word";
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, SampleSequenceTest,
    ::testing::Values(
        SequenceCase{"Last585KeepsOldReading",
                     Join({Repeat(W(520), 24), Repeat(W(585), 2), {W(530)}}), 25, 101},
        SequenceCase{"Last520Decides", Join({Repeat(W(600), 24), Repeat(W(520), 2), {W(1000)}}), 25,
                     21},
        SequenceCase{"Value112Rejected",
                     Join({Repeat(W(530), 24), {W(112)}, Repeat(W(520), 2), {W(1000)}}), 26, 21},
        SequenceCase{"Value1281Rejected",
                     Join({Repeat(W(530), 24), {W(1281)}, Repeat(W(520), 2), {W(1000)}}), 26, 21},
        SequenceCase{"Value113Accepted", Join({Repeat(W(530), 24), Repeat(W(113), 2), {W(520)}}),
                     25, 1},
        SequenceCase{"Value1280Accepted", Join({Repeat(W(530), 24), Repeat(W(1280), 2), {W(520)}}),
                     25, 101},
        SequenceCase{"UntaggedWordsSkippedUncounted",
                     Join({Repeat(0x0000, 5),
                           Repeat(W(530), 12),
                           Repeat(0x1208, 7),
                           Repeat(W(530), 12),
                           Repeat(0x8FFF, 3),
                           Repeat(W(520), 2),
                           {W(1000)}}),
                     40, 21},
        SequenceCase{"Bit12IsNoPartOfTheValue", Repeat(0x7000 | 520, 25), 25, 21},
        SequenceCase{"EitherTagBitCounts",
                     Join({Repeat(0x2000 | 530, 12),
                           Repeat(0x4000 | 530, 12),
                           Repeat(0xE000 | 520, 2),
                           {W(1000)}}),
                     25, 21}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- what a sampling leaves behind ---------------------------------------------

TEST_F(SamplingTest, Gpio73HighAndRegister76RestoredAfterwards) {
  board::SetCodecRegister(0x76, 0x0123);
  board::SetAdcConstant(520);
  BootWarm();
  ASSERT_FALSE(board::PinLevel(73)) << "low from the initialisation";
  driver_->RefreshThroughSampling();
  EXPECT_GT(board::AdcFramesPushed(), 0u) << "the ADC ran";
  EXPECT_TRUE(board::PinIsOutput(73));
  EXPECT_TRUE(board::PinLevel(73));
  EXPECT_EQ(board::CodecRegister(0x76), 0x0123);
}

TEST_F(SamplingTest, SlotModeIsOredIntoRegister76ForTheSampling) {
  board::SetCodecRegister(0x76, 0x0101);
  BootWarm();
  board::StartAccessLog();
  driver_->RefreshThroughSampling();
  std::vector<std::uint32_t> stores;
  for (const auto& a : BlockLog("ac97"))
    if (a.write && a.offset == 0x2EC) stores.push_back(a.value);
  EXPECT_THAT(stores, ::testing::ElementsAre(0x6901u, 0x0101u));
}

// Register 0x76 is the codec's, shared with the platform's other codec
// drivers: when the sampling cannot read it, it writes nothing there (a value
// nobody wrote would stay behind), samples nothing and keeps the stored
// reading; the next turn tries again.
enum class SaveFailure { kLinkHeld, kCodecAnswersNoRead, kReadNeverCompletes, kNoClient };

struct SaveFailureCase {
  const char* name;
  SaveFailure failure;
};

[[maybe_unused]] void PrintTo(const SaveFailureCase& c, std::ostream* os) { *os << c.name; }

class FailedSaveTest : public VoltmonTest, public ::testing::WithParamInterface<SaveFailureCase> {};

TEST_P(FailedSaveTest, TheTurnTouchesNothingAndKeepsTheReading) {
  board::SetCodecRegister(0x76, 0x0123);
  board::SetAdcConstant(503);
  BootWarm();
  ASSERT_EQ(driver_->RefreshThroughSampling().BackupBatteryLifePercent, 1);
  ASSERT_TRUE(board::PinLevel(73));
  board::SetAdcConstant(584);
  for (int i = 0; i < 100; ++i) driver_->Refresh();

  std::unique_ptr<drivers::MutexHolder> link;
  switch (GetParam().failure) {
    case SaveFailure::kLinkHeld:
      // Past the read's 50 ms, and released before a restore at the end of
      // a sampling would come.
      link = drivers::AcLinkControlHolder();
      ASSERT_TRUE(link->Hold(120));
      break;
    case SaveFailure::kCodecAnswersNoRead:
      board::SetAc97Fault(board::Ac97Fault::RdcsOnRead, true);
      break;
    case SaveFailure::kReadNeverCompletes:
      board::SetAc97Fault(board::Ac97Fault::SdoneNeverRises, true);
      break;
    case SaveFailure::kNoClient:
      touch_->Detach();
      break;
  }
  board::StartAccessLog();
  EXPECT_EQ(driver_->Refresh().BackupBatteryLifePercent, 1) << "the stored reading is kept";
  if (link) link->Join();
  board::StopAccessLog();
  EXPECT_EQ(board::CodecRegister(0x76), 0x0123);
  for (const auto& a : board::AccessLog()) {
    EXPECT_FALSE(a.block == "ac97" && a.write && a.offset == 0x2EC) << "register 0x76 written";
    EXPECT_FALSE(a.block == "ac97" && a.offset == AC97_MODR) << "the FIFO was read";
    EXPECT_FALSE(a.block == "gpio" && a.write && (a.offset == 0x20 || a.offset == 0x2C))
        << "GPIO73 driven";
  }
  EXPECT_TRUE(board::PinLevel(73));

  // The fault gone, the next turn samples.
  board::SetAc97Fault(board::Ac97Fault::RdcsOnRead, false);
  board::SetAc97Fault(board::Ac97Fault::SdoneNeverRises, false);
  if (GetParam().failure == SaveFailure::kNoClient) touch_->Attach();
  EXPECT_EQ(driver_->RefreshThroughSampling().BackupBatteryLifePercent, 101);
  EXPECT_EQ(board::CodecRegister(0x76), 0x0123);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedSaveTest,
    ::testing::Values(SaveFailureCase{"LinkHeldByAnotherDriver", SaveFailure::kLinkHeld},
                      SaveFailureCase{"CodecAnswersNoRead", SaveFailure::kCodecAnswersNoRead},
                      SaveFailureCase{"ReadNeverCompletes", SaveFailure::kReadNeverCompletes},
                      SaveFailureCase{"NoClientAttached", SaveFailure::kNoClient}),
    [](const auto& info) { return std::string(info.param.name); });

// A set FIFOE is cleared right before the next word is read, with no other
// access between (not even of the OS timer, whose polls take virtual time): a
// frame that finds the full FIFO after a pace sets FIFOE too, and one that
// came between the clear and the read would condemn a good word.
// A set FIFOE is cleared right before the next word is read, with no other
// access between (not even of the OS timer, whose polls take virtual time): a
// frame that finds the full FIFO after a pace sets FIFOE too, and one that
// came between the clear and the read would condemn a good word.
TEST_F(SamplingTest, DebugTimeline) {
  board::SetAdcConstant(530);
  BootWarm();
  board::StartAccessLog(true);
  driver_->RefreshThroughSampling();
  board::StopAccessLog();
  std::uint64_t prev = 0;
  int oscr = 0;
  for (const auto& a : board::AccessLog()) {
    if (a.block == "ost") {
      ++oscr;
      continue;
    }
    if (a.block == "ac97" && (a.offset == AC97_MODR || a.offset == AC97_MISR))
      std::printf("%llu +%llu %s %x %c %x (oscr %d)\n", (unsigned long long)a.atNs,
                  (unsigned long long)(a.atNs - prev), std::string(a.block).c_str(), a.offset,
                  a.write ? 'W' : 'R', a.value, oscr);
    prev = a.atNs;
    oscr = 0;
  }
}

TEST_F(SamplingTest, FifoErrorIsClearedRightBeforeTheNextRead) {
  // Untagged words are polled without a pause, so the FIFO runs dry.
  board::SetAdcSource([](std::uint64_t frame) -> std::uint16_t {
    return frame % 64 == 63 ? board::AdcWord(520) : 0;
  });
  BootWarm();
  board::StartAccessLog(/*includeOscr=*/true);
  driver_->RefreshThroughSampling();
  board::StopAccessLog();
  const auto log = board::AccessLog();
  const auto isAc97 = [&](std::size_t i, std::uint32_t offset) {
    return log[i].block == "ac97" && log[i].offset == offset;
  };
  std::size_t errors = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (!isAc97(i, AC97_MISR) || log[i].write || (log[i].value & 0x10) == 0) continue;
    ++errors;
    std::size_t read = i + 1;
    while (read < log.size() && !isAc97(read, AC97_MODR)) ++read;
    if (read == log.size()) break;  // the sampling ended on that error
    SCOPED_TRACE(testing::Message() << "the word read at access " << read);
    const board::Access& clear = log[read - 1];
    EXPECT_TRUE(isAc97(read - 1, AC97_MISR) && clear.write && clear.value == 0x10u)
        << "access " << read - 1 << " is to " << clear.block << " +0x" << std::hex << clear.offset;
  }
  EXPECT_GT(errors, 0u);
}

// ---- bounds ---------------------------------------------------------------------

struct BoundCase {
  const char* name;
  std::function<std::uint16_t(std::uint64_t)> source;
  bool clientAttached;  // without one, the read of register 0x76 fails
  std::uint64_t atMostNs;
};

class SamplingBoundTest : public VoltmonTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(SamplingBoundTest, EndsWithinTheBoundAndStoresNothing) {
  const BoundCase& c = GetParam();
  board::SetCodecRegister(0x76, 0x0011);
  board::SetAdcSource(c.source);
  if (!c.clientAttached) touch_->Detach();
  BootWarm();
  for (int i = 0; i < 100; ++i) driver_->Refresh();
  const std::uint64_t start = ceos::NowNs();
  const SYSTEM_POWER_STATUS_EX2 r = driver_->Refresh();
  const std::uint64_t took = ceos::NowNs() - start;
  EXPECT_LE(took, c.atMostNs);
  EXPECT_EQ(r.BackupBatteryLifePercent, 101) << "the reading stays 584";
  EXPECT_EQ(board::CodecRegister(0x76), 0x0011);
  // A sampling ends with GPIO73 high; a turn whose read failed never drove
  // it, and it is still low from the initialisation.
  EXPECT_EQ(board::PinLevel(73), c.clientAttached);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SamplingBoundTest,
    ::testing::Values(BoundCase{"SilentFifo", [](std::uint64_t) -> std::uint16_t { return 0; },
                                true, 100 * kMs},
                      // The read of register 0x76 gives 5: the turn ends there.
                      BoundCase{"NoClientAttachedNothingSampled",
                                [](std::uint64_t) -> std::uint16_t { return board::AdcWord(520); },
                                false, 1 * kMs},
                      // 35 rejected samples, each paced by 3 ms, after the 10 ms settling.
                      BoundCase{"AllRejected",
                                [](std::uint64_t) -> std::uint16_t { return board::AdcWord(1500); },
                                true, 10 * kMs + 35 * DelayNs(3) + 5 * kMs}),
    [](const auto& info) { return std::string(info.param.name); });

// The stored reading's ceiling, seen from a stored reading below it.
struct CeilingCase {
  const char* name;
  unsigned reading;
  BYTE percent;  // after a first sampling of 503 (percent 1)
};

[[maybe_unused]] void PrintTo(const CeilingCase& c, std::ostream* os) { *os << c.name; }

class CeilingTest : public VoltmonTest, public ::testing::WithParamInterface<CeilingCase> {};

TEST_P(CeilingTest, OnlyReadingsUpTo584AreStored) {
  board::SetAdcConstant(503);
  BootWarm();
  ASSERT_EQ(driver_->RefreshThroughSampling().BackupBatteryLifePercent, 1);
  board::SetAdcConstant(GetParam().reading);
  EXPECT_EQ(driver_->RefreshThroughSampling().BackupBatteryLifePercent, GetParam().percent);
}

INSTANTIATE_TEST_SUITE_P(Readings, CeilingTest,
                         ::testing::Values(CeilingCase{"At584Stored", 584, 101},
                                           CeilingCase{"At585NotStored", 585, 1},
                                           CeilingCase{"At1280NotStored", 1280, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A codec may deliver its conversions sparsely among untagged frames; the
// silent stretch between them is bounded by time, not by a count of reads.
struct PacedCase {
  const char* name;
  unsigned framesPerTaggedWord;  // 48 frames a millisecond
};

[[maybe_unused]] void PrintTo(const PacedCase& c, std::ostream* os) { *os << c.name; }

class PacedSourceTest : public VoltmonTest, public ::testing::WithParamInterface<PacedCase> {};

TEST_P(PacedSourceTest, SparseTaggedWordsStillCompleteASampling) {
  const unsigned every = GetParam().framesPerTaggedWord;
  board::SetAdcSource([every](std::uint64_t frame) -> std::uint16_t {
    return frame % every == every - 1 ? board::AdcWord(520) : 0;
  });
  BootWarm();
  EXPECT_EQ(driver_->RefreshThroughSampling().BackupBatteryLifePercent, 21);
}

INSTANTIATE_TEST_SUITE_P(Paces, PacedSourceTest,
                         ::testing::Values(PacedCase{"Every2500us", 120},
                                           PacedCase{"Every10ms", 480},
                                           PacedCase{"Every40ms", 1920}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without the OS timer (its block cannot be mapped) the delays return at once
// and the silent stretch is bounded by a count of reads, 4096, counted afresh
// after every word.  A codec that sends a tagged word every few frames still
// completes a sampling; a silent FIFO ends it within a few milliseconds.
enum class TimerTrouble { kNeverMaps, kFailsAtTheStartThenWorks };

struct TimerlessCase {
  const char* name;
  TimerTrouble trouble;
  unsigned framesPerTaggedWord;  // 0: no tagged word at all
  BYTE percent;                  // 21: sampled 520; 101: nothing stored
};

[[maybe_unused]] void PrintTo(const TimerlessCase& c, std::ostream* os) { *os << c.name; }

class TimerlessSamplingTest : public VoltmonTest,
                              public ::testing::WithParamInterface<TimerlessCase> {};

TEST_P(TimerlessSamplingTest, SilenceIsCountedInReads) {
  const TimerlessCase& c = GetParam();
  const unsigned every = c.framesPerTaggedWord;
  board::SetAdcSource([every](std::uint64_t frame) -> std::uint16_t {
    return every != 0 && frame % every == every - 1 ? board::AdcWord(520) : 0;
  });
  BootWarm();
  for (int i = 0; i < 100; ++i) driver_->Refresh();
  // A counter far from its start: a silent stretch measured from a start
  // that was never read would look endless.
  board::SetOscr(0x80000000u);
  // Every view but the timer's exists by now: the sampling's first look at
  // the timer is the first mapping of its block.
  if (c.trouble == TimerTrouble::kNeverMaps)
    ceos::FailAlways("VirtualCopy");
  else
    ceos::FailNth("VirtualCopy", 1);
  const std::uint64_t start = ceos::NowNs();
  EXPECT_EQ(driver_->Refresh().BackupBatteryLifePercent, c.percent);
  ceos::ClearFaults();
  if (every == 0) {
    // 4096 reads of the empty FIFO, each with its FIFOE check and clear.
    EXPECT_LE(ceos::NowNs() - start, 10 * kMs + 5 * kMs) << "the silence was not bounded";
  }
  EXPECT_TRUE(board::PinLevel(73));
}

INSTANTIATE_TEST_SUITE_P(Sources, TimerlessSamplingTest,
                         ::testing::Values(
                             // A word every frame: some 40 silent reads between words.
                             TimerlessCase{"EveryFrame", TimerTrouble::kNeverMaps, 1, 21},
                             // Some 340 silent reads between words, 8500 over the sampling.
                             TimerlessCase{"Every8thFrame", TimerTrouble::kNeverMaps, 8, 21},
                             TimerlessCase{"SilentFifo", TimerTrouble::kNeverMaps, 0, 101},
                             // The count stands in for the whole sampling, though the paces find
                             // the timer later.
                             TimerlessCase{"TimerFailsAtTheStartThenWorks",
                                           TimerTrouble::kFailsAtTheStartThenWorks, 8, 21}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SamplingTest, WordsReadFromTheEmptyFifoAreNoReading) {
  // A first load samples 520: the FIFO's last word is a tagged 520.
  board::SetAdcConstant(520);
  BootWarm();
  ASSERT_EQ(driver_->RefreshThroughSampling().BackupBatteryLifePercent, 21);
  driver_.reset();

  // With the slot-mode write lost on the link the ADC stays off, and every
  // read of the empty FIFO returns that old word again, with FIFOE set.
  board::SetAc97Fault(board::Ac97Fault::CdoneNeverRises, true);
  BootWarm();
  for (int i = 0; i < 100; ++i) driver_->Refresh();
  const std::uint64_t start = ceos::NowNs();
  EXPECT_EQ(driver_->Refresh().BackupBatteryLifePercent, 101)
      << "stale copies of the last word were taken for a reading";
  // The 16 words the FIFO still held are real conversions and are paced;
  // after them the FIFO stays silent, which ends the sampling.  The two
  // writes of register 0x76 each wait out their bound of 100,002 reads.
  const std::uint64_t writes = 2 * 100002 * 160;
  EXPECT_LE(ceos::NowNs() - start, 10 * kMs + writes + 16 * DelayNs(3) + DelayNs(50) + 5 * kMs)
      << "a silent FIFO ends the sampling";
}

// At least 85 ms as the driver asks for them (10 ms of settling, 25 paces of
// 3 ms): 91.4 ms at the device's timer rate.
TEST_F(SamplingTest, HealthyTurnTakesTheSettlingAnd25Paces) {
  board::SetAdcConstant(520);
  BootWarm();
  for (int i = 0; i < 100; ++i) driver_->Refresh();
  const std::uint64_t start = ceos::NowNs();
  EXPECT_EQ(driver_->Refresh().BackupBatteryLifePercent, 21);
  const std::uint64_t took = ceos::NowNs() - start;
  EXPECT_GE(took, 10 * kMs + 25 * DelayNs(3));
  EXPECT_LE(took, 10 * kMs + 25 * DelayNs(3) + 5 * kMs);
}

// ---- the modem FIFO kept by another driver -----------------------------------------

TEST_F(SamplingTest, ModemFifoKeptPast3sSkipsTheTurnAndWaitsForTheNextRound) {
  board::SetAdcConstant(503);
  BootWarm();
  for (int i = 0; i < 100; ++i) driver_->Refresh();
  auto modem = drivers::ModemFifoHolder();
  ASSERT_TRUE(modem->Hold(5000));
  const std::uint64_t start = ceos::NowNs();
  EXPECT_EQ(driver_->Refresh().BackupBatteryLifePercent, 101) << "no sampling";
  const std::uint64_t waited = ceos::NowNs() - start;
  EXPECT_GE(waited, 3000 * kMs);
  EXPECT_LT(waited, 3001 * kMs);
  EXPECT_EQ(board::AdcFramesPushed(), 0u);
  modem->Join();

  // The next evaluations do not try again and so do not wait.
  const std::uint64_t after = ceos::NowNs();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(driver_->Refresh().BackupBatteryLifePercent, 101) << i;
  }
  EXPECT_LT(ceos::NowNs() - after, 10 * kMs) << "no 3 s waits";
  EXPECT_EQ(driver_->Refresh().BackupBatteryLifePercent, 1) << "a new round samples";
}

TEST_F(SamplingTest, ModemFifoReleasedWithinTheWaitIsSampledAtThatTime) {
  board::SetAdcConstant(503);
  BootWarm();
  for (int i = 0; i < 100; ++i) driver_->Refresh();
  auto modem = drivers::ModemFifoHolder();
  ASSERT_TRUE(modem->Hold(700));
  EXPECT_EQ(driver_->Refresh().BackupBatteryLifePercent, 1);
  modem->Join();
  EXPECT_GE(board::AdcFramesPushed(), 1u);
}

TEST_F(SamplingTest, MissingModemMutexIsCreatedAtTheSamplingTurn) {
  // Init's refresh opens "ACLINK_CONTROL" first, then "MODEMFIFO_CONTROL".
  ceos::FailNth("CreateMutexW", 2);
  board::SetAdcConstant(503);
  BootWarm();
  EXPECT_EQ(driver_->RefreshThroughSampling().BackupBatteryLifePercent, 1);
}

// ---- transient trouble in the start-up and with the modem FIFO's mutex ------------

// One failure of an OS service in the lazy start-up (the first refresh, inside
// Init).  Whatever failed is tried again, at the latest at the sampling turn,
// so the first sampling still measures; the link the touch panel started is
// never cold-reset.
struct StartFaultCase {
  const char* name;
  const char* service;
  unsigned nth;           // counted from the driver's load
  unsigned lateBy;        // a failed first refresh is no warm-up call: the turn comes later
  bool persists = false;  // the nth call and every one after it fail
};

[[maybe_unused]] void PrintTo(const StartFaultCase& c, std::ostream* os) { *os << c.name; }

class StartFaultTest : public VoltmonTest, public ::testing::WithParamInterface<StartFaultCase> {};

TEST_P(StartFaultTest, FirstSamplingStillMeasures) {
  const StartFaultCase& c = GetParam();
  board::SetAdcConstant(503);
  board::StartAccessLog();
  if (c.persists)
    ceos::FailNext(c.service, 1000000, c.nth - 1);
  else
    ceos::FailNth(c.service, c.nth);
  BootWarm();
  for (int i = 0; i < 100; ++i) driver_->Refresh();
  const std::size_t accesses = BlockLog("ac97").size();
  const std::uint64_t waits = ceos::CallCount("WaitForSingleObject");
  SYSTEM_POWER_STATUS_EX2 turn = driver_->Refresh();
  for (unsigned i = 0; i < c.lateBy; ++i) turn = driver_->Refresh();
  if (c.persists) {
    // The link never started: the turn takes no mutex and reaches no codec.
    EXPECT_EQ(turn.BackupBatteryLifePercent, 101);
    EXPECT_EQ(ceos::CallCount("WaitForSingleObject"), waits) << "the turn ran";
    EXPECT_EQ(BlockLog("ac97").size(), accesses);
    return;
  }
  EXPECT_EQ(turn.BackupBatteryLifePercent, 1);
  for (const auto& a : BlockLog("ac97")) {
    EXPECT_FALSE(a.write && a.offset == AC97_GCR) << "the running link was cold-reset";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Services, StartFaultTest,
    ::testing::Values(StartFaultCase{"GpioViewAlloc", "VirtualAlloc", 1, 1},
                      StartFaultCase{"Ac97ViewAlloc", "VirtualAlloc", 2, 1},
                      StartFaultCase{"LinkAc97ViewAlloc", "VirtualAlloc", 3, 0},
                      StartFaultCase{"LinkPageViewAlloc", "VirtualAlloc", 4, 0},
                      StartFaultCase{"LinkAc97ViewCopy", "VirtualCopy", 3, 0},
                      StartFaultCase{"LinkPageViewCopy", "VirtualCopy", 4, 0},
                      StartFaultCase{"AcLinkControlMutex", "CreateMutexW", 1, 0},
                      StartFaultCase{"ModemFifoMutex", "CreateMutexW", 2, 0},
                      // The link's view of the controller can never be made.
                      StartFaultCase{"LinkAc97ViewCopyForGood", "VirtualCopy", 3, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// voltmon starts the link itself (the touch panel is attached but has not
// started it), against codecs of different ready times.  The stall covers the
// typical codec, the AC'97 2.3 bound and a PLL-clocked codec: the first turn
// samples.  A codec slower than the stall fails the start; the link still
// counts as started, but the codec answers no read until it is ready, so the
// turns sample nothing (and leave register 0x76 alone) until then.
struct CodecReadyCase {
  const char* name;
  std::uint64_t readyNs;
  bool readyAfterTheStart;
};

[[maybe_unused]] void PrintTo(const CodecReadyCase& c, std::ostream* os) { *os << c.name; }

class CodecReadyTimeTest : public VoltmonTest,
                           public ::testing::WithParamInterface<CodecReadyCase> {};

TEST_P(CodecReadyTimeTest, FirstTurnSamplesOnceTheCodecIsReady) {
  const CodecReadyCase& c = GetParam();
  board::Reset();  // the link back in cold reset, the page cleared
  ApplyPins(pins_);
  ASSERT_EQ(touch_->Attach(), 1u);
  board::SetCodecReadyDelay(c.readyNs);
  board::SetCodecRegister(0x76, 0x0123);
  board::SetAdcConstant(503);
  BootWarm();  // voltmon's lazy start-up is the link's cold start
  EXPECT_EQ(board::CodecReady(), c.readyAfterTheStart);
  EXPECT_EQ(board::PageByte(DG_ACLINK_STARTED_MASK), 0x08);
  const BYTE first = driver_->RefreshThroughSampling().BackupBatteryLifePercent;
  if (c.readyAfterTheStart) {
    EXPECT_EQ(first, 1);
  } else {
    EXPECT_EQ(first, 101) << "sampled a codec that was not ready";
    Sleep(static_cast<DWORD>(c.readyNs / kMs));
    EXPECT_EQ(driver_->RefreshThroughSampling().BackupBatteryLifePercent, 1);
  }
  EXPECT_EQ(board::CodecRegister(0x76), 0x0123);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, CodecReadyTimeTest,
    ::testing::Values(CodecReadyCase{"Typical", board::kCodecReadyNs, true},
                      CodecReadyCase{"Ac97Limit", board::kCodecReadyAc97LimitNs, true},
                      CodecReadyCase{"PllClocked", board::kCodecReadyPllNs, true},
                      CodecReadyCase{"SlowerThanTheStall", 1000000000, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether another driver, on a thread of its own, gets "MODEMFIFO_CONTROL" at
// once: a mutex left owned by the test's thread would lock it out.
bool ModemFifoFreeForOthers() {
  DWORD result = WAIT_FAILED;
  drivers::BackgroundDriver other(0, [&result] {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"MODEMFIFO_CONTROL");
    result = WaitForSingleObject(mutex, 0);
    if (result == WAIT_OBJECT_0) ReleaseMutex(mutex);
    CloseHandle(mutex);
  });
  other.Join();
  return result == WAIT_OBJECT_0;
}

struct ModemMutexCase {
  const char* name;
  bool abandoned;           // the modem driver died holding the mutex
  unsigned failRelease;     // this ReleaseMutex call of the turn fails (0: none);
                            // the turn's codec accesses make the first three
  unsigned failedReleases;  // how many calls in a row fail
  BYTE percent;             // of the sampling turn: 1 sampled, 101 skipped
};

// A failed release is tried again after a pause of 1 ms: a retry at once
// would meet the same transient failure.

[[maybe_unused]] void PrintTo(const ModemMutexCase& c, std::ostream* os) { *os << c.name; }

class ModemMutexTest : public VoltmonTest, public ::testing::WithParamInterface<ModemMutexCase> {};

TEST_P(ModemMutexTest, TheModemFifoIsFreeForOthersAfterTheTurn) {
  const ModemMutexCase& c = GetParam();
  board::SetAdcConstant(503);
  BootWarm();
  for (int i = 0; i < 100; ++i) driver_->Refresh();
  if (c.abandoned) {
    drivers::BackgroundDriver dying(0, [] {
      HANDLE mutex = CreateMutexW(nullptr, FALSE, L"MODEMFIFO_CONTROL");
      WaitForSingleObject(mutex, INFINITE);  // and never released
    });
    dying.Join();
  }
  if (c.failRelease != 0) ceos::FailNext("ReleaseMutex", c.failedReleases, c.failRelease - 1);
  board::StartAccessLog();
  EXPECT_EQ(driver_->Refresh().BackupBatteryLifePercent, c.percent);
  const std::uint64_t end = ceos::NowNs();
  board::StopAccessLog();
  ceos::ClearFaults();
  // The last codec access is the unlock's write of CAR; the turn's two last
  // releases, of "ACLINK_CONTROL" and "MODEMFIFO_CONTROL", follow it.
  const auto ac97 = BlockLog("ac97");
  if (c.percent == 1 && c.failRelease >= 3) {
    ASSERT_FALSE(ac97.empty());
    EXPECT_GE(end - ac97.back().atNs, c.failedReleases * kMs) << "retried without a pause";
    EXPECT_LT(end - ac97.back().atNs, (c.failedReleases + 1) * kMs);
  }
  EXPECT_TRUE(ModemFifoFreeForOthers());
  if (c.percent == 101) {
    EXPECT_EQ(board::AdcFramesPushed(), 0u) << "sampled without the mutex";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModemMutexTest,
    ::testing::Values(ModemMutexCase{"Healthy", false, 0, 0, 1},
                      // Ours although its last owner died: given back, no sampling.
                      ModemMutexCase{"Abandoned", true, 0, 0, 101},
                      ModemMutexCase{"AbandonedReleaseFails", true, 1, 2, 101},
                      ModemMutexCase{"ReleaseAfterSamplingFailsOnce", false, 4, 1, 1},
                      ModemMutexCase{"ReleaseAfterSamplingFailsThreeTimes", false, 4, 3, 1},
                      ModemMutexCase{"LinkReleaseAfterTheRestoreFailsTwice", false, 3, 2, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the codec shared with other drivers: their status, their accesses ---------------

constexpr std::uint32_t kGsci = 1u << 0;
constexpr std::uint32_t kPrires = 1u << 10;
constexpr std::uint32_t kSecres = 1u << 11;

// GSR as the processor reads it (a read of GSR has no side effect).
std::uint32_t ReadGsr() {
  return READ_REGISTER_ULONG(
      reinterpret_cast<volatile ULONG*>(static_cast<ULONG_PTR>(0xA6700000u + AC97_GSR)));
}

// Whose GSR status bits a sampling turn (with the evaluations before it)
// clears: only its own, whatever other drivers have pending.
struct SharedStatusCase {
  const char* name;
  std::uint32_t pending;
};

[[maybe_unused]] void PrintTo(const SharedStatusCase& c, std::ostream* os) { *os << c.name; }

class SharedCodecStatusTest : public VoltmonTest,
                              public ::testing::WithParamInterface<SharedStatusCase> {};

TEST_P(SharedCodecStatusTest, OtherDriversPendingStatusSurvivesASampling) {
  const SharedStatusCase& c = GetParam();
  board::SetAdcConstant(520);
  BootWarm();
  board::RaiseAc97Status(c.pending);
  board::StartAccessLog();
  EXPECT_EQ(driver_->RefreshThroughSampling().BackupBatteryLifePercent, 21) << "it sampled";
  board::StopAccessLog();
  for (const auto& a : BlockLog("ac97")) {
    EXPECT_EQ(a.cleared & c.pending, 0u) << "a write cleared " << board::DescribeCleared(a);
  }
  EXPECT_EQ(ReadGsr() & c.pending, c.pending) << "still pending";
}

INSTANTIATE_TEST_SUITE_P(Pending, SharedCodecStatusTest,
                         ::testing::Values(SharedStatusCase{"AudioDriversPrimaryResume", kPrires},
                                           SharedStatusCase{"CodecGpiChange", kGsci},
                                           SharedStatusCase{"AllThreeOfOthers",
                                                            kGsci | kPrires | kSecres}),
                         [](const auto& info) { return std::string(info.param.name); });

// The modem driver hands the FIFO over just as another driver's codec read is
// in flight: the sampling's first access (the save of register 0x76) must
// wait for it and read 0x76 itself, or the restore at the end writes the
// other register's value into 0x76.
TEST_F(SamplingTest, AccessInFlightAtTheTurnLeavesRegister76Intact) {
  board::SetCodecRegister(0x76, 0x0123);
  board::SetCodecRegister(0x26, 0x000F);
  board::SetAdcConstant(520);
  BootWarm();
  for (int i = 0; i < 100; ++i) driver_->Refresh();
  HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(held, nullptr);
  drivers::BackgroundDriver modem(0, [held] {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"MODEMFIFO_CONTROL");
    WaitForSingleObject(mutex, INFINITE);
    SetEvent(held);
    Sleep(500);  // the sampling turn waits for the FIFO meanwhile
    board::BeginOtherCodecAccess(0x26);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  });
  ASSERT_EQ(WaitForSingleObject(held, INFINITE), WAIT_OBJECT_0);
  const std::uint64_t start = ceos::NowNs();
  EXPECT_EQ(driver_->Refresh().BackupBatteryLifePercent, 21);
  modem.Join();
  CloseHandle(held);
  EXPECT_GE(ceos::NowNs() - start, 500 * kMs) << "the turn did not wait for the FIFO";
  EXPECT_EQ(board::CodecRegister(0x76), 0x0123);
}

// A codec that sends no conversions, or an ADC that never starts, after a
// sampling that stored 520.  The FIFO still holds the 16 words that came after
// that sampling's last (545 here); a read of the empty FIFO returns the last
// word again.  Neither is a fresh reading: nothing is stored.
struct NoConversionCase {
  const char* name;
  std::function<void(drivers::AcLinkClient& touchPanel)> silence;
};

[[maybe_unused]] void PrintTo(const NoConversionCase& c, std::ostream* os) { *os << c.name; }

class NoConversionTest : public VoltmonTest,
                         public ::testing::WithParamInterface<NoConversionCase> {};

TEST_P(NoConversionTest, LeftoverAndRepeatedWordsStoreNothing) {
  // Words numbered as pushed: the first sampling accepts words 0..24, or
  // 0..25 when a frame's overrun condemns one of them (see the sequences
  // above); either way its 25th is a 520.
  auto pushed = std::make_shared<unsigned>(0);
  board::SetAdcSource([pushed](std::uint64_t) -> std::uint16_t {
    return board::AdcWord((*pushed)++ < 26 ? 520 : 545);
  });
  BootWarm();
  ASSERT_EQ(driver_->RefreshThroughSampling().BackupBatteryLifePercent, 21);
  ASSERT_EQ(board::ModemFifoDepth(), 16u) << "the leftover words";
  GetParam().silence(*touch_);
  const SYSTEM_POWER_STATUS_EX2 r = driver_->RefreshThroughSampling();
  EXPECT_EQ(r.BackupBatteryLifePercent, 21) << "a word that was no fresh conversion was stored";
  EXPECT_TRUE(board::PinLevel(73));
}

INSTANTIATE_TEST_SUITE_P(
    Silences, NoConversionTest,
    ::testing::Values(
        NoConversionCase{"UntaggedWordsOnly",
                         [](drivers::AcLinkClient&) {
                           board::SetAdcSource([](std::uint64_t) -> std::uint16_t { return 0; });
                         }},
        NoConversionCase{"AdcNeverStartsWithoutAClient",
                         [](drivers::AcLinkClient& touchPanel) { touchPanel.Detach(); }},
        NoConversionCase{"SlotModeWriteNeverReachesTheCodec",
                         [](drivers::AcLinkClient&) {
                           board::SetAc97Fault(board::Ac97Fault::CdoneNeverRises, true);
                         }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voltmon_test
