// What the chart looks like, shared by what it shows (chart.cpp: the lanes
// and the legend) and the drawing (chart_drawing.cpp): the colours and
// labels of the kinds of event drawn as lanes, the series' colours, the
// percentage scale and the page's geometry.
//
// Calls nothing; data only.
#pragma once

#include "sim/records.h"

namespace sim::plot {

struct Rgb {
  double r, g, b;
};
constexpr Rgb Hex(unsigned v) {
  return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0};
}

struct KindStyle {
  EventKind kind;
  Rgb color;
  const char* label;
};

// Kinds drawn as event lanes, in lane order; the others (inputs, queries,
// notes, driver loads) stay in the table, where there is room for their text.
inline constexpr KindStyle kKindStyles[] = {
    {EventKind::Boot, Hex(0x343a40), "boot"},
    {EventKind::Shutdown, Hex(0x868e96), "shutdown"},
    {EventKind::PlugIn, Hex(0x2a9d8f), "plug-in"},
    {EventKind::Unplug, Hex(0xe76f51), "unplug"},
    {EventKind::Backlight, Hex(0xf4a261), "backlight restore"},
    {EventKind::Sampling, Hex(0x6a994e), "sampling"},
    {EventKind::Suspend, Hex(0x6a4c93), "suspend"},
    {EventKind::Resume, Hex(0x1982c4), "resume"},
    {EventKind::Clock, Hex(0x6c757d), "clock change"},
    {EventKind::Install, Hex(0xff006e), "install"},
    {EventKind::Restart, Hex(0xd62828), "restart"},
    {EventKind::Error, Hex(0x000000), "error"},
};

inline const KindStyle* StyleOf(EventKind kind) {
  for (const auto& s : kKindStyles)
    if (s.kind == kind) return &s;
  return nullptr;
}

// A failed expectation: a cross in its lane and a dashed line through the
// percentages, in a red of its own (the restart's is darker).
inline constexpr const char* kFailureLabel = "failed expectation";
inline constexpr Rgb kFailureColor = Hex(0xff0054);

inline constexpr Rgb kBatteryColor = Hex(0x1d3557), kBackupColor = Hex(0xe9a820),
                     kAcColor = Hex(0x457b9d), kChargingColor = Hex(0xf77f00),
                     kAdcColor = Hex(0x7b2cbf);

// The percentage scale runs a little below 0 and above 101 (the backup
// cell's "full"), so that neither line lies on the frame.
inline constexpr double kPercentLow = -6, kPercentHigh = 110;

// Page geometry, in points (pixels for PNG).
inline constexpr double kWidth = 1200, kLeft = 140, kRight = 1170;
inline constexpr double kTitleY = 30, kLegendTop = 46, kLegendRow = 18;
inline constexpr double kPanelHeight = 280, kGap = 14;
inline constexpr double kBandHeight = 18, kAdcHeight = 48, kEventLane = 16;

}  // namespace sim::plot
