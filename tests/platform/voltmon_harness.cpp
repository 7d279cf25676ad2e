#include "voltmon_harness.h"

#include <gmock/gmock.h>

namespace voltmon_test {

void ApplyPins(const Pins& pins) {
  board::SetInputPin(23, !pins.ac);
  board::SetInputPin(65, !pins.charging);
  board::SetInputPin(24, (pins.code & 1) != 0);
  board::SetInputPin(25, (pins.code & 2) != 0);
  board::SetInputPin(26, (pins.code & 4) != 0);
  board::SetInputPin(44, !pins.suspend);
}

std::unique_ptr<Voltmon> Voltmon::Start() {
  auto driver = std::unique_ptr<Voltmon>(new Voltmon);
  std::string error;
  driver->library_ = drivers::PrivateLibrary::Load(VOLTMON_LIBRARY_FILE, &error);
  EXPECT_NE(driver->library_, nullptr) << error;
  if (!driver->library_) return nullptr;
  auto dllMain = driver->library_->Function<BOOL (*)(HANDLE, DWORD, LPVOID)>("DllMain");
  auto init = driver->library_->Function<DWORD (*)(LPCWSTR)>("Init");
  driver->deinit_ = driver->library_->Function<BOOL (*)(DWORD)>("Deinit");
  driver->ioControl_ = driver->library_->Function<IoControlFn>("IOControl");
  EXPECT_TRUE(dllMain && init && driver->deinit_ && driver->ioControl_);
  if (!(dllMain && init && driver->deinit_ && driver->ioControl_)) return nullptr;
  dllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  driver->context_ = init(L"Drivers\\Active\\01");
  EXPECT_EQ(driver->context_, 1u);
  return driver;
}

Voltmon::~Voltmon() {
  if (context_ != 0) deinit_(context_);
}

SYSTEM_POWER_STATUS_EX2 Voltmon::Refresh(bool update) {
  SYSTEM_POWER_STATUS_EX2 record{};
  BOOL flag = update ? TRUE : FALSE;
  DWORD returned = 0;
  EXPECT_TRUE(ioControl_(1, BATTERY_IOCTL_GET_STATUS_EX2, reinterpret_cast<PBYTE>(&flag),
                         sizeof flag, reinterpret_cast<PBYTE>(&record), sizeof record, &returned));
  EXPECT_EQ(returned, sizeof record);
  if (update) ++refreshes_;
  return record;
}

void Voltmon::WarmUp() {
  while (refreshes_ < 19) Refresh();
}

SYSTEM_POWER_STATUS_EX2 Voltmon::RefreshThroughSampling() {
  WarmUp();
  SYSTEM_POWER_STATUS_EX2 record = Refresh();
  while (Completed() % 101 != 0) record = Refresh();
  return record;
}

void VoltmonTest::SetUp() {
  ceos::ResetForTest();
  board::Reset();
  ready_ = CreateEventW(nullptr, TRUE, FALSE, L"SYSTEM/BatteryAPIsReady");
  ASSERT_NE(ready_, nullptr);
  ApplyPins(pins_);
  std::string error;
  touch_ = drivers::AcLinkClient::Create(2, &error);
  ASSERT_NE(touch_, nullptr) << error;
  ASSERT_EQ(touch_->Start(), 1u);
}

void VoltmonTest::TearDown() {
  board::StopAccessLog();
  driver_.reset();
  touch_.reset();
  EXPECT_THAT(board::GuestErrors(), ::testing::IsEmpty());
}

std::vector<board::Access> BlockLog(std::string_view block) {
  std::vector<board::Access> out;
  for (const auto& a : board::AccessLog())
    if (a.block == block) out.push_back(a);
  return out;
}

}  // namespace voltmon_test
