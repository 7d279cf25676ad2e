// The level step that the evaluation multiplies by: exactly the float whose
// bits are 0x3E124925, which is 1/7 rounded to single precision.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "platform/measure.h"

namespace {

TEST(MainLevelStep, IsTheFloatWithBits3E124925) {
  constexpr float step = MAIN_LEVEL_STEP;
  EXPECT_EQ(std::bit_cast<std::uint32_t>(step), 0x3E124925u);
  EXPECT_EQ(step, 1.0f / 7.0f);
}

}  // namespace
