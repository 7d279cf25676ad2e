// A scenario's section of the HTML report (html.cpp has the page): its
// verdict and summary, its chart (the one --plot draws, as inline SVG, with
// a mark over each failed expectation and each unexpected error), its
// expectations as a table, and its event log.  A failure in the table links
// to its mark on the chart and to its row in the log; a mark links to the
// row.  Ids are the section's id ("s3") and a suffix, so that sections
// never share one.
//
// The log is the run's events as the other outputs have them, errors that
// repeat from one place already folded by the run (the event that folds
// them says how many), and a row at each failed report of an expectation
// that the table lists.  A sampling that reads as the one before is folded
// into that one's row, which counts them, as the table leaves such
// samplings out; past kLogRows rows only errors and failures get rows, and
// the log says how many events it left out (CSV and JSON have them all).
// The filters above the log are hidden until the page's script shows them.
//
// Calls the chart (sim/plot.h), the results' definition (sim/results.h) and
// the text escapes (html_text.h) only.
#pragma once

#include "sim/plot.h"
#include "sim/results.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sim::html {

// Rows of ordinary events per log; errors and failures always get theirs.
constexpr std::size_t kLogRows = 5000;

// "1 scenario", "3 scenarios".
std::string Count(std::uint64_t n, const char* one, const char* many);

// What a run's section is made of, gathered as the run goes.
class RunSection {
 public:
  RunSection(int number, std::string scenario) : number_(number) {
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

}  // namespace sim::html
