// The platform's other drivers around the real battery driver: the
// backlight's owner and the restore at a plug-in, the AC-link clients, and
// the modem driver keeping the modem FIFO.
#include "voltmon_fixture.h"

namespace device_test {
namespace {

using device::EventKind;

struct BacklightCase {
  const char* name;
  bool allowOnAc;
  bool hold;
  bool restored;
};

class BacklightTest : public VoltmonDevice, public ::testing::WithParamInterface<BacklightCase> {};

TEST_P(BacklightTest, PlugInRestoresAsThePolicySays) {
  const BacklightCase& c = GetParam();
  device::Device& dev = OpenDevice();
  dev.SetExternalPower(false);
  dev.Boot();
  WarmUp(dev);
  dev.BacklightRequest(0x3FF);
  dev.SetBacklightPolicy(true, c.allowOnAc);
  dev.SetBacklightPolicy(false, true);  // never decides at a plug-in
  dev.SetBacklightHold(c.hold);

  dev.SetExternalPower(true);
  SYSTEM_POWER_STATUS_EX2 status{};
  ASSERT_EQ(dev.GetSystemPowerStatusEx2(&status, sizeof status, TRUE), sizeof status);
  EXPECT_EQ(status.ACLineStatus, AC_LINE_ONLINE);
  EXPECT_EQ(dev.backlightRestores(), c.restored ? 1u : 0u);
  EXPECT_EQ(dev.Count(EventKind::BacklightRestore), c.restored ? 1u : 0u);
  if (c.restored) {
    EXPECT_EQ(FindEvent(dev, EventKind::BacklightRestore)->detail, "duty 255");
    EXPECT_EQ(board::Pwm0().duty, 0xFFu);
  }
  // Every plug-in is marked, and the owner takes the mark.
  EXPECT_EQ(dev.Count(EventKind::AcPluggedSeen), 1u);
  EXPECT_EQ(board::PageByte(0x317) & 0x80, 0);
  // A refused request stays for a later plug-in.
  EXPECT_EQ(board::PageByte(0x316) != 0, !c.restored);

  // The next refresh on external power is no plug-in.
  ASSERT_EQ(dev.GetSystemPowerStatusEx2(&status, sizeof status, TRUE), sizeof status);
  EXPECT_EQ(dev.Count(EventKind::AcPluggedSeen), 1u);
}

const BacklightCase kBacklightCases[] = {
    {"AllowedOnAc", true, false, true},
    {"RefusedOnAc", false, false, false},
    {"Held", true, true, false},
};

INSTANTIATE_TEST_SUITE_P(Device, BacklightTest, ::testing::ValuesIn(kBacklightCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VoltmonDevice, ACancelledRequestIsNoRestore) {
  device::Device& dev = BootDevice();
  WarmUp(dev);
  dev.BacklightRequest(-1);
  dev.BacklightCancel();
  dev.SetBacklightPolicy(true, true);
  dev.SetExternalPower(true);
  SYSTEM_POWER_STATUS_EX2 status{};
  dev.GetSystemPowerStatusEx2(&status, sizeof status, TRUE);
  EXPECT_EQ(dev.backlightRestores(), 0u);
}

TEST_F(VoltmonDevice, AcLinkClientsSetAndClearTheirBits) {
  device::Device& dev = BootDevice();
  // The touch panel came up with the device.
  EXPECT_TRUE(dev.clientAttached(2));
  EXPECT_FALSE(dev.clientAttached(1));
  EXPECT_FALSE(dev.AttachClient(2));  // already there
  EXPECT_TRUE(dev.AttachClient(1));
  EXPECT_EQ(board::PageByte(0x501) & 0x03, 0x03);
  EXPECT_FALSE(dev.AttachClient(3));  // not a client the page knows
  EXPECT_TRUE(dev.DetachClient(2));
  EXPECT_FALSE(dev.clientAttached(2));
  EXPECT_FALSE(dev.DetachClient(2));
  EXPECT_TRUE(dev.AttachClient(2));
  EXPECT_TRUE(dev.DetachClient(1));
  EXPECT_EQ(board::PageByte(0x501) & 0x03, 0x01);
  dev.Shutdown();
  EXPECT_EQ(board::PageByte(0x501) & 0x03, 0x00);
}

TEST_F(VoltmonDevice, TheModemKeepsItsFifoForAWhile) {
  device::Device& dev = BootDevice();
  EXPECT_FALSE(dev.HoldMutex("SOMETHING_ELSE", 10));
  const std::uint64_t start = ceos::NowNs();
  ASSERT_TRUE(dev.HoldMutex("MODEMFIFO_CONTROL", 4000));
  dev.Wait(1);  // the holder takes it
  HANDLE fifo = CreateMutexW(nullptr, FALSE, L"MODEMFIFO_CONTROL");
  ASSERT_NE(fifo, nullptr);
  EXPECT_EQ(WaitForSingleObject(fifo, 100), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(fifo, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(ceos::NowNs() - start, 4000ull * 1000000);
  ReleaseMutex(fifo);
  CloseHandle(fifo);
  EXPECT_EQ(dev.Count(EventKind::MutexHold), 1u);
}

}  // namespace
}  // namespace device_test
