// TAP (the Test Anything Protocol, version 13) for test harnesses: a test
// point per expectation line of each scenario and one per run for the
// errors it did not expect, with YAML diagnostics under a failure.  The
// points of a run are written when it ends, the plan after the last run.
//
// What harnesses read, and so what is written:
// - A description ends at the line's end, and a '#' in it starts a
//   directive: TAP::Parser (prove) takes an unescaped "# TODO" or "# SKIP"
//   for one, and a TAP 13 reader such as tap.py takes any '#', escaped
//   ("\#", as TAP 14 has it) or not.  So a description carries no '#' and
//   no line break: text from the scenario is Printable (control characters
//   escaped) and each '#' becomes U+FF03 FULLWIDTH NUMBER SIGN; the YAML
//   block below a failure has the text exactly.
// - The YAML block keeps to what TAP::Parser's YAMLish reader and PyYAML
//   both read: "key: value" lines and lists of such mappings, every string
//   double-quoted on one line with no escape but \" and \\ (Printable text
//   has no control characters left), numbers bare.  A list item is never a
//   bare string: YAMLish takes "- "00:00:05.000: ..."" for a mapping with a
//   quoted key it cannot read.
// - YAMLish matches a quoted string with a regular expression that Perl
//   gives up on after 65534 repetitions, one per byte (or escape pair): a
//   longer value loses the whole block ("does not support multi-line quoted
//   scalars").  So a value is cut to kYamlValueBytes, well under that, with
//   a marker that says how many characters were left out; the other
//   outputs keep the whole text.
//
// Calls the results' definition (sim/results.h), the outputs' text escapes
// and nlohmann-json (for the quoted strings) only.
#include "sim/results.h"
#include "sim/timeline.h"

#include <nlohmann/json.hpp>

#include <cinttypes>
#include <string>

namespace sim {
namespace {

constexpr const char* kFullwidthNumberSign = "\xef\xbc\x83";  // U+FF03
constexpr std::size_t kYamlValueBytes = 16384;

std::string Description(const std::string& s) {
  std::string out;
  for (char c : Printable(s)) {
    if (c == '#') {
      out += kFullwidthNumberSign;
    } else {
      out += c;
    }
  }
  return out;
}

// A YAML double-quoted scalar; JSON's string syntax is a subset of it, and
// Printable text leaves only '"' and '\' for it to escape.
std::string Yaml(const std::string& s) {
  return nlohmann::json(PrintableShortened(s, kYamlValueBytes))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

class TapSink final : public Sink {
 public:
  TapSink(std::FILE* out, std::string shard) : out_(out), shard_(std::move(shard)) {}

  void OnRunStart(const RunStart& start) override {
    Header();
    run_ = results::Run{};
    run_.scenario = start.scenario;
  }
  void OnSample(const Sample&) override {}
  bool TakesSamples() const override { return false; }
  void OnEvent(const Event& e) override { run_.Add(e); }
  void OnExpectation(const Expectation& x) override { run_.Add(x); }

  void Finish(const Summary& m) override {
    Header();
    if (run_.scenario.empty()) run_.scenario = m.scenario;
    run_.summary = m;
    for (const auto& [line, l] : run_.lines.all()) {
      Point(!l.failed, run_.scenario + ": " + results::LineName(l));
      if (l.failed) LineDiagnostics(l);
    }
    const std::uint64_t n = run_.UnexpectedErrors();
    Point(n == 0, run_.scenario + ": no unexpected errors");
    if (n) ErrorDiagnostics(n);
    std::fflush(out_);
  }

  void Close() override {
    Header();
    // A shard may hold no scenario at all; harnesses read "1..0" with a
    // SKIP as a file whose tests were all skipped, and show the reason.
    if (points_ == 0 && !shard_.empty())
      std::fprintf(out_, "1..0 # SKIP no scenario falls in shard %s\n", shard_.c_str());
    else
      std::fprintf(out_, "1..%" PRIu64 "\n", points_);
    std::fflush(out_);
  }

 private:
  void LineDiagnostics(const results::Line& l) {
    const Expectation& x = l.kept.front();
    std::fprintf(out_, "  ---\n  message: %s\n  severity: fail\n",
                 Yaml(results::FailureMessage(l)).c_str());
    std::fprintf(out_, "  file: %s\n  line: %d\n  at: %s\n  expected: %s\n  found: %s\n",
                 Yaml(run_.scenario).c_str(), x.line, Yaml(FormatClock(x.at)).c_str(),
                 Yaml(x.expected).c_str(), Yaml(x.actual).c_str());
    std::fprintf(out_, "  checks: %" PRIu64 "\n  failures: %" PRIu64 "\n", l.checks,
                 l.failedChecks);
    std::fputs("  failed:\n", out_);
    for (const Expectation& f : l.kept)
      std::fprintf(out_, "    - at: %s\n      found: %s\n", Yaml(FormatClock(f.at)).c_str(),
                   Yaml(f.actual).c_str());
    if (l.failedReports > l.kept.size())
      std::fprintf(out_, "  more: %" PRIu64 "\n", l.failedReports - l.kept.size());
    std::fputs("  ...\n", out_);
  }

  void ErrorDiagnostics(std::uint64_t n) {
    std::fprintf(
        out_, "  ---\n  message: %s\n  severity: fail\n  count: %" PRIu64 "\n  errors:\n",
        Yaml(std::to_string(n) + " error" + (n == 1 ? "" : "s") + " the scenario did not expect")
            .c_str(),
        n);
    std::uint64_t listed = 0;
    for (const Event& e : run_.errors) {
      std::fprintf(out_, "    - at: %s\n", Yaml(FormatClock(e.at)).c_str());
      for (const EventField& f : e.fields) {
        if (const auto* s = std::get_if<std::string>(&f.value)) {
          std::fprintf(out_, "      %s: %s\n", f.name.c_str(), Yaml(*s).c_str());
        } else if (const auto* v = std::get_if<std::int64_t>(&f.value)) {
          std::fprintf(out_, "      %s: %" PRId64 "\n", f.name.c_str(), *v);
        }
      }
      std::fprintf(out_, "      text: %s\n", Yaml(e.text).c_str());
      listed += results::ErrorCount(e);
    }
    if (n > listed) std::fprintf(out_, "  more: %" PRIu64 "\n", n - listed);
    std::fputs("  ...\n", out_);
  }

  void Header() {
    if (started_) return;
    started_ = true;
    std::fputs("TAP version 13\n", out_);
    if (!shard_.empty()) std::fprintf(out_, "# voltmon-sim shard %s\n", shard_.c_str());
  }
  void Point(bool ok, const std::string& what) {
    std::fprintf(out_, "%s %" PRIu64 " - %s\n", ok ? "ok" : "not ok", ++points_,
                 Description(what).c_str());
  }

  std::FILE* out_;
  std::string shard_;
  bool started_ = false;
  std::uint64_t points_ = 0;
  results::Run run_;
};

}  // namespace

std::unique_ptr<Sink> MakeTapSink(std::FILE* out, std::string shard) {
  return std::make_unique<TapSink>(out, std::move(shard));
}

}  // namespace sim
