// The chart of a run (voltmon-sim --plot): what it shows, how its time axis
// is labelled, and the file formats it is drawn in.  MakePlotSink in
// timeline.h is the way a run uses it; the pieces here are what the sink is
// made of, open to tests.
#pragma once

#include "sim/timeline.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim::plot {

enum class Format { Svg, Png, Pdf };

// The format that the file name's extension names (.svg, .png, .pdf, in any
// case); false for any other name.
bool FormatOf(const std::string& path, Format* format);

// Whether this build can draw charts at all (it needs cairo, which the cross
// build has not).
bool Available();

// The time axis: a tick every `step`, a round number of the largest `unit`
// ("d", "h", "min", "s" or "ms") that divides it, with at most ten steps
// over the span.  Labels are whole numbers of units, largest first and down
// to the step's unit: "30 min", "1 h 30 min", "6 h", "3 d"; never "0:30h"
// nor "168 h".
struct TimeTicks {
  Millis step = kSecond;
  Millis unit = kSecond;
  const char* unitName = "s";
};
TimeTicks ChooseTimeTicks(Millis span);
std::string TickLabel(Millis t, const TimeTicks& ticks);

// What a chart is drawn from: every series as its change points, the events
// by kind, the times of the failed expectations' reports.  Fed like a sink;
// Describe and Draw read it at the end.
class Chart {
 public:
  void OnSample(const Sample& sample);
  void OnEvent(const Event& event);
  void OnExpectation(const Expectation& expectation);

  // The visible parts, top to bottom, as the drawing lays them out.  A run
  // without samples has nothing to draw over time: its chart is the title
  // and a notice that says so, with no panel, lanes or axis.
  struct Layout {
    std::string title;   // the scenario's name and the length of the run
    std::string notice;  // not empty: the chart shows this instead of the run
    // The legend's entries, in order: the two percentages' lines, then the
    // key of the lines drawn through them at events (one per kind of event
    // drawn that has them) and at failed expectations.
    std::vector<std::string> legend;
    std::vector<std::string> lanes;  // the labels of the lanes under the percentages
    double percentTop = 0;           // the percentage scale's range, with headroom
    double percentBottom = 0;
  };
  Layout Describe(const Summary& summary) const;

  // Draws the chart into `path`; false with *error set when the file cannot
  // be written or this build cannot draw.
  bool Draw(const Summary& summary, const std::string& path, Format format,
            std::string* error) const;

  // Where the drawing puts things, in its own units (an SVG drawing's user
  // units), so that a page can lay marks of its own over the chart: the
  // HTML report links each failed expectation to its time.
  struct Frame {
    double width = 0, height = 0;  // the whole drawing
    double left = 0, right = 0;    // x of the run's start and of its end
    Millis end = 1;
    double panelTop = 0, panelBottom = 0;  // the percentages
    struct Lane {
      std::string label;  // as Layout::lanes has it
      double top = 0, height = 0;
    };
    std::vector<Lane> lanes;  // none for a run without samples
    double X(Millis t) const { return XOf(t, end, left, right); }
    // Where the drawing puts time t of a run of `end` ms between x = left
    // and x = right (the chart's drawing and its frame, one rule).
    static double XOf(Millis t, Millis end, double left, double right);
    const Lane* LaneOf(const std::string& label) const;
  };
  // Draws the chart as SVG into *svg, with where it put things in *frame;
  // false with *error set when this build cannot draw.
  bool DrawSvg(const Summary& summary, std::string* svg, Frame* frame, std::string* error) const;

  struct Step {
    Millis at;
    int value;  // -1: no value (the call failed or the device was off)
  };
  struct Marker {
    Millis at;
    EventKind kind;
  };

 private:
  friend class Painter;
  static void Add(std::vector<Step>& series, Millis at, int value);
  Millis End(const Summary& summary) const;

  std::vector<Step> battery_, backup_, ac_, charging_, backupFlag_, adc_;
  std::vector<Marker> markers_;
  std::vector<Millis> failures_;  // failed reports (the checks fold repeats: a screenful)
  std::uint64_t samples_ = 0;
  std::uint64_t events_ = 0;
  Millis last_ = 0;
};

}  // namespace sim::plot
