// TAP (the Test Anything Protocol, version 13) for test harnesses: a test
// point per expectation line of each scenario and one per run for the
// errors it did not expect, with YAML diagnostics under a failure.  The
// points of a run are written when it ends, the plan after the last run.
//
// Calls the results' definition (sim/results.h) and nlohmann-json (for
// YAML's quoted strings) only.
#include "sim/results.h"
#include "sim/timeline.h"

#include <nlohmann/json.hpp>

#include <cinttypes>
#include <string>

namespace sim {
namespace {

// A description ends at a newline and a '#' would start a directive.
std::string Description(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '#') {
      out += "\\#";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// A YAML double-quoted scalar; JSON's string syntax is a subset of it.
std::string Yaml(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

class TapSink final : public Sink {
 public:
  explicit TapSink(std::FILE* out) : out_(out) {}

  void OnRunStart(const RunStart& start) override {
    Header();
    run_ = results::Run{};
    run_.scenario = start.scenario;
  }
  void OnSample(const Sample&) override {}
  void OnEvent(const Event& e) override { run_.Add(e); }
  void OnExpectation(const Expectation& x) override { run_.Add(x); }

  void Finish(const Summary& m) override {
    Header();
    if (run_.scenario.empty()) run_.scenario = m.scenario;
    run_.summary = m;
    for (const auto& [line, l] : run_.lines) {
      Point(l.failures == 0, run_.scenario + ": " + results::LineName(l));
      if (!l.failures) continue;
      const Expectation& x = l.kept.front();
      std::fprintf(out_, "  ---\n  message: %s\n  severity: fail\n",
                   Yaml(results::FailureText(x)).c_str());
      std::fprintf(out_, "  file: %s\n  line: %d\n  at: %s\n  expected: %s\n  found: %s\n",
                   Yaml(run_.scenario).c_str(), x.line, Yaml(FormatClock(x.at)).c_str(),
                   Yaml(x.expected).c_str(), Yaml(x.actual).c_str());
      std::fprintf(out_, "  reports: %" PRIu64 "\n  failures: %" PRIu64 "\n  ...\n", l.reports,
                   l.failures);
    }
    const std::uint64_t n = run_.UnexpectedErrors();
    Point(n == 0, run_.scenario + ": no unexpected errors");
    if (n) {
      std::fprintf(
          out_, "  ---\n  message: %s\n  severity: fail\n  errors:\n",
          Yaml(std::to_string(n) + " error" + (n == 1 ? "" : "s") + " the scenario did not expect")
              .c_str());
      for (const Event& e : run_.errors)
        std::fprintf(out_, "    - %s\n", Yaml(FormatClock(e.at) + ": " + e.text).c_str());
      std::fputs("  ...\n", out_);
    }
    std::fflush(out_);
  }

  void Close() override {
    Header();
    std::fprintf(out_, "1..%" PRIu64 "\n", points_);
    std::fflush(out_);
  }

 private:
  void Header() {
    if (started_) return;
    started_ = true;
    std::fputs("TAP version 13\n", out_);
  }
  void Point(bool ok, const std::string& what) {
    std::fprintf(out_, "%s %" PRIu64 " - %s\n", ok ? "ok" : "not ok", ++points_,
                 Description(what).c_str());
  }

  std::FILE* out_;
  bool started_ = false;
  std::uint64_t points_ = 0;
  results::Run run_;
};

}  // namespace

std::unique_ptr<Sink> MakeTapSink(std::FILE* out) { return std::make_unique<TapSink>(out); }

}  // namespace sim
