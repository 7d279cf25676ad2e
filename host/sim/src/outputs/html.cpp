// The HTML report (MakeHtmlSink): one page for the whole invocation that a
// person opens in a browser.  At the top the invocation's totals and a line
// per scenario; then per scenario its summary, its chart (the one --plot
// draws, inline as SVG, with a mark over each failed expectation and each
// unexpected error), its expectations as a table, and its event log.  A
// failure in the table links to its mark on the chart and to its row in
// the log; a mark links to the row.
//
// The page is self-contained (inline style, inline SVG, one inline script;
// its Content-Security-Policy forbids anything else) and reads in full
// without JavaScript: every row is shown and every link works; the script
// only adds the log's filters by kind and by text.  Text from outside the
// program is escaped (outputs/html_text.h); none of it is written into the
// script.  The page is also well-formed XML.
//
// The log is the run's events as the other outputs have them, errors that
// repeat from one place already folded by the run (the event that folds
// them says how many), and a row at each failed report of an expectation
// that the table lists.  A sampling that reads as the one before is folded
// into that one's row, which counts them, as the table leaves such
// samplings out; past kLogRows rows only errors and failures get rows, and
// the log says how many events it left out (CSV and JSON have them all).
//
// What the page holds follows from the run's records alone: the same
// records give the same bytes.  The only wall-clock figures (a run's and
// the invocation's wall time and speed) are inside <span class="wall">.
// A run's section is written when it ends, to a temporary file, and the
// page at Close, since its top holds the totals.
//
// Calls the chart (sim/plot.h), the results' definition (sim/results.h),
// the page's style and script (html_assets.h), the text escapes
// (html_text.h) and the C library only.
#include "sim/plot.h"
#include "sim/results.h"
#include "sim/timeline.h"

#include "outputs/chart_style.h"
#include "outputs/html_assets.h"
#include "outputs/html_text.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sim {
namespace {

using html::Text;

// Rows of ordinary events per log; errors and failures always get theirs.
constexpr std::size_t kLogRows = 5000;

constexpr const char* kFailureKind = "failed expectation";

std::string Count(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Wall(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "<span class=\"wall\">%.2f s</span>", seconds);
  return buf;
}

// One row of the log.
struct Row {
  enum class Class { Plain, Expected, Unexpected, Failure };
  Millis at = 0;
  std::string id;
  std::string kind;  // what the kind filter calls it
  Class cls = Class::Plain;
  std::string html;         // the row's text, escaped, with its links
  std::uint64_t alike = 0;  // samplings folded into this row
  Millis lastAlike = 0;
};

// A failed report or an unexpected error that the page links to: its row in
// the log and its mark on the chart.
struct Link {
  Millis at = 0;
  std::string row;    // id of the log's row
  std::string mark;   // id of the chart's mark
  std::string title;  // the mark's tooltip, escaped
};

// What a run's section is made of, gathered as the run goes.
class RunPage {
 public:
  RunPage(int number, std::string scenario) : number_(number) {
    results_.scenario = std::move(scenario);
  }

  void OnSample(const Sample& s) { chart_.OnSample(s); }
  void OnEvent(const Event& e);
  void OnExpectation(const Expectation& x);
  // The section, written once the run has ended.
  std::string Section(const Summary& m);

  const std::string& scenario() const { return results_.scenario; }
  // The run's verdict, from its summary and its records alike (a run that
  // could not start has only the summary's).
  bool Passed() const {
    return ExitStatus(results_.summary) == 0 && results_.lines.Failed() == 0 &&
           results_.UnexpectedErrors() == 0;
  }
  std::string Id() const { return "s" + std::to_string(number_); }

 private:
  std::string Counts(const Summary& m) const;
  std::string Figure(const Summary& m);
  std::string Marks(const plot::Chart::Frame& frame);
  std::string Expectations() const;
  std::string ErrorsRow() const;
  std::string FailureItem(const Link& link, const std::string& what) const;
  std::string Log() const;
  std::string Filters(const std::vector<const Row*>& rows) const;
  static std::string RowHtml(const Row& r);

