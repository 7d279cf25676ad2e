// GoogleTest helpers for tests that run target code against the board.
//
//   class MyTest : public board::testing::BoardTest {};
//
// BoardTest puts the board in its power-on state before each test and fails
// the test if target code made a guest error (an access to an offset no model
// implements, to an address nothing backs, a write to a read-only register).
// A test that provokes guest errors on purpose checks board::GuestErrors()
// itself and then calls board::ClearGuestErrors().  SystemTest also resets the
// host OS first (clock at 0, no handles, no faults).
#pragma once

#include <board/board.h>
#include <ceos/backend.h>
#include <gtest/gtest.h>

#include <string>

namespace board::testing {

inline void ExpectNoGuestErrors() {
  std::vector<std::string> errors = board::GuestErrors();
  std::string all;
  for (const std::string& e : errors) all += "\n  " + e;
  EXPECT_TRUE(errors.empty()) << "guest errors:" << all;
}

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override { board::Reset(); }
  void TearDown() override { ExpectNoGuestErrors(); }
};

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ceos::ResetForTest();
    board::Reset();
  }
  void TearDown() override { ExpectNoGuestErrors(); }
};

}  // namespace board::testing
