// The driver under everything at once: 16 battery-API threads with every
// IOCTL, a power manager resuming the system in a storm, the suspend-request
// line toggling, a codec driver (AC-link client 1) reaching the codec between
// the driver's samplings and the modem driver keeping its FIFO now and then.
// Iteration counts are fixed, so the run is bounded; under ThreadSanitizer
// (whose view of the host's locks comes from the OS's lock annotations) it
// checks for data races and lock-order inversions, in every build for wrong
// answers, deadlocks and anything left behind.
#include <board/board.h>
#include <ceos/backend.h>
#include <drivers/aclink_client.h>
#include <drivers/driver_module.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../common/driver_under_test.h"

namespace {

constexpr DWORD kContext = 1;
constexpr int kApiThreads = 16;
constexpr int kCallsPerThread = 400;
constexpr int kResumes = 2000;
constexpr int kSuspendToggles = 400;
constexpr int kCodecAccesses = 800;
constexpr int kModemHolds = 30;

// Runs a function on an OS thread of the simulation.
class Thread {
 public:
  explicit Thread(std::function<void()> work) : work_(std::move(work)) {
    handle_ = CreateThread(nullptr, 0, &Thread::Run, this, 0, nullptr);
  }
  ~Thread() { Join(); }
  bool Started() const { return handle_ != nullptr; }
  void Join() {
    if (handle_ == nullptr) return;
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  static DWORD WINAPI Run(LPVOID self) {
    static_cast<Thread*>(self)->work_();
    return 0;
  }
  std::function<void()> work_;
  HANDLE handle_ = nullptr;
};

class DriverStress : public ::testing::Test {
 protected:
  void SetUp() override {
    ceos::ResetForTest();
    board::Reset();
    ready_ = CreateEventW(nullptr, TRUE, FALSE, L"SYSTEM/BatteryAPIsReady");
    ASSERT_NE(ready_, nullptr);
    board::SetInputPin(23, true);  // on battery, not charging, full, no suspend
    board::SetInputPin(65, true);
    for (unsigned pin : {24u, 25u, 26u, 44u}) board::SetInputPin(pin, true);
    std::string error;
    touch_ = drivers::AcLinkClient::Create(2, &error);
    ASSERT_TRUE(touch_ && touch_->Start() == 1) << error;
    codec_ = drivers::AcLinkClient::Create(1, &error);
    ASSERT_TRUE(codec_ && codec_->Start() == 1) << error;
    baseline_ = ceos::OpenHandleCount();
    library_ =
        drivers::DriverModule::Load(voltmon_test::DriverUnderTest(VOLTMON_LIBRARY_FILE), &error);
    ASSERT_NE(library_, nullptr) << error;
    std::string missing;
    ASSERT_TRUE(library_->BindStreamEntries("BAT", true, &missing)) << missing;
    ASSERT_TRUE(library_->HasIoControl() && library_->HasPowerHandlers());
    library_->DllMain(DLL_PROCESS_ATTACH);
    ASSERT_EQ(library_->Init(L"Drivers\\Active\\01"), kContext);
  }
  void TearDown() override {
    library_.reset();
    codec_.reset();
    touch_.reset();
    ceos::ClearPowerRequests();
  }

  // One battery-API thread's share: every code in turn, the status codes
  // mostly with the update flag.  Counts the calls that fail.
  void ApiThread(int index) {
    for (int i = 0; i < kCallsPerThread; ++i) {
      BYTE out[sizeof(SYSTEM_POWER_STATUS_EX2)] = {};
      BOOL flag = (i + index) % 4 != 0;
      DWORD returned = 0;
      bool ok = true;
      switch ((i + index) % 6) {
        case 0:
        case 1:
          ok = library_->IoControl(kContext, BATTERY_IOCTL_GET_STATUS_EX2,
                                   reinterpret_cast<PBYTE>(&flag), sizeof flag, out,
                                   sizeof(SYSTEM_POWER_STATUS_EX2), &returned) &&
               returned == sizeof(SYSTEM_POWER_STATUS_EX2);
          break;
        case 2:
          ok = library_->IoControl(kContext, BATTERY_IOCTL_GET_STATUS,
                                   reinterpret_cast<PBYTE>(&flag), sizeof flag, out,
                                   sizeof(SYSTEM_POWER_STATUS_EX), &returned) &&
               returned == sizeof(SYSTEM_POWER_STATUS_EX);
          break;
        case 3:
          ok = library_->IoControl(kContext, BATTERY_IOCTL_GET_LIFETIME_INFO, nullptr, 0, out, 24,
                                   nullptr);
          break;
        case 4: {
          DWORD levels = 0;
          ok = library_->IoControl(kContext, BATTERY_IOCTL_GET_LEVELS, nullptr, 0,
                                   reinterpret_cast<PBYTE>(&levels), sizeof levels, &returned) &&
               levels == 0x00030003u && returned == 4;
          break;
        }
        default: {
          // A clock moved forward and back by the same amount: no net change.
          DWORD delta[2] = {10000000u, 0};
          DWORD forward = (i / 6) % 2;
          ok = library_->IoControl(kContext, BATTERY_IOCTL_NOTIFY_TIME_CHANGE,
                                   reinterpret_cast<PBYTE>(delta), sizeof delta,
                                   reinterpret_cast<PBYTE>(&forward), sizeof forward, nullptr);
          break;
        }
      }
      if (!ok) failures_.fetch_add(1);
    }
  }

