// Shared fixture of the host OS tests: every test starts from a fresh boot.
#pragma once

#include <ceos/backend.h>
#include <ceseam/platform.h>
#include <gtest/gtest.h>

class OsTest : public ::testing::Test {
 protected:
  void SetUp() override { ceos::ResetForTest(); }
  void TearDown() override { ceos::ResetForTest(); }
};

// Runs `body` on a thread made by CreateThread and returns its handle.
template <class F>
HANDLE StartThread(F* body) {
  return CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { return (*static_cast<F*>(p))(); }, body, 0, nullptr);
}

// Virtual time in nanoseconds for a count of milliseconds.
constexpr std::uint64_t Ms(std::uint64_t ms) { return ms * 1000000ULL; }
