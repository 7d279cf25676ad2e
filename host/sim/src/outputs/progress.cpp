// The progress bar of a run on a terminal.  It shares the terminal with the
// table and the summary, so it is only ever the last, unfinished line: every
// other writer to the terminal clears it first, and the next redraw puts it
// back below what they wrote.
//
// Calls the C library, a clock and the outputs' text escapes (the label is
// a scenario's file name, made Printable) only.
#include "sim/timeline.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace sim {

namespace {

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Redraws per second of wall time: enough to look alive, few enough that a
// run writing rows quickly does not spend its time on the bar.
constexpr double kRedrawSeconds = 0.1;
constexpr int kBarWidth = 40;

class ProgressSink final : public Sink {
 public:
  explicit ProgressSink(Progress* p) : p_(p) {}
  void OnSample(const Sample& s) override { p_->At(s.at); }
  void OnEvent(const Event& e) override { p_->At(e.at); }
  void OnExpectation(const Expectation& x) override { p_->At(x.at); }
  void Finish(const Summary&) override { p_->Done(); }

 private:
  Progress* p_;
};

}  // namespace

Progress::Progress(std::FILE* out, std::function<double()> clock)
    : out_(out), clock_(clock ? std::move(clock) : std::function<double()>(SteadySeconds)) {}

void Progress::Start(const std::string& label, Millis end) {
  Clear();
  label_ = Printable(label);
  end_ = end;
  at_ = 0;
  lastDraw_ = -1;
}

void Progress::At(Millis t) {
  at_ = t;
  const double now = clock_();
  if (lastDraw_ >= 0 && now - lastDraw_ < kRedrawSeconds) return;
  lastDraw_ = now;
  Draw();
}

void Progress::Draw() {
  const double f = end_ ? std::min(1.0, static_cast<double>(at_) / static_cast<double>(end_)) : 1.0;
  const int filled = static_cast<int>(f * kBarWidth);
  std::fprintf(out_, "\r\033[K[%.*s%*s] %3d%%  %s  %s", filled,
               "########################################", kBarWidth - filled, "",
               static_cast<int>(f * 100), FormatClock(at_).c_str(), label_.c_str());
  std::fflush(out_);
  shown_ = true;
}

void Progress::Clear() {
  if (!shown_) return;
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
  shown_ = false;
}

void Progress::Done() { Clear(); }

std::unique_ptr<Sink> MakeProgressSink(Progress* progress) {
  return std::make_unique<ProgressSink>(progress);
}

}  // namespace sim