  int number_;
  plot::Chart chart_;
  results::Run results_;
  std::vector<Row> events_;                        // in time order
  std::vector<Row> failures_;                      // in the order reported
  std::map<int, std::vector<Link>> failureLinks_;  // by line: of its kept reports
  std::vector<Link> errorLinks_;                   // of results_.errors
  std::size_t lastSampling_ = SIZE_MAX;
  std::uint64_t eventRows_ = 0, unlisted_ = 0;
  std::set<std::string> marked_;  // the marks the chart has
};

void RunPage::OnEvent(const Event& e) {
  chart_.OnEvent(e);
  const std::size_t keptBefore = results_.errors.size();
  results_.Add(e);
  const bool error = e.kind == EventKind::Error;
  if (e.kind == EventKind::Sampling && lastSampling_ != SIZE_MAX &&
      events_[lastSampling_].html == Text(e.text)) {
    ++events_[lastSampling_].alike;
    events_[lastSampling_].lastAlike = e.at;
    return;
  }
  if (!error && eventRows_ >= kLogRows) {
    ++unlisted_;
    return;
  }
  ++eventRows_;
  Row r;
  r.at = e.at;
  r.id = Id() + "-r" + std::to_string(eventRows_);
  r.kind = EventKindName(e.kind);
  r.cls = !error ? Row::Class::Plain : e.expected ? Row::Class::Expected : Row::Class::Unexpected;
  r.html = Text(e.text);
  if (results_.errors.size() > keptBefore) {
    const std::string n = std::to_string(results_.errors.size());
    errorLinks_.push_back(
        {e.at, r.id, Id() + "-ce" + n, Text(FormatClock(e.at) + ": unexpected error: " + e.text)});
  }
  if (e.kind == EventKind::Sampling) lastSampling_ = events_.size();
  events_.push_back(std::move(r));
}

void RunPage::OnExpectation(const Expectation& x) {
  chart_.OnExpectation(x);
  results_.Add(x);
  if (x.passed) return;
  const results::Line& l = results_.lines.all().at(x.line);
  const std::uint64_t k = l.failedReports - 1;
  if (k >= results::kKeptFailures) return;
  const std::string tag = std::to_string(x.line) + "-" + std::to_string(k);
  Link link{x.at, Id() + "-x" + tag, Id() + "-m" + tag,
            Text("line " + std::to_string(x.line) + ", " + results::FailureText(x))};
  Row r;
  r.at = x.at;
  r.id = link.row;
  r.kind = kFailureKind;
  r.cls = Row::Class::Failure;
  r.html = "<a href=\"#" + Id() + "-l" + std::to_string(x.line) + "\">line " +
           std::to_string(x.line) + "</a>: <code>" + Text(x.text) + "</code>: expected " +
           Text(x.expected) + ", found " + Text(x.actual);
  failures_.push_back(std::move(r));
  failureLinks_[x.line].push_back(std::move(link));
}

std::string RunPage::Section(const Summary& m) {
  if (results_.scenario.empty()) results_.scenario = m.scenario;
  results_.summary = m;
  const bool ok = Passed();
  std::string out = "<section class=\"run\" id=\"" + Id() + "\" data-result=\"" +
                    (ok ? "passed" : "failed") + "\">\n<h2><span class=\"verdict " +
                    (ok ? "ok\">ok" : "fail\">FAIL") + "</span> <span class=\"name\">" +
                    Text(results_.scenario) + "</span></h2>\n";
  out += Counts(m);
  out += Figure(m);
  out += Expectations();
  out += Log();
  out += "</section>\n";
  return out;
}

std::string RunPage::Counts(const Summary& m) const {
  std::vector<std::pair<const char*, std::string>> items = {
      {"virtual time", Text(FormatDuration(m.virtualMs))},
      {"status calls", std::to_string(m.samples) + " (" + std::to_string(m.refreshes) +
                           " refreshes, " + std::to_string(m.failedCalls) + " failed)"},
      {"samplings", std::to_string(m.samplings)},
      {"suspends", std::to_string(m.suspends) + " (" + std::to_string(m.resumes) + " resumes)"},
      {"plug-ins",
       std::to_string(m.plugIns) + " (" + std::to_string(m.restores) + " backlight restores)"},
      {"restarts", std::to_string(m.restarts)},
      {"errors",
       std::to_string(m.errors) + " (" + std::to_string(m.unexpectedErrors) + " not expected)"},
      {"expectations", std::to_string(m.expectationsPassed) + " passed, " +
                           std::to_string(m.expectationsFailed) + " failed (" +
                           Count(m.expectationChecks, "check", "checks") + ", " +
                           std::to_string(m.expectationChecksFailed) + " failed)"},
      {"seed", std::to_string(m.seed)},
      {"lifetime", m.lifetimeOk ? "last change " + FormatSystemTime(m.lastChange) + ", usage " +
                                      FormatUsage(m.usage) + ", previous usage " +
                                      FormatUsage(m.previousUsage)
                                : std::string("not available")},
  };
  char speed[128];
  std::snprintf(speed, sizeof speed,
                "<span class=\"wall\">%.3f s of wall time, %.0f times faster than the "
                "device</span>",
                m.wallSeconds, m.Ratio());
  items.push_back({"speed", speed});
  std::string out = "<dl class=\"summary\">\n";
  for (const auto& [name, value] : items)
    out += std::string("<dt>") + name + "</dt><dd>" + value + "</dd>\n";
  return out + "</dl>\n";
}

std::string RunPage::Figure(const Summary& m) {
  std::string svg, why;
  plot::Chart::Frame frame;
  const std::string caption = "<figcaption class=\"notice\">";
  if (!chart_.DrawSvg(m, &svg, &frame, &why))
    return "<figure class=\"chart\">" + caption + "No chart: " + Text(why) +
           ".</figcaption></figure>\n";
  const plot::Chart::Layout layout = chart_.Describe(m);
  const std::string label = layout.notice.empty() ? layout.title : layout.notice;
  std::string out = "<figure class=\"chart\">\n";
  out += html::InlineSvg(svg, Id() + "-g",
                         "role=\"img\" aria-label=\"" + Text("chart of " + label) + "\"",
                         Marks(frame));
  out += "\n";
  if (!layout.notice.empty()) out += caption + Text(layout.notice) + "</figcaption>\n";
  return out + "</figure>\n";
}

// A mark over each failure the page links to, in the lane of its kind: a
// link to its row in the log, named for the links to it.
// The mark of the one linked to shows the time as a band through the whole
// chart.
std::string RunPage::Marks(const plot::Chart::Frame& frame) {
  std::string out;
  auto mark = [&](const Link& l, const plot::Chart::Frame::Lane& lane) {
    const double x = frame.X(l.at);
    char rects[256];
    std::snprintf(rects, sizeof rects,
                  "<rect class=\"time\" x=\"%.2f\" y=\"%.2f\" width=\"6\" height=\"%.2f\"/>"
                  "<rect x=\"%.2f\" y=\"%.2f\" width=\"14\" height=\"%.2f\" rx=\"3\"/>",
                  x - 3, frame.panelTop, lane.top + lane.height - frame.panelTop, x - 7,
                  lane.top - 2, lane.height + 4);
    out += "<a class=\"mark\" id=\"" + l.mark + "\" href=\"#" + l.row + "\"><title>" + l.title +
           "</title>" + rects + "</a>\n";
    marked_.insert(l.mark);
  };
  if (const auto* lane = frame.LaneOf(plot::kFailureLabel))
    for (const auto& [line, links] : failureLinks_)
      for (const Link& l : links) mark(l, *lane);
  if (const auto* lane = frame.LaneOf("error"))
    for (const Link& l : errorLinks_) mark(l, *lane);
  return out.empty() ? out : "<g class=\"marks\">\n" + out + "</g>\n";
}

std::string RunPage::FailureItem(const Link& link, const std::string& what) const {
  const std::string time = Text(FormatClock(link.at));
  const std::string at = marked_.count(link.mark) ? "<a href=\"#" + link.mark +
                                                        "\" title=\"on the chart\">" + time + "</a>"
                                                  : time;
  return "<li>" + at + ": " + what + " <a href=\"#" + link.row + "\">in the log</a></li>";
}

std::string RunPage::Expectations() const {
  std::string out =
      "<h3>Expectations</h3>\n<table class=\"expectations\">\n<thead><tr><th>line</th>"
      "<th>expectation</th><th>result</th><th>checks</th><th>failures</th></tr></thead>\n"
      "<tbody>\n";
  for (const auto& [n, l] : results_.lines.all()) {
    out += "<tr id=\"" + Id() + "-l" + std::to_string(n) + "\" class=\"" +
           (l.failed ? "failed" : "passed") + "\"><td class=\"n\">" + std::to_string(n) +
           "</td><td><div class=\"x\"><code>" + Text(l.text) + "</code></div></td><td>" +
           (l.failed ? "failed" : "passed") + "</td><td class=\"n\">" +
           (l.checks == 0 ? std::string("never checked")
            : l.failedChecks
                ? std::to_string(l.failedChecks) + " of " + std::to_string(l.checks) + " failed"
                : std::to_string(l.checks)) +
           "</td><td>";
    if (l.failed && !l.kept.empty()) {
      out += "<ul>";
      const auto links = failureLinks_.find(n);
      for (std::size_t i = 0; i < l.kept.size(); ++i) {
        const Expectation& x = l.kept[i];
        out += FailureItem(links->second[i],
                           "expected " + Text(x.expected) + ", found " + Text(x.actual));
      }
      if (l.failedReports > l.kept.size())
        out += "<li class=\"more\">and " + std::to_string(l.failedReports - l.kept.size()) +
               " more reports</li>";
      out += "</ul>";
    }
    out += "</td></tr>\n";
  }
  out += ErrorsRow();
  return out + "</tbody>\n</table>\n";
}

// The run itself, as JUnit and TAP have it: failed by an error the
// scenario did not expect.
std::string RunPage::ErrorsRow() const {
  const std::uint64_t n = results_.UnexpectedErrors();
  std::string out = "<tr id=\"" + Id() + "-errors\" class=\"" + (n ? "failed" : "passed") +
                    "\"><td></td><td>run without unexpected errors</td><td>" +
                    (n ? "failed" : "passed") + "</td><td class=\"n\">" +
                    (n ? Count(n, "error", "errors") : std::string()) + "</td><td>";
  if (n) {
    out += "<ul>";
    std::uint64_t listed = 0;
    for (std::size_t i = 0; i < results_.errors.size(); ++i) {
      out += FailureItem(errorLinks_[i], Text(results_.errors[i].text));
      listed += results::ErrorCount(results_.errors[i]);
    }
    if (n > listed) out += "<li class=\"more\">and " + std::to_string(n - listed) + " more</li>";
    out += "</ul>";
  }
  return out + "</td></tr>\n";
}

std::string RunPage::RowHtml(const Row& r) {
  static constexpr std::array<const char*, 4> kClass = {
      "", " class=\"expected\"", " class=\"unexpected\"", " class=\"failure\""};
  std::string kind = Text(r.kind);
  if (r.cls == Row::Class::Expected) kind += " (expected)";
  if (r.cls == Row::Class::Unexpected) kind += " (unexpected)";
  std::string out = "<tr id=\"" + r.id + "\" data-kind=\"" + Text(r.kind) + "\"" +
                    kClass[static_cast<std::size_t>(r.cls)] + "><td class=\"t\">" +
                    FormatClock(r.at) + "</td><td>" + kind + "</td><td><div class=\"x\">" + r.html;
  if (r.alike)
    out += " <span class=\"alike\">(and " + std::to_string(r.alike) + " more alike" +
           ", the last at " + FormatClock(r.lastAlike) + ")</span>";
  return out + "</div></td></tr>\n";
}

// The kinds in the log, in the order of the kinds, each with its count.
std::string RunPage::Filters(const std::vector<const Row*>& rows) const {
  std::vector<std::pair<std::string, std::uint64_t>> kinds;
  for (int k = 0; k <= static_cast<int>(EventKind::Error) + 1; ++k) {
    const std::string name = k <= static_cast<int>(EventKind::Error)
                                 ? EventKindName(static_cast<EventKind>(k))
                                 : kFailureKind;
    const auto n = static_cast<std::uint64_t>(
        std::count_if(rows.begin(), rows.end(), [&](const Row* r) { return r->kind == name; }));
    if (n) kinds.push_back({name, n});
  }
  std::string out =
      "<div class=\"filters\" hidden=\"hidden\"><input type=\"search\" "
      "placeholder=\"show rows with this text\" aria-label=\"filter by text\" />";
  for (const auto& [name, n] : kinds)
    out += "<label><input type=\"checkbox\" value=\"" + Text(name) + "\" checked=\"checked\" /> " +
           Text(name) + " (" + std::to_string(n) + ")</label>";
  return out + "<button type=\"button\">show all</button><span class=\"shown\"></span></div>\n";
}

std::string RunPage::Log() const {
  // The failures among the events, after the events of their moment.
  std::vector<const Row*> failures;
  for (const Row& r : failures_) failures.push_back(&r);
  std::stable_sort(failures.begin(), failures.end(),
                   [](const Row* a, const Row* b) { return a->at < b->at; });
  std::vector<const Row*> rows;
  auto f = failures.begin();
  for (const Row& e : events_) {
    for (; f != failures.end() && (*f)->at < e.at; ++f) rows.push_back(*f);
    rows.push_back(&e);
  }
  rows.insert(rows.end(), f, failures.end());

  std::string out = "<h3>Event log</h3>\n<div class=\"log\">\n" + Filters(rows);
  out +=
      "<table>\n<thead><tr><th>time</th><th>kind</th><th>what happened</th></tr></thead>\n"
      "<tbody>\n";
  for (const Row* r : rows) out += RowHtml(*r);
  out += "</tbody>\n</table>\n";
  if (unlisted_)
    out += "<p class=\"more\">" + Count(unlisted_, "more event", "more events") +
           " after the first " + std::to_string(kLogRows) +
           " rows are not listed here; --csv, --json and --jsonl have every one.</p>\n";
  if (rows.empty()) out += "<p class=\"more\">The run had no events.</p>\n";
  return out + "</div>\n";
}

// A run's page section kept in a temporary file until the page is written
// (in memory when no temporary file can be made).
class Spool {
 public:
  Spool() : file_(std::tmpfile()) {}
  ~Spool() {
    if (file_) std::fclose(file_);
  }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  void Add(const std::string& text) {
    if (file_) {
      std::fputs(text.c_str(), file_);
    } else {
      memory_ += text;
    }
  }
  void WriteTo(std::FILE* out) {
    if (file_) {
      std::fflush(file_);
      std::rewind(file_);
      char buf[1 << 14];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;)
        std::fwrite(buf, 1, n, out);
    }
    std::fputs(memory_.c_str(), out);
  }

