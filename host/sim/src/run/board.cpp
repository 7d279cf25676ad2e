// The device adapter's commands for the board and the host beside
// device::Device (see device.h): the backup cell's shape, the faults a
// scenario injects, bytes of the shared page, and the rows of a trace
// played onto the board's lines.  The inputs themselves (inputs/) know
// nothing of the run; here they are applied and shown as input events.
#include "run/device.h"

#include "inputs/backup_cell.h"
#include "inputs/faults.h"
#include "inputs/playback.h"
#include "run/run.h"

#include <board/board.h>

#include <cstdio>
#include <string>

namespace sim::run {
namespace {

// The board's lines as trace playback sets them: through the device, each
// change with its event, but the backup cell's reading without one (the
// rows of a logged curve change it often).
class DeviceLines final : public inputs::Lines {
 public:
  DeviceLines(Run& run, const Command& trace) : run_(run), trace_(trace) {}
  unsigned Level() const override { return run_.device().mainLevelCode(); }
  bool Power() const override { return run_.device().externalPower(); }
  bool Charging() const override { return run_.device().charging(); }
  bool Button() const override { return run_.device().suspendButton(); }
  void SetLevel(unsigned code) override { run::SetLevel(run_, code); }
  void SetBackup(unsigned value) override {
    inputs::AdcShape& adc = run_.state().adc;
    adc.value = value;
    adc.silent = false;
    inputs::ApplyAdcShape(adc);
  }
  void SetPower(bool present) override {
    Command p;
    p.op = present ? Op::PlugIn : Op::Unplug;
    p.line = trace_.line;
    if (present)
      PlugIn(run_, p);
    else
      Unplug(run_, p);
  }
  void SetCharging(bool on) override { run::SetCharging(run_, on); }
  void SetButton(bool pressed) override { run::SetButton(run_, pressed); }

 private:
  Run& run_;
  const Command& trace_;
};

}  // namespace

void Backup(Run& run, const Command& c) {
  inputs::AdcShape& adc = run.state().adc;
  const std::string before = adc.Describe();
  inputs::Reshape(&adc, c, run.seed());
  inputs::ApplyAdcShape(adc);
  run.EmitInput("backup cell " + adc.Describe(), "backup",
                {Old(before), New(adc.Describe()), {"value", I(adc.value)}});
}

void Ac97Fault(Run& run, const Command& c) {
  run.faults().Ac97(c.text, c.a != 0, run.Now());
  run.EmitInput(
      "AC97 fault " + c.text + (c.a ? " on" : " off"), "fault",
      {{"target", std::string("ac97")}, {"fault", c.text}, New(std::string(c.a ? "on" : "off"))});
}

void ServiceFault(Run& run, const Command& c) {
  run.faults().Service(c.text, c.a, c.b, run.Now());
  run.EmitInput(c.text + (c.a == 0   ? " works again"
                          : c.a == 1 ? " fails from now on"
                                     : " fails at call " + std::to_string(c.b) + " from now"),
                "fault",
                {{"target", std::string("service")},
                 {"fault", c.text},
                 New(std::string(c.a == 0   ? "never"
                                 : c.a == 1 ? "always"
                                            : "next " + std::to_string(c.b)))});
}

void PageByte(Run& run, const Command& c) {
  board::SetPageByte(static_cast<std::uint32_t>(c.a), static_cast<std::uint8_t>(c.b));
  char buf[64];
  std::snprintf(buf, sizeof buf, "page byte +0x%03X = 0x%02X", static_cast<unsigned>(c.a),
                static_cast<unsigned>(c.b));
  run.EmitInput(buf, "page_byte", {{"offset", c.a}, New(c.b)});
}

void TraceRow(Run& run, const Command& c, std::size_t row) {
  const Trace& t = run.scenario().traces[static_cast<std::size_t>(c.a)];
  if (row == 0) {
    run.EmitInput("replaying " + c.text + ": " + std::to_string(t.at.size()) + " rows over " +
                      FormatDuration(t.at.back() - t.at.front()) + " (line " +
                      std::to_string(c.line) + ")",
                  "trace",
                  {{"file", c.text},
                   {"rows", I(t.at.size())},
                   {"span_ms", I(t.at.back() - t.at.front())},
                   {"line", I(static_cast<std::uint64_t>(c.line))}});
  }
  DeviceLines lines(run, c);
  inputs::PlayRow(t, row, lines);
}

}  // namespace sim::run
