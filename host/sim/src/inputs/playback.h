// Trace playback: the rows of a recorded trace (sim/scenario.h's Trace, read
// when the scenario was parsed) played onto the board's lines, one row at a
// time as the merge of items hands them out.  A row changes only what it
// names and what differs from the line's present state, so that a logged
// curve does not fill the timeline.
//
// Calls the scenario's data and the Lines it plays onto only (the run's
// device adapter gives them, run/board.cpp).
#pragma once

#include "sim/scenario.h"

#include <cstddef>

namespace sim::inputs {

// The board's lines as a trace row sees and sets them.
class Lines {
 public:
  virtual ~Lines() = default;
  virtual unsigned Level() const = 0;  // the main battery's level code
  virtual bool Power() const = 0;      // external power present
  virtual bool Charging() const = 0;
  virtual bool Button() const = 0;  // the suspend-request button held
  virtual void SetLevel(unsigned code) = 0;
  virtual void SetBackup(unsigned value) = 0;  // the backup cell's conversion value
  virtual void SetPower(bool present) = 0;
  virtual void SetCharging(bool on) = 0;
  virtual void SetButton(bool pressed) = 0;
};

// Row `row` of `trace`, played onto `lines`.
void PlayRow(const Trace& trace, std::size_t row, Lines& lines);

}  // namespace sim::inputs
