// A fresh copy of the real voltmon library on the board, loaded and started as
// the device manager does, queried through IOControl as the battery API does;
// and the board's inputs that the measurement layer reads.
#pragma once

#include <board/board.h>
#include <ceos/backend.h>
#include <drivers/aclink_client.h>
#include <drivers/driver_module.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace voltmon_test {

constexpr std::uint64_t kMs = 1000000;
// What the driver's DelayMilliseconds(ms) lasts: 4,000 ticks a millisecond of
// the OS timer, whose clock is 3.6864 MHz (288 ticks every 78,125 ns), so
// about 8.5 % longer than asked, as on the device.  A 3 ms pace is 3.2552 ms.
constexpr std::uint64_t DelayNs(std::uint64_t ms) { return ms * 4000 * 78125 / 288; }

// The lines the evaluation reads, as the hardware shows them.
struct Pins {
  bool ac = false;        // GPIO23 low
  bool charging = false;  // GPIO65 low
  unsigned code = 7;      // GPIO24..26
  bool suspend = false;   // GPIO44 low
};
void ApplyPins(const Pins& pins);

class Voltmon {
 public:
  // Loads a private copy, runs DllMain and Init (whose refresh is the first
  // warm-up call).  Fails the test on error.
  static std::unique_ptr<Voltmon> Start();
  ~Voltmon();  // Deinit and unload

  // IOControl(BATTERY_IOCTL_GET_STATUS_EX2) with the update flag.
  SYSTEM_POWER_STATUS_EX2 Refresh(bool update = true);
  // The remaining 19 warm-up refreshes.
  void WarmUp();
  // Complete evaluations made so far (after the warm-up).
  unsigned Completed() const { return refreshes_ > 19 ? refreshes_ - 19 : 0; }
  // Refreshes up to and including the next sampling turn (every 101st
  // complete evaluation); returns that refresh's record.
  SYSTEM_POWER_STATUS_EX2 RefreshThroughSampling();

 private:
  std::unique_ptr<drivers::DriverModule> module_;
  DWORD context_ = 0;
  unsigned refreshes_ = 0;
};

// Fresh OS and board, the ready event of the battery API, default pins (on
// battery, full, no suspend), the touch panel attached as AC-link client 2.
class VoltmonTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void Boot() { driver_ = Voltmon::Start(); }
  void BootWarm() {
    Boot();
    driver_->WarmUp();
  }

  Pins pins_;
  HANDLE ready_ = nullptr;
  std::unique_ptr<drivers::AcLinkClient> touch_;
  std::unique_ptr<Voltmon> driver_;
};

// The logged accesses of one block.
std::vector<board::Access> BlockLog(std::string_view block);

}  // namespace voltmon_test
