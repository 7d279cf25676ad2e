// Trace playback (see playback.h).
#include "inputs/playback.h"

namespace sim::inputs {

void PlayRow(const Trace& trace, std::size_t row, Lines& lines) {
  const auto& v = trace.values[row];
  // The sign is tested before the cast: a negative value means the row does not set this line, and
  // as unsigned it would pass for a huge level.
  if (v[Trace::Level] >= 0 && static_cast<unsigned>(v[Trace::Level]) != lines.Level())
    lines.SetLevel(static_cast<unsigned>(v[Trace::Level]));
  // Lines has no getter for the backup value, so it is set whenever given, even if unchanged.
  if (v[Trace::Backup] >= 0) lines.SetBackup(static_cast<unsigned>(v[Trace::Backup]));
  if (v[Trace::Power] >= 0 && (v[Trace::Power] != 0) != lines.Power())
    lines.SetPower(v[Trace::Power] != 0);
  if (v[Trace::Charging] >= 0 && (v[Trace::Charging] != 0) != lines.Charging())
    lines.SetCharging(v[Trace::Charging] != 0);
  if (v[Trace::Button] >= 0 && (v[Trace::Button] != 0) != lines.Button())
    lines.SetButton(v[Trace::Button] != 0);
}

}  // namespace sim::inputs
