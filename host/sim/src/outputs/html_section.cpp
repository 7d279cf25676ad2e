// A scenario's section of the HTML report (see html_section.h).
#include "outputs/html_section.h"

#include "outputs/chart_style.h"
#include "outputs/html_text.h"
#include "sim/timeline.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

namespace sim::html {
namespace {

constexpr const char* kFailureKind = "failed expectation";

}  // namespace

std::string Count(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void RunSection::OnEvent(const Event& e) {
  chart_.OnEvent(e);
  const std::size_t keptBefore = results_.errors.size();
  results_.Add(e);
  const bool error = e.kind == EventKind::Error;
  // A sampling's text is escaped once, to compare and to keep (a year has
  // some 312 000 of them); another event's only when it gets a row.
  const bool sampling = e.kind == EventKind::Sampling;
  std::string html = sampling ? Text(e.text) : std::string();
  if (sampling && lastSampling_ != SIZE_MAX && events_[lastSampling_].html == html) {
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
  r.html = sampling ? std::move(html) : Text(e.text);
  if (results_.errors.size() > keptBefore) {
    const std::string n = std::to_string(results_.errors.size());
    errorLinks_.push_back(
        {e.at, r.id, Id() + "-ce" + n, Text(FormatClock(e.at) + ": unexpected error: " + e.text)});
  }
  if (sampling) lastSampling_ = events_.size();
  events_.push_back(std::move(r));
}

void RunSection::OnExpectation(const Expectation& x) {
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

std::string RunSection::Section(const Summary& m) {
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

std::string RunSection::Counts(const Summary& m) const {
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

std::string RunSection::Figure(const Summary& m) {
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
std::string RunSection::Marks(const plot::Chart::Frame& frame) {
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

std::string RunSection::FailureItem(const Link& link, const std::string& what) const {
  const std::string time = Text(FormatClock(link.at));
  const std::string at = marked_.count(link.mark) ? "<a href=\"#" + link.mark +
                                                        "\" title=\"on the chart\">" + time + "</a>"
                                                  : time;
  return "<li>" + at + ": " + what + " <a href=\"#" + link.row + "\">in the log</a></li>";
}

std::string RunSection::Expectations() const {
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
std::string RunSection::ErrorsRow() const {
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

std::string RunSection::RowHtml(const Row& r) {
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
std::string RunSection::Filters(const std::vector<const Row*>& rows) const {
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

std::string RunSection::Log() const {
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

}  // namespace sim::html
