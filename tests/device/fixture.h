// Shared pieces of the device tests: a scratch folder per test, a default
// device in it, and small readers for what the device leaves behind.
#pragma once

#include <board/board.h>
#include <ceos/backend.h>
#include <device/device.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include <unistd.h>

namespace device_test {

inline std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void WriteFile(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Every file under a folder with its bytes: a folder's whole state.
inline std::map<std::string, std::string> Snapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    std::string name = std::filesystem::relative(entry.path(), folder).string();
    files[name] = entry.is_regular_file() ? ReadFile(entry.path()) : std::string("<dir>");
  }
  return files;
}

class ScratchFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    // The process id keeps two builds' runs of the same test (CI runs several
    // presets, developers several checkouts) out of each other's folders.
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("device-test-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    folder_ = root_ / "dev";
  }
  void TearDown() override {
    device_.reset();
    ceos::ClearFaults();
    std::filesystem::remove_all(root_);
  }

  // Opens (creating if needed) the device folder; fails the test on error.
  device::Device& OpenDevice(device::Options options = {}) {
    std::string error;
    device_ = device::Device::Open(folder_, options, &error);
    EXPECT_NE(device_, nullptr) << error;
    if (!device_) throw std::runtime_error(error);
    return *device_;
  }

  std::filesystem::path root_;
  std::filesystem::path folder_;
  std::unique_ptr<device::Device> device_;
};

// The kinds of the log, in order, for the entries about one driver.
inline std::vector<device::EventKind> KindsFor(const device::Device& dev,
                                               const std::string& driver) {
  std::vector<device::EventKind> kinds;
  for (const auto& e : dev.events())
    if (e.driver == driver) kinds.push_back(e.kind);
  return kinds;
}

inline const device::Event* FindEvent(const device::Device& dev, device::EventKind kind,
                                      const std::string& driver = {}) {
  for (const auto& e : dev.events())
    if (e.kind == kind && (driver.empty() || e.driver == driver)) return &e;
  return nullptr;
}

}  // namespace device_test