 private:
  std::FILE* file_;
  std::string memory_;
};

class HtmlSink final : public Sink {
 public:
  HtmlSink(std::FILE* out, std::string version) : out_(out), version_(std::move(version)) {}

  void OnRunStart(const RunStart& start) override { Begin(start.scenario); }
  void OnSample(const Sample& s) override { Current().OnSample(s); }
  void OnEvent(const Event& e) override { Current().OnEvent(e); }
  void OnExpectation(const Expectation& x) override { Current().OnExpectation(x); }
  void Finish(const Summary& m) override {
    RunPage& run = Current();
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
    run_ = std::make_unique<RunPage>(static_cast<int>(summaries_.size()) + 1, scenario);
  }
  RunPage& Current() {
    if (!run_) Begin("");
    return *run_;
  }
  std::string Head() const;
  std::string Overview() const;

  std::FILE* out_;
  std::string version_;
  std::unique_ptr<RunPage> run_;
  std::vector<Summary> summaries_;
  std::vector<bool> passed_;  // of each run
  Spool sections_;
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
  std::uint64_t passed = 0;
  for (std::size_t i = 0; i < summaries_.size(); ++i) {
    const Summary& m = summaries_[i];
    passed += passed_[i] ? 1 : 0;
    total.virtualMs += m.virtualMs;
    total.wallSeconds += m.wallSeconds;
    total.errors += m.errors;
    total.unexpectedErrors += m.unexpectedErrors;
    total.expectationsPassed += m.expectationsPassed;
    total.expectationsFailed += m.expectationsFailed;
    total.seed = m.seed;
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

std::unique_ptr<Sink> MakeHtmlSink(std::FILE* out, std::string version) {
  return std::make_unique<HtmlSink>(out, std::move(version));
}

}  // namespace sim
