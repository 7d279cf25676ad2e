// The backup cell as the codec's ADC delivers it during a sampling: a
// reading with noise, glitches, untagged words or silence (AdcShape), the
// board's ADC source made from it, and the `backup ...` commands that change
// it during a run.
//
// Calls the board's ADC source (board/board.h) and, for the commands, the
// run's events (run/run.h).
#pragma once

#include "sim/scenario.h"

#include <cstdint>
#include <string>

namespace sim::run {
class Run;
}

namespace sim::inputs {

struct AdcShape {
  unsigned value = 584;  // conversion value of the cell
  unsigned spread = 0;   // noise: each word is value +- up to spread
  std::uint32_t seed = 1;
  unsigned glitchValue = 0;  // every glitchEvery-th tagged word reads this instead
  unsigned glitchEvery = 0;  // 0: no glitches
  unsigned untagged = 0;     // untagged words before each tagged one
  bool silent = false;       // no tagged words at all

  std::string Describe() const;
};

// Installs `shape` as the board's ADC source.
void ApplyAdcShape(const AdcShape& shape);

// `backup N`, `backup noise ...`, `backup glitch ...`, `backup untagged N`,
// `backup silent`, `backup clean`: the cell's shape changes, with an input
// event that says from what to what.
void BackupCommand(run::Run& run, const Command& c);

}  // namespace sim::inputs
