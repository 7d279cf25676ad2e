// A device folder for one test: made empty (with its \Windows), set as the
// host OS's device root, and reset and removed again when the test ends,
// however it ends (an ASSERT that returns early included).
#pragma once

#include <ceos/backend.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace voltmon_test {

class ScopedDeviceRoot {
 public:
  explicit ScopedDeviceRoot(const std::string& name)
      : root_(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "Windows");
    ceos::SetDeviceRoot(root_);
  }
  ~ScopedDeviceRoot() {
    ceos::SetDeviceRoot({});
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ScopedDeviceRoot(const ScopedDeviceRoot&) = delete;
  ScopedDeviceRoot& operator=(const ScopedDeviceRoot&) = delete;
  const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace voltmon_test
