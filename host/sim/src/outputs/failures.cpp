// Failed expectations and unexpected errors for people as they happen, as a
// compiler reports: where, what was expected, what was found
// (MakeFailureSink).  Every text from the scenario is Printable, so a `say`
// line or a file name cannot put a control sequence on the terminal.
//
// Calls the records' words (sim/records.h), the outputs' text escapes and
// the progress bar only.
#include "sim/timeline.h"

#include <cstdio>
#include <string>

namespace sim {
namespace {

class FailureSink final : public Sink {
 public:
  FailureSink(std::FILE* out, const std::string& file, Progress* progress)
      : out_(out), file_(Printable(file)), progress_(progress) {}
  void OnSample(const Sample&) override {}
  void OnEvent(const Event& e) override {
    if (e.kind != EventKind::Error || e.expected) return;
    Clear();
    std::fprintf(out_, "%s: unexpected error at %s: %s\n", file_.c_str(),
                 FormatClock(e.at).c_str(), Printable(e.text).c_str());
  }
  void OnExpectation(const Expectation& x) override {
    if (x.passed) return;
    Clear();
    std::fprintf(out_, "%s:%d: expectation failed at %s: %s\n  expected %s\n  found    %s\n",
                 file_.c_str(), x.line, FormatClock(x.at).c_str(), Printable(x.text).c_str(),
                 Printable(x.expected).c_str(), Printable(x.actual).c_str());
  }
  // The counts are the summary's or the run line's, and --quiet asks for
  // the failures alone.
  void Finish(const Summary&) override { std::fflush(out_); }
  bool TakesSamples() const override { return false; }

 private:
  void Clear() {
    if (progress_) progress_->Clear();
  }
  std::FILE* out_;
  std::string file_;
  Progress* progress_;
};

}  // namespace

std::unique_ptr<Sink> MakeFailureSink(std::FILE* out, const std::string& file, Progress* progress) {
  return std::make_unique<FailureSink>(out, file, progress);
}

}  // namespace sim
