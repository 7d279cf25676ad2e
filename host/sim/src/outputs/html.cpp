// The HTML report (MakeHtmlSink): one page for the whole invocation that a
// person opens in a browser.  At the top the invocation's totals and a line
// per scenario; then a section per scenario (html_section.h): its summary,
// its chart with a mark at each failure, its expectations linked to the
// marks and to the event log, and the log.
//
// The page is self-contained (inline style, inline SVG, one inline script;
// its Content-Security-Policy forbids anything else) and reads in full
// without JavaScript: every row is shown and every link works; the script
// only adds the log's filters by kind and by text.  Text from outside the
// program is escaped (html_text.h); none of it is written into the script.
// The page is also well-formed XML.
//
// What the page holds follows from the run's records alone: the same
// records give the same bytes.  The only wall-clock figures (a run's and
// the invocation's wall time and speed) are inside <span class="wall">.
// A run's section is written when it ends, to a temporary file, and the
// page at Close, since its top holds the totals.
//
// Calls the sections (html_section.h), the page's style and script
// (html_assets.h), the text escapes (html_text.h), the spool (spool.h), the
// records' words and the C library only.
#include "sim/timeline.h"

#include "outputs/html_assets.h"
#include "outputs/html_section.h"
#include "outputs/html_text.h"
#include "outputs/spool.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sim {
namespace {

using html::Count;
using html::Text;

std::string Wall(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "<span class=\"wall\">%.2f s</span>", seconds);
  return buf;
}

class HtmlSink final : public Sink {
 public:
  HtmlSink(std::FILE* out, std::string version, std::uint64_t seed)
      : out_(out), version_(std::move(version)), seed_(seed) {}

  void OnRunStart(const RunStart& start) override { Begin(start.scenario); }
  void OnSample(const Sample& s) override { Current().OnSample(s); }
  void OnEvent(const Event& e) override { Current().OnEvent(e); }
  void OnExpectation(const Expectation& x) override { Current().OnExpectation(x); }
  void Finish(const Summary& m) override {
    html::RunSection& run = Current();
    sections_.Add(run.Section(m));
    Summary s = m;
    if (!run.scenario().empty()) s.scenario = run.scenario();
    summaries_.push_back(std::move(s));
    passed_.push_back(run.Passed());
    run_.reset();
  }
  void Close() override;

 private:
  void Begin(const std::string& scenario) {
    run_ = std::make_unique<html::RunSection>(static_cast<int>(summaries_.size()) + 1, scenario);
  }
  html::RunSection& Current() {
    if (!run_) Begin("");
    return *run_;
  }
  std::string Head() const;
  std::string Overview() const;

  std::FILE* out_;
  std::string version_;
  std::uint64_t seed_;  // the invocation's, for totals of no run
  std::unique_ptr<html::RunSection> run_;
  std::vector<Summary> summaries_;
  std::vector<bool> passed_;  // of each run
  // The runs' sections until the page is written (a long invocation does
  // not hold them in memory).
  outputs::Spool sections_;
};

std::string HtmlSink::Head() const {
  const auto failed = static_cast<std::uint64_t>(std::count(passed_.begin(), passed_.end(), false));
  const std::string title =
      summaries_.size() == 1
          ? "voltmon-sim: " + summaries_.front().scenario + (failed ? " failed" : " passed")
          : "voltmon-sim: " + Count(summaries_.size(), "scenario", "scenarios") + ", " +
                (failed ? std::to_string(failed) + " failed" : std::string("all passed"));
  return std::string(
             "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\">\n"
             "<head>\n<meta charset=\"utf-8\" />\n"
             "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
             "style-src 'unsafe-inline'; script-src 'sha256-") +
         html::kScriptSha256 +
         "'; base-uri 'none'; form-action 'none'\" />\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n"
         "<meta name=\"generator\" content=\"voltmon-sim " +
         Text(version_) + "\" />\n<title>" + Text(title) + "</title>\n<style>" + html::kStyle +
         "</style>\n</head>\n<body>\n";
}

// The invocation's totals, as the program's last line has them, and a line
// per scenario.
std::string HtmlSink::Overview() const {
  Summary total;
  total.seed = seed_;
  std::uint64_t passed = 0;
  for (std::size_t i = 0; i < summaries_.size(); ++i) {
    passed += passed_[i] ? 1 : 0;
    AddToTotals(&total, summaries_[i]);
  }
  const std::uint64_t n = summaries_.size();
  std::string out =
      "<header>\n<h1>voltmon-sim report</h1>\n<p class=\"totals\" data-scenarios=\"" +
      std::to_string(n) + "\" data-passed=\"" + std::to_string(passed) + "\" data-failed=\"" +
      std::to_string(n - passed) + "\">" + Count(n, "scenario", "scenarios") + ": " +
      std::to_string(passed) + " passed, " + std::to_string(n - passed) + " failed (expectations " +
      std::to_string(total.expectationsPassed) + " passed, " +
      std::to_string(total.expectationsFailed) + " failed; errors " + std::to_string(total.errors) +
      ", " + std::to_string(total.unexpectedErrors) + " not expected; seed " +
      std::to_string(total.seed) + "; " + FormatDuration(total.virtualMs) + " virtual in " +
      Wall(total.wallSeconds) + ")</p>\n";
  out +=
      "<table class=\"overview\">\n<thead><tr><th>result</th><th>scenario</th>"
      "<th>expectations</th><th>errors</th><th>virtual time</th></tr></thead>\n<tbody>\n";
  for (std::size_t i = 0; i < summaries_.size(); ++i) {
    const Summary& m = summaries_[i];
    const bool ok = passed_[i];
    out += std::string("<tr class=\"") + (ok ? "passed" : "failed") +
           "\"><td><span class=\"verdict " + (ok ? "ok\">ok" : "fail\">FAIL") +
           "</span></td><td><a href=\"#s" + std::to_string(i + 1) + "\">" + Text(m.scenario) +
           "</a></td><td>" + std::to_string(m.expectationsPassed) + " passed, " +
           std::to_string(m.expectationsFailed) + " failed</td><td>" + std::to_string(m.errors) +
           ", " + std::to_string(m.unexpectedErrors) + " not expected</td><td>" +
           FormatDuration(m.virtualMs) + "</td></tr>\n";
  }
  return out + "</tbody>\n</table>\n</header>\n";
}

void HtmlSink::Close() {
  if (run_) Finish(Summary{});
  std::fputs(Head().c_str(), out_);
  std::fputs(Overview().c_str(), out_);
  std::fputs("<main>\n", out_);
  sections_.WriteTo(out_);
  std::fprintf(out_, "</main>\n<script>%s</script>\n</body>\n</html>\n", html::kScript);
  std::fflush(out_);
}

}  // namespace

std::unique_ptr<Sink> MakeHtmlSink(std::FILE* out, std::string version, std::uint64_t seed) {
  return std::make_unique<HtmlSink>(out, std::move(version), seed);
}

}  // namespace sim
