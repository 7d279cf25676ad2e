// The backup cell's ADC source and what the commands make of it (see
// backup_cell.h).
#include "inputs/backup_cell.h"

#include <board/board.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace sim::inputs {

std::string AdcShape::Describe() const {
  // Silence hides the other settings, which are kept but have no effect while it lasts.
  if (silent) return "sends no conversions (silent)";
  std::string s = "reads " + std::to_string(value);
  if (spread) s += " +-" + std::to_string(spread);
  if (glitchEvery)
    s += ", every " + std::to_string(glitchEvery) + ". word " + std::to_string(glitchValue);
  if (untagged) s += ", " + std::to_string(untagged) + " untagged word(s) before each";
  return s;
}

namespace {

// The SplitMix64 mixing step: unsigned wraparound is intended, and equal inputs give equal
// outputs, so noise repeats for the same seed and word number.
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

// The per-word source captures a copy of `shape`, so a later change to the shape takes effect only
// when this is called again.
void ApplyAdcShape(const AdcShape& shape) {
  if (shape.silent) {
    board::SetAdcSource([](std::uint64_t) -> std::uint16_t { return 0; });
    return;
  }
  if (!shape.spread && !shape.glitchEvery && !shape.untagged) {
    board::SetAdcConstant(shape.value);
    return;
  }
  // Noise must differ from one sampling to the next although `frame` starts
  // again at each, so the words are numbered across the whole run.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  board::SetAdcSource([shape, counter](std::uint64_t) -> std::uint16_t {
    std::uint64_t n = counter->fetch_add(1, std::memory_order_relaxed);
    std::uint64_t tagged = n;
    if (shape.untagged) {
      // With `untagged` 2, words 0 and 1 go out untagged and word 2 is tagged word 0; word 5 is
      // tagged word 1. Glitches and noise count tagged words only.
      if (n % (shape.untagged + 1) != shape.untagged)
        return static_cast<std::uint16_t>(shape.value & 0x0FFF);
      tagged = n / (shape.untagged + 1);
    }
    long v = static_cast<long>(shape.value);
    // Counting from one puts the first glitch on the `glitchEvery`-th tagged word: for 3, `tagged`
    // 2, 5, 8. A glitch replaces the reading, with no noise added.
    if (shape.glitchEvery && (tagged + 1) % shape.glitchEvery == 0) {
      v = static_cast<long>(shape.glitchValue);
    } else if (shape.spread) {
      // The seed fills the upper half and the word number the lower, so seeds give different
      // sequences. With spread 3, `r % 7` is 0 to 6, and taking off 3 gives -3 to 3.
      std::uint64_t r = Mix(tagged ^ (static_cast<std::uint64_t>(shape.seed) << 32));
      v += static_cast<long>(r % (2 * shape.spread + 1)) - static_cast<long>(shape.spread);
    }
    // Noise near either end could leave the 12-bit range: value 2 with an offset of -3 becomes 0.
    v = std::clamp(v, 0L, 4095L);
    return board::AdcWord(static_cast<unsigned>(v));
  });
}

void Reshape(AdcShape* shape, const Command& c, std::uint64_t runSeed) {
  AdcShape& adc = *shape;
  switch (c.op) {
    case Op::BackupValue:
      adc.value = static_cast<unsigned>(c.a);
      // A new value also ends silence, which noise, glitch and untagged commands leave in force.
      adc.silent = false;
      break;
    case Op::BackupNoise:
      adc.spread = static_cast<unsigned>(c.a);
      // A negative `c.b` means no seed was given; either seed is cut to its low 32 bits.
      adc.seed = static_cast<std::uint32_t>(c.b < 0 ? runSeed : static_cast<std::uint64_t>(c.b));
      break;
    case Op::BackupGlitch:
      adc.glitchValue = static_cast<unsigned>(c.a);
      adc.glitchEvery = static_cast<unsigned>(c.b);
      break;
    case Op::BackupUntagged:
      adc.untagged = static_cast<unsigned>(c.a);
      break;
    case Op::BackupSilent:
      adc.silent = true;
      break;
    case Op::BackupClean:
      // Only the value survives; noise, seed, glitches, untagged words and silence go back to
      // their defaults.
      adc = AdcShape{.value = adc.value};
      break;
    default:
      break;
  }
}

}  // namespace sim::inputs
