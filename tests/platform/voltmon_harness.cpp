#include "voltmon_harness.h"

#include <gmock/gmock.h>

#include "../common/driver_under_test.h"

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
  driver->module_ = drivers::DriverModule::Load(DriverUnderTest(VOLTMON_LIBRARY_FILE), &error);
  EXPECT_NE(driver->module_, nullptr) << error;
  if (!driver->module_) return nullptr;
  std::string missing;
  EXPECT_TRUE(driver->module_->BindStreamEntries("BAT", true, &missing)) << missing;
  EXPECT_TRUE(driver->module_->HasDllMain() && driver->module_->HasIoControl());
  if (!missing.empty() || !driver->module_->HasIoControl()) return nullptr;
  driver->module_->DllMain(DLL_PROCESS_ATTACH);
  driver->context_ = driver->module_->Init(L"Drivers\\Active\\01");
  EXPECT_EQ(driver->context_, 1u);
  return driver;
}

Voltmon::~Voltmon() {
  if (context_ != 0) module_->Deinit(context_);
}

SYSTEM_POWER_STATUS_EX2 Voltmon::Refresh(bool update) {
  SYSTEM_POWER_STATUS_EX2 record{};
  BOOL flag = update ? TRUE : FALSE;
  DWORD returned = 0;
  EXPECT_TRUE(module_->IoControl(1, BATTERY_IOCTL_GET_STATUS_EX2, reinterpret_cast<PBYTE>(&flag),
                                 sizeof flag, reinterpret_cast<PBYTE>(&record), sizeof record,
                                 &returned));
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