  HANDLE ready_ = nullptr;
  std::unique_ptr<drivers::AcLinkClient> touch_;
  std::unique_ptr<drivers::AcLinkClient> codec_;
  std::unique_ptr<drivers::DriverModule> library_;
  std::size_t baseline_ = 0;
  std::atomic<int> failures_{0};
};

TEST_F(DriverStress, EverythingAtOnceGivesRightAnswersAndLeavesNothingBehind) {
  std::atomic<int> codecFailures{0};
  std::atomic<int> modemHoldsTaken{0};
  {
    std::vector<std::unique_ptr<Thread>> threads;
    for (int t = 0; t < kApiThreads; ++t)
      threads.push_back(std::make_unique<Thread>([this, t] { ApiThread(t); }));
    // The power manager: suspend and resume, as fast as it can.
    threads.push_back(std::make_unique<Thread>([this] {
      for (int i = 0; i < kResumes; ++i) {
        library_->PowerDown(kContext);
        library_->PowerUp(kContext);
        ceos::SignalResume();
        if (i % 16 == 0) Sleep(1);
      }
    }));
    // The suspend button, pressed and released.
    threads.push_back(std::make_unique<Thread>([] {
      for (int i = 0; i < kSuspendToggles; ++i) {
        board::SetInputPin(44, i % 2 != 0);
        Sleep(2);
      }
      board::SetInputPin(44, true);
    }));
    // Another codec driver reading and writing codec registers.
    threads.push_back(std::make_unique<Thread>([this, &codecFailures] {
      for (int i = 0; i < kCodecAccesses; ++i) {
        std::uint16_t value = 0;
        if (codec_->Read(0x26, &value) != 1) codecFailures.fetch_add(1);
        if (i % 8 == 0) Sleep(1);
      }
    }));
    // The modem driver keeping its FIFO for a few milliseconds at a time.
    threads.push_back(std::make_unique<Thread>([&modemHoldsTaken] {
      drivers::MutexHolder modem(L"MODEMFIFO_CONTROL");
      for (int i = 0; i < kModemHolds; ++i) {
        if (modem.Hold(3)) modemHoldsTaken.fetch_add(1);
        modem.Join();
        Sleep(5);
      }
    }));
    for (const auto& t : threads) ASSERT_TRUE(t->Started());
    for (auto& t : threads) t->Join();
  }
  EXPECT_EQ(failures_.load(), 0) << "battery-API calls failed";
  EXPECT_EQ(codecFailures.load(), 0) << "the other codec driver was locked out";
  EXPECT_EQ(modemHoldsTaken.load(), kModemHolds);

  // Afterwards: the driver answers, stops and leaves what a fresh one leaves.
  BYTE record[sizeof(SYSTEM_POWER_STATUS_EX2)];
  BOOL flag = TRUE;
  DWORD returned = 0;
  EXPECT_TRUE(library_->IoControl(kContext, BATTERY_IOCTL_GET_STATUS_EX2,
                                  reinterpret_cast<PBYTE>(&flag), sizeof flag, record,
                                  sizeof record, &returned));
  EXPECT_TRUE(library_->Deinit(kContext));
  // The measurement layer keeps its two named-mutex handles while loaded.
  EXPECT_EQ(ceos::OpenHandleCount(), baseline_ + 2);
  for (LPCWSTR name : {L"ACLINK_CONTROL", L"MODEMFIFO_CONTROL"}) {
    HANDLE m = CreateMutexW(nullptr, FALSE, name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0) << "left owned";
    ReleaseMutex(m);
    CloseHandle(m);
  }
}

}  // namespace
