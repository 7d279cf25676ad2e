// The backup cell as the codec's ADC delivers it during a sampling: a
// reading with noise, glitches, untagged words or silence (AdcShape), what
// the `backup ...` commands make of it, and the board's ADC source made
// from it.
//
// Calls the board's ADC source (board/board.h) only.
#pragma once

#include "sim/scenario.h"

#include <cstdint>
#include <string>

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
// `backup silent`, `backup clean`: the shape the command makes of `shape`;
// `runSeed` seeds noise that has no seed of its own.
void Reshape(AdcShape* shape, const Command& c, std::uint64_t runSeed);

}  // namespace sim::inputs
