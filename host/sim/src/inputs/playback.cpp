// Trace playback (see playback.h).
#include "inputs/playback.h"

#include "inputs/backup_cell.h"
#include "run/device.h"
#include "run/run.h"

namespace sim::inputs {

void PlayTraceRow(run::Run& run, const Command& c, std::size_t row) {
  const Trace& t = run.scenario().traces[static_cast<std::size_t>(c.a)];
  if (row == 0) {
    run.EmitInput("replaying " + c.text + ": " + std::to_string(t.at.size()) + " rows over " +
                      FormatDuration(t.at.back() - t.at.front()) + " (line " +
                      std::to_string(c.line) + ")",
                  "trace",
                  {{"file", c.text},
                   {"rows", run::I(t.at.size())},
                   {"span_ms", run::I(t.at.back() - t.at.front())},
                   {"line", run::I(static_cast<std::uint64_t>(c.line))}});
  }
  device::Device& dev = run.device();
  const auto& v = t.values[row];
  if (v[Trace::Level] >= 0 && static_cast<unsigned>(v[Trace::Level]) != dev.mainLevelCode())
    run::SetLevel(run, static_cast<unsigned>(v[Trace::Level]));
  if (v[Trace::Backup] >= 0) {
    // Rows of a logged curve change the reading often: no event each.
    AdcShape& adc = run.state().adc;
    adc.value = static_cast<unsigned>(v[Trace::Backup]);
    adc.silent = false;
    ApplyAdcShape(adc);
  }
  if (v[Trace::Power] >= 0 && (v[Trace::Power] != 0) != dev.externalPower()) {
    Command p;
    p.op = v[Trace::Power] ? Op::PlugIn : Op::Unplug;
    p.line = c.line;
    if (v[Trace::Power])
      run::PlugIn(run, p);
    else
      run::Unplug(run, p);
  }
  if (v[Trace::Charging] >= 0 && (v[Trace::Charging] != 0) != dev.charging())
    run::SetCharging(run, v[Trace::Charging] != 0);
  if (v[Trace::Button] >= 0 && (v[Trace::Button] != 0) != dev.suspendButton())
    run::SetButton(run, v[Trace::Button] != 0);
}

}  // namespace sim::inputs
