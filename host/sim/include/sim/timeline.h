// The outputs of a run: each is a Sink that receives the run's records
// (sim/records.h) and its expectations' reports (sim/results.h) as they
// happen, one sink per format.  Outputs stream: nothing keeps a string per
// sample.
#pragma once

#include "sim/records.h"
#include "sim/results.h"
#include "sim/scenario.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sim {

// An output of a run.  Samples and events arrive in time order.  An output
// may live across several runs of one invocation: each run is
// OnRunStart (from the program, not the runner), its records, Finish; after
// the last run, Close.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void OnRunStart(const RunStart& /*start*/) {}
  virtual void OnSample(const Sample& sample) = 0;
  virtual void OnEvent(const Event& event) = 0;
  virtual void OnExpectation(const Expectation& /*expectation*/) {}
  virtual void Finish(const Summary& summary) = 0;
  virtual void Close() {}
  // False for an output that does nothing with samples, so that a run in
  // another process need not send them (voltmon-sim -j).
  virtual bool TakesSamples() const { return true; }
};

// The version of the shape of the JSON and JSON Lines records, written into
// both; raised whenever a field changes meaning or goes away (adding one
// does not raise it).  The JSON Schema is scenarios/schema/voltmon-sim.schema.json.
constexpr int kJsonSchemaVersion = 2;

// A progress bar on a terminal, redrawn at most ten times a second of wall
// time.  Anything else written to the same terminal must call Clear() first,
// so rows never run into the bar; Done() removes it at the end of a run.
class Progress {
 public:
  // `out` is a terminal; `clock` gives wall seconds (a steady clock unless a
  // test passes its own).
  explicit Progress(std::FILE* out, std::function<double()> clock = {});
  void Start(const std::string& label, Millis end);  // a run begins; nothing drawn yet
  void At(Millis t);                          // the run has reached t
  void Clear();                               // the bar is taken off the line
  void Done();                                // the run is over: bar cleared

 private:
  void Draw();
  std::FILE* out_;
  std::function<double()> clock_;
  std::string label_;
  Millis end_ = 0;
  Millis at_ = 0;
  double lastDraw_ = -1;
  bool shown_ = false;
};

// Moves the bar along with the run's samples and events.
std::unique_ptr<Sink> MakeProgressSink(Progress* progress);

// The timeline table for people: a row when something a user of the battery
// API would see changes (AC line, flags, percentages, volts, success of the
// call), and a row for every event.  Lifetime columns show the values of the
// row's sample but do not by themselves make a row, since every refresh
// moves them.
// With `progress`, the bar on the same terminal is cleared before each row.
std::unique_ptr<Sink> MakeTableSink(std::FILE* out, Progress* progress = nullptr);
// Failed expectations and unexpected errors as they happen, for people (on
// standard error), as a compiler reports them: "file:line: expectation
// failed at TIME: TEXT", then what was expected and what was found; "file:
// unexpected error at TIME: TEXT".  Text from the scenario is Printable.
// With `progress`, the bar on the same terminal is cleared first.
std::unique_ptr<Sink> MakeFailureSink(std::FILE* out, const std::string& file,
                                      Progress* progress = nullptr);
// Every sample and every event, one CSV row each; the last column names the
// scenario, so the rows of several runs stay apart.
std::unique_ptr<Sink> MakeCsvSink(std::FILE* out);
// One JSON document for the whole invocation: {"schema", "version", "runs":
// [{"scenario", "samples", "events", "expectations", "summary"}]}.  The
// records have the shapes of the JSON Lines records below.
std::unique_ptr<Sink> MakeJsonSink(std::FILE* out, std::string version);
// JSON Lines, written as the run goes: a "run" record, then "sample",
// "event" and "expectation" records in time order, then a "summary"; every
// record has a "type".
std::unique_ptr<Sink> MakeJsonlSink(std::FILE* out, std::string version);
// JUnit XML for CI viewers, written at Close: a <testsuite> per scenario, a
// <testcase> per expectation line (failed when any of its checks failed, with
// the line, time, expected and actual value of each failure) and one for the
// run itself (failed by an error the scenario did not expect).  With a
// `shard` ("2/4", of --shard) the report's name, each suite's id and a
// property say which, so that the reports of all shards merge without two
// suites alike.
std::unique_ptr<Sink> MakeJunitSink(std::FILE* out, std::string shard = {});
// TAP version 13: a test point per expectation line and one per run for
// unexpected errors, with YAML diagnostics for failures; the plan at the end.
// With a `shard` a comment under the version line names it.
std::unique_ptr<Sink> MakeTapSink(std::FILE* out, std::string shard = {});
// One self-contained HTML page for the whole invocation, written at Close:
// per scenario its summary, its chart (inline SVG) with a mark at each
// failed expectation and unexpected error, its expectations as a table
// whose failures link to their marks and to their rows in the event log,
// and the event log, with filters by kind and text where JavaScript runs.
// Its totals name `seed` when no scenario ran (an empty shard), as the
// program's last line does.
std::unique_ptr<Sink> MakeHtmlSink(std::FILE* out, std::string version, std::uint64_t seed);
// Passes everything on to `inner` but samples: of those only the first of
// each `every` of virtual time (counted from 0), and every failed call.
std::unique_ptr<Sink> MakeThinningSink(Sink* inner, Millis every);
// A chart of the run, written to `path` at the end in the format its
// extension names; the error of a failed write goes to *error (checked by the
// caller after Finish).
std::unique_ptr<Sink> MakePlotSink(std::string path, std::string* error);
// Whether `path` names a chart format MakePlotSink can write (by extension);
// false with a message naming the formats otherwise.  Checked before a run.
bool PlotFormatSupported(const std::string& path, std::string* error);

// Text that came from outside the program (a scenario's file name, a `say`
// line, an expectation as written, the installer's messages), as every
// output writes it.  ValidUtf8: what is not UTF-8 is shown byte by byte as
// "\xNN" (lower-case hex), so CSV, JSON, TAP and JUnit always hold valid
// UTF-8.  Printable, for a terminal and for TAP's lines: the same, and
// control characters escaped too, tab, newline and carriage return as
// "\t", "\n", "\r", the other ASCII controls as "\xNN" and the C1 controls
// (U+0080 to U+009F) and the noncharacters U+FFFE and U+FFFF (which YAML
// readers refuse) as "\uNNNN", so no text can move the cursor, recolour the
// terminal or break a line of the report.  A backslash already in the text
// is left as it is.
std::string ValidUtf8(std::string_view s);
std::string Printable(std::string_view s);
// Printable text of at most `maxBytes` bytes, for a reader that cannot take
// more: cut after a whole character (or escape), with a marker that says how
// many characters of `s` (a byte that is not UTF-8 counts as one) were left
// out.  Text that fits is Printable(s) itself.
std::string PrintableShortened(std::string_view s, std::size_t maxBytes);

// Writes the end-of-run summary for people.
void PrintSummary(std::FILE* out, const Summary& summary);
// One line for a run among several: "ok  name  ..." or "FAIL  name  ...".
void PrintRunLine(std::FILE* out, const Summary& summary);
// Adds a run's counts and times to an invocation's totals, whose seed
// becomes the run's (the program's last line and the HTML report's totals).
void AddToTotals(Summary* total, const Summary& run);

}  // namespace sim
